#include "remote/cloud/CloudFolderWrapper.h"

#include "core/CheckedSave.h"
#include "core/DataStream.h"
#include "core/FolderChanges.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "remote/cloud/CloudStorageDirectory.h"
#include "remote/cloud/CloudStorageFile.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Two hashes of a key in one number, for the keys a rescan listed again.
quint64 keyHash(const QString &key)
{
    return (quint64(qHash(key, 0x9e3779b9u)) << 32) | qHash(key, 0x7f4a7c15u);
}

bool sameEntry(const FileEntry &a, const FileEntry &b)
{
    return a.state == b.state && a.size == b.size && a.nsec == b.nsec && a.modified == b.modified;
}

} // namespace

// What one scan found, committed to the tables only when the whole tree was
// read. A first scan fills working copies of the tables. A rescan keeps the
// file table as it is (a listing that fails changes nothing) and notes only
// what the listing tells otherwise: the entries that are new or differ, the
// ones to leave out, and, for the deletions, a hash of every key listed
// again; so a rescan holds no second file table beside the first.
struct CloudFolderWrapper::Scan
{
    Scan(CloudFolderWrapper &database, bool first)
        : times(database), firstScan(first), before(database.files), revisionsBefore(database.revisions)
    {
        if (firstScan)
            files = database.files;
        else
            listedAgain.reserve(size_t(before.size()));
    }

    WholeSecondScan times;
    const bool firstScan;
    FileEntryList files; // the first scan's working copy
    const FileEntryList &before;
    FileEntryList changed;
    QSet<QString> leftOut;
    std::vector<quint64> listedAgain;
    FolderEntryList folders;
    // The revisions the last scan recorded, shared with the table's, and
    // what this one lists otherwise: a new or changed revision, or an empty
    // one where a file is now listed without one. A rescan that finds most
    // files as they were thus holds no second table of revisions.
    RevisionTable revisionsBefore;
    RevisionTable changedRevisions;
    QStringList stack;
    QSet<QString> classified;
    QSet<QString> holdingExcluded;
    QStringList notDownloadable;

    // A file left out as it stands: its record, if any, stays as it was.
    void keepAsItWas(const QString &key)
    {
        notDownloadable.append(key);
        // A folder holding it is not the job's to delete whole.
        Folder::noteExcluded(key, holdingExcluded);
        if (!firstScan && before.contains(key))
            listedAgain.push_back(keyHash(key));
    }

    // Folders carry no time in the account. A file's revision, where both
    // this listing and the record name one, tells a change that the time
    // and size do not show (a rewrite within the second, or one that kept
    // its client time).
    void classify(const QString &key, bool isDir, const QDateTime &modified, qint64 size,
                  const CloudRevision &revision)
    {
        if (isDir) {
            times.folder(folders, firstScan, key, QDateTime());
            return;
        }
        auto seen = WholeSecondScan::Revision::Unknown;
        const auto known = revisionsBefore.constFind(key);
        const bool hadRevision = known != revisionsBefore.cend() && !known->isEmpty();
        if (!revision.isEmpty() && hadRevision)
            seen = *known == revision ? WholeSecondScan::Revision::Same : WholeSecondScan::Revision::Changed;
        const QDateTime time = modified.isValid() ? modified.toUTC() : QDateTime();
        // The key the table keeps: the last scan's, rather than the
        // listing's copy of the same path, for the revisions too.
        QString storedKey = key;
        if (firstScan) {
            times.file(files, true, key, time, size, seen);
            storedKey = files.constFind(key).key();
        } else {
            const auto old = before.constFind(key);
            if (old != before.cend()) {
                storedKey = old.key();
                listedAgain.push_back(keyHash(key));
                // As at the start of every rescan: deleted until listed.
                FileEntry marked = *old;
                marked.state = Deleted;
                changed.insert(storedKey, marked);
            }
            times.file(changed, false, storedKey, time, size, seen);
            if (old != before.cend() && sameEntry(changed.value(storedKey), *old))
                changed.remove(storedKey);
        }
        if (firstScan ? !revision.isEmpty()
                      : (revision.isEmpty() ? hadRevision : seen != WholeSecondScan::Revision::Same))
            changedRevisions.insert(storedKey, revision);
    }

    // An entry the scan leaves out (excluded since the last scan).
    void leaveOut(const QString &key)
    {
        if (firstScan) {
            files.remove(key);
        } else {
            changed.remove(key);
            leftOut.insert(key);
        }
        folders.remove(key);
    }
};

CloudFolderWrapper::CloudFolderWrapper(QSharedPointer<CloudStorageConnection> connection, int destinationKind,
                                       QObject *parent)
    : Folder(parent), provider(cloudProviderForKind(destinationKind)), connection(std::move(connection))
{
}

