// The restore of a trash version (FileUtils::recoverFile). It runs on the GUI
// thread while the job's engine may scan the same folder, so the live path
// never stands empty: a scan in between must not see the file as deleted.
// Every move is recorded and undone in reverse order when a later step fails.
//
// Every folder is reached from the root's descriptor one name at a time
// without following a link (FolderWalker), and every move, link and copy
// names its entries relative to their folders' descriptors: a folder swapped
// for a link while the restore runs never leads a version, or the live file,
// out of the root, nor brings a file from elsewhere into it.

#include "core/FileUtils.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/SystemIdentity.h"
#include "core/TempNames.h"
#include "platform/FolderDescriptors.h"

#include <QCoreApplication>
#include <QFile>
#include <QVector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileUtils {

namespace {

enum class EntryKind
{
    Missing,
    Folder,
    RegularFile,
    Other
};

EntryKind entryKind(int dirFd, const QByteArray &name)
{
    struct stat st;
    if (dirFd < 0 || ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::Missing;
    if (S_ISDIR(st.st_mode))
        return EntryKind::Folder;
    return S_ISREG(st.st_mode) ? EntryKind::RegularFile : EntryKind::Other;
}

// Texts for the restore dialog, which shows a failure to the user.
QString tr(const char *text)
{
    return QCoreApplication::translate("FileUtils", text);
}

// An entry of a folder descriptor.
struct Place
{
    int folder;
    QByteArray name;
};

// Moves a file or a link between two folders of the root; a folder at `to`
// is never replaced, a file there is replaced in one step. Between file
// systems (a trash folder that is a mount point) the file is copied and the
// original removed.
bool moveAt(const Place &from, const Place &to)
{
    struct stat st;
    if (::fstatat(to.folder, to.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (::renameat(from.folder, from.name.constData(), to.folder, to.name.constData()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    const QString source = FolderDescriptors::pathThrough(from.folder, QFile::decodeName(from.name));
    if (copyAt(source, to.folder, QFile::decodeName(to.name), nullptr, ExistingTarget::Replace) != CopyDone)
        return false;
    if (::unlinkat(from.folder, from.name.constData(), 0) != 0)
        LOG_WARNING << "moved by copy, the original stays" << source << std::strerror(errno);
    return true;
}

class MoveJournal
{
public:
    bool move(const Place &from, const Place &to)
    {
        if (!moveAt(from, to)) {
            LOG_WARNING << "restore move failed" << from.name << std::strerror(errno);
            return false;
        }
        done.append({from, to});
        return true;
    }

    void undo()
    {
        for (auto it = done.crbegin(); it != done.crend(); ++it) {
            if (!moveAt(it->to, it->from))
                LOG_ERROR << "cannot put back" << it->to.name << std::strerror(errno);
        }
        done.clear();
    }

private:
    struct Step
    {
        Place from;
        Place to;
    };
    QVector<Step> done;
};

} // namespace

bool recoverFile(const QString &file, const QString &root, int n, QString *error)
{
    LOG_DEBUG << "recover file" << file << root << n;
    auto fail = [error, &file](const QString &why) {
        LOG_ERROR << "cannot recover" << file << why;
        if (error)
            *error = why;
        return false;
    };
    const QString rel = file.startsWith(QLatin1Char('/')) ? file.mid(1) : file;
    if (n < 1 || !PathGuard::isUsableRoot(root) ||
        !PathGuard::isSafeRelativePath(rel, PathGuard::Names::Posix) || rel == TrashFolderName ||
        rel.startsWith(TrashFolderName + QLatin1Char('/')))
        return fail(tr("The path %1 cannot be restored in %2 (%3).")
                        .arg(file, root, QStringLiteral("not a path of a file below the folder")));
    QString folder;
    QString leaf;
    FolderDescriptors::split(rel, &folder, &leaf);
    const QByteArray name = QFile::encodeName(leaf);

    FolderWalker walker(root);
    QString why;
    const int trash = walker.folder(TrashFolderName, false, &why);
    if (trash < 0)
        return fail(tr("The trash folder of %1 cannot be used.").arg(root) + QLatin1Char(' ') + why);
    auto versionFolder = [&](int k, bool make) {
        return walker.folder(TrashFolderName + QLatin1Char('/') + QString::number(k) +
                                 (folder.isEmpty() ? QString() : QLatin1Char('/') + folder),
                             make, &why);
    };
    const int chosen = versionFolder(n, false);
    if (entryKind(chosen, name) != EntryKind::RegularFile)
        return fail(tr("Version %1 of %2 is no longer there.").arg(n).arg(file));
    int live = walker.folder(folder, false, &why);
    if (live < 0 && errno != ENOENT)
        return fail(tr("The path %1 cannot be restored in %2 (%3).").arg(file, root, why));
    const EntryKind liveKind = entryKind(live, name);
    if (liveKind == EntryKind::Folder)
        return fail(tr("A folder stands at %1, where the version goes.").arg(root + QLatin1Char('/') + rel));
    const QString moveFailed = tr("A file of version %1 of %2 could not be moved.").arg(n).arg(file);

    const QByteArray tmp = QFile::encodeName(generateId());
    MoveJournal journal;
    if (!journal.move({chosen, name}, {trash, tmp}))
        return fail(moveFailed);
    for (int i = n; i >= 2; --i) {
        const int older = versionFolder(i - 1, false);
        const EntryKind kind = entryKind(older, name);
        if (kind == EntryKind::Missing || kind == EntryKind::Folder)
            continue;
        const int into = versionFolder(i, true);
        if (into < 0 || !journal.move({older, name}, {into, name})) {
            journal.undo();
            return fail(moveFailed);
        }
    }

    // The live content becomes version 1 while the live path keeps it: a
    // hard link where the volume has them, a copy otherwise.
    int newest = -1;
    if (liveKind != EntryKind::Missing) {
        newest = versionFolder(1, true);
        const bool kept =
            newest >= 0 && (::linkat(live, name.constData(), newest, name.constData(), 0) == 0 ||
                            copyAt(FolderDescriptors::pathThrough(live, leaf), newest, leaf, nullptr,
                                   ExistingTarget::Keep) == CopyDone);
        if (!kept) {
            journal.undo();
            return fail(
                tr("The current %1 could not be kept as version 1.").arg(root + QLatin1Char('/') + rel));
        }
    }

    if (live < 0)
        live = walker.folder(folder, true, &why);
    if (live < 0 || !moveAt({trash, tmp}, {live, name})) {
        if (newest >= 0)
            ::unlinkat(newest, name.constData(), 0);
        journal.undo();
        return fail(tr("Version %1 of %2 could not be put in place.").arg(n).arg(file));
    }
    return true;
}

} // namespace FileUtils
