#include "core/TrashBin.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace TrashBin {

namespace {

// The path of rel inside version folder `version`; empty when it would
// leave the root (a trash folder that is a link to elsewhere, for example).
QString versionPath(const QString &root, const QString &trashName, int version, const QString &rel)
{
    QString error;
    const QString path = PathGuard::joinForWrite(
        root, trashName + QLatin1Char('/') + QString::number(version) + QLatin1Char('/') + rel, &error);
    if (path.isEmpty())
        LOG_ERROR << "trash version path refused" << root << trashName << version << rel << error;
    return path;
}

} // namespace

bool moveToTrash(const QString &root, const QString &trashName, const QString &file, int keep)
{
    const QFileInfo info(file);
    if (info.isSymLink())
        LOG_DEBUG << "symlink" << file;
    else if (info.isDir())
        return false;
    else if (!info.exists()) {
        LOG_ERROR << "nothing to move to the trash at" << file;
        return false;
    }

    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanFile = QDir::cleanPath(file);
    if (!cleanFile.startsWith(cleanRoot + QLatin1Char('/')) || !PathGuard::isInside(root, file)) {
        LOG_ERROR << "file to trash lies outside its root" << file << root;
        return false;
    }
    const QString rel = cleanFile.mid(cleanRoot.size() + 1);
    QString error;
    if (PathGuard::joinForWrite(root, rel, &error).isEmpty()) {
        LOG_ERROR << "file to trash refused" << file << error;
        return false;
    }

    const QString newest = versionPath(root, trashName, 1, rel);
    if (newest.isEmpty())
        return false;
    for (int d = keep; d >= 2; --d) {
        const QString from = versionPath(root, trashName, d - 1, rel);
        const QString to = versionPath(root, trashName, d, rel);
        if (from.isEmpty() || to.isEmpty())
            return false;
        struct stat st;
        if (::lstat(QFile::encodeName(from).constData(), &st) != 0)
            continue;
        LOG_DEBUG << "moving" << from << "to" << to;
        // Going on after a failed shift would overwrite a version that
        // did not move.
        if (!FileUtils::move(from, to))
            return false;
    }
    LOG_DEBUG << "moving" << file << "to" << newest;
    return FileUtils::move(file, newest);
}

namespace {

// True when nothing but folders lies below path.
bool holdsNoFile(const QString &path)
{
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isDir() || it.fileInfo().isSymLink())
            return false;
    }
    return true;
}

} // namespace

void prune(const QString &root, const QString &trashName, int keep)
{
    // Another job on the same folder may keep more versions in the same
    // trash, or versions of files this job does not select: a job keeps to
    // its own folders and never removes a version.
    if (keep <= 0)
        return;
    QString error;
    for (int i = 1; i <= keep; ++i) {
        const QString folder =
            PathGuard::joinForWrite(root, trashName + QLatin1Char('/') + QString::number(i), &error, false);
        if (folder.isEmpty()) {
            LOG_ERROR << "trash version folder refused" << root << trashName << i << error;
            return;
        }
        if (!QFileInfo(folder).isDir() && !FileUtils::mkPath(folder, &error))
            LOG_ERROR << "cannot make the trash version folder" << folder << error;
    }
    // Surplus folders left from a larger count go only while they hold no
    // version at all.
    for (int k = keep + 1;; ++k) {
        const QString folder =
            PathGuard::joinForWrite(root, trashName + QLatin1Char('/') + QString::number(k), &error, false);
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            break;
        if (holdsNoFile(folder))
            FileUtils::remove(folder);
    }
}

} // namespace TrashBin
