#include "engine/LocalSide.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/TempNames.h"
#include "core/TrashBin.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <thread>

namespace {

bool statDevice(const QString &path, dev_t &device)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    device = st.st_dev;
    return true;
}

} // namespace

DestinationSide::Traits LocalSide::localTraits()
{
    Traits t;
    t.localTree = true;
    t.keepsVersions = true;
    t.copiesKeepSenderTimes = true;
    return t;
}

LocalSide::LocalSide(const SyncEntry &entry, Role role, Folder *database)
    : LocalSide(entry, role, localTraits())
{
    if (database)
        useDatabase(database);
}

LocalSide::LocalSide(const SyncEntry &entry, Role role, const Traits &traits)
    : DestinationSide(entry, traits), role(role)
{
    takeSettings(entry);
}

LocalSide::~LocalSide() = default;

void LocalSide::takeSettings(const SyncEntry &entry)
{
    job = entry;
    if (role == Source) {
        setRoot(entry.sourcePath);
        keepVersions = entry.keepVersionsOnSource;
        versions = entry.sourceVersions;
    } else {
        setRoot(entry.destinationPath);
        keepVersions = entry.keepVersionsOnDestination;
        versions = entry.destinationVersions;
    }
}

void LocalSide::open()
{
    if (role == Source)
        return;
    auto *database = new Folder;
    setUpDatabase(*database, job.destinationPath, job);
    install(database);
}

void LocalSide::applySettings(const SyncEntry &, const SyncEntry &entry)
{
    takeSettings(entry);
    open();
}

void LocalSide::pruneVersions()
{
    TrashBin::prune(rootPath, TrashFolderName, keepVersions ? versions : 0);
}

bool LocalSide::folderAvailable(const Folder &baseline, bool checkIdentity, QString *why)
{
    const QString side = role == Source ? tr("source") : tr("destination");
    if (!PathGuard::isUsableRoot(rootPath) || rootPath == QLatin1String("/")) {
        *why = tr("The %1 folder is not set to an absolute path.").arg(side);
        return false;
    }
    dev_t device = 0;
    if (!statDevice(rootPath, device)) {
        why->clear();
        return false;
    }
    if (checkIdentity && identityKnown && device != identity) {
        *why = tr("The %1 folder %2 now lies on another file system than at the last sync; it may not be "
                  "mounted.")
                   .arg(side, rootPath);
        return false;
    }
    if ((!baseline.files.isEmpty() || !baseline.folders.isEmpty()) && FileUtils::listsEmpty(rootPath)) {
        *why = tr("The %1 folder %2 is empty although it held synchronised files; it may not be mounted.")
                   .arg(side, rootPath);
        return false;
    }
    return true;
}

bool LocalSide::available(bool, const Folder &baseline, QString *why)
{
    return folderAvailable(baseline, true, why);
}

void LocalSide::rememberIdentity()
{
    identityKnown = statDevice(rootPath, identity);
}

bool LocalSide::scannedWhole() const
{
    return QFileInfo(rootPath).isDir();
}

DestinationSide::Answer LocalSide::listsEmpty()
{
    return FileUtils::listsEmpty(rootPath) ? Answer::Yes : Answer::No;
}

DestinationSide::Look LocalSide::lookUp(const QString &relPath)
{
    Look look;
    const QFileInfo info(rootPath + relPath);
    if (!info.exists() && !info.isSymLink())
        return look;
    look.presence = Look::Present;
    look.isDir = info.isDir() && !info.isSymLink();
    look.size = info.size();
    look.modified = info.lastModified();
    return look;
}

bool LocalSide::makeFolder(const QString &relPath)
{
    QString error;
    const QString full = PathGuard::join(rootPath, relPath, &error);
    if (full.isEmpty()) {
        LOG_WARNING << "folder refused:" << rootPath + relPath << error;
        return false;
    }
    if (!QFileInfo(full).isDir())
        FileUtils::mkPath(full);
    const Look look = lookUp(relPath);
    return look.presence == Look::Present && look.isDir;
}

bool LocalSide::conflictRename(const QString &relPath, QString *conflict)
{
    *conflict = FileUtils::genConflictName(relPath, rootPath);
    return FileUtils::rename(rootPath + relPath, rootPath + *conflict);
}