CloudFolderWrapper::~CloudFolderWrapper() = default;

void CloudFolderWrapper::setup(const QString &root, const QSet<QString> &includeList,
                               const QSet<QString> &excludeList, const QSet<QString> &excludePatterns)
{
    this->includeList = includeList;
    this->excludeList = excludeList;
    this->excludePatterns = excludePatterns;
    std::unique_ptr<CloudStorageDirectory> folder(
        createCloudDirectory(provider, connection.data(), QString(), root));
    QString reported = folder ? folder->path() : root;
    // The account's root is the empty path, so that its children's keys
    // come out as plain relative paths.
    while (reported.endsWith(QLatin1Char('/')))
        reported.chop(1);
    this->root = reported;
}

QString CloudFolderWrapper::relativePath(const QString &path) const
{
    const QString prefix = root + QLatin1Char('/');
    // Dropbox paths ignore case, and the job's folder as the engine names it
    // may be cased otherwise than the service displays it.
    const Qt::CaseSensitivity cs =
        provider == CloudProvider::Dropbox ? Qt::CaseInsensitive : Qt::CaseSensitive;
    return path.startsWith(prefix, cs) ? path.mid(prefix.size()) : path;
}

void CloudFolderWrapper::markAll(int state)
{
    for (FolderEntry &entry : folders)
        entry.state = state;
    for (FileEntry &entry : files)
        entry.state = state;
}

QString CloudFolderWrapper::accountPath(const QString &relPath) const
{
    return root + QLatin1Char('/') + relPath;
}

bool CloudFolderWrapper::usableKey(const QString &key) const
{
    if (PathGuard::isSafeRelativePath(key))
        return true;
    LOG_WARNING << "cloud entry refused, not a plain path below" << root << ":" << key;
    return false;
}

bool CloudFolderWrapper::excluded(const QString &key, const QString &name) const
{
    return excludeList.contains(key) || isExcludedByPattern(name);
}

// Included paths are looked up one by one; only run with a non-empty exclude
// set. A look-up that fails ends the scan.
bool CloudFolderWrapper::includeStep(Scan &scan)
{
    for (const QString &q : qAsConst(includeList)) {
        if (!PathGuard::isSafeRelativePath(q)) {
            LOG_WARNING << "include path refused:" << q;
            continue;
        }
        std::unique_ptr<CloudStorageFile> file(createCloudFile(provider, connection.data(), accountPath(q)));
        if (file->lookupFailed()) {
            LOG_WARNING << "look-up of" << accountPath(q) << "failed:" << file->errorString();
            return false;
        }
        if (!file->exists())
            continue;
        const QString key = relativePath(file->path());
        if (!usableKey(key))
            continue;
        if (!scan.firstScan && excluded(key, file->name())) {
            Folder::noteExcluded(key, scan.holdingExcluded);
            scan.leaveOut(key);
            LOG_DEBUG << "excluded by file and folder excludelist or pattern match" << key;
            continue;
        }
        scan.classified.insert(key);
        if (leftOutAsNotDownloadable(*file, key, scan))
            continue;
        if (file->isDir() && scan.firstScan)
            scan.stack.append(accountPath(q));
        scan.classify(key, file->isDir(), file->lastModified(), file->size(), file->revision());
    }
    return true;
}

bool CloudFolderWrapper::leftOutAsNotDownloadable(const CloudStorageEntry &entry, const QString &key,
                                                  Scan &scan) const
{
    if (entry.isDir() || (entry.isDownloadable() && !refusedKeys.contains(key)))
        return false;
    scan.keepAsItWas(key);
    return true;
}

bool CloudFolderWrapper::treeStep(CloudStorageDirectory *folder, Scan &scan)
{
    // The listing is classified as its pages arrive, so it is never held
    // whole beside the tables it fills. An entry may come before its
    // folders' entries: whether a folder above it is excluded is told by the
    // folder's key, once for each folder.
    QHash<QString, bool> folderExcluded;
    const auto belowExcluded = [&](const QString &key) {
        for (int slash = key.indexOf(QLatin1Char('/')); slash > 0;
             slash = key.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString above = key.left(slash);
            auto verdict = folderExcluded.find(above);
            if (verdict == folderExcluded.end())
                verdict = folderExcluded.insert(
                    above, excluded(above, above.mid(above.lastIndexOf(QLatin1Char('/')) + 1)));
            if (*verdict)
                return true;
        }
        return false;
    };
    const bool whole = folder->readEntries(true, [&](const CloudStorageEntry &entry) {
        const QString key = relativePath(entry.path());
        if (!usableKey(key) || scan.classified.contains(key))
            return;
        const bool byList = excludeList.contains(key);
        const bool inExcluded = belowExcluded(key);
        if (byList || isExcludedByPattern(entry.name()) || inExcluded) {
            Folder::noteExcluded(key, scan.holdingExcluded);
            if (scan.firstScan) {
                if (byList)
                    LOG_DEBUG << "excluded by file and folder excludelist" << key;
                else if (!inExcluded)
                    LOG_DEBUG << "excluded by file and folder excluded pattern match" << key;
            } else {
                scan.leaveOut(key);
            }
            return;
        }
        if (leftOutAsNotDownloadable(entry, key, scan))
            return;
        scan.classify(key, entry.isDir(), entry.lastModified(), entry.size(), entry.revision());
    });
    if (!whole) {
        LOG_WARNING << "could not list" << folder->path() << ":" << folder->errorString()
                    << "- the tables stay as they were";
        return false;
    }
    return true;
}

