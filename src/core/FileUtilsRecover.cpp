// The restore of a trash version (FileUtils::recoverFile). It runs on the GUI
// thread while the job's engine may scan the same folder, so the live path
// never stands empty: a scan in between must not see the file as deleted.
// Every move is recorded and undone in reverse order when a later step fails.

#include "core/FileUtils.h"

#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "core/SystemIdentity.h"
#include "core/TempNames.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPair>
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

EntryKind entryKind(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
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

class MoveJournal
{
public:
    bool move(const QString &from, const QString &to)
    {
        LOG_DEBUG << "move" << from << "to" << to;
        if (!FileUtils::move(from, to))
            return false;
        done.append(qMakePair(from, to));
        return true;
    }

    void undo()
    {
        for (auto it = done.crbegin(); it != done.crend(); ++it) {
            if (::rename(QFile::encodeName(it->second).constData(),
                         QFile::encodeName(it->first).constData()) != 0)
                LOG_ERROR << "cannot put back" << it->second << "to" << it->first << std::strerror(errno);
        }
        done.clear();
    }

private:
    QVector<QPair<QString, QString>> done;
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
    QString why;
    const QString live = PathGuard::joinForWrite(root, rel, &why);
    if (live.isEmpty() || n < 1)
        return fail(tr("The path %1 cannot be restored in %2 (%3).").arg(file, root, why));
    auto version = [&](int k) {
        return PathGuard::joinForWrite(root, TrashFolderName + QLatin1Char('/') + QString::number(k) +
                                                 QLatin1Char('/') + rel);
    };
    QVector<QString> versions(n + 1);
    for (int k = 1; k <= n; ++k) {
        versions[k] = version(k);
        if (versions[k].isEmpty())
            return fail(tr("Version %1 of %2 lies outside the folder %3.").arg(k).arg(file, root));
    }
    const QString tmp = PathGuard::joinForWrite(root, TrashFolderName + QLatin1Char('/') + generateId());
    if (tmp.isEmpty())
        return fail(tr("The trash folder of %1 cannot be used.").arg(root));

    if (entryKind(versions[n]) != EntryKind::RegularFile)
        return fail(tr("Version %1 of %2 is no longer there.").arg(n).arg(file));
    const EntryKind liveKind = entryKind(live);
    if (liveKind == EntryKind::Folder)
        return fail(tr("A folder stands at %1, where the version goes.").arg(live));
    const QString moveFailed = tr("A file of version %1 of %2 could not be moved.").arg(n).arg(file);

    MoveJournal journal;
    if (!journal.move(versions[n], tmp))
        return fail(moveFailed);
    for (int i = n; i >= 2; --i) {
        const EntryKind kind = entryKind(versions[i - 1]);
        if (kind == EntryKind::Missing || kind == EntryKind::Folder)
            continue;
        if (!journal.move(versions[i - 1], versions[i])) {
            journal.undo();
            return fail(moveFailed);
        }
    }

    // The live content becomes version 1 while the live path keeps it: a
    // hard link where the volume has them, a copy otherwise.
    bool madeNewest = false;
    if (liveKind != EntryKind::Missing) {
        const QString newest = versions[1];
        mkPath(QFileInfo(newest).absolutePath());
        LOG_DEBUG << "keep" << live << "as" << newest;
        if (::linkat(AT_FDCWD, QFile::encodeName(live).constData(), AT_FDCWD,
                     QFile::encodeName(newest).constData(), 0) != 0 &&
            copy(live, newest, nullptr) != CopyDone) {
            journal.undo();
            return fail(tr("The current %1 could not be kept as version 1.").arg(live));
        }
        madeNewest = true;
    }

    LOG_DEBUG << "move" << tmp << "to" << live;
    if (!FileUtils::move(tmp, live)) {
        if (madeNewest)
            ::unlink(QFile::encodeName(versions[1]).constData());
        journal.undo();
        return fail(tr("Version %1 of %2 could not be put in place.").arg(n).arg(file));
    }
    return true;
}

} // namespace FileUtils
