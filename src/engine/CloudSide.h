#pragma once
// The destination of a cloud job (Dropbox, Google Drive, OneDrive): a folder
// of the account, reached through the job's CloudStorageConnection, with a
// CloudFolderWrapper as its database. Paths in the account are the job's
// folder followed by the relative path. Uploads are finished only when every
// piece was accepted and downloads go into a temporary file renamed over the
// target when complete (CloudTransfer), so a failed transfer changes nothing.
// An upload replaces only the revision of the file that the table recorded,
// or, for a new name, nothing: the account refuses the commit otherwise; an
// allowed deletion removes only the revision the table recorded, and keeps
// a file changed since. An account that cannot be listed whole stops the
// pass. An account that is full stops the uploads of the pass at its first
// refusal, with one notice (refusesCopiesIn), while the downloads and the
// questions of the pass go on; the heartbeat starts no pass into it for a
// while. Files the account does not hand out are left
// out of the sync and named.
//
// Lives on the job's thread, copies too (copyWorkers 1: the connection and
// its requests belong to that thread); every request waits for its reply in
// a nested event loop there, so the engine holds deletion answers and new
// settings that arrive meanwhile. Owns the connection and the database and
// replaces them together.

#include "engine/DestinationSide.h"

#include <QSharedPointer>

class CloudStorageConnection;
class CloudStorageFile;

class CloudSide : public DestinationSide
{
    Q_OBJECT

public:
    explicit CloudSide(const SyncEntry &entry);
    ~CloudSide() override;

    QString root() const override { return withSlash(job.destinationPath); }
    QString shown(const QString &relPath) const override { return root() + relPath; }

    void open() override;
    // The revisions the database knows go beside the job's state file,
    // which holds the source's tables only, so that a restart knows them.
    bool commitChanges() override;
    bool commitReport() override;

    bool available(bool fromHeartbeat, const Folder &baseline, QString *why) override;
    // From the first scan on, a stop of the job ends a listing between two
    // of its pages.
    bool prepareScan() override;
    bool scannedWhole() const override;
    QString scanNote() const override;
    Answer listsEmpty() override;
    // A new request for the job's folder answers.
    bool stillAnswers() override;
    QString lostText() const override;
    QString refusesCopiesIn() const override;

    // A file by the revision the table recorded, which its removal names.
    Removal removeIfSynced(const QString &relPath, bool isFolder) override;

    Look lookUp(const QString &relPath) override;
    bool makeFolder(const QString &relPath) override;
    using DestinationSide::conflictRename;
    bool conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                        QString *why) override;
    bool renameCase(const QString &from, const QString &to, bool isFolder) override;
    FileUtils::CopyResult upload(Transfer &t) override;
    FileUtils::CopyResult download(Transfer &t) override;

    // By the account's content hash of the file, against the local file's.
    Answer sameContents(const QString &relPath, const QString &localPath) override;

    PathCheck checkPath(const QString &relPath) const override;
    Answer folderMatchesRecord(const QString &relFolder) override;
    bool remove(const QString &relPath, bool isFolder) override;

    // The cloud database takes the account path of a file.
    void recordFile(const QString &relPath, int state, const Look *written = nullptr) override;

private:
    CloudStorageFile *fileAt(const QString &relPath) const;
    QString revisionsFile() const;
    // The looked-up file is the one the table records at relPath (size and
    // second), or nothing stands there.
    bool targetMatchesRecord(const CloudStorageFile &file, const QString &relPath, QString *why) const;
    QString signInText() const;
    QString fullText() const;
    QString goneText() const;

    QSharedPointer<CloudStorageConnection> connection;
    // Each look at the account costs a request: while the guard holds, the
    // heartbeat looks at a modest rate.
    EmptinessGuard emptiness{10};
    // The account refused an upload for room: no upload goes until a pass
    // is asked for, or until the heartbeat has counted this many down.
    bool accountFull = false;
    int fullCountdown = 0;
    static constexpr int FullRetryHeartbeats = 300;
    // The last look before a pass found the job's folder gone.
    bool folderGone = false;
};
