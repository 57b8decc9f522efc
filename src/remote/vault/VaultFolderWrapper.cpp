#include "remote/vault/VaultFolderWrapper.h"

#include "core/FolderChanges.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "remote/vault/VaultFileUtils.h"
#include "vault/VaultAPI.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

#include <cstdlib>

namespace {

QString childKey(const QString &folderKey, const QString &name)
{
    return folderKey.isEmpty() ? name : folderKey + QLatin1Char('/') + name;
}

// A listing that failed on the folder's own index (it cannot be read or is
// damaged): the folder is unread, the rest of the tree is still read.
bool folderUnreadable(int code)
{
    return code == Coffrex::XEL_CANNOT_READ || code == Coffrex::XEL_DAMAGED_INDEX ||
           code == Coffrex::XEL_WRONG_KEY;
}

bool atOrBelowAny(const QString &key, const QStringList &folders)
{
    for (const QString &folder : folders) {
        if (key == folder || (key.size() > folder.size() && key.startsWith(folder) &&
                              key.at(folder.size()) == QLatin1Char('/')))
            return true;
    }
    return false;
}

template <typename Table>
void keepBelow(Table &table, const QStringList &folders, const QSet<QString> &deletedBefore)
{
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->state == Deleted && !deletedBefore.contains(it.key()) && it.key() != QString() &&
            atOrBelowAny(it.key(), folders) && !folders.contains(it.key()))
            it->state = Unchanged;
    }
}

template <typename Table> QSet<QString> deletedKeys(const Table &table)
{
    QSet<QString> keys;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        if (it->state == Deleted)
            keys.insert(it.key());
    return keys;
}

} // namespace

// The working copies of one scan: committed to the tables only when the whole
// tree was read.
struct VaultFolderWrapper::Scan
{
    explicit Scan(VaultFolderWrapper &database) : times(database), revisionsBefore(database.revisions) {}

    // The vault keeps whole seconds.
    WholeSecondScan times;
    bool firstScan = false;
    FileEntryList files;
    FolderEntryList folders;
    QSet<QString> classified;
    QStringList stack;  // keys of folders still to list; "" is the top folder
    QStringList unread; // keys of folders whose index could not be read
    // The revisions recorded before the scan, and those it lists.
    const QHash<QString, QByteArray> revisionsBefore;
    QHash<QString, QByteArray> listed;

    // A file's revision, where the record has one, tells an edit that kept
    // the second and the size, and that a file of an unsettled second was
    // not rewritten since.
    void classify(const QString &key, const VaultEntryInfo &info, bool isFolder, const QByteArray &revision)
    {
        const QDateTime time = VaultFileUtils::entryTime(info);
        if (isFolder) {
            stack.append(key);
            times.folder(folders, firstScan, key, time);
            return;
        }
        auto seen = WholeSecondScan::Revision::Unknown;
        const QByteArray known = revisionsBefore.value(key);
        if (!revision.isEmpty() && !known.isEmpty())
            seen = known == revision ? WholeSecondScan::Revision::Same : WholeSecondScan::Revision::Changed;
        times.file(files, firstScan, key, time, info.size, seen);
        if (!revision.isEmpty())
            listed.insert(key, revision);
    }
};

VaultFolderWrapper::VaultFolderWrapper(VaultHandle vault, QObject *parent) : Folder(parent), vault(vault) {}

VaultFolderWrapper::~VaultFolderWrapper() = default;

void VaultFolderWrapper::setup(const QString &, const QSet<QString> &includeList,
                               const QSet<QString> &excludeList, const QSet<QString> &excludePatterns)
{
    this->includeList = includeList;
    this->excludeList = excludeList;
    this->excludePatterns = excludePatterns;
    root = QStringLiteral("/");
    rootLength = 1;
}

bool VaultFolderWrapper::excluded(const QString &key, const QString &name) const
{
    return excludeList.contains(key) || isExcludedByPattern(name);
}

