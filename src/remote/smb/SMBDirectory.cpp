/*
 * Looks up, lists, creates and removes share folders, over the session the constructor took; the
 * static lookUpPath takes its own. The constructors settle found and shareConnected, and the other
 * methods rely on these instead of connecting again. Answers about presence have three values:
 * only a "not found" error means Absent, and another failure is CannotTell, so that a broken
 * connection is not mistaken for a missing folder. Listings go through listPath, which also feeds
 * the iterator that removeRecursively walks.
 */
#include "remote/smb/SMBDirectory.h"

#include "core/PathGuard.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBDirIterator.h"
#include "remote/smb/SmbClient.h"

#include <QDebug>

#include <cerrno>
#include <sys/stat.h>

SMBDirectory::SMBDirectory(SMBConnection *settings, QString name, QString parentPath, QObject *parent)
    : SMBObject(parent), connection(settings), relative(childPath(parentPath, name))
{
    // Child paths are built by plain joining, so the folder's own path carries
    // no leading or trailing "/".
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    while (relative.endsWith(QLatin1Char('/')))
        relative.chop(1);
    // Absent counts as an answer from the server, so the callback accepts the session for it; only
    // CannotTell speaks against the session.
    connection->withSession(relative, context, &shareConnected, [this] {
        lookUpSelf();
        return found != Presence::CannotTell;
    });
}

SMBDirectory::SMBDirectory(SMBConnection *settings, const QString &path, ListedFirst listing)
    : SMBObject(nullptr), connection(settings), relative(path)
{
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    while (relative.endsWith(QLatin1Char('/')))
        relative.chop(1);
    connection->withSession(relative, context, &shareConnected, [&] {
        // The callback can run again on a fresh session, so the error of an earlier run is cleared
        // first; listPath does the same for the entries.
        listing.error->clear();
        *listing.ok = listPath(relative, All, listing.entries);
        // A readable listing proves the folder is there without a stat, so modified stays a null
        // time on this path.
        if (*listing.ok) {
            found = Presence::Present;
            fileStands = false;
            return true;
        }
        *listing.error = errorText(context.get());
        // A reused session that broke answers the look no better: then
        // the fresh session lists again.
        lookUpSelf();
        // The result can be *ok false with found Present: the folder stands there but could not be
        // listed. Presence alone therefore does not tell that entries are valid.
        return found != Presence::CannotTell;
    });
}

void SMBDirectory::lookUpSelf()
{
    // Reset before the early return, so that without a share the answer is CannotTell.
    found = Presence::CannotTell;
    fileStands = false;
    if (!shareConnected)
        return;
    struct stat st;
    if (context->stat(connection->urlOf(relative), &st)) {
        // A file at the path gives Absent together with fileStands, which keeps it apart from a
        // path where nothing stands.
        found = S_ISDIR(st.st_mode) ? Presence::Present : Presence::Absent;
        fileStands = !S_ISDIR(st.st_mode);
        modified = QDateTime::fromSecsSinceEpoch(st.st_mtime);
    } else {
        found = SmbClient::isNotFound(context->lastError()) ? Presence::Absent : Presence::CannotTell;
    }
}

SMBDirectory::~SMBDirectory() = default;

// Joins without doubling or adding a "/" at the ends: "a" and "b" give "a/b", while an empty side
// gives the other one unchanged.
QString SMBDirectory::childPath(const QString &parentPath, const QString &name)
{
    if (parentPath.isEmpty())
        return name;
    if (name.isEmpty())
        return parentPath;
    return parentPath + QLatin1Char('/') + name;
}

QString SMBDirectory::errorString() const
{
    return errorText(context.get());
}

// Asks the share anew at each call and leaves found alone, which describes this object's own
// folder.
Presence SMBDirectory::folderPresence(const QString &relativePath)
{
    if (!shareConnected)
        return Presence::CannotTell;
    struct stat st;
    if (context->stat(connection->urlOf(relativePath), &st))
        return S_ISDIR(st.st_mode) ? Presence::Present : Presence::Absent;
    return SmbClient::isNotFound(context->lastError()) ? Presence::Absent : Presence::CannotTell;
}

