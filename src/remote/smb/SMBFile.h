#pragma once
// One file of an SMB share, named by its path relative to the job's folder.
// Takes a session of its own at construction and looks the file up; an open
// handle ends with the object and the session goes back to the connection's
// idle sessions. The object lives for one
// operation on the thread that made it (the job's thread). The SMBConnection
// must outlive it.
//
// Besides the single operations it offers the two whole-file transfers of a
// pass. Both write into a temporary name in the target's folder and rename it
// over the target only when every byte arrived, with the modification time
// stamped before the rename, so a failed or aborted copy never leaves a
// partial file that looks complete.
//
// An upload replaces only the version its caller's scan saw. The library's
// rename replaces an existing target (it removes it and renames again), so
// the target is never simply renamed over: the old file is first moved to an
// aside name in its folder (a fresh name, which no rename replaces), what was
// moved is compared with the scanned version, and only then the new file
// takes the name and the moved file is removed. A file that changed since
// the scan goes back under its name; one that appeared since the scan is
// never touched. The same move aside comes first where the scan saw nothing,
// so a file that appeared there since is moved aside, seen and put back
// rather than removed by the library. What is left is the moment between the
// answer to that move and the rename onto the name, which this library gives
// no way to close (it has no rename that refuses an existing target).
// A file left aside by a pass that ended in between is put back by the next
// scan (settleAside), so it is never lost.

#include "core/FileUtils.h"
#include "core/RecordedVersion.h"
#include "remote/smb/SMBConnection.h"
#include "remote/smb/SMBEntry.h"
#include "remote/smb/SMBObject.h"

#include <QDateTime>

#include <atomic>
#include <functional>
#include <memory>

#include <fcntl.h>

class SMBConnection;
class SmbContext;
struct _SMBCFILE;

// The share keeps 100 ns steps and an upload can stamp microseconds: times of
// one file compare at the microsecond.
constexpr qint32 SmbTimeStep = 1000;

class SMBFile : public SMBObject
{
    Q_OBJECT
public:
    // How a file is opened, as this platform's open flags. An enum rather than
    // raw flags, so a flag value of another platform cannot slip through.
    enum OpenMode
    {
        ReadOnly = O_RDONLY,
        WriteTruncate = O_WRONLY | O_CREAT | O_TRUNC // created, or emptied when it exists
    };

    SMBFile(SMBConnection *settings, QString path, QObject *parent = nullptr);
    ~SMBFile() override;

    bool isConnected() const { return shareConnected; }
    Presence presence() const { return found; }
    bool exists() const { return found == Presence::Present; }
    bool isDir() const { return directory; }
    qint64 size() const { return fileSize; }
    QDateTime lastModified() const { return modified; }
    // The nanoseconds of lastModified within its second (-1 unknown).
    qint32 modifiedNsec() const { return nsec; }

    bool open(OpenMode mode);
    // One read of at most maxlen bytes (any maxlen <= 0 or above the block
    // size asks for one block). Empty at the end and on failure; hasError
    // tells the two apart, and a caller that wants the whole file stops on an
    // empty read and checks atEnd.
    QByteArray read(qint64 maxlen);
    bool hasError() const { return readError; }
    // Writes every byte or fails: the array's size, or -1.
    qint64 write(const QByteArray &data);
    // Closes the handle; false when the server reported an error on close.
    bool close();
    bool atEnd() const { return position >= fileSize; }

    bool remove();
    // Gives the file (or folder) a new name in its folder. Refuses (false)
    // when another file or folder of that name exists, or when the name is
    // not a plain file name; a name that differs only in case and finds the
    // entry itself (a share that ignores case) is no other entry.
    bool rename(const QString &newName);

    QString relativePath() const { return relative; }
    QString fileName() const;
    QString errorString() const;

    // Sets last write and last access time of the file at the path (relative
    // to the job's folder) through a session of its own. An invalid time is refused.
    static bool setModificationTime(SMBConnection *settings, const QString &relativePath,
                                    const QDateTime &time);

    using Scanned = RecordedVersion;

    // The aside name of a file being replaced or removed (a file name, not a
    // path), which carries a check of the version it is moved aside as; the
    // test for one; whether a file of that name is still that version; and
    // the final name it stands for. Whatever the final name, the aside name
    // fits 255 bytes: a final name too long to go whole goes shortened, with
    // a check of the whole, and stands for the one of known (names of its
    // folder the job knows) that begins so and matches the check; for the
    // shortened name when none does.
    static QString asideName(const QString &finalName, const Scanned &version);
    static bool isAsideName(const QString &name);
    static bool asideHolds(const QString &name, qint64 size, qint64 modified);
    static QString finalNameOfAside(const QString &name, const QStringList &known = QStringList());
    // A file left under an aside name (relative path) by a write that ended
    // half-way. When its final name is taken and it is still the version it
    // was moved aside as (the write had decided to replace or remove that
    // version, and a file took the name since), it is removed and *removed
    // set; otherwise it goes back under its final name when that is free,
    // else under a free conflict name. The path it has afterwards, empty when
    // it was removed or could not be moved. known: as for finalNameOfAside.
    static QString settleAside(SMBConnection *settings, const QString &asidePath, bool *removed = nullptr,
                               const QStringList &known = QStringList());

    // Removes the file at relativePath only when it is still the scanned
    // version: it is moved aside and looked at there, and what changed since
    // goes back. CopyDone when removed (or already gone), CopyOpenError when
    // refused (why says so), CopyWriteError when the share failed.
    static FileUtils::CopyResult removeIfAsScanned(SMBConnection *settings, const QString &relativePath,
                                                   const Scanned &scanned, QString *why = nullptr);

    // Copies the local file to the share path, replacing the share file only
    // when complete and giving it the local file's modification time. When
    // written is given and the copy is done, it receives what was written
    // (type File, the size sent, the time stamped, to the microsecond), so the
    // caller records the file without a look-up; otherwise its type stays Other.
    // A file at the path is replaced only when it is the scanned version;
    // otherwise the copy fails with CopyOpenError and the file stays. A local
    // file that changes under the upload is uploaded again as it then
    // stands, a few times (FileUtils::retryWhileSourceMoves); one that never
    // holds still ends it with CopySourceMoving.
    static FileUtils::CopyResult upload(SMBConnection *settings, const QString &localPath,
                                        const QString &relativePath,
                                        const std::atomic<bool> *abortFlag = nullptr,
                                        QString *error = nullptr, SMBEntry *written = nullptr,
                                        const Scanned &scanned = Scanned());
    // Copies the share file to the local path, replacing the local file only
    // when complete and giving it the share file's modification time. The
    // caller has checked the local path against its root.
    static FileUtils::CopyResult download(SMBConnection *settings, const QString &relativePath,
                                          const QString &localPath,
                                          const std::atomic<bool> *abortFlag = nullptr,
                                          QString *error = nullptr);

private:
    void lookUp();
    // One try of upload; moved is set when the local file changed under it.
    static FileUtils::CopyResult uploadOnce(SMBConnection *settings, const QString &localPath,
                                            const QString &relativePath, const std::atomic<bool> *abortFlag,
                                            QString *error, SMBEntry *written, const Scanned &scanned,
                                            bool *moved);

    SMBConnection *connection;
    QString relative;
    SmbSession context;
    _SMBCFILE *handle = nullptr;
    bool shareConnected = false;
    Presence found = Presence::CannotTell;
    bool directory = false;
    qint64 fileSize = 0;
    qint64 position = 0;
    bool readError = false;
    QDateTime modified;
    qint32 nsec = -1;
};
