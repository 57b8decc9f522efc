#include "support/SoakSides.h"

#include "core/FileUtils.h"
#include "core/TempNames.h"
#include "support/DropboxStandIn.h"
#include "vault/VaultAPI.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Odd, so that a half-written file never splits where a copy's buffer does.
constexpr int PieceBytes = 40000;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// On a read error the bytes read so far stay in the output and the result is false; if the file
// does not open, the output is left as it was.
bool readBytes(const QString &path, QByteArray *bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    return file.error() == QFileDevice::NoError;
}

// Sets access and modification time to the same whole second, through the descriptor when there is
// one and by path otherwise. It has to come after the last write or truncation, which would move
// the time again.
bool stamp(int fd, const QByteArray &path, qint64 second)
{
    struct timespec times[2];
    times[0].tv_sec = time_t(second);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return fd >= 0 ? ::futimens(fd, times) == 0 : ::utimensat(AT_FDCWD, path.constData(), times, 0) == 0;
}

// A new file with every byte, or nothing (it is removed again).
bool writeNew(const QString &path, const QByteArray &bytes, qint64 second)
{
    const QByteArray name = encoded(path);
    // O_EXCL makes a name that is already taken a failure. The early return then removes nothing,
    // because the file standing there is not ours.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write, as on a full disk, counts as a failure just like an error. Stamp and close
    // still run afterwards, since each has its call on the left of the &&.
    bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    ok = stamp(fd, name, second) && ok;
    // Some file systems report a failed write only at close, so its result decides too.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const QString &path)
{
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
}

// The files below folder, by their path below it.
bool filesBelow(const QString &folder, QMap<QString, QByteArray> *files)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    bool ok = true;
    while (it.hasNext()) {
        const QString path = it.next();
        QByteArray bytes;
        // An unreadable file does not stop the walk: it is entered with the bytes that were got,
        // and the result turns false.
        ok = readBytes(path, &bytes) && ok;
        files->insert(path.mid(folder.size() + 1), bytes);
    }
    return ok;
}

// Gives "a/b" for "a/b/c", and an empty string for a name at the top.
QString parentOf(const QString &rel)
{
    const int slash = rel.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : rel.left(slash);
}

