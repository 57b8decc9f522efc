#pragma once
// The destination of an SMB job: a folder on a share, reached through the
// job's SMBConnection, with an SMBFolderWrapper as its database (set up with
// the empty root, so its keys are the source's relative paths). Every
// transfer goes into a temporary name on the share or on the local disk and
// replaces the target only when complete, with the time stamped before, so a
// failed copy changes nothing. A share that cannot be read leaves the
// database as it was, which reads as "no change", never as deletions.
//
// Lives on the job's thread; the SMB objects make blocking calls on it. The
// copy workers call only what copyWorkers below names.
// Owns the connection and the database and replaces them together.

#include "engine/DestinationSide.h"

class SMBConnection;

class SmbSide : public DestinationSide
{
    Q_OBJECT

public:
    explicit SmbSide(const SyncEntry &entry);
    ~SmbSide() override;

    QString root() const override { return withSlash(job.destinationPath); }
    QString shown(const QString &relPath) const override { return relPath; }

    void open() override;
    // The kind's traits, with whether the share ignores case as the
    // connection found out.
    const Traits &traits() const override;

    bool available(bool fromHeartbeat, const Folder &baseline, QString *why) override;
    // Finds out once per connection whether the share ignores case and
    // whether the job's folder can be written, and says so once when not.
    bool prepareScan() override;
    bool scannedWhole() const override;
    // The share's scan reads the flag between two listings.
    void setStopFlag(const std::atomic<bool> *flag) override;
    QString scanNote() const override;
    Answer listsEmpty() override;
    bool stillAnswers() override;
    QString lostText() const override;

    Look lookUp(const QString &relPath) override;
    bool makeFolder(const QString &relPath) override;
    using DestinationSide::conflictRename;
    bool conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                        QString *why) override;
    bool renameCase(const QString &from, const QString &to, bool isFolder) override;
    FileUtils::CopyResult upload(Transfer &t) override;
    FileUtils::CopyResult download(Transfer &t) override;
    // Copies run on a few sessions at once, on the copy workers. upload,
    // download, lookUp, shown and stillAnswers use only the connection's
    // settings and its locked pools of sessions; upload reads the table (the
    // record of the target), which the job's thread does not write while
    // the workers run (CopyRun). Nothing else here is for a worker.
    int copyWorkers(bool keepVersions) const override;
    static constexpr int CopySessions = 4;

    PathCheck checkPath(const QString &relPath) const override;
    Answer folderMatchesRecord(const QString &relFolder) override;
    // The share keeps no content hash: the file is read from the share.
    Answer sameContents(const QString &relPath, const QString &localPath) override;
    bool remove(const QString &relPath, bool isFolder) override;

    void recordFile(const QString &relPath, int state, const Look *written = nullptr) override;
    // Keeps the digests of the files the job carried (SMBFolderWrapper).
    bool commitChanges() override;
    // A download's digest counts once the source recorded the copy.
    void carriedAway(const QString &relPath) override;

private:
    // On a copy worker: the digest of what a transfer carried, where the
    // table wants them.
    void noteDigest(const QString &relPath, const QString &localPath);
    QString digestsFile() const;

    SMBConnection *connection = nullptr;
    mutable Traits probed;
    bool readOnlySaid = false;

    // An unreachable share is tried again every this many heartbeats: each try
    // may block the job's thread for the client's time-out.
    static constexpr int ReconnectHeartbeats = 10;
    // Heartbeats left before the next attempt to reach an unreachable share.
    int reconnectCountdown = 0;
    // While the guard holds, the heartbeat looks at the reconnect rate.
    EmptinessGuard emptiness{ReconnectHeartbeats};
};