void CloudFolderWrapper::init()
{
    LOG_DEBUG << "init Folder structure";
    if (provider == CloudProvider::None)
        return;
    for (int attempt = 0;; ++attempt) {
        Scan scan(*this, true);
        scan.folders = folders;
        if (excludeList.isEmpty())
            scan.stack.append(root);
        else if (!includeStep(scan))
            return;
        bool whole = true;
        bool reset = false;
        while (whole && !scan.stack.isEmpty()) {
            std::unique_ptr<CloudStorageDirectory> folder(
                createCloudDirectory(provider, connection.data(), QString(), scan.stack.takeLast()));
            folder->setParentsFirst(attempt > 0);
            whole = treeStep(folder.get(), scan);
            reset = !whole && folder->listingWasReset();
        }
        if (whole) {
            commit(scan);
            initialised = true;
            return;
        }
        if (!reset || attempt > 0)
            return;
        LOG_INFO << "the listing of" << root << "is read again from its start";
    }
}

void CloudFolderWrapper::commit(Scan &scan)
{
    if (scan.firstScan) {
        files = scan.files;
        scan.files.clear();
    } else {
        std::sort(scan.listedAgain.begin(), scan.listedAgain.end());
        for (auto it = files.begin(); it != files.end();) {
            if (scan.leftOut.contains(it.key())) {
                it = files.erase(it);
                continue;
            }
            const auto found = scan.changed.constFind(it.key());
            if (found != scan.changed.cend())
                *it = *found;
            else if (!std::binary_search(scan.listedAgain.cbegin(), scan.listedAgain.cend(),
                                         keyHash(it.key())))
                it->state = Deleted;
            ++it;
        }
        for (auto it = scan.changed.cbegin(); it != scan.changed.cend(); ++it) {
            if (!files.contains(it.key()))
                files.insert(it.key(), *it);
        }
    }
    folders = scan.folders;
    scan.folders.clear();
    scan.revisionsBefore.clear();
    // The revisions of the files this scan listed: the last scan's, with
    // this one's changes; a first scan lists them all anew. Changed only
    // once the old tables are gone, so they are not copied beside them.
    if (scan.firstScan) {
        revisions = scan.changedRevisions;
    } else {
        QStringList dropped;
        for (auto it = revisions.cbegin(); it != revisions.cend(); ++it) {
            const auto file = files.constFind(it.key());
            if (file == files.cend() || file->state == Deleted)
                dropped.append(it.key());
        }
        for (const QString &key : qAsConst(dropped))
            revisions.remove(key);
        for (auto it = scan.changedRevisions.cbegin(); it != scan.changedRevisions.cend(); ++it) {
            if (it->isEmpty())
                revisions.remove(it.key());
            else
                revisions.insert(it.key(), *it);
        }
    }
    foldersHoldingExcluded = scan.holdingExcluded;
    std::sort(scan.notDownloadable.begin(), scan.notDownloadable.end());
    refusedDownloads = scan.notDownloadable;
    unreadFolders = scan.notDownloadable;
    scan.times.commit();
}

CloudRevision CloudFolderWrapper::revisionOf(const QString &key) const
{
    return revisions.value(key);
}

void CloudFolderWrapper::noteRevision(const QString &key, const CloudRevision &revision)
{
    if (revision.isEmpty())
        revisions.remove(key);
    else
        revisions.insert(key, revision);
}

namespace {

// "TRV1", then the count and each key (UTF-8) with its revision (the text).
constexpr quint32 RevisionsMagic = 0x54525631u;

} // namespace

bool CloudFolderWrapper::writeRevisions(const QString &path, QString *error) const
{
    QByteArray bytes;
    DataStream out(&bytes, QIODevice::WriteOnly);
    quint32 count = 0;
    for (auto it = revisions.cbegin(); it != revisions.cend(); ++it)
        count += files.contains(it.key()) ? 1 : 0;
    out << RevisionsMagic << count;
    for (auto it = revisions.cbegin(); it != revisions.cend(); ++it) {
        if (files.contains(it.key()))
            out << it.key().toUtf8() << it->text().toLatin1();
    }
    return CheckedSave::writeFile(path, bytes, error);
}