QString leafOf(const QString &rel)
{
    // Without a slash lastIndexOf gives -1, so the cut starts at 0 and the whole name comes back.
    return rel.mid(rel.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// Decides what the sides' read() methods list as temporaries instead of as files or folders.
bool isSoakTemporaryName(const QString &name)
{
    return isTemporaryCopyName(name) || name.startsWith(QLatin1String(".~tandrel-"));
}

// The bin folder must lie on the same file system as the root: files are renamed between the two,
// and a rename across file systems fails.
SoakLocalSide::SoakLocalSide(const QString &name, const QString &root, const QString &bin)
    : label(name), top(root), binFolder(bin)
{
    QDir().mkpath(binFolder);
}

// Gives a fresh name at each call: label "source" with the counter at 4 gives "s-4", then "s-5".
// Only the label's first letter is used, so two sides that share a bin folder need labels that
// begin differently.
QString SoakLocalSide::binPath() const
{
    return binFolder +
           QStringLiteral("/%1-%2").arg(label.left(1)).arg(const_cast<SoakLocalSide *>(this)->taken++);
}

bool SoakLocalSide::read(SoakTree *tree, QString *why)
{
    *tree = SoakTree();
    const QString trash = TrashFolderName;
    QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(top.size() + 1);
        const QFileInfo info = it.fileInfo();
        // isDir() follows links, so a link to a folder has to be ruled out here; it is then
        // handled as a file.
        const bool folder = info.isDir() && !info.isSymLink();
        // Tested before the trash, so a temporary file inside the trash is listed as a temporary
        // too. A temporary folder is not recorded itself, but the iterator still enters it and
        // judges what is inside by its own name.
        if (isSoakTemporaryName(it.fileName())) {
            if (!folder)
                tree->temporaries << rel;
            continue;
        }
        if (rel == trash || rel.startsWith(trash + QLatin1Char('/'))) {
            if (!folder) {
                QByteArray bytes;
                if (!readBytes(path, &bytes)) {
                    *why = QStringLiteral("%1: %2 cannot be read").arg(label, rel);
                    return false;
                }
                // The key keeps the version's folder: "3/docs/a.txt" is version 3 of docs/a.txt.
                // Folders in the trash are not recorded.
                tree->trash.insert(rel.mid(trash.size() + 1), bytes);
            }
            continue;
        }
        if (folder) {
            tree->folders.insert(rel);
            continue;
        }
        QByteArray bytes;
        if (!readBytes(path, &bytes)) {
            *why = QStringLiteral("%1: %2 cannot be read").arg(label, rel);
            return false;
        }
        tree->files.insert(rel, bytes);
    }
    return true;
}

// Renames without ever replacing what stands at the target, where the file system can promise
// that. On failure errno tells the caller why; put() relies on EEXIST to recognise a target that
// was taken.
bool SoakLocalSide::renameIntoPlace(const QString &from, const QString &to)
{
    const QByteArray a = encoded(from);
    const QByteArray b = encoded(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // These three mean that the kernel or the file system does not know the flag. Any other error
    // is a real answer about the two paths, and trying a plain rename after it could overwrite the
    // target.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // A FAT or exFAT drive in user space has no such rename: a look just
    // before, as its own tools do. A name that only case tells from the old
    // one is the same entry there.
    if (from.toCaseFolded() != to.toCaseFolded() && exists(to)) {
        // Reports a taken name the way renameat2 does, so callers need not know which way was
        // used.
        errno = EEXIST;
        return false;
    }
    return ::rename(a.constData(), b.constData()) == 0;
}

// Gives the target, and each folder above it up to but not including the root, to the side's
// owner. A folder is handed over with all that lies in it, so a/b/c.txt also covers the rest of
// a/b and of a. The target must lie below the root.
void SoakLocalSide::handOver(const QString &target) const
{
    if (owner == uid_t(-1))
        return;
    for (QString at = target; at.size() > top.size(); at = QFileInfo(at).path()) {
        // The job may move or remove an entry meanwhile, so a missing one does not end the climb;
        // its parents still have to be handed over. lchown changes a link itself, not what it
        // points to.
        if (::lchown(encoded(at).constData(), owner, group) != 0 && errno != ENOENT)
            break;
        if (QFileInfo(at).isDir()) {
            QDirIterator it(at, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const int changed = ::lchown(encoded(it.next()).constData(), owner, group);
                Q_UNUSED(changed);
            }
        }
    }
}

// syncfs writes out the whole file system the root lies on, contents and names alike, so with
// flushEach set a change is on its way to the disk before the method that made it returns.
void SoakLocalSide::flush() const
{
    if (!flushEach)
        return;
    const int fd = ::open(encoded(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// Writes a user's file in one of two ways. InPlace overwrites an existing regular file piece by
// piece and records each mixed state a reader could meet; otherwise, or when there is no such file
// yet, a finished file is renamed into place. The Put is complete only when the result is true.
bool SoakLocalSide::put(const QString &rel, const QByteArray &bytes, qint64 second, Write how, Put *put)
{
    *put = Put();
    const QString target = path(rel);
    if (!QDir().mkpath(QFileInfo(target).path()))
        return false;
    handOver(QFileInfo(target).path());
    struct stat st;
    const QByteArray name = encoded(target);
    if (how == Write::InPlace && ::lstat(name.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
        const int fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        // The old bytes are needed whole before the first write, both to report them and to work
        // out the mixed states.
        QByteArray old;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            old.append(buffer, int(n));
        if (n < 0) {
            ::close(fd);
            return false;
        }
        bool ok = true;
        for (int at = 0; at < bytes.size() && ok; at += PieceBytes) {
            const int length = qMin(PieceBytes, bytes.size() - at);
            ok = ::pwrite(fd, bytes.constData() + at, size_t(length), at) == length;
            // With 100000 old bytes and 90000 new ones, the states are 40000 new + 60000 old,
            // 80000 new + 20000 old, and 90000 new + 10000 old before the truncation. With only
            // 50000 old bytes the last piece already gives the finished file, so it is not
            // recorded as a passing state.
            const int done = ok ? at + length : at;
            if (done < bytes.size() || done < old.size())
                put->through << bytes.left(done) + old.mid(done);
        }
        // Truncating cuts off what a longer old file leaves behind the new bytes; the time is set
        // after it because truncating changes the time.
        ok = ok && ::ftruncate(fd, bytes.size()) == 0 && stamp(fd, name, second);
        struct stat after;
        // A link count of 0 means that the file lost its last name while it was being written: the
        // bytes went into a file nobody can find, so the change did not happen.
        const bool stillThere = ::fstat(fd, &after) == 0 && after.st_nlink > 0;
        ::close(fd);
        if (!ok || !stillThere)
            return false;
        put->existed = true;
        put->replaced = old;
        handOver(target);
        flush();
        return true;
    }

    // The new file is finished, with its time, before the target is touched, so no half-written
    // state appears under the target's name and nothing goes into through.
    const QString fresh = binPath();
    if (!writeNew(fresh, bytes, second))
        return false;
    if (exists(target)) {
        // The old file is moved aside and read there, not read first and then overwritten. Thus
        // the reported bytes are those really displaced, even if the job replaced the file just
        // before.
        const QString aside = binPath();
        if (!renameIntoPlace(target, aside)) {
            ::unlink(encoded(fresh).constData());
            return false;
        }
        put->existed = true;
        readBytes(aside, &put->replaced);
        if (!renameIntoPlace(fresh, target)) {
            // Read before the unlink below, which may change errno.
            const bool takenMeanwhile = errno == EEXIST;
            ::unlink(encoded(fresh).constData());
            if (takenMeanwhile) {
                ::unlink(encoded(aside).constData());
                // Another file took the name between the two renames. It stays, the user's new
                // bytes are dropped, and what remains of the change is that the old file was
                // removed, which is what the caller is told.
                put->removedInstead = true;
                flush();
                return true;
            }
            // For any other failure the old file goes back, again without replacing anything that
            // has appeared there.
            renameIntoPlace(aside, target);
            return false;
        }
        ::unlink(encoded(aside).constData());
    } else if (!renameIntoPlace(fresh, target)) {
        ::unlink(encoded(fresh).constData());
        return false;
    }
    handOver(target);
    flush();
    return true;
}

// The file is taken out of the tree before it is read, so the reported bytes are exactly those
// removed. A file the job puts at the same name afterwards is not touched.
bool SoakLocalSide::remove(const QString &rel, QByteArray *bytes)
{
    const QString aside = binPath();
    if (!renameIntoPlace(path(rel), aside))
        return false;
    readBytes(aside, bytes);
    ::unlink(encoded(aside).constData());
    flush();
    return true;
}

bool SoakLocalSide::move(const QString &from, const QString &to, QByteArray *bytes)
{
    if (!QDir().mkpath(QFileInfo(path(to)).path()) || !renameIntoPlace(path(from), path(to)))
        return false;
    // Read at the new place after the rename; reading the old name first could miss a change made
    // just before it.
    readBytes(path(to), bytes);
    handOver(path(to));
    flush();
    return true;
}

// Missing parents are made as well, and a folder that already exists counts as success.
bool SoakLocalSide::makeFolder(const QString &rel)
{
    if (!QDir().mkpath(path(rel)))
        return false;
    handOver(path(rel));
    flush();
    return true;
}

// Moves a folder as a series of single file renames, so that a pass running meanwhile can see part
// of it at each place. Both paths are full ones, and the new one must not exist yet. On failure,
// what has already been moved stays at the new place.
bool SoakLocalSide::moveFileByFile(const QString &from, const QString &to)
{
    if (!QFileInfo(from).isDir() || exists(to) || !QDir().mkpath(to))
        return false;
    // Further rounds pick up what another program adds to the old folder meanwhile. The limit ends
    // the loop when something cannot be moved, for instance a file whose new name is taken.
    for (int round = 0; round < 50 && QFileInfo::exists(from); ++round) {
        QDirIterator files(from, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString file = files.next();
            const QString target = to + file.mid(from.size());
            if (QDir().mkpath(QFileInfo(target).path()))
                renameIntoPlace(file, target);
        }
        QStringList folders;
        QDirIterator below(from, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (below.hasNext()) {
            const QString folder = below.next();
            // Folders are made on the other side even when no file lies in them, so empty ones
            // survive the move.
            QDir().mkpath(to + folder.mid(from.size()));
            folders.prepend(folder);
        }
        // Deepest first, since rmdir takes only empty folders: /t/a/b/c with four slashes goes
        // before /t/a/b with three. A folder that received a new file meanwhile refuses and waits
        // for the next round.
        std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) {
            return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
        });
        for (const QString &folder : qAsConst(folders))
            ::rmdir(encoded(folder).constData());
        ::rmdir(encoded(from).constData());
    }
    return !QFileInfo::exists(from);
}

// As with a single file, the folder goes to the bin first and is listed there, so the map holds
// what was really removed. Its keys are paths below the folder, not below the root.
bool SoakLocalSide::removeFolder(const QString &rel, QMap<QString, QByteArray> *files)
{
    const QString aside = binPath();
    if (!(fileByFile ? moveFileByFile(path(rel), aside) : renameIntoPlace(path(rel), aside)))
        return false;
    filesBelow(aside, files);
    QDir(aside).removeRecursively();
    flush();
    return true;
}

bool SoakLocalSide::moveFolder(const QString &from, const QString &to, QMap<QString, QByteArray> *files)
{
    if (!QDir().mkpath(QFileInfo(path(to)).path()) ||
        !(fileByFile ? moveFileByFile(path(from), path(to)) : renameIntoPlace(path(from), path(to))))
        return false;
    filesBelow(path(to), files);
    handOver(path(to));
    flush();
    return true;
}

// Lists the trash as pairs of path and version number: "3/docs/a.txt" gives ("docs/a.txt", 3).
QList<QPair<QString, int>> SoakLocalSide::versions()
{
    QList<QPair<QString, int>> found;
    const QString trash = path(TrashFolderName);
    QDirIterator it(trash, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = it.next().mid(trash.size() + 1);
        const int slash = rel.indexOf(QLatin1Char('/'));
        bool ok = false;
        const int n = rel.left(slash).toInt(&ok);
        // For a file directly in the trash slash is -1, and left(-1) gives the whole name; a file
        // called "7" would then pass as a number, so the slash is checked as well.
        if (ok && slash > 0 && !isSoakTemporaryName(it.fileName()))
            found.append({rel.mid(slash + 1), n});
    }
    // Directory order differs between file systems and runs; sorted, the same trash gives the same
    // list.
    std::sort(found.begin(), found.end());
    return found;
}

// Brings version n back with the program's own recoverFile. The version and any live file are read
// beforehand, so the caller has the state from before the call.
bool SoakLocalSide::restore(const QString &rel, int n, QByteArray *restored, QByteArray *live, bool *hadLive)
{
    // The path is appended after arg() has run, so a percent sign in a file name is not taken for
    // a placeholder.
    if (!readBytes(path(TrashFolderName + QStringLiteral("/%1/").arg(n) + rel), restored))
        return false;
    *hadLive = exists(path(rel));
    if (*hadLive && !readBytes(path(rel), live))
        return false;
    if (!FileUtils::recoverFile(QLatin1Char('/') + rel, top, n))
        return false;
    handOver(path(rel));
    flush();
    return true;
}

// The local side behind the share must stand for the same folder that the server shows as folder
// in the share, and must outlive this object, which reads contents through it.
SoakShareClientSide::SoakShareClientSide(SoakLocalSide *behind, const QString &host, quint16 port,
                                         const QString &share, const QString &folder, const QString &authFile,
                                         const QString &scratch)
    : behind(behind), host(host), port(port), share(share), folder(folder), authFile(authFile),
      scratch(scratch)
{
    QDir().mkpath(scratch);
}

QString SoakShareClientSide::remote(const QString &rel) const
{
    // smbclient splits its commands at spaces, so the path is quoted: folder "job" and "a b.txt"
    // give "job/a b.txt" as one word. A name that itself holds a double quote would end the word
    // early.
    return QLatin1Char('"') + folder + QLatin1Char('/') + rel + QLatin1Char('"');
}

bool SoakShareClientSide::client(const QString &commands)
{
    QProcess smbclient;
    // Merged so that the search for NT_STATUS_ below also sees what the client writes to its error
    // output.
    smbclient.setProcessChannelMode(QProcess::MergedChannels);
    smbclient.start(QStringLiteral("smbclient"),
                    {QStringLiteral("//%1/%2").arg(host, share), QStringLiteral("-p"), QString::number(port),
                     QStringLiteral("-A"), authFile, QStringLiteral("-m"), QStringLiteral("SMB3"),
                     QStringLiteral("-c"), commands});
    // The server may be slow on a loaded machine; a client that gets no
    // answer changes nothing the soak counts on.
    if (!smbclient.waitForFinished(120000)) {
        // After the kill the process is waited for once more, so that it has ended before the
        // QProcess is destroyed.
        smbclient.kill();
        smbclient.waitForFinished(10000);
        return false;
    }
    const QByteArray said = smbclient.readAll();
    // The exit code alone does not settle it: a failed command may show only as an NT_STATUS_ line
    // in the output.
    return smbclient.exitStatus() == QProcess::NormalExit && smbclient.exitCode() == 0 &&
           !said.contains("NT_STATUS_");
}

bool SoakShareClientSide::put(const QString &rel, const QByteArray &bytes, qint64 second, Write, Put *put)
{
    *put = Put();
    const QString local = scratch + QStringLiteral("/put-%1").arg(++sent);
    if (!writeNew(local, bytes, second))
        return false;
    // The old bytes have to be read from the disk before the client runs, because its put empties
    // the file.
    QByteArray before;
    const bool existed = QFileInfo::exists(behind->root() + QLatin1Char('/') + rel) &&
                         readBytes(behind->root() + QLatin1Char('/') + rel, &before);
    // The client truncates the file first: an empty file stands there
    // until its bytes arrive.
    const bool ok = client(QStringLiteral("put \"%1\" %2").arg(local, remote(rel)));
    QFile::remove(local);
    // Entered before the result is looked at: the empty state may have been visible even when the
    // put failed.
    put->through << QByteArray();
    if (!ok)
        return false;
    put->existed = existed;
    put->replaced = before;
    return true;
}

bool SoakShareClientSide::remove(const QString &rel, QByteArray *bytes)
{
    // Read first, since nothing is left to read after the deletion; a missing file ends here
    // without asking the server.
    if (!readBytes(behind->root() + QLatin1Char('/') + rel, bytes))
        return false;
    return client(QStringLiteral("del %1").arg(remote(rel)));
}

bool SoakShareClientSide::move(const QString &from, const QString &to, QByteArray *bytes)
{
    if (!client(QStringLiteral("rename %1 %2").arg(remote(from), remote(to))))
        return false;
    readBytes(behind->root() + QLatin1Char('/') + to, bytes);
    return true;
}

bool SoakShareClientSide::makeFolder(const QString &rel)
{
    return client(QStringLiteral("mkdir %1").arg(remote(rel)));
}

bool SoakShareClientSide::removeFolder(const QString &rel, QMap<QString, QByteArray> *files)
{
    // Collected before the deltree, so the map may be filled even when the command then fails.
    filesBelow(behind->root() + QLatin1Char('/') + rel, files);
    return client(QStringLiteral("deltree %1").arg(remote(rel)));
}

bool SoakShareClientSide::moveFolder(const QString &from, const QString &to, QMap<QString, QByteArray> *files)
{
    if (!client(QStringLiteral("rename %1 %2").arg(remote(from), remote(to))))
        return false;
    filesBelow(behind->root() + QLatin1Char('/') + to, files);
    return true;
}

namespace {

VaultHandle asVault(void *handle)
{
    return static_cast<VaultHandle>(handle);
}

QByteArray vaultPath(const QString &rel)
{
    return (QLatin1Char('/') + rel).toUtf8();
}

} // namespace

SoakVaultSide::SoakVaultSide(const QString &folder, const QString &password)
    : folder(folder), password(password)
{
}

SoakVaultSide::~SoakVaultSide()
{
    end();
}

// Reads until 0, which is the end of the file; a negative count is an error. The close stands
// first in the last condition, so the file is closed in either case.
bool SoakVaultSide::fileBytes(void *vault, const QString &rel, QByteArray *bytes) const
{
    VaultFileHandle file = nullptr;
    if (vapiOpenFile(asVault(vault), vaultPath(rel).constData(), int(QIODevice::ReadOnly), &file) != 0)
        return false;
    bytes->clear();
    char buffer[65536];
    qint64 n;
    while ((n = vapiReadFile(file, buffer, int(sizeof buffer))) > 0)
        bytes->append(buffer, int(n));
    return vapiCloseFile(file) == 0 && n == 0;
}

// Walks the vault from rel downwards, with paths counted from the vault's root. A file that cannot
// be read only clears whole and the walk goes on, while a folder that cannot be listed ends it
// with false. A temporary folder is listed but not entered.
bool SoakVaultSide::listAll(void *vault, const QString &rel, SoakTree *tree, bool *whole) const
{
    VaultEntryInfo *entries = nullptr;
    unsigned int count = 0;
    if (vapiGetDirectoryList(asVault(vault), vaultPath(rel).constData(), &entries, &count) != 0) {
        std::free(entries);
        return false;
    }
    QStringList below;
    for (unsigned int i = 0; i < count; ++i) {
        const QString name = QString::fromUtf8(entries[i].name);
        const QString path = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        if (isSoakTemporaryName(name)) {
            tree->temporaries << path;
        } else if (entries[i].isFolder) {
            tree->folders.insert(path);
            below << path;
        } else {
            QByteArray bytes;
            if (!fileBytes(vault, path, &bytes))
                *whole = false;
            tree->files.insert(path, bytes);
        }
    }
    // The list is given back before the recursion, so only one level's entries are held at a time;
    // the subfolders' names were copied into below.
    std::free(entries);
    for (const QString &sub : qAsConst(below)) {
        if (!listAll(vault, sub, tree, whole))
            return false;
    }
    return true;
}

// Uses the handle begin() opened when there is one, and otherwise opens the vault just for this
// reading.
bool SoakVaultSide::read(SoakTree *tree, QString *why)
{
    *tree = SoakTree();
    VaultHandle vault = asVault(handle);
    const bool own = !vault;
    if (own && vapiOpenVault(&vault, encoded(folder).constData(), password.toUtf8().constData()) != 0) {
        *why = QStringLiteral("the vault does not open to be read");
        return false;
    }
    bool whole = true;
    const bool listed = listAll(vault, QString(), tree, &whole);
    // The open took the vault's writer lock when no job held it: let it go
    // at once, or the job could not write.
    if (own)
        vapiCloseVault(vault);
    if (!listed || !whole)
        *why = QStringLiteral("the vault could not be read whole");
    // Leftovers lie in the vault's folder on the disk, not inside the vault; the prefix keeps the
    // two kinds of path apart.
    for (const QString &left : leftovers())
        tree->temporaries << QStringLiteral("(vault folder) ") + left;
    return listed && whole;
}

// Opens the vault for the users' changes, which fail until this has succeeded. Calling it again
// while the vault is open changes nothing.
bool SoakVaultSide::begin()
{
    if (handle)
        return true;
    VaultHandle vault = nullptr;
    // Opening is not taken as proof that writing is possible: a trial folder is made, and the
    // answer that the vault is in use counts as a refusal.
    if (vapiOpenVaultForWriting(&vault, encoded(folder).constData(), password.toUtf8().constData()) != 0 ||
        vapiCreateDirectory(vault, "/.soak-check") == Coffrex::XEL_VAULT_IN_USE) {
        if (vault)
            vapiCloseVault(vault);
        return false;
    }
    vapiDeleteDirectory(vault, "/.soak-check");
    handle = vault;
    return true;
}

// Saves the index before closing and clears the handle, so a second call, such as the
// destructor's, does nothing.
void SoakVaultSide::end()
{
    if (!handle)
        return;
    vapiSaveVaultIndex(asVault(handle));
    vapiCloseVault(asVault(handle));
    handle = nullptr;
}

// Writes the bytes under a temporary name beside the target and then places that file over it.
// With written at 4, docs/a.txt is first written as docs/.soak-put-5. The write mode makes no
// difference here.
bool SoakVaultSide::put(const QString &rel, const QByteArray &bytes, qint64 second, Write, Put *put)
{
    *put = Put();
    if (!handle)
        return false;
    VaultHandle vault = asVault(handle);
    put->existed = vapiGetFileInfo(vault, vaultPath(rel).constData(), nullptr) == 0;
    // If the old bytes cannot be read, the target is left alone, since the caller could not be
    // told what was replaced.
    if (put->existed && !fileBytes(handle, rel, &put->replaced))
        return false;
    const QString parent = parentOf(rel);
    const QString fresh = (parent.isEmpty() ? QString() : parent + QLatin1Char('/')) +
                          QStringLiteral(".soak-put-%1").arg(++written);
    VaultFileHandle file = nullptr;
    if (vapiOpenFile(vault, vaultPath(fresh).constData(), int(QIODevice::WriteOnly), &file) != 0)
        return false;
    bool ok = vapiWriteFile(file, bytes.constData(), bytes.size()) == bytes.size();
    // Closed even after a short write, and before the placing, which works on the finished file.
    ok = vapiCloseFile(file) == 0 && ok;
    ok = ok && vapiPlaceFile(vault, vaultPath(fresh).constData(), vaultPath(rel).constData(),
                             VaultReplaceAnything, nullptr, quint32(second)) == 0;
    if (!ok)
        vapiDeleteFile(vault, vaultPath(fresh).constData());
    return ok;
}

bool SoakVaultSide::remove(const QString &rel, QByteArray *bytes)
{
    return handle && fileBytes(handle, rel, bytes) &&
           vapiDeleteFile(asVault(handle), vaultPath(rel).constData()) == 0;
}

// Within one folder this is a rename: a/x.txt to a/y.txt. To another folder, as from a/x.txt to
// b/x.txt, the file is written anew with its old time and the old one deleted after that, so the
// content is in the vault throughout.
bool SoakVaultSide::move(const QString &from, const QString &to, QByteArray *bytes)
{
    if (!handle || !fileBytes(handle, from, bytes))
        return false;
    VaultHandle vault = asVault(handle);
    if (parentOf(from) == parentOf(to))
        return vapiRenameItem(vault, vaultPath(from).constData(), leafOf(to).toUtf8().constData()) == 0;
    VaultEntryInfo info;
    if (vapiGetFileInfo(vault, vaultPath(from).constData(), &info) != 0)
        return false;
    Put placed;
    return put(to, *bytes, qint64(info.modified), Write::Whole, &placed) &&
           vapiDeleteFile(vault, vaultPath(from).constData()) == 0;
}

bool SoakVaultSide::makeFolder(const QString &rel)
{
    return handle && vapiCreateDirectory(asVault(handle), vaultPath(rel).constData()) == 0;
}

bool SoakVaultSide::removeFolder(const QString &rel, QMap<QString, QByteArray> *files)
{
    if (!handle)
        return false;
    SoakTree below;
    bool whole = true;
    if (!listAll(handle, rel, &below, &whole))
        return false;
    // listAll gives paths from the vault's root; cutting off the folder turns docs/x/a.txt into
    // x/a.txt for the folder docs, as the other sides report it.
    for (auto it = below.files.cbegin(); it != below.files.cend(); ++it)
        files->insert(it.key().mid(rel.size() + 1), it.value());
    return vapiDeleteDirectory(asVault(handle), vaultPath(rel).constData()) == 0;
}

bool SoakVaultSide::moveFolder(const QString &from, const QString &to, QMap<QString, QByteArray> *files)
{
    // A folder is only renamed here, so a move to a different parent is refused before anything is
    // touched.
    if (!handle || parentOf(from) != parentOf(to))
        return false;
    SoakTree below;
    bool whole = true;
    if (!listAll(handle, from, &below, &whole) ||
        vapiRenameItem(asVault(handle), vaultPath(from).constData(), leafOf(to).toUtf8().constData()) != 0)
        return false;
    for (auto it = below.files.cbegin(); it != below.files.cend(); ++it)
        files->insert(it.key().mid(from.size() + 1), it.value());
    return true;
}

QStringList SoakVaultSide::leftovers() const
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        if (name.endsWith(QLatin1String(".tmp")) || isSoakTemporaryName(name))
            found << path.mid(folder.size() + 1);
    }
    return found;
}

SoakCloudHost::SoakCloudHost()
{
    thread.setObjectName(QStringLiteral("cloud stand-in"));
}

// The server is deleted on the thread where start() made it. That must come before quit(), because
// call() waits for the thread's event loop. If the thread was not started, there is nothing to do.
SoakCloudHost::~SoakCloudHost()
{
    if (thread.isRunning()) {
        call([this] {
            delete server;
            server = nullptr;
        });
        context->deleteLater();
        thread.quit();
        thread.wait();
    }
}

bool SoakCloudHost::start(QString *error)
{
    context = new QObject;
    // The context belongs to the new thread from here on, which is what makes call() run its
    // functions there.
    context->moveToThread(&thread);
    thread.start();
    bool ok = false;
    call([&] {
        server = new DropboxStandIn;
        ok = server->start(error);
        server->setAccessToken(token());
        // Listings of a few entries a page, as the service sends them for
        // a folder of this size.
        server->setPageSize(50);
    });
    return ok;
}

// Runs fn on the server's thread and returns when it has finished, so callers may capture locals
// by reference. It must not be called from that thread, for instance from inside another fn: it
// would wait for itself for ever.
void SoakCloudHost::call(const std::function<void()> &fn) const
{
    QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

void SoakCloudHost::setOffline(bool offline)
{
    call([this, offline] {
        if (offline)
            server->goOfflineAfter(QString(), 0);
        else
            server->setOnline();
    });
}

// The host must outlive this side, which reaches the account only through it.
SoakCloudSide::SoakCloudSide(SoakCloudHost *host, const QString &folder) : host(host), folder(folder)
{
    host->call([this] { this->host->standIn()->putFolder(this->folder); });
}

bool SoakCloudSide::read(SoakTree *tree, QString *)
{
    *tree = SoakTree();
    // The whole account is read in one call(), so no other work on that thread comes between two
    // entries and the tree shows a single moment.
    host->call([&] {
        DropboxStandIn *s = host->standIn();
        const QString prefix = folder + QLatin1Char('/');
        for (const QString &p : s->paths()) {
            // Compared without case because the service treats paths that way; the rest is cut by
            // length, so the prefix's own spelling does not matter.
            if (!p.startsWith(prefix, Qt::CaseInsensitive))
                continue;
            const QString rel = p.mid(prefix.size());
            if (isSoakTemporaryName(leafOf(rel)))
                tree->temporaries << rel;
            else if (s->isFolder(p))
                tree->folders.insert(rel);
            else
                tree->files.insert(rel, s->fileData(p));
        }
    });
    return true;
}

bool SoakCloudSide::put(const QString &rel, const QByteArray &bytes, qint64 second, Write, Put *put)
{
    *put = Put();
    // Looking up the old file and replacing it happen in one call(), so the reported bytes are
    // exactly those replaced.
    host->call([&] {
        DropboxStandIn *s = host->standIn();
        put->existed = s->exists(at(rel));
        if (put->existed)
            put->replaced = s->fileData(at(rel));
        s->putFile(at(rel), bytes, QDateTime::fromSecsSinceEpoch(second, Qt::UTC));
    });
    return true;
}

bool SoakCloudSide::remove(const QString &rel, QByteArray *bytes)
{
    bool ok = false;
    host->call([&] {
        DropboxStandIn *s = host->standIn();
        // Only a file is removed here; a folder of that name gives false and stays.
        ok = s->exists(at(rel)) && !s->isFolder(at(rel));
        if (ok) {
            *bytes = s->fileData(at(rel));
            s->removePath(at(rel));
        }
    });
    return ok;
}

bool SoakCloudSide::move(const QString &from, const QString &to, QByteArray *bytes)
{
    bool ok = false;
    host->call([&] {
        DropboxStandIn *s = host->standIn();
        // For a rename from a.txt to A.txt the account may find the file itself at the new name,
        // which must not count as taken.
        const bool sameName = from.toCaseFolded() == to.toCaseFolded();
        ok = s->exists(at(from)) && !s->isFolder(at(from)) && (sameName || !s->exists(at(to)));
        if (!ok)
            return;
        *bytes = s->fileData(at(from));
        // The time has to be fetched before the removal. The removal comes before the new file,
        // since for a change of case alone it would otherwise take the new file away as well.
        const QDateTime time = s->clientModified(at(from));
        s->removePath(at(from));
        s->putFile(at(to), *bytes, time);
    });
    return ok;
}

bool SoakCloudSide::makeFolder(const QString &rel)
{
    host->call([&] { host->standIn()->putFolder(at(rel)); });
    return true;
}

bool SoakCloudSide::removeFolder(const QString &rel, QMap<QString, QByteArray> *files)
{
    bool ok = false;
    host->call([&] {
        DropboxStandIn *s = host->standIn();
        ok = s->isFolder(at(rel));
        if (!ok)
            return;
        // The closing slash keeps a neighbour out: for the folder docs, docs2/a.txt does not
        // match.
        const QString prefix = at(rel) + QLatin1Char('/');
        for (const QString &p : s->paths()) {
            if (p.startsWith(prefix, Qt::CaseInsensitive) && !s->isFolder(p))
                files->insert(p.mid(prefix.size()), s->fileData(p));
        }
        s->removePath(at(rel));
    });
    return ok;
}

// Rebuilds the folder under its new name entry by entry, files with their old times, and removes
// the old one only when all is copied. It is all one call(), so no other work on the server's
// thread sees it half moved.
bool SoakCloudSide::moveFolder(const QString &from, const QString &to, QMap<QString, QByteArray> *files)
{
    bool ok = false;
    host->call([&] {
        DropboxStandIn *s = host->standIn();
        ok = s->isFolder(at(from)) && !s->exists(at(to));
        if (!ok)
            return;
        const QString prefix = at(from) + QLatin1Char('/');
        s->putFolder(at(to));
        for (const QString &p : s->paths()) {
            if (!p.startsWith(prefix, Qt::CaseInsensitive))
                continue;
            const QString below = p.mid(prefix.size());
            if (s->isFolder(p)) {
                s->putFolder(at(to) + QLatin1Char('/') + below);
            } else {
                files->insert(below, s->fileData(p));
                s->putFile(at(to) + QLatin1Char('/') + below, s->fileData(p), s->clientModified(p));
            }
        }
        s->removePath(at(from));
    });
    return ok;
}