bool SMBDirectory::existsSubDir(const QString &name)
{
    // False covers CannotTell as well, so it does not prove that the folder is missing.
    return folderPresence(childPath(relative, name)) == Presence::Present;
}

bool SMBDirectory::mkDir(const QString &name)
{
    const QString child = childPath(relative, name);
    switch (folderPresence(child)) {
    case Presence::Present:
        emit createdDir();
        return true;
    case Presence::CannotTell:
        return false;
    // A file at the path also leads here. The mkdir then fails, and the second look still finds no
    // folder, so the result is false.
    case Presence::Absent:
        break;
    }
    if (context->mkdir(connection->urlOf(child)))
        return true;
    // Made by someone else in the meantime: it is there, which is what was asked.
    return context->lastError() == EEXIST && folderPresence(child) == Presence::Present;
}

bool SMBDirectory::mkPath(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    QString current;
    // Each step makes one level relative to this folder: "a/b/c" makes "a", then "a/b", then
    // "a/b/c". A failure stops there and leaves the levels already made.
    for (const QString &part : parts) {
        current += part;
        if (!mkDir(current))
            return false;
        current += QLatin1Char('/');
    }
    return true;
}

bool SMBDirectory::listPath(const QString &relativePath, int filter, QList<SMBEntry> *entries)
{
    // Emptied before anything can fail, so a false result never leaves entries of an earlier
    // listing behind.
    entries->clear();
    if (!shareConnected)
        return false;
    QList<SmbDirEntry> raw;
    if (!context->listDirectory(connection->urlOf(relativePath), &raw))
        return false;
    for (const SmbDirEntry &item : qAsConst(raw)) {
        if (item.name == QLatin1String(".") || item.name == QLatin1String(".."))
            continue;
        if (item.name.isEmpty()) {
            // It would name the listed folder itself, which a walk would then
            // list again, and again.
            qWarning() << "SMB listing: refused an entry without a name in" << relativePath;
            continue;
        }
        if (item.isDirectory ? !(filter & Folders) : !(filter & Files))
            continue;
        const QString path = childPath(relativePath, item.name);
        // The name is checked for "/" by itself, because a name such as "x/y" could form a
        // harmless-looking path and yet place the entry in a folder other than the listed one.
        if (!PathGuard::isSafeRelativePath(path) || item.name.contains(QLatin1Char('/'))) {
            qWarning() << "SMB listing: refused entry name" << item.name << "in" << relativePath;
            continue;
        }
        SMBEntry entry;
        entry.name = item.name;
        entry.path = path;
        entry.parentPath = relativePath;
        entry.type = item.isDirectory ? SMBEntry::Folder : SMBEntry::File;
        entry.size = item.size;
        entry.accessed = QDateTime::fromSecsSinceEpoch(item.accessed);
        entry.changed = QDateTime::fromSecsSinceEpoch(item.changed);
        // QDateTime keeps milliseconds only, so nsec carries the rest: second 10 with 123456700 ns
        // gives 10123 ms here and 123456700 in nsec.
        entry.modified = smbTime(item.modified, item.modifiedNsec);
        entry.nsec = item.modifiedNsec;
        entries->append(entry);
    }
    return true;
}

QList<SMBEntry> SMBDirectory::entryList(int filter, bool *ok)
{
    QList<SMBEntry> entries;
    // Without a folder found earlier no request is sent, and ok becomes false. Unlike this,
    // listBelow does not look at found, since its path may be another folder.
    const bool listed = found == Presence::Present && listPath(relative, filter, &entries);
    if (ok)
        *ok = listed;
    return entries;
}

QList<SMBEntry> SMBDirectory::listBelow(const QString &relativePath, int filter, bool *ok)
{
    QList<SMBEntry> entries;
    *ok = listPath(relativePath, filter, &entries);
    return entries;
}

