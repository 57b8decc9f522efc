#pragma once
// The folder-state database of a job whose destination is a folder in a
// cloud account (destination kinds 4 Dropbox, 5 Google Drive, 6 OneDrive): a
// Folder whose tree is read from the account through the provider's folder
// and file objects. Keys are account paths with the root and the "/" after it
// cut off; the root is the path the provider reports for the job's folder.
// It keeps the base's removal and state-file operations and reads the
// account for the scans and the single-entry updates.
//
// A scan that cannot read the whole tree (the listing fails, a look-up
// answers neither "present" nor "not found") changes nothing: the tables,
// their marks and the initialised flag stay as they were and nothing is
// reported, so an account that could not be read never shows as deletions.
// A listing the service asks to start again ("reset") is read again from
// the start, once.
// A listed name that is not a plain relative path is never recorded, and
// nothing below an excluded folder is recorded either.
//
// Besides the tables it keeps each file's revision as the last scan, look-up
// or upload read it: a change of revision marks a file Modified whatever its
// time says (the account's time is the one its clients give), and an upload
// replaces only the revision recorded (CloudSide). The job's state file holds
// the source's tables, so the revisions are kept in a file of their own
// beside it (writeRevisions, readRevisions). The account keeps whole
// seconds: the scans classify through WholeSecondScan.
//
// Owned by the job's engine, used only on the job's thread; not re-entrant
// (every request waits in a nested event loop). Holds one reference to the
// job's connection, shared with the engine.

#include "core/Folder.h"
#include "remote/cloud/CloudStorageEntry.h"

#include <QSharedPointer>

class CloudStorageConnection;

class CloudFolderWrapper : public Folder
{
    Q_OBJECT

public:
    CloudFolderWrapper(QSharedPointer<CloudStorageConnection> connection, int destinationKind,
                       QObject *parent = nullptr);
    ~CloudFolderWrapper() override;

    // The root becomes the path the provider reports for root.
    void setup(const QString &root, const QSet<QString> &includeList, const QSet<QString> &excludeList,
               const QSet<QString> &excludePatterns) override;
    // relPath below the root; an entry whose look-up fails stays as it was.
    void updateFolder(const QString &relPath, int state) override;
    // path is the full account path (root, "/", relative path).
    void updateFile(const QString &path, int state) override;
    // Records a file that CloudTransfer::upload has just written, from the
    // entry it gave back (its account path, time, size and revision; a
    // revision noted for it before stays when the entry names none), without
    // a request.
    void recordUpload(const CloudStorageEntry &written, int state);
    // The revision recorded for the file at key (a relative path); empty when
    // none is known.
    CloudRevision revisionOf(const QString &key) const;
    // The file at key now stands in this revision (an upload's reply); an
    // empty one forgets what was known.
    void noteRevision(const QString &key, const CloudRevision &revision);
    // The revisions of the files in the table, written whole through a
    // checked save (false, with the old file left as it was, on a failure),
    // and read back; a file that does not read whole is left aside and the
    // revisions are then unknown, as after a first scan.
    bool writeRevisions(const QString &path, QString *error) const;
    void readRevisions(const QString &path);
    void init() override;

    // The path with the root and "/" cut off the front (for Dropbox in any
    // case); otherwise unchanged.
    QString relativePath(const QString &path) const;
    void markAll(int state);
    int cloudProvider() const { return provider; }
    // The files the last scan left out because the provider does not hand
    // them out (keys, sorted): like entries of a folder that could not be
    // read they are in unreadFolders, never copied and never read as
    // deletions, and a record of one stays as it was.
    QStringList notDownloadable() const { return refusedDownloads; }
    // A file the provider refused to hand out when it was fetched, though
    // its listing did not say so: the scans leave it out from now on.
    void noteNotDownloadable(const QString &key) { refusedKeys.insert(key); }
    // The last update found that the job's folder is not in the account
    // (the service said "not found"; a look that failed is no such answer).
    bool rootMissing() const { return missingRoot; }
    // The last update read the whole tree (false also when the root could
    // not be found); the engine stops a pass whose destination was not read.
    bool lastScanComplete() const { return scanComplete; }

public slots:
    void update(bool withSignals) override;
    void update();

private:
    struct Scan;
    using RevisionTable = EntryTable<CloudRevision>;
    void commit(Scan &scan);
    bool includeStep(Scan &scan);
    bool treeStep(class CloudStorageDirectory *folder, Scan &scan);
    QString accountPath(const QString &relPath) const;
    bool usableKey(const QString &key) const;
    bool excluded(const QString &key, const QString &name) const;

    bool leftOutAsNotDownloadable(const CloudStorageEntry &entry, const QString &key, Scan &scan) const;

    int provider;
    QSharedPointer<CloudStorageConnection> connection;
    bool scanComplete = false;
    bool missingRoot = false;
    QSet<QString> refusedKeys;
    QStringList refusedDownloads;
    RevisionTable revisions;
};
