#include "core/TrashBin.h"

#include "core/FileUtils.h"
#include "core/JobRecord.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "platform/FolderDescriptors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TrashBin {

bool moveToTrash(FolderWalker &root, const QString &trashName, const QString &relPath, int keep)
{
    if (!PathGuard::isSafeRelativePath(relPath)) {
        LOG_ERROR << "file to trash refused" << relPath;
        return false;
    }
    QString folder;
    QString leaf;
    FolderDescriptors::split(relPath, &folder, &leaf);
    const QByteArray name = QFile::encodeName(leaf);
    QString error;
    const int from = root.folder(folder, false, &error);
    if (from < 0) {
        LOG_ERROR << "file to trash refused" << relPath << error;
        return false;
    }
    struct stat st;
    if (::fstatat(from, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        LOG_ERROR << "nothing to move to the trash at" << relPath;
        return false;
    }
    if (S_ISDIR(st.st_mode))
        return false;
    // A count the page cannot set (a damaged record) would shift versions
    // through folders that never exist, one look each.
    keep = qMin(keep, JobRecord::MaxVersions);
    auto versionFolder = [&](int version) {
        return trashName + QLatin1Char('/') + QString::number(version) +
               (folder.isEmpty() ? QString() : QLatin1Char('/') + folder);
    };
    for (int d = keep; d >= 2; --d) {
        const int older = root.folder(versionFolder(d - 1), false, &error);
        if (older < 0 && errno == ENOENT)
            continue;
        if (older < 0) {
            LOG_ERROR << "trash version refused" << relPath << error;
            return false;
        }
        if (::fstatat(older, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const int to = root.folder(versionFolder(d), true, &error);
        // Going on after a failed shift would overwrite a version that did
        // not move.
        if (to < 0 || ::renameat(older, name.constData(), to, name.constData()) != 0) {
            LOG_ERROR << "cannot shift the trash version" << d - 1 << "of" << relPath << error;
            return false;
        }
    }
    const int newest = root.folder(versionFolder(1), true, &error);
    if (newest < 0 || ::renameat(from, name.constData(), newest, name.constData()) != 0) {
        LOG_ERROR << "cannot move to the trash" << relPath << error;
        return false;
    }
    return true;
}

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

    FolderWalker walker(root);
    return moveToTrash(walker, trashName, rel, keep);
}

namespace {

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

void prune(const QString &root, const QString &trashName, int keep)
{
    // Another job on the same folder may keep more versions in the same
    // trash, or versions of files this job does not select: a job keeps to
    // its own folders and never removes a version.
    if (keep <= 0)
        return;
    // One folder per version: a count the page cannot set would fill the
    // side with folders and hold the job's thread for minutes.
    keep = qMin(keep, JobRecord::MaxVersions);
    // The trash folder and its version folders are reached from the root's
    // descriptor without following a link, and made with mkdirat there: a
    // trash folder swapped for a link never has folders made or removed
    // where the link points.
    FolderWalker walker(root);
    QString error;
    const int trash = walker.folder(trashName, true, &error);
    if (trash < 0) {
        LOG_ERROR << "trash folder refused" << root << trashName << error;
        return;
    }
    for (int i = 1; i <= keep; ++i) {
        const QByteArray name = QByteArray::number(i);
        if (::mkdirat(trash, name.constData(), 0777) != 0 && errno != EEXIST) {
            LOG_ERROR << "cannot make the trash version folder" << root << trashName << i
                      << std::strerror(errno);
            continue;
        }
        const Descriptor made(::openat(trash, name.constData(), FolderFlags));
        if (!made.isValid())
            LOG_ERROR << "trash version folder refused" << root << trashName << i << std::strerror(errno);
    }
    // Surplus folders left from a larger count go only while they hold no
    // version at all.
    for (int k = keep + 1;; ++k) {
        const QByteArray name = QByteArray::number(k);
        struct stat st;
        if (::fstatat(trash, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            break;
        FolderDescriptors::removeEmptyTree(trash, name);
    }
}

} // namespace TrashBin
