#include "core/TrashBin.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"

#include <QDir>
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
    const QString path = PathGuard::join(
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

void prune(const QString &root, const QString &trashName, int keep)
{
    QString error;
    const QString trash = PathGuard::join(root, trashName, &error);
    if (trash.isEmpty()) {
        LOG_ERROR << "trash folder refused" << root << trashName << error;
        return;
    }
    if (keep <= 0) {
        const QFileInfo info(trash);
        if (info.exists() || info.isSymLink())
            FileUtils::remove(trash);
        return;
    }
    for (int i = 1; i <= keep; ++i) {
        const QString folder =
            PathGuard::join(root, trashName + QLatin1Char('/') + QString::number(i), &error);
        if (folder.isEmpty()) {
            LOG_ERROR << "trash version folder refused" << trash << i << error;
            return;
        }
        if (!QFileInfo(folder).isDir())
            FileUtils::mkPath(folder);
    }
    for (int k = keep + 1;; ++k) {
        const QString folder =
            PathGuard::join(root, trashName + QLatin1Char('/') + QString::number(k), &error);
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            break;
        FileUtils::remove(folder);
    }
}

} // namespace TrashBin