// The include step and the walk from the top folder, shared by the first scan
// and the rescan. An excluded folder is not entered, so nothing below it is
// recorded; in a rescan its former entries end up marked deleted.
bool VaultFolderWrapper::scanTree(Scan &scan)
{
    for (const QString &path : qAsConst(includeList))
        LOG_DEBUG << "includeList" << path;
    for (const QString &path : qAsConst(excludeList))
        LOG_DEBUG << "excludeList" << path;

    if (!excludeList.isEmpty()) {
        for (const QString &q : qAsConst(includeList)) {
            if (!PathGuard::isSafeRelativePath(q)) {
                LOG_WARNING << "include path refused:" << q;
                continue;
            }
            const QString vaultPath = VaultFileUtils::vaultPathOf(q);
            LOG_INFO << "include" << vaultPath;
            VaultEntryInfo info;
            QByteArray revision;
            switch (VaultFileUtils::lookUp(vault, vaultPath, &info, &revision)) {
            case Presence::Absent:
                continue;
            case Presence::CannotTell:
                LOG_WARNING << "look-up of" << vaultPath << "failed - the tables stay as they were";
                return false;
            case Presence::Present:
                break;
            }
            const QString name = q.mid(q.lastIndexOf(QLatin1Char('/')) + 1);
            if (!scan.firstScan && excluded(q, name)) {
                scan.files.remove(q);
                scan.folders.remove(q);
                LOG_DEBUG << "excluded by file and folder excludelist or pattern match" << q;
                continue;
            }
            scan.classified.insert(q);
            scan.classify(q, info, info.isFolder != 0, revision);
        }
    }

    LogLineBudget excludedLines;
    scan.stack.append(QString());
    while (!scan.stack.isEmpty()) {
        const QString folderKey = scan.stack.takeLast();
        const QString folderPath = VaultFileUtils::vaultPathOf(folderKey);
        VaultEntryInfo *entries = nullptr;
        VaultItemRevision *marks = nullptr;
        unsigned int count = 0;
        const int rc =
            vapiGetDirectoryRevisions(vault, folderPath.toUtf8().constData(), &entries, &marks, &count);
        if (rc != 0 && !folderKey.isEmpty() && folderUnreadable(rc)) {
            LOG_WARNING << "could not read the vault folder" << folderPath << "code" << rc
                        << "- what lies below it is left as it was";
            scan.unread.append(folderKey);
            continue;
        }
        if (rc != 0) {
            LOG_WARNING << "could not list" << folderPath << "in the vault, code" << rc
                        << "- the tables stay as they were";
            return false;
        }
        for (unsigned int i = 0; i < count; ++i) {
            const VaultEntryInfo &info = entries[i];
            const QString name = VaultFileUtils::entryName(info);
            if (name.isEmpty()) {
                LOG_WARNING << "item name refused in" << folderPath << ":"
                            << QString::fromUtf8(info.name, int(qstrnlen(info.name, sizeof info.name)));
                continue;
            }
            if (isTemporaryCopyName(name))
                continue;
            const QString key = childKey(folderKey, name);
            if (scan.classified.contains(key))
                continue;
            const bool byList = excludeList.contains(key);
            if (byList || isExcludedByPattern(name)) {
                if (!scan.firstScan) {
                    scan.files.remove(key);
                    scan.folders.remove(key);
                }
                if (excludedLines.take()) {
                    const char *text = !scan.firstScan
                                           ? "excluded by file and folder excludelist or pattern match"
                                       : byList ? "excluded by file and folder excludelist"
                                                : "excluded by file and folder excluded pattern match";
                    LOG_DEBUG << text << key;
                }
                continue;
            }
            scan.classify(key, info, info.isFolder == 1, VaultFileUtils::revisionBytes(marks[i]));
        }
        std::free(entries);
        std::free(marks);
    }
    return true;
}

void VaultFolderWrapper::init()
{
    LOG_INFO << "init Folder structure";
    if (!vault)
        return;
    LOG_INFO << "include root" << root;
    Scan scan(*this);
    scan.firstScan = true;
    scan.files = files;
    scan.folders = folders;
    wholeTree = false;
    dropShortFiles();
    if (!scanTree(scan))
        return;
    forgetBelowLostFolders(scan);
    takeShortFiles();
    files = scan.files;
    folders = scan.folders;
    takeRevisions(scan);
    scan.times.commit();
    unreadFolders = scan.unread;
    initialised = true;
    wholeTree = true;
}

// The revisions the scan listed; a file below an unread folder keeps the one
// it had.
void VaultFolderWrapper::takeRevisions(const Scan &scan)
{
    QHash<QString, QByteArray> next = scan.listed;
    for (auto it = revisions.cbegin(); it != revisions.cend(); ++it) {
        const auto file = files.constFind(it.key());
        if (!next.contains(it.key()) && file != files.cend() && file->state != Deleted)
            next.insert(it.key(), *it);
    }
    if (next != revisions) {
        revisions = next;
        revisionsDirty = true;
    }
}