QString LocalSide::targetPath(const QString &relPath, QSet<QString> &foldersSeen, QString *error) const
{
    if (!PathGuard::isSafeRelativePath(relPath)) {
        *error = QStringLiteral("path refused");
        return QString();
    }
    const QString full = rootPath + relPath;
    const QString folder = full.left(full.lastIndexOf(QLatin1Char('/')));
    if (!foldersSeen.contains(folder)) {
        // The folder decides, as for every file below it: a link on the way
        // that leads out of the root is never written through.
        if (!PathGuard::isInside(rootPath, full)) {
            *error = QStringLiteral("path leaves its root");
            return QString();
        }
        if (!QFileInfo(folder).isDir())
            FileUtils::mkPath(folder);
        foldersSeen.insert(folder);
    }
    return full;
}

int LocalSide::receive(Transfer &t, const std::function<int(const QString &)> &fetch)
{
    const QString target = targetPath(t.relPath, t.foldersSeen, &t.error);
    if (target.isEmpty())
        return FileUtils::CopyOpenError;
    const QFileInfo info(target);
    if (!keepVersions || !(info.exists() || info.isSymLink()))
        return fetch(target);

    // The old file goes into the trash only once the new copy is complete,
    // so a failed copy never leaves the path empty.
    const QString temporary = info.absolutePath() + QLatin1Char('/') + temporaryCopyName(info.fileName());
    int result = fetch(temporary);
    if (result == FileUtils::CopyDone) {
        if (!TrashBin::moveToTrash(rootPath, TrashFolderName, target, versions) &&
            QFileInfo::exists(target)) {
            t.error = QStringLiteral("could not keep the old version");
            result = FileUtils::CopyWriteError;
        } else if (!FileUtils::move(temporary, target)) {
            FileUtils::move(rootPath + TrashFolderName + QLatin1String("/1/") + t.relPath, target);
            t.error = QStringLiteral("could not move the new copy into place");
            result = FileUtils::CopyWriteError;
        }
    }
    if (result != FileUtils::CopyDone) {
        LOG_WARNING << "copy into" << target << "failed" << t.error;
        FileUtils::remove(temporary);
    }
    return result;
}

int LocalSide::upload(Transfer &t)
{
    return receive(t, [&t](const QString &into) { return FileUtils::copy(t.localPath, into, t.abort); });
}

int LocalSide::download(Transfer &t)
{
    return FileUtils::copy(rootPath + t.relPath, t.localPath, t.abort);
}

int LocalSide::copyWorkers(bool keepVersionsThere) const
{
    // Small files cost mostly file creation in the kernel, which several
    // copies in flight overlap. Trash rotation renames version folders that
    // files share, so with versions kept the copies run one at a time.
    return keepVersionsThere ? 1 : qBound(1, int(std::thread::hardware_concurrency()), 4);
}

DestinationSide::PathCheck LocalSide::checkPath(const QString &relPath) const
{
    const QString full = PathGuard::join(rootPath, relPath);
    if (full.isEmpty() || rootPath == QLatin1String("/") || !PathGuard::isInside(rootPath, full, false))
        return PathCheck::Outside;
    return PathCheck::Inside;
}

DestinationSide::Answer LocalSide::folderMatchesRecord(const QString &relFolder)
{
    const QString absoluteFolder = rootPath + relFolder;
    const FileEntryList &files = database()->files;
    QDirIterator walk(absoluteFolder,
                      QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        if (info.isDir() && !info.isSymLink())
            continue;
        if (isTemporaryCopyName(info.fileName()))
            continue;
        const QString rel =
            relFolder + QLatin1Char('/') + info.absoluteFilePath().mid(absoluteFolder.size() + 1);
        if (!matchesRecord(files, rel, info.size(), info.lastModified())) {
            LOG_INFO << "not synced:" << rel;
            return Answer::No;
        }
    }
    return Answer::Yes;
}

bool LocalSide::remove(const QString &relPath, bool isFolder)
{
    const QString full = rootPath + relPath;
    auto stands = [&full] { return QFileInfo::exists(full) || QFileInfo(full).isSymLink(); };
    if (keepVersions && !isFolder)
        TrashBin::moveToTrash(rootPath, TrashFolderName, full, versions);
    if (stands())
        FileUtils::remove(full);
    if (stands()) {
        LOG_WARNING << "could not delete" << full;
        return false;
    }
    return true;
}
