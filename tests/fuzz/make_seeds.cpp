// Writes the seed corpus of every fuzz target with the program's own writers
// (and, where the program only reads a format, the test fixture's writers
// that pin it): `fuzz_make_seeds DIR` fills DIR/<target>/seed-*. Run by
// scripts/fuzz.sh seeds when a format changes; the seeds are kept in the
// repository.

#include "FuzzPeer.h"
#include "FuzzTarget.h"

#include "FuzzVault.h"
#include "core/DataStream.h"
#include "core/Folder.h"
#include "core/ProtectedStorage.h"
#include "core/Settings.h"
#include "core/SyncEntry.h"
#include "engine/SyncEngine.h"
#include "peer/CryptoKey.h"
#include "peer/Network.h"
#include "vault/FileCipher.h"
#include "vault/VaultAPI.h"
#include "vault/XELCrypto.h"
#include "vault/XELKey.h"
#include "wizard/InvitationCode.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtEndian>

#include <cstring>

namespace {

QString corpus;

void seed(const QString &target, const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(corpus + QLatin1Char('/') + target);
    VaultFixture::writeFile(corpus + QLatin1Char('/') + target + QStringLiteral("/seed-") + name, bytes);
}

QByteArray withMode(char mode, const QByteArray &bytes)
{
    return QByteArray(1, mode) + bytes;
}

template <typename T> QByteArray streamed(const T &value)
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    out << value;
    return bytes;
}

