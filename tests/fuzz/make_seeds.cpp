// Writes the seed corpus of every fuzz target with the program's own writers
// (and, where the program only reads a format, the test fixture's writers
// that pin it): `fuzz_make_seeds DIR` fills DIR/<target>/seed-*. Run by
// scripts/fuzz.sh seeds when a format changes; the seeds are kept in the
// repository.

#include "FuzzTarget.h"

#include "FuzzVault.h"
#include "core/DataStream.h"
#include "core/Folder.h"
#include "core/ProtectedStorage.h"
#include "core/Settings.h"
#include "core/SyncEntry.h"
#include "engine/SyncEngine.h"
#include "peer/Network.h"
#include "vault/VaultAPI.h"
#include "wizard/InvitationCode.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSslSocket>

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
}

// What the link writes, captured: the relay forwards frames in the form its
// members write them.
class CaptureSocket : public QSslSocket
{
public:
    CaptureSocket() { QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    QByteArray written;

protected:
    qint64 readData(char *, qint64) override { return 0; }
    qint64 writeData(const char *data, qint64 size) override
    {
        written.append(data, int(size));
        return size;
    }
};

void peerSeeds()
{
    Network network;
    QObject::disconnect(network.socket, nullptr, &network, nullptr);
    delete network.socket;
    auto *socket = new CaptureSocket;
    network.socket = socket;
    // The login goes out first; what follows are frames.
    QMetaObject::invokeMethod(&network, "onEncrypted", Qt::DirectConnection);
    socket->written.clear();

    const QUuid me = QUuid(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
    const QUuid other = QUuid(QStringLiteral("{66666666-7777-8888-9999-000000000000}"));
    network.sendBObject(NetworkMessageId::OwnAddress, me.toRfc4122());
    // This member last: it is the master browser, so trees reach it.
    network.sendBObject(NetworkMessageId::MemberList,
                        streamed(QList<QByteArray>{other.toRfc4122(), me.toRfc4122()}));
    const QByteArray joined = socket->written;

    FileEntryList files;
    FolderEntryList folders;
    tables(files, folders);
    socket->written.clear();
    network.sendUObject(other, NetworkMessageId::TreeData, SyncEngine::writeTreeData(files, folders));
    seed(QStringLiteral("peerframes"), QStringLiteral("tree"),
         QByteArray(1, char(40)) + joined + socket->written);

    // Orders come from the master browser: here the other member, listed last.
    socket->written.clear();
    network.sendBObject(NetworkMessageId::OwnAddress, me.toRfc4122());
    network.sendBObject(NetworkMessageId::MemberList,
                        streamed(QList<QByteArray>{me.toRfc4122(), other.toRfc4122()}));
    network.sendUObject(other, NetworkMessageId::Orders,
                        SyncEngine::writeOrders({{QStringLiteral("a")}, {}, {}, {}, {QStringLiteral("b")}}));
    network.sendDelFile(QStringLiteral("a/b.txt"), other);
    network.sendNewFolder(QStringLiteral("a/new"), QUuid());
    seed(QStringLiteral("peerframes"), QStringLiteral("orders"), QByteArray(1, char(255)) + socket->written);

    // A file announced and sent in two pieces, as the sender writes it.
    NetworkObject record;
    record.name = QStringLiteral("a/b.txt");
    record.modified = at(1600000000);
    record.size = 10;
    record.id = QByteArray(NetworkObject::IdLength, 'i');
    socket->written.clear();
    network.sendUObject(other, NetworkMessageId::FileAnnounce, streamed(record));
    const QByteArray dataId = record.id;
    const QByteArray first = dataId + QByteArray("01234");
    const QByteArray second = dataId + QByteArray("56789");
    network.writeUFrame(other, NetworkMessageId::FileData | Network::FirstFlag, first.constData(),
                        quint16(first.size()));
    network.writeUFrame(other, NetworkMessageId::FileData | Network::LastFlag, second.constData(),
                        quint16(second.size()));
    seed(QStringLiteral("peerframes"), QStringLiteral("file"),
         QByteArray(1, char(7)) + joined + socket->written);

    // A message cut into fragments.
    socket->written.clear();
    network.sendBObject(NetworkMessageId::InfoText, QByteArray(Network::FragmentSize + 100, 'x'));
    seed(QStringLiteral("peerframes"), QStringLiteral("fragments"),
         QByteArray(1, char(100)) + joined + socket->written);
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
    seed(QStringLiteral("vaultfile"), QStringLiteral("folder"), withMode(2, VaultFixture::readFile(docs)));
    seed(QStringLiteral("vaultfile"), QStringLiteral("keychain"),
         withMode(0, VaultFixture::readFile(folder + QStringLiteral("/keychain.dat"))));
    QDirIterator data(folder, QDir::Files, QDirIterator::Subdirectories);
    while (data.hasNext()) {
        const QString path = data.next();
        if (path.contains(QStringLiteral("/idx/")) || !path.mid(folder.size() + 1).contains(QLatin1Char('/')))
            continue;
        seed(QStringLiteral("vaultfile"), QStringLiteral("datafile"),
             withMode(3, VaultFixture::readFile(path)));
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

void mountSeeds()
{
    QFile own(QStringLiteral("/proc/self/mountinfo"));
    own.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = own.readAll().split('\n');
    QByteArray some;
    for (int i = 0; i < lines.size() && i < 12; ++i)
        some += lines[i] + '\n';
    seed(QStringLiteral("mountinfo"), QStringLiteral("system"), some);
    seed(QStringLiteral("mountinfo"), QStringLiteral("usb"),
         "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
         "120 29 8:17 / /media/user/MY\\040STICK rw,nosuid,nodev shared:65 - vfat /dev/sdb1 rw,uid=1000\n"
         "121 29 8:33 / /media/user/\\134odd\\011name rw - exfat /dev/sdc1 rw\n");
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
    mountSeeds();
    return 0;
}