// Every scan, for as long as the vault keeps a folder marked lost: its
// entries of the baseline count as never copied.
void VaultFolderWrapper::forgetBelowLostFolders(Scan &scan)
{
    char *paths = nullptr;
    unsigned int count = 0;
    // Told once by the library; the lost marks below stand for them.
    if (vapiTakeMissingIndexes(vault, &paths, &count) == 0)
        std::free(paths);
    paths = nullptr;
    lost.clear();
    if (vapiGetLostFolders(vault, &paths, &count) != 0 || count == 0) {
        std::free(paths);
        return;
    }
    QStringList prefixes;
    for (const char *at = paths; *at; at += qstrlen(at) + 1) {
        const QString path = QString::fromUtf8(at);
        lost << path;
        prefixes << path.mid(1) + QLatin1Char('/');
    }
    std::free(paths);
    auto below = [&](const QString &key) {
        for (const QString &prefix : qAsConst(prefixes))
            if (key.startsWith(prefix))
                return true;
        return false;
    };
    for (auto it = scan.files.begin(); it != scan.files.end();) {
        if (it->state == Deleted && below(it.key()))
            it = scan.files.erase(it);
        else
            ++it;
    }
    for (auto it = scan.folders.begin(); it != scan.folders.end();) {
        if (it->state == Deleted && below(it.key()))
            it = scan.folders.erase(it);
        else
            ++it;
    }
}

// The vault names a short file at every listing and look-up; what the
// scan's own listings named is what it reports.
void VaultFolderWrapper::dropShortFiles()
{
    char *paths = nullptr;
    unsigned int count = 0;
    vapiTakeShortFiles(vault, &paths, &count);
    std::free(paths);
}

void VaultFolderWrapper::takeShortFiles()
{
    char *paths = nullptr;
    unsigned int count = 0;
    cutShort.clear();
    if (vapiTakeShortFiles(vault, &paths, &count) == 0 && count > 0)
        for (const char *at = paths; *at; at += qstrlen(at) + 1)
            cutShort << QString::fromUtf8(at);
    std::free(paths);
}

QStringList VaultFolderWrapper::lostFolders() const
{
    return lost;
}

bool VaultFolderWrapper::inLostFolder(const QString &relPath) const
{
    for (const QString &path : lost) {
        const QString key = path.mid(1);
        if (relPath == key || (relPath.size() > key.size() && relPath.startsWith(key) &&
                               relPath.at(key.size()) == QLatin1Char('/')))
            return true;
    }
    return false;
}

void VaultFolderWrapper::update()
{
    update(false);
}

void VaultFolderWrapper::update(bool withSignals)
{
    if (!vault)
        return;
    if (!initialised) {
        LOG_DEBUG << "update, need init";
        init();
        return;
    }

    Scan scan(*this);
    scan.files = files;
    scan.folders = folders;
    const QSet<QString> foldersDeletedBefore = deletedKeys(folders);
    const QSet<QString> filesDeletedBefore = deletedKeys(files);
    markDeleted(scan.folders, true);
    markDeleted(scan.files, true);
    LOG_INFO << "push root to stack";
    wholeTree = false;
    dropShortFiles();
    if (!scanTree(scan))
        return;
    // A folder that could not be read keeps the entries below it as they were.
    keepBelow(scan.folders, scan.unread, foldersDeletedBefore);
    keepBelow(scan.files, scan.unread, filesDeletedBefore);
    forgetBelowLostFolders(scan);
    takeShortFiles();
    files = scan.files;
    folders = scan.folders;
    takeRevisions(scan);
    scan.times.commit();
    unreadFolders = scan.unread;
    wholeTree = true;

    logMarkedEntries("file", "folder");
    if (withSignals)
        reportChanges();
}