namespace {

// Fills entry only when the answer is Present; otherwise it is left as the caller passed it.
Presence statInto(SMBConnection *settings, SmbContext &session, const QString &relativePath, SMBEntry *entry)
{
    struct stat st;
    if (!session.stat(settings->urlOf(relativePath), &st))
        return SmbClient::isNotFound(session.lastError()) ? Presence::Absent : Presence::CannotTell;
    // For "a/b/c.txt" the cut is 3, giving the name "c.txt" and the parent "a/b". For "c.txt" it
    // is -1, so mid(0) takes the whole path and the parent is empty.
    const int cut = relativePath.lastIndexOf(QLatin1Char('/'));
    entry->name = relativePath.mid(cut + 1);
    entry->path = relativePath;
    entry->parentPath = cut < 0 ? QString() : relativePath.left(cut);
    entry->type = S_ISDIR(st.st_mode) ? SMBEntry::Folder : SMBEntry::File;
    entry->size = S_ISDIR(st.st_mode) ? 0 : qint64(st.st_size);
    entry->accessed = QDateTime::fromSecsSinceEpoch(st.st_atime);
    entry->changed = QDateTime::fromSecsSinceEpoch(st.st_ctime);
    entry->modified = smbTime(st.st_mtim.tv_sec, qint32(st.st_mtim.tv_nsec));
    entry->nsec = qint32(st.st_mtim.tv_nsec);
    return Presence::Present;
}

} // namespace

Presence SMBDirectory::lookUp(const QString &relativePath, SMBEntry *entry)
{
    if (!shareConnected)
        return Presence::CannotTell;
    return statInto(connection, *context, relativePath, entry);
}

Presence SMBDirectory::lookUpPath(SMBConnection *settings, const QString &relativePath, SMBEntry *entry,
                                  QString *error)
{
    bool connected = false;
    SmbSession session;
    Presence found = Presence::CannotTell;
    settings->withSession(relativePath, session, &connected, [&] {
        found = statInto(settings, *session, relativePath, entry);
        // A missing path is a full answer and is not asked again; a CannotTell lets withSession
        // try once more, and the later answer replaces the earlier one.
        return found != Presence::CannotTell;
    });
    if (found == Presence::CannotTell && error)
        *error = errorText(session.get());
    return found;
}

bool SMBDirectory::removeRecursively(const std::function<bool(const SMBEntry &)> &mayRemove)
{
    if (found == Presence::Absent)
        return true;
    if (found != Presence::Present)
        return false;
    // Single failures are counted and the removal goes on, so as much as possible is gone even
    // when the result is false.
    int failures = 0;
    QStringList folders;
    SMBDirIterator it(this, All, true);
    if (!it.isComplete())
        ++failures;
    if (mayRemove) {
        // The copy has its own position, so the check reads to the end while the iterator used for
        // removing still stands at the first entry. Checking all files before the first unlink is
        // what lets a refusal leave the tree whole.
        SMBDirIterator check = it;
        while (check.hasNext()) {
            const SMBEntry entry = check.next();
            if (entry.type != SMBEntry::Folder && !mayRemove(entry)) {
                qWarning() << "SMB remove refused:" << entry.path << "is not what was recorded";
                return false;
            }
        }
    }
    while (it.hasNext()) {
        const SMBEntry entry = it.next();
        if (entry.type == SMBEntry::Folder) {
            folders.append(entry.path);
        } else if (!context->unlink(connection->urlOf(entry.path))) {
            qWarning() << "SMB remove failed:" << entry.path << errorString();
            ++failures;
        }
    }
    // The walk lists a folder before its contents, so from the end every
    // folder is emptied before the folder that holds it.
    while (!folders.isEmpty()) {
        // With "a", "d" and "a/b" collected in that order, "a/b" goes first, then "d", then "a".
        const QString folder = folders.takeLast();
        if (!context->rmdir(connection->urlOf(folder))) {
            qWarning() << "SMB rmdir failed:" << folder << errorString();
            ++failures;
        }
    }
    // The walk does not list the starting folder itself, so it is removed separately. An rmdir
    // takes only an empty folder: whatever was missed or could not be unlinked makes it fail.
    if (!context->rmdir(connection->urlOf(relative))) {
        qWarning() << "SMB rmdir failed:" << relative << errorString();
        ++failures;
    } else {
        // Later calls on this object then see the folder as gone, and a second removal returns
        // true at once.
        found = Presence::Absent;
    }
    return failures == 0;
}
