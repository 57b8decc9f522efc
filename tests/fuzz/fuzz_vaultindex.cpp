// The vault's indexes: "index.dat" (the vault's own record, then the records
// of the root folder) and a folder's index file, each a compressed block in
// an encrypted stream file. The first byte picks what the rest replaces in a
// small vault: the records block of index.dat, the records block of the
// folder "/docs", or the compressed block of index.dat itself; the byte also
// picks index version 2 or 3. The vault is then opened and listed through
// the outward interface. When it opens, a change is saved and the reopened
// listing must hold what the first one held, a folder whose index did not
// read included (it stays unread, nothing of it lost): what reads writes
// back. The records block of a folder's index is its records one after the
// other, nothing else (the fixture writes an empty folder as an empty
// block): one that holds any bytes and still lists as an empty folder was
// damage read as a folder emptied, which a pass takes for every file in it
// deleted.

#include "FuzzTarget.h"

#include "FuzzVault.h"
#include "core/DataStream.h"
#include "vault/VaultAPI.h"

#include <QDir>
#include <QMap>

#include <cstring>

namespace {

QByteArray streamedBlock(const QByteArray &compressed)
{
    QByteArray body;
    DataStream out(&body, QIODevice::WriteOnly);
    out << compressed;
    return body;
}

// Name -> (folder, size, modified, created), for every item below path.
using Listing = QMap<QString, QList<quint64>>;

// Lists path and its folders; the folders whose listing failed go to
// unread, and their contents are not in the listing.
void list(VaultHandle vault, const QString &path, Listing &listing, QStringList &unread, int depth)
{
    VaultEntryInfo *entries = nullptr;
    unsigned int count = 0;
    if (vapiGetDirectoryList(vault, path.toUtf8().constData(), &entries, &count) != 0) {
        unread << path;
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        const VaultEntryInfo &e = entries[i];
        FUZZ_CHECK(std::memchr(e.name, 0, sizeof e.name) != nullptr);
        const QString name = QString::fromUtf8(e.name);
        const QString child =
            path == QLatin1String("/") ? QLatin1Char('/') + name : path + QLatin1Char('/') + name;
        listing.insert(child, {e.isFolder, quint64(e.size), e.modified, e.created});
        if (e.isFolder && depth < 4)
            list(vault, child, listing, unread, depth + 1);
    }
    free(entries);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    const QString folder = Fuzz::scratch() + QStringLiteral("/vault");
    Fuzz::makeVault(folder);

    const int mode = data[0] % 3;
    const quint32 version = (data[0] / 3) % 2 ? 2 : 3;
    const QByteArray input = Fuzz::bytes(data + 1, size - 1);
    const QByteArray nonce("fuzznonc", 8);
    if (mode == 1) {
        VaultFixture::writeFile(Fuzz::docsIndex(folder),
                                VaultFixture::streamFile(Fuzz::vaultKey(), 1, version, nonce,
                                                         streamedBlock(qCompress(input)),
                                                         QStringLiteral("/docs/")));
    } else {
        const QByteArray block = mode == 0 ? qCompress(input) : input;
        VaultFixture::writeFile(
            folder + QStringLiteral("/index.dat"),
            VaultFixture::streamFile(Fuzz::vaultKey(), 1, version, nonce, streamedBlock(block)));
    }

    VaultHandle vault = nullptr;
    if (vapiOpenVault(&vault, folder.toUtf8().constData(), Fuzz::vaultPassword().toUtf8().constData()) != 0)
        return 0;
    Listing before;
    QStringList unreadBefore;
    list(vault, QStringLiteral("/"), before, unreadBefore, 0);
    if (mode == 1 && !input.isEmpty() && !unreadBefore.contains(QStringLiteral("/docs"))) {
        bool holdsAny = false;
        for (auto it = before.cbegin(); it != before.cend() && !holdsAny; ++it)
            holdsAny = it.key().startsWith(QLatin1String("/docs/"));
        FUZZ_CHECK(holdsAny);
    }
    // A change makes the next close save every index that was read.
    const int made = vapiCreateDirectory(vault, "/fuzz-made");
    const int saved = vapiSaveVaultIndex(vault);
    FUZZ_CHECK(vapiCloseVault(vault) == 0);
    if (made != 0 || saved != 0)
        return 0;

    // A folder whose index did not read is kept as it was by the save: it
    // stays unread, and everything that was read comes back.
    FUZZ_CHECK(
        vapiOpenVault(&vault, folder.toUtf8().constData(), Fuzz::vaultPassword().toUtf8().constData()) == 0);
    Listing after;
    QStringList unreadAfter;
    list(vault, QStringLiteral("/"), after, unreadAfter, 0);
    FUZZ_CHECK(vapiCloseVault(vault) == 0);
    FUZZ_CHECK(unreadAfter == unreadBefore);
    FUZZ_CHECK(after.remove(QStringLiteral("/fuzz-made")) == 1);
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        // Folder sizes follow their contents on save; the rest stays.
        const QList<quint64> &was = it.value();
        const QList<quint64> now = after.value(it.key());
        FUZZ_CHECK(!now.isEmpty() && now[0] == was[0] && now[2] == was[2] && now[3] == was[3]);
        if (!was[0])
            FUZZ_CHECK(now[1] == was[1]);
    }
    FUZZ_CHECK(after.size() == before.size());
    return 0;
}
