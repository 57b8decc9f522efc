#pragma once
// One folder of an SMB share, named by its path relative to the job's folder.
// Takes a session of its own at construction and looks the folder up; the
// session goes back to the connection's idle sessions when the object, which
// lives for one operation on the thread that made it (the job's thread),
// ends. The SMBConnection must outlive it.

#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBEntry.h"
#include "remote/smb/SMBObject.h"

#include <QList>

#include <functional>
#include <memory>

class SMBConnection;
class SmbContext;

class SMBDirectory : public SMBObject
{
    Q_OBJECT
public:
    // Listing filters: folders, files, or both.
    enum Filter
    {
        Folders = 1,
        Files = 2,
        All = 3
    };

    // The folder parentPath + "/" + name, or name alone when parentPath is
    // empty; both empty name the job's folder itself.
    SMBDirectory(SMBConnection *settings, QString name, QString parentPath, QObject *parent = nullptr);
    // The folder at path (relative to the job's folder), listed at once
    // instead of looked up first, for a scan whose first request is that
    // listing anyway: a listing that succeeds shows the folder there (ok
    // true, entries filled); only one that fails is followed by the look
    // that tells why (presence, fileInItsPlace); error receives the
    // listing's own error, which the look's answer replaced.
    struct ListedFirst
    {
        QList<SMBEntry> *entries;
        bool *ok;
        QString *error;
    };
    SMBDirectory(SMBConnection *settings, const QString &path, ListedFirst listing);
    ~SMBDirectory() override;

    bool isConnected() const { return shareConnected; }
    // Present only for a folder; a file at the path counts as no folder.
    Presence presence() const { return found; }
    // The folder is absent because a file stands at its path.
    bool fileInItsPlace() const { return fileStands; }
    bool exists() const { return found == Presence::Present; }
    bool existsSubDir(const QString &name);

    // Creates the child folder (relative to this one); an existing folder counts as made.
    bool mkDir(const QString &name);
    // Creates every missing "/"-separated folder of path below this one.
    bool mkPath(const QString &path);

    // The folder's entries in the server's order ("." and ".." left out). A
    // listed name that would not be a safe relative path is refused and left
    // out. ok is false when the listing could not be read: the result is then
    // empty and says nothing about what the folder holds.
    QList<SMBEntry> entryList(int filter, bool *ok = nullptr);

    // Over this object's session: lists the folder at a path relative to the
    // job's folder (a scan of a whole tree then costs one session), and looks
    // one path up, filling entry when Present.
    QList<SMBEntry> listBelow(const QString &relativePath, int filter, bool *ok);
    Presence lookUp(const QString &relativePath, SMBEntry *entry);
    // One look at a path relative to the job's folder over a session of its
    // own, without the look at a folder object's own path; error receives
    // the reason when the answer is CannotTell.
    static Presence lookUpPath(SMBConnection *settings, const QString &relativePath, SMBEntry *entry,
                               QString *error = nullptr);

    // Removes every file, then every folder below, then the folder itself.
    // True when nothing is left (also when the folder was not there); false
    // when anything failed or the folder could not be looked up. With
    // mayRemove, every file the walk lists is offered to it first, and one
    // refusal removes nothing at all.
    bool removeRecursively(const std::function<bool(const SMBEntry &)> &mayRemove = {});

    QDateTime lastModified() const { return modified; }
    QString errorString() const;
    SMBConnection *settings() const { return connection; }
    QString relativePath() const { return relative; }
    QString path() const { return relative; }

    // Child path rule of the share paths.
    static QString childPath(const QString &parentPath, const QString &name);

signals:
    void createdDir();

private:
    friend class SMBDirIterator;
    bool listPath(const QString &relativePath, int filter, QList<SMBEntry> *entries);
    void lookUpSelf();
    Presence folderPresence(const QString &relativePath);

    SMBConnection *connection;
    QString relative;
    SmbSession context;
    bool shareConnected = false;
    Presence found = Presence::CannotTell;
    bool fileStands = false;
    QDateTime modified;
};
