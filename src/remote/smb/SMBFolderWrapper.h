#pragma once
// The folder-state database of a job whose destination is a folder on an SMB
// share: a Folder whose tree is read from the share. Keys are paths relative
// to the connection's root folder. It keeps the base's removal and state-file
// operations and reads the share for the scans and the single-entry updates.
//
// A scan that cannot read the share (the session fails, the job's folder
// cannot be listed) changes nothing: the tables, their marks and the
// initialised flag stay as they were and nothing is reported, so a share that
// could not be read never shows as deletions. A folder below that cannot be
// listed while the share still answers is left out alone: the entries below
// it stay as they were (neither deleted nor new), the rest of the tree is
// scanned, and unreadableFolders names it until the next scan.
// In-progress upload names are never recorded, and leftovers of broken
// uploads are removed from the share by the scan that finds them. A file
// left under an aside name by a replace or removal that ended half-way is
// put back under its name (or a conflict name when that is taken) and
// scanned there.
//
// On a share whose listed times cannot show a rewrite within their step
// (whole or 2-second times), the files the job carried itself are settled
// by their bytes after each scan (ContentDigests), read over the scan's
// session.
//
// Owned by the job's engine and used only on the job's thread, but for
// digests and digestsWanted, which the copy workers call. The connection
// is not owned and must outlive the database.

#include "core/ContentDigests.h"
#include "core/Folder.h"
#include "remote/smb/SMBEntry.h"

#include <atomic>

class SMBConnection;
class SMBDirectory;

class SMBFolderWrapper : public Folder
{
    Q_OBJECT
public:
    explicit SMBFolderWrapper(SMBConnection *connection, QObject *parent = nullptr);
    ~SMBFolderWrapper() override;

    // Takes the three sets and the root unchanged (the engine gives the empty
    // root: the connection's root folder). Included paths are appended to it.
    void setup(const QString &root, const QSet<QString> &includeList, const QSet<QString> &excludeList,
               const QSet<QString> &excludePatterns) override;
    // Refresh one entry from the share; an entry whose look-up fails stays as it was.
    void updateFolder(const QString &relPath, int state) override;
    void updateFile(const QString &relPath, int state) override;
    // Records a file that SMBFile::upload has just written, from the entry it
    // gave back, without a look-up of its own; an entry whose look-up failed
    // falls back to updateFile.
    void recordUpload(const SMBEntry &written, int state);
    void init() override;

    // Whether transfers note digests (set on the job's thread before the
    // copies, from the share's probe: its listed times cannot tell).
    void setDigestsWanted(bool wanted) { wantDigests.store(wanted); }
    bool digestsWanted() const { return wantDigests.load(); }
    // What the job carried to and from the share; a look (updateFile)
    // forgets the file's.
    ContentDigests digests;

    // The job's stop flag, read before every listing: a scan that is stopped
    // fails as one that could not read the share (the tables stay as they
    // were). Null reads as never stopped.
    void setStopFlag(const std::atomic<bool> *flag) { stopFlag = flag; }

    // The folders (relative paths) that the last scan could not read.
    QStringList unreadableFolders() const { return unreadable; }
    // The last scan read the whole tree (unreadable folders below the top
    // aside); failure() says why not, for the job's page.
    bool lastScanComplete() const { return scanComplete; }
    QString failure() const { return failureText; }

    // Folders a scan lists at once over a network, where each listing waits
    // its round trips: the scan's own session and a few more beside it,
    // each a session of its own (as many as the share's copies use). A
    // server that refuses the further sessions is listed over the scan's.
    static constexpr int ListingsAtOnce = 4;

public slots:
    void update(bool withSignals) override;
    void update();

private:
    struct Scan;
    struct Listing;
    class SideListers;
    // The job's folder, listed as the scan's first request.
    struct TopListing
    {
        QList<SMBEntry> entries;
        bool ok = false;
        QString error;
    };
    void firstScan(SMBDirectory &top, TopListing &listing);
    bool scanTree(SMBDirectory &top, Scan &scan, TopListing &listing);
    void keepBelowUnreadable(Scan &scan) const;
    QSet<QString> deletedKeys() const;
    bool confirmVanished(SMBDirectory &top, Scan &scan, const QSet<QString> &deletedBefore);
    bool stillReaches(SMBDirectory &top) const;
    bool excluded(const QString &key, const QString &name) const;
    void removeLeftovers(const QStringList &paths);
    QString topPath() const;

    bool scanFailed(SMBDirectory &top, const QString &folder, const QString &error);
    bool topPresent(SMBDirectory &top);

    bool stopped();
    QByteArray hashOf(const QString &key) const;
    std::atomic<bool> wantDigests{false};

    SMBConnection *connection;
    // Sessions the scans may set up beside their own (see SideListers).
    int sideSessions = ListingsAtOnce - 1;
    const std::atomic<bool> *stopFlag = nullptr;
    QStringList unreadable;
    bool scanComplete = false;
    QString failureText;
};