void CloudFolderWrapper::readRevisions(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    DataStream in(&file);
    quint32 magic = 0;
    quint32 count = 0;
    in >> magic;
    // Each pair takes at least eight bytes: a damaged count is refused
    // before anything is reserved for it.
    if (magic == RevisionsMagic)
        DataStream::readCount(in, count, 8);
    RevisionTable read;
    read.reserve(int(qMin<qint64>(count, 4096)));
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QByteArray key;
        QByteArray text;
        if (!DataStream::readBytes(in, key) || !DataStream::readBytes(in, text))
            break;
        const CloudRevision revision = CloudRevision::fromText(QString::fromLatin1(text));
        if (!revision.isEmpty())
            read.insert(QString::fromUtf8(key), revision);
    }
    if (magic != RevisionsMagic || in.status() != QDataStream::Ok || !in.atEnd()) {
        LOG_WARNING << "the revisions file" << path << "does not read whole; it is left aside";
        return;
    }
    revisions = read;
}

void CloudFolderWrapper::update()
{
    update(false);
}

void CloudFolderWrapper::update(bool withSignals)
{
    scanComplete = false;
    if (provider == CloudProvider::None)
        return;
    std::unique_ptr<CloudStorageDirectory> top(
        createCloudDirectory(provider, connection.data(), QString(), root));
    missingRoot = !top->exists() && !top->lookupFailed();
    if (!top->exists())
        return;
    if (!initialised) {
        LOG_DEBUG << "update, need init";
        init();
        scanComplete = initialised;
        return;
    }

    for (int attempt = 0;; ++attempt) {
        Scan scan(*this, false);
        scan.folders = folders;
        markDeleted(scan.folders, false);
        if (!excludeList.isEmpty() && !includeStep(scan))
            return;
        top->setParentsFirst(attempt > 0);
        if (treeStep(top.get(), scan)) {
            commit(scan);
            break;
        }
        if (!top->listingWasReset() || attempt > 0)
            return;
        LOG_INFO << "the listing of" << root << "is read again from its start";
    }
    scanComplete = true;

    logMarkedEntries("UpdateFile", "UpdtFolder");
    if (withSignals)
        reportChanges();
}

void CloudFolderWrapper::updateFile(const QString &path, int state)
{
    if (provider == CloudProvider::None)
        return;
    const QString key = relativePath(path);
    if (!usableKey(key))
        return;
    std::unique_ptr<CloudStorageFile> file(createCloudFile(provider, connection.data(), path));
    if (file->lookupFailed()) {
        LOG_WARNING << "look-up of" << path << "failed:" << file->errorString() << "- entry kept";
        return;
    }
    if (file->exists() && !file->isDir()) {
        files.insert(key, FileEntry(key, file->lastModified().toUTC(), file->size(), state));
        noteRevision(key, file->revision());
    } else {
        files.remove(key);
        revisions.remove(key);
    }
    // A look after the pass's own write (a conflict rename keeps the time
    // the file had): only a file stamped in the second of the look may yet
    // be rewritten by another client in that second and keep its time.
    writeStateIfPersistent(files.value(key).modified);
}

void CloudFolderWrapper::recordUpload(const CloudStorageEntry &written, int state)
{
    const QString key = relativePath(written.path());
    if (!usableKey(key))
        return;
    FileEntry entry(key, written.lastModified().toUTC(), written.size(), state);
    entry.ownWrite = true;
    files.insert(key, entry);
    if (!written.revision().isEmpty())
        noteRevision(key, written.revision());
    // The pass's own write, recorded as the account keeps it: settled in
    // any second (its second noted, a later look without the revisions
    // would take the upload for another client's rewrite and make a
    // conflict of the next edit on the source).
    persistOwnWrite();
}

void CloudFolderWrapper::updateFolder(const QString &relPath, int state)
{
    if (provider == CloudProvider::None)
        return;
    const QString path = accountPath(relPath);
    const QString key = relativePath(path);
    if (!usableKey(key))
        return;
    std::unique_ptr<CloudStorageDirectory> folder(
        createCloudDirectory(provider, connection.data(), QString(), path));
    if (folder->lookupFailed()) {
        LOG_WARNING << "look-up of" << path << "failed:" << folder->errorString() << "- entry kept";
        return;
    }
    if (folder->exists() && folder->isDir())
        folders.insert(key, FolderEntry(key, QDateTime(), state));
    else
        folders.remove(key);
    // Folders carry no time in the account: no file's second is at risk.
    persistOwnWrite();
}