namespace {
// The table's record of relPath after one look in the vault: an item of the
// table's kind goes in (made by make), nothing or the other kind goes out;
// false when the path is refused or the vault cannot say, and the table is
// left as it was.
template <typename Table, typename Make>
bool refreshEntry(VaultHandle vault, Table &table, const QString &relPath, bool folder, const Make &make,
                  QByteArray *revision = nullptr)
{
    if (!PathGuard::isSafeRelativePath(relPath)) {
        LOG_WARNING << "refused key" << relPath;
        return false;
    }
    VaultEntryInfo info;
    switch (VaultFileUtils::lookUp(vault, VaultFileUtils::vaultPathOf(relPath), &info, revision)) {
    case Presence::Present:
        if (bool(info.isFolder) == folder) {
            table.insert(relPath, make(info));
        } else {
            table.remove(relPath);
            if (revision)
                revision->clear();
        }
        return true;
    case Presence::Absent:
        table.remove(relPath);
        return true;
    case Presence::CannotTell:
        break;
    }
    LOG_WARNING << "look-up of" << relPath << "failed - entry kept";
    return false;
}
} // namespace

void VaultFolderWrapper::updateFile(const QString &relPath, int state)
{
    // The record after a copy out of the vault (or any other look) is the
    // item as it stands, with its revision: the next scans find it so in any
    // second, and after a restart.
    QByteArray revision;
    if (refreshEntry(
            vault, files, relPath, false,
            [&](const VaultEntryInfo &info) {
                return FileEntry(relPath, VaultFileUtils::entryTime(info), info.size, state);
            },
            &revision)) {
        noteRevision(relPath, revision);
        writeStateIfPersistent(files.value(relPath).modified);
    }
}

void VaultFolderWrapper::recordWrite(const QString &relPath, qint64 size, const QDateTime &modified,
                                     int state)
{
    FileEntry entry(relPath, modified.toUTC(), size, state);
    entry.ownWrite = true;
    files.insert(relPath, entry);
    // Not looked at after the write: the next scan reads the new revision,
    // the record's own write settles it until then.
    noteRevision(relPath, QByteArray());
    persistOwnWrite();
}

void VaultFolderWrapper::noteRevision(const QString &key, const QByteArray &revision)
{
    const auto known = revisions.constFind(key);
    if (revision.isEmpty()) {
        if (known == revisions.cend())
            return;
        revisions.remove(key);
    } else {
        if (known != revisions.cend() && *known == revision)
            return;
        revisions.insert(key, revision);
    }
    revisionsDirty = true;
}

namespace {
// "TVR1", then the count and each key (UTF-8) with its revision's bytes.
constexpr quint32 VaultRevisionsMagic = 0x54565231u;
} // namespace

bool VaultFolderWrapper::writeRevisions(const QString &path, QString *error)
{
    if (!revisionsDirty && QFile::exists(path))
        return true;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    QDataStream out(&file);
    out.setVersion(QDataStream::Qt_5_15);
    quint32 count = 0;
    for (auto it = revisions.cbegin(); it != revisions.cend(); ++it)
        count += files.contains(it.key()) ? 1 : 0;
    out << VaultRevisionsMagic << count;
    for (auto it = revisions.cbegin(); it != revisions.cend(); ++it) {
        if (files.contains(it.key()))
            out << it.key().toUtf8() << *it;
    }
    if (out.status() != QDataStream::Ok || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    revisionsDirty = false;
    return true;
}

void VaultFolderWrapper::readRevisions(const QString &path)
{
    revisions.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_5_15);
    quint32 magic = 0;
    quint32 count = 0;
    in >> magic >> count;
    QHash<QString, QByteArray> read;
    for (quint32 i = 0; magic == VaultRevisionsMagic && i < count && in.status() == QDataStream::Ok; ++i) {
        QByteArray key;
        QByteArray revision;
        in >> key >> revision;
        if (revision.size() == int(sizeof(VaultItemRevision)))
            read.insert(QString::fromUtf8(key), revision);
    }
    // Revisions that do not read whole are not trusted: without them the
    // scans go by times and sizes, as after a first scan.
    if (magic != VaultRevisionsMagic || in.status() != QDataStream::Ok || !in.atEnd()) {
        LOG_WARNING << "the revisions file" << path << "does not read whole; it is not used";
        return;
    }
    revisions = read;
}

void VaultFolderWrapper::updateFolder(const QString &relPath, int state)
{
    if (refreshEntry(vault, folders, relPath, true, [&](const VaultEntryInfo &info) {
            return FolderEntry(relPath, VaultFileUtils::entryTime(info), state);
        }))
        persistOwnWrite();
}