QDateTime at(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

void tables(FileEntryList &files, FolderEntryList &folders)
{
    folders.insert(QStringLiteral("a"), FolderEntry(QStringLiteral("a"), at(1600000000), Unchanged));
    folders.insert(QStringLiteral("a/x"), FolderEntry(QStringLiteral("a/x"), QDateTime(), New));
    files.insert(QStringLiteral("a/b.txt"),
                 FileEntry(QStringLiteral("a/b.txt"), at(1600000100).addMSecs(250), 12, Modified));
    files.insert(QStringLiteral("c.txt"), FileEntry(QStringLiteral("c.txt"), at(1500000000), 0, Deleted));
}

SyncEntry job(const QString &name, int kind)
{
    SyncEntry e;
    e.id = QUuid::createUuid();
    e.name = name;
    e.locationKind = kind == DestinationKind::Vault ? LocationKind::Vault : LocationKind::Documents;
    e.sourcePath = QStringLiteral("/home/user/") + name;
    e.destinationKind = kind;
    e.destinationPath = QStringLiteral("/mnt/backup/") + name;
    QMap<int, QVariant> options{{DestinationOption::Password, QStringLiteral("pw")},
                                {DestinationOption::Authorised, true}};
    ProtectedStorage::protect(options, e.destinationProtectedOptions, e.id);
    e.allowChangesBackToSource = true;
    e.keepVersionsOnDestination = true;
    e.destinationVersions = 3;
    e.excludePatterns = true;
    e.excludePatternList = QStringList{QStringLiteral("*.tmp")};
    e.excludeList = QStringList{QStringLiteral("cache")};
    e.includeList = QStringList{QStringLiteral("cache/keep")};
    e.trigger = SyncTrigger::Weekly;
    e.weekdays = 5;
    e.hour = 7;
    e.minute = 30;
    e.amPm = 1;
    return e;
}

void stateSeeds()
{
    const QString path = Fuzz::scratch() + QStringLiteral("/seed.sync");
    Folder empty;
    empty.writeState(path);
    seed(QStringLiteral("statefile"), QStringLiteral("empty"), VaultFixture::readFile(path));
    Folder folder;
    tables(folder.files, folder.folders);
    folder.writeState(path);
    seed(QStringLiteral("statefile"), QStringLiteral("tables"), VaultFixture::readFile(path));
    // Every time set, as after a pass: the quick reader takes this one (it
    // leaves a null time to the general reader), so the two are compared.
    Folder dated;
    tables(dated.files, dated.folders);
    dated.folders[QStringLiteral("a/x")].modified = at(1600000050);
    dated.writeState(path);
    seed(QStringLiteral("statefile"), QStringLiteral("dated-tables"), VaultFixture::readFile(path));
    // A side that keeps whole seconds writes the seconds still to be looked
    // at again (the format's third version).
    Folder seconds;
    tables(seconds.files, seconds.folders);
    seconds.unsettledSeconds.add(1600000000, 1600000002);
    seconds.unsettledSeconds.add(1700000000);
    seconds.writeState(path);
    seed(QStringLiteral("statefile"), QStringLiteral("unsettled-seconds"), VaultFixture::readFile(path));
    // Damaged files the writer can still make: a null key (an entry whose
    // path is null), and a negative size.
    Folder nullKey;
    nullKey.files.insert(QString(), FileEntry(QString(), at(1600000000), 3, Unchanged));
    nullKey.writeState(path);
    seed(QStringLiteral("statefile"), QStringLiteral("null-key"), VaultFixture::readFile(path));
    Folder negative;
    negative.files.insert(QStringLiteral("n.txt"),
                          FileEntry(QStringLiteral("n.txt"), at(1600000000), -1, New));
    negative.writeState(path);
    seed(QStringLiteral("statefile"), QStringLiteral("negative-size"), VaultFixture::readFile(path));
    // An entry filed under another path, and one whose path leaves the root.
    Folder elsewhere;
    elsewhere.files.insert(QStringLiteral("a.txt"),
                           FileEntry(QStringLiteral("b.txt"), at(1600000000), 3, Unchanged));
    elsewhere.writeState(path);
    seed(QStringLiteral("statefile"), QStringLiteral("key-not-path"), VaultFixture::readFile(path));
    Folder escape;
    escape.folders.insert(QStringLiteral("../out"),
                          FolderEntry(QStringLiteral("../out"), at(1600000000), Unchanged));
    escape.writeState(path);
    seed(QStringLiteral("statefile"), QStringLiteral("escape"), VaultFixture::readFile(path));
    // A count far beyond what the file holds, of the folders and of the
    // files: what a reader reserves for it must stay bounded by the bytes.
    empty.writeState(path);
    QByteArray counted = VaultFixture::readFile(path);
    qToBigEndian<quint32>(0x7fffffffu, counted.data() + 4);
    seed(QStringLiteral("statefile"), QStringLiteral("folder-count"), counted);
    counted = VaultFixture::readFile(path);
    qToBigEndian<quint32>(0x7fffffffu, counted.data() + 8);
    seed(QStringLiteral("statefile"), QStringLiteral("file-count"), counted);
}

void recordSeeds()
{
    seed(QStringLiteral("jobrecord"), QStringLiteral("record"), withMode(0, streamed(job("docs", 0))));
    seed(QStringLiteral("jobrecord"), QStringLiteral("list"),
         withMode(1, streamed(SyncEntryList{job("docs", 0), job("vault", DestinationKind::Vault)})));
}

void settingsSeeds()
{
    const QString path = Fuzz::scratch() + QStringLiteral("/config.dat");
    Settings settings(path);
    settings.setValue(
        QStringLiteral("synclist"),
        QVariant::fromValue(SyncEntryList{job("docs", 0), job("share", DestinationKind::SmbShare)}));
    settings.setValue(QStringLiteral("language"), QStringLiteral("de_DE"));
    settings.setValue(QStringLiteral("upnp"), true);
    settings.setValue(QStringLiteral("eulaAccepted"), true);
    settings.setValue(QStringLiteral("checkVersion"), 1700000000u);
    settings.write();
    seed(QStringLiteral("settings"), QStringLiteral("full"), VaultFixture::readFile(path));
    Settings empty(Fuzz::scratch() + QStringLiteral("/empty.dat"));
    empty.write();
    seed(QStringLiteral("settings"), QStringLiteral("empty"),
         VaultFixture::readFile(Fuzz::scratch() + QStringLiteral("/empty.dat")));
}

void protectedSeeds()
{
    const QMap<int, QVariant> options{{DestinationOption::ServerName, QStringLiteral("nas")},
                                      {DestinationOption::Password, QStringLiteral("secret")},
                                      {DestinationOption::Authorised, true},
                                      {DestinationOption::SmbPort, 4455}};
    seed(QStringLiteral("protected"), QStringLiteral("plain"), withMode(1, streamed(options)));
    seed(QStringLiteral("protected"), QStringLiteral("plain-empty"),
         withMode(1, streamed(QMap<int, QVariant>())));
    QByteArray block;
    ProtectedStorage::protect(options, block, QUuid());
    // Another user's block: it opens for nobody else, the refusal is what is fuzzed.
    seed(QStringLiteral("protected"), QStringLiteral("block"), withMode(0, block));
}

void invitationSeeds()
{
    seed(QStringLiteral("invitation"), QStringLiteral("code"),
         encodeInvitation(QStringLiteral("relay.example.net:8443"), QStringLiteral("Photos"),
                          QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("group key")));
    seed(QStringLiteral("invitation"), QStringLiteral("mail"),
         invitationMailBlock(encodeInvitation(QStringLiteral("r"), QStringLiteral("n"), QStringLiteral("i"),
                                              QStringLiteral("k")))
             .toUtf8());
}

void treeSeeds()
{
    FileEntryList files;
    FolderEntryList folders;
    tables(files, folders);
    seed(QStringLiteral("treedata"), QStringLiteral("tree"),
         withMode(0, SyncEngine::writeTreeData(files, folders)));
    const QList<QStringList> orders{{QStringLiteral("a/b.txt")},
                                    {},
                                    {QStringLiteral("a/x")},
                                    {QStringLiteral("c.txt"), QStringLiteral("d")},
                                    {}};
    seed(QStringLiteral("treedata"), QStringLiteral("orders"), withMode(1, SyncEngine::writeOrders(orders)));
    FileEntryList nullFiles;
    FolderEntryList nullFolders;
    nullFolders.insert(QString(), FolderEntry(QString(), at(1600000000), Unchanged));
    seed(QStringLiteral("treedata"), QStringLiteral("null-key"),
         withMode(0, SyncEngine::writeTreeData(nullFiles, nullFolders)));
}

QByteArray memberList(const QUuid &first, const QUuid &last)
{
    return streamed(QList<QByteArray>{first.toRfc4122(), last.toRfc4122()});
}

// A file announced with this record and its bytes sent in pieces of
// pieceSize, encrypted with the group key, as the sender writes them.
QByteArray fileFrames(Network &network, Fuzz::RelaySocket *socket, const NetworkObject &record,
                      const QByteArray &contents, int pieceSize)
{
    socket->written.clear();
    network.sendUObject(Fuzz::peerOther(), NetworkMessageId::FileAnnounce, streamed(record));
    const CryptoKey key(Fuzz::peerGroupKey());
    int at = 0;
    do {
        QByteArray piece = contents.mid(at, pieceSize);
        Crypto::encryptBlock(piece.data(), piece.size(), at,
                             reinterpret_cast<const unsigned char *>(record.id.constData()), key);
        uchar flags = NetworkMessageId::FileData;
        if (at == 0)
            flags |= Network::FirstFlag;
        if (at + piece.size() == contents.size())
            flags |= Network::LastFlag;
        const QByteArray payload = record.id + piece;
        network.writeUFrame(Fuzz::peerOther(), flags, payload.constData(), quint16(payload.size()));
        at += piece.size();
    } while (at < contents.size());
    return socket->written;
}

void peerSeeds()
{
    auto *socket = new Fuzz::RelaySocket(true);
    Network network(socket);
    Fuzz::login(network, socket);

    const QUuid me = Fuzz::peerSelf();
    const QUuid other = Fuzz::peerOther();
    // The other member last: it is the master browser, so trees reach it.
    const QByteArray joined = Fuzz::joinFrames(network, socket, memberList(other, me));

    FileEntryList files;
    FolderEntryList folders;
    tables(files, folders);
    network.sendUObject(other, NetworkMessageId::TreeData, SyncEngine::writeTreeData(files, folders));
    seed(QStringLiteral("peerframes"), QStringLiteral("tree"),
         QByteArray(1, char(40)) + joined + socket->written);

    // Orders come from the master browser: here the other member, listed last.
    const QByteArray rejoined = Fuzz::joinFrames(network, socket, memberList(me, other));
    network.sendUObject(other, NetworkMessageId::Orders,
                        SyncEngine::writeOrders({{QStringLiteral("a")}, {}, {}, {}, {QStringLiteral("b")}}));
    network.sendDelFile(QStringLiteral("a/b.txt"), other);
    network.sendNewFolder(QStringLiteral("a/new"), QUuid());
    seed(QStringLiteral("peerframes"), QStringLiteral("orders"),
         QByteArray(1, char(255)) + rejoined + socket->written);

    // A file of the sender's root sent as the sender sends it: the announce
    // and the encrypted pieces.
    const QString root = Fuzz::scratch() + QStringLiteral("/peer-seed");
    QDir(root).removeRecursively();
    QDir().mkpath(root + QStringLiteral("/a"));
    VaultFixture::writeFile(root + QStringLiteral("/a/b.txt"), QByteArray("0123456789"));
    network.setRootFolder(root);
    socket->written.clear();
    network.sendFile(QStringLiteral("a/b.txt"), other);
    seed(QStringLiteral("peerframes"), QStringLiteral("file"),
         QByteArray(1, char(7)) + joined + socket->written);

    // A name that leaves the root, which no sender of this program writes.
    NetworkObject escape;
    escape.name = QStringLiteral("../outside.txt");
    escape.modified = at(1600000000);
    escape.size = 5;
    escape.id = QByteArray(NetworkObject::IdLength, 'e');
    seed(QStringLiteral("peerframes"), QStringLiteral("escape"),
         QByteArray(1, char(255)) + joined + fileFrames(network, socket, escape, "12345", 5));

    // A message cut into fragments.
    socket->written.clear();
    network.sendBObject(NetworkMessageId::InfoText, QByteArray(Network::FragmentSize + 100, 'x'));
    seed(QStringLiteral("peerframes"), QStringLiteral("fragments"),
         QByteArray(1, char(100)) + joined + socket->written);

    // The received-file target: piece size, choices, record length, record, bytes.
    auto fileSeed = [](const QString &name, uchar piece, uchar choices, const NetworkObject &record,
                       const QByteArray &contents) {
        const QByteArray r = streamed(record);
        QByteArray bytes;
        bytes.append(char(piece)).append(char(choices)).append(char(r.size() >> 8)).append(char(r.size()));
        seed(QStringLiteral("peerfile"), name, bytes + r + contents);
    };
    NetworkObject record;
    record.name = QStringLiteral("a/b.txt");
    record.modified = at(1600000000);
    record.size = 10;
    record.id = NetworkObject::newId();
    fileSeed(QStringLiteral("chunks"), 1, 0, record, "0123456789");
    fileSeed(QStringLiteral("group"), 255, 1, record, "0123456789");
    record.name = QStringLiteral("empty.txt");
    record.size = 0;
    fileSeed(QStringLiteral("empty"), 0, 0, record, QByteArray());
    record.name = QStringLiteral("../outside.txt");
    record.size = 3;
    fileSeed(QStringLiteral("escape"), 0, 0, record, "abc");
}

// The records block inside an index file.
QByteArray recordsOf(const QString &path, bool withHeader)
{
    const QByteArray body =
        VaultFixture::streamBody(VaultFixture::readFile(path), Fuzz::vaultKey(), withHeader);
    QByteArray compressed;
    DataStream in(body);
    in >> compressed;
    return compressed;
}

void vaultSeeds()
{
    const QString folder = Fuzz::scratch() + QStringLiteral("/seed-vault");
    Fuzz::makeVault(folder);
    // The program's writers: a new file, a changed time and the save of
    // every index. No new folder: its index would be missing from the
    // target's vault.
    VaultHandle vault = nullptr;
    if (vapiOpenVault(&vault, folder.toUtf8().constData(), Fuzz::vaultPassword().toUtf8().constData()) != 0) {
        std::fprintf(stderr, "the seed vault does not open\n");
        std::exit(1);
    }
    VaultFileHandle file = nullptr;
    vapiOpenFile(vault, "/docs/c.txt", int(QIODevice::WriteOnly | QIODevice::Truncate), &file);
    vapiWriteFile(file, "alpha", 5);
    vapiCloseFile(file);
    vapiSetFileTime(vault, "/docs/a.txt", 1600000000);
    vapiSetFileTime(vault, "/b.txt", 1600000500);
    vapiSaveVaultIndex(vault);
    vapiCloseVault(vault);

    const QString index = folder + QStringLiteral("/index.dat");
    const QByteArray compressed = recordsOf(index, false);
    seed(QStringLiteral("vaultindex"), QStringLiteral("index"), withMode(0, qUncompress(compressed)));
    seed(QStringLiteral("vaultindex"), QStringLiteral("index-v2"), withMode(3, qUncompress(compressed)));
    seed(QStringLiteral("vaultindex"), QStringLiteral("compressed"), withMode(2, compressed));
    seed(QStringLiteral("vaultfile"), QStringLiteral("index"), withMode(1, VaultFixture::readFile(index)));

    const QString docs = Fuzz::docsIndex(folder);
    seed(QStringLiteral("vaultindex"), QStringLiteral("folder"),
         withMode(1, qUncompress(recordsOf(docs, true))));
    // A folder index cut short: "/docs" does not list, the rest does.
    seed(QStringLiteral("vaultindex"), QStringLiteral("folder-cut"),
         withMode(1, qUncompress(recordsOf(docs, true)).chopped(5)));
    seed(QStringLiteral("vaultfile"), QStringLiteral("folder"), withMode(2, VaultFixture::readFile(docs)));
    const QByteArray keychain = VaultFixture::readFile(folder + QStringLiteral("/keychain.dat"));
    seed(QStringLiteral("vaultfile"), QStringLiteral("keychain"), withMode(0, keychain));
    // A keychain that announces one entry more than it holds: damaged, so
    // it gives no key at all.
    QByteArray cut = keychain;
    qToBigEndian<quint32>(qFromBigEndian<quint32>(cut.constData() + 4) + 1, cut.data() + 4);
    seed(QStringLiteral("vaultfile"), QStringLiteral("keychain-cut"), withMode(0, cut));
    seed(QStringLiteral("keyunwrap"), QStringLiteral("keychain"), keychain);
    const QString early = Fuzz::scratch() + QStringLiteral("/early-keychain.dat");
    VaultFixture::writeKeychain(
        early,
        {{QString(),
          VaultFixture::wrapKey(Fuzz::vaultKey(), VaultFixture::md5PasswordKey(Fuzz::vaultPassword()))},
         {QStringLiteral("short"), QByteArray(16, 's')}},
        false);
    seed(QStringLiteral("keyunwrap"), QStringLiteral("early"), VaultFixture::readFile(early));
    // A master key shorter and one longer than a key: the unwrap refuses both.
    const QString odd = Fuzz::scratch() + QStringLiteral("/odd-keychain.dat");
    VaultFixture::writeKeychain(odd, {{QString(), QByteArray(16, 's')}});
    seed(QStringLiteral("keyunwrap"), QStringLiteral("short-master"), VaultFixture::readFile(odd));
    VaultFixture::writeKeychain(odd, {{QString(), QByteArray(Coffrex::XELKey::KeyLength + 1, 'l')}});
    seed(QStringLiteral("keyunwrap"), QStringLiteral("long-master"), VaultFixture::readFile(odd));
    // The same for a keychain of the early form, without the version field.
    VaultFixture::writeKeychain(early, {{QString(), QByteArray(Coffrex::XELKey::KeyLength, 'k')}}, false);
    QByteArray earlyCut = VaultFixture::readFile(early);
    qToBigEndian<quint32>(2, earlyCut.data());
    seed(QStringLiteral("vaultfile"), QStringLiteral("keychain-early-cut"), withMode(0, earlyCut));
    QDirIterator data(folder, QDir::Files, QDirIterator::Subdirectories);
    while (data.hasNext()) {
        const QString path = data.next();
        if (path.contains(QStringLiteral("/idx/")) || !path.mid(folder.size() + 1).contains(QLatin1Char('/')))
            continue;
        seed(QStringLiteral("vaultfile"), QStringLiteral("datafile"),
             withMode(3, VaultFixture::readFile(path)));
    }
    // A data file's header as the program writes it, with its stored name
    // length past the header's room: one byte past it, and as far as the
    // field goes.
    QByteArray header;
    {
        QBuffer device(&header);
        device.open(QIODevice::WriteOnly);
        const unsigned char nonce[Coffrex::XELCrypto::NonceSize] = {1, 2, 3, 4, 5, 6, 7, 8};
        Coffrex::XELKey key;
        DataStream in(streamed(Fuzz::vaultKey()));
        in >> key;
        Coffrex::XELCrypto::writeFileHeader(&device, nonce, at(1600000000), QStringLiteral("/docs/a.txt"), 1,
                                            &key);
    }
    for (const quint16 length : {quint16(Coffrex::XELCrypto::NameRoom + 1), quint16(0xFFFF)}) {
        QByteArray overlong = header;
        qToLittleEndian<quint16>(length, overlong.data() + 14);
        seed(QStringLiteral("vaultfile"), QStringLiteral("header-name-") + QString::number(length),
             withMode(3, overlong));
    }
    // A name with a NUL byte inside, which the reader keeps whole.
    {
        QByteArray withNul;
        QBuffer device(&withNul);
        device.open(QIODevice::WriteOnly);
        const unsigned char nonce[Coffrex::XELCrypto::NonceSize] = {8, 7, 6, 5, 4, 3, 2, 1};
        Coffrex::XELKey key;
        DataStream in(streamed(Fuzz::vaultKey()));
        in >> key;
        Coffrex::XELCrypto::writeFileHeader(&device, nonce, at(1600000000),
                                            QStringLiteral("/docs/a") + QChar(0) + QStringLiteral("b.txt"), 1,
                                            &key);
        seed(QStringLiteral("vaultfile"), QStringLiteral("header-name-nul"), withMode(3, withNul));
    }
    // The data file of "/b.txt" (as the target's vault holds it) for the
    // item's reads, and the data file the program wrote for the whole-file
    // decryption.
    Fuzz::makeVault(folder);
    QDirIterator fresh(folder, QDir::Files, QDirIterator::Subdirectories);
    while (fresh.hasNext()) {
        const QString path = fresh.next();
        if (!path.endsWith(QStringLiteral("000000000003")))
            continue;
        // Read in pieces of 65 bytes, and byte by byte.
        seed(QStringLiteral("vaultdata"), QStringLiteral("read"), withMode(2, VaultFixture::readFile(path)));
        seed(QStringLiteral("vaultdata"), QStringLiteral("read-bytes"),
             withMode(0, VaultFixture::readFile(path)));
    }
    vapiOpenVault(&vault, folder.toUtf8().constData(), Fuzz::vaultPassword().toUtf8().constData());
    vapiOpenFile(vault, "/docs/w.txt", int(QIODevice::WriteOnly | QIODevice::Truncate), &file);
    vapiWriteFile(file, "written by the vault", 20);
    vapiCloseFile(file);
    // Contents longer than one piece of the whole-file decryption.
    QByteArray pieces;
    while (pieces.size() < Coffrex::FileCipher::PieceSize + 300)
        pieces += "piece after piece " + QByteArray::number(pieces.size()) + '\n';
    vapiOpenFile(vault, "/docs/pieces.txt", int(QIODevice::WriteOnly | QIODevice::Truncate), &file);
    vapiWriteFile(file, pieces.constData(), pieces.size());
    vapiCloseFile(file);
    vapiSaveVaultIndex(vault);
    vapiCloseVault(vault);
    QDirIterator written(folder, QDir::Files, QDirIterator::Subdirectories);
    while (written.hasNext()) {
        const QString path = written.next();
        if (path.contains(QStringLiteral("/idx/")))
            continue;
        const QByteArray bytes = VaultFixture::readFile(path);
        const QByteArray plain = VaultFixture::dataPlain(bytes, Fuzz::vaultKey(), 1);
        if (plain == "written by the vault")
            seed(QStringLiteral("vaultdata"), QStringLiteral("decrypt"), withMode(1, bytes));
        else if (plain == pieces)
            seed(QStringLiteral("vaultdata"), QStringLiteral("decrypt-chunks"), withMode(1, bytes));
    }
}

void dropboxSeeds()
{
    // Replies in the service's form, as the stand-in gives them.
    seed(QStringLiteral("dropbox"), QStringLiteral("list"),
         "{\"entries\":[{\".tag\":\"folder\",\"name\":\"docs\",\"id\":\"id:a1\",\"path_lower\":\"/docs\","
         "\"path_display\":\"/Docs\"},{\".tag\":\"file\",\"name\":\"a.txt\",\"id\":\"id:b2\","
         "\"path_lower\":\"/docs/a.txt\",\"path_display\":\"/Docs/a.txt\",\"client_modified\":"
         "\"2020-05-30T10:00:00Z\",\"server_modified\":\"2020-05-30T10:00:01Z\",\"rev\":\"015a1b2c3d4e5f6\","
         "\"size\":5,\"content_hash\":\"8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8\"}],"
         "\"cursor\":\"cursor-2\",\"has_more\":false}");
    seed(QStringLiteral("dropbox"), QStringLiteral("metadata"),
         "{\"metadata\":{\".tag\":\"folder\",\"name\":\"new\",\"id\":\"id:c3\",\"path_lower\":\"/new\","
         "\"path_display\":\"/new\"}}");
    seed(QStringLiteral("dropbox"), QStringLiteral("error"),
         "{\"error_summary\":\"path/not_found/"
         "..\",\"error\":{\".tag\":\"path\",\"path\":{\".tag\":\"not_found\"}}}");
}

void dropboxRequestSeeds()
{
    // Mode 0: a listing of two pages; mode 1: a file's and a folder's
    // metadata; mode 2: an upload session (start, append, finish); mode 6:
    // the same answered 409 with the service's error.
    QByteArray pages(1, char(0));
    pages += "{\"entries\":[{\".tag\":\"folder\",\"name\":\"sub\",\"id\":\"id:a1\",\"path_lower\":"
             "\"/docs/sub\",\"path_display\":\"/Docs/sub\"}],\"cursor\":\"cursor-1\",\"has_more\":true}";
    pages += '\0';
    pages += "{\"entries\":[{\".tag\":\"file\",\"name\":\"a.txt\",\"id\":\"id:b2\",\"path_lower\":"
             "\"/docs/a.txt\",\"path_display\":\"/Docs/a.txt\",\"client_modified\":\"2020-05-30T10:00:00Z\","
             "\"server_modified\":\"2020-05-30T10:00:01Z\",\"rev\":\"015a1b2c3d4e5f6\",\"size\":5}],"
             "\"cursor\":\"cursor-2\",\"has_more\":false}";
    seed(QStringLiteral("dropboxrequests"), QStringLiteral("pages"), pages);
    const QByteArray file =
        "{\".tag\":\"file\",\"name\":\"a.txt\",\"id\":\"id:b2\",\"path_lower\":\"/docs/a.txt\","
        "\"path_display\":\"/Docs/a.txt\",\"client_modified\":\"2020-05-30T10:00:00Z\",\"server_modified\":"
        "\"2020-05-30T10:00:01Z\",\"rev\":\"015a1b2c3d4e5f6\",\"size\":5}";
    seed(QStringLiteral("dropboxrequests"), QStringLiteral("metadata"),
         QByteArray(1, char(1)) + file + '\0' +
             "{\".tag\":\"folder\",\"name\":\"Docs\",\"id\":\"id:c3\",\"path_lower\":\"/docs\","
             "\"path_display\":\"/Docs\"}");
    seed(QStringLiteral("dropboxrequests"), QStringLiteral("session"),
         QByteArray(1, char(2)) + "{\"session_id\":\"AAAAAAAAAAE\"}" + '\0' + "null" + '\0' + file);
    const QByteArray error = "{\"error_summary\":\"path/not_found/..\",\"error\":{\".tag\":\"path\","
                             "\"path\":{\".tag\":\"not_found\"}}}";
    seed(QStringLiteral("dropboxrequests"), QStringLiteral("session-refused"),
         QByteArray(1, char(10)) + error + '\0' + "null" + '\0' + file);
    seed(QStringLiteral("dropboxrequests"), QStringLiteral("metadata-error"),
         QByteArray(1, char(1)) + error + '\0' + error);
    // Turned away (the top bit): the first part is the Retry-After header.
    // Seconds whose product in milliseconds wraps to 0 or to a short wait,
    // and a body that names more seconds than any integer holds.
    const QByteArray busy = "{\"error_summary\":\"too_many_requests/..\",\"error\":{\".tag\":"
                            "\"too_many_requests\",\"retry_after\":1e300}}";
    seed(QStringLiteral("dropboxrequests"), QStringLiteral("turned-away-wraps-to-zero"),
         QByteArray(1, char(0x80)) + "2305843009213693952" + '\0' + busy + '\0' + busy);
    seed(QStringLiteral("dropboxrequests"), QStringLiteral("turned-away-body"),
         QByteArray(1, char(0x80 | 0x04 | 1)) + '\0' + busy + '\0' + busy);
    seed(QStringLiteral("dropboxrequests"), QStringLiteral("turned-away-session"),
         QByteArray(1, char(0x80 | 0x08 | 2)) + "18446744073709552" + '\0' +
             "{\"session_id\":\"AAAAAAAAAAE\"}");
}

void mountSeeds()
{
    QFile own(QStringLiteral("/proc/self/mountinfo"));
    own.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = own.readAll().split('\n');
    QByteArray some;
    for (int i = 0; i < lines.size() && i < 12; ++i)
        some += lines[i] + '\n';
    seed(QStringLiteral("mountinfo"), QStringLiteral("system"), some);
    seed(QStringLiteral("mountfile"), QStringLiteral("system"), some);
    seed(QStringLiteral("mountinfo"), QStringLiteral("usb"),
         "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
         "120 29 8:17 / /media/user/MY\\040STICK rw,nosuid,nodev shared:65 - vfat /dev/sdb1 rw,uid=1000\n"
         "121 29 8:33 / /media/user/\\134odd\\011name rw - exfat /dev/sdc1 rw\n");
    seed(QStringLiteral("mountfile"), QStringLiteral("hidden"),
         "36 35 98:0 / /mnt/a rw - ext4 /dev/sda1 rw\n"
         "37 35 8:17 / /mnt/a rw shared:1 - vfat /dev/sdb1 rw\n"
         "38 35 8:33 /sub /mnt/b rw - ext4 /dev/sdc1 rw\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_DIR\n");
        return 2;
    }
    Fuzz::application();
    registerSyncTypes();
    corpus = QString::fromLocal8Bit(argv[1]);
    stateSeeds();
    recordSeeds();
    settingsSeeds();
    protectedSeeds();
    invitationSeeds();
    treeSeeds();
    peerSeeds();
    vaultSeeds();
    dropboxSeeds();
    dropboxRequestSeeds();
    mountSeeds();
    return 0;
}
