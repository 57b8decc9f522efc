#pragma once
// A side that is a folder of the local file system: the destination of a
// local-folder job, and the source folder of every job. Files arrive through
// a temporary copy in the target's folder that replaces the target only when
// complete; with versions kept, the old file moves into the side's trash only
// after that. Every write joins its key to the root through the path guard.
//
// Lives on the job's thread. upload, download and receive also run on the
// direct pass's copy workers: they touch only the disk and the side's
// settings, never the database.

#include "core/RootIdentity.h"
#include "engine/DestinationSide.h"

#include <QMap>

class LocalSide : public DestinationSide
{
    Q_OBJECT

public:
    enum Role
    {
        Source,
        Destination
    };

    // The destination side makes its own database; the source side uses the
    // engine's (database given).
    LocalSide(const SyncEntry &entry, Role role, Folder *database = nullptr);
    ~LocalSide() override;

    QString root() const override { return rootPath; }
    QString shown(const QString &relPath) const override { return rootPath + relPath; }

    void open() override;
    void applySettings(const SyncEntry &old, const SyncEntry &entry) override;
    void pruneVersions() override;

    bool available(bool fromHeartbeat, const Folder &baseline, QString *why) override;
    void rememberIdentity() override;
    void forgetIdentity() override;
    // The root is still the folder that the last availability test found:
    // checked between copies, so a volume unmounted under a pass stops it
    // before anything lands on the folder it was mounted on. Any thread.
    bool stillAnswers() override;
    // A folder below the root that holds entries in the table and is a mount
    // point that lists nothing, or is a mount point now and was none at the
    // last completed pass, or the reverse, is left unlisted: its entries keep
    // their state, nothing below it is copied or deleted, and scanNote names
    // it.
    bool prepareScan() override;
    bool scannedWhole() const override;
    QString scanNote() const override;
    Answer listsEmpty() override;

    Look lookUp(const QString &relPath) override;
    bool makeFolder(const QString &relPath) override;
    bool conflictRename(const QString &relPath, QString *conflict) override;
    int upload(Transfer &t) override;
    int download(Transfer &t) override;
    int copyWorkers(bool keepVersions) const override;

    PathCheck checkPath(const QString &relPath) const override;
    Answer folderMatchesRecord(const QString &relFolder) override;
    bool remove(const QString &relPath, bool isFolder) override;

    // Brings t.relPath onto this side through fetch, which writes the file at
    // the path it is given (a temporary one when versions are kept and a
    // file stands at the target). A FileUtils::CopyResult.
    int receive(Transfer &t, const std::function<int(const QString &into)> &fetch);
    // The path of relPath to read and send to the other side; empty (and
    // error set) when it would be read through a link below the root.
    QString sendPath(const QString &relPath, QString *error) const;

    // The other side's root when it is a local tree too: a conflict name is
    // chosen free on both, so the copy it names never meets a file there.
    void setPartnerRoot(const QString &root) { partnerRoot = root; }

protected:
    // The traits of a local tree, for the kinds built on this class.
    static Traits localTraits();
    LocalSide(const SyncEntry &entry, Role role, const Traits &traits);
    void takeSettings(const SyncEntry &entry);
    // The root as the record gives it, before the side knows its mount.
    void setRoot(const QString &path) { rootPath = withSlash(path); }
    // The availability test of a folder that exists or not; checkIdentity
    // compares the folder's device with the one of the last completed pass.
    bool folderAvailable(const Folder &baseline, QString *why);
    // The root's identity as it stands now (a flash drive's: on the drive).
    virtual RootIdentity identityNow() const;

    Role role;

private:
    // The path to write for relPath, its folder made when missing; empty
    // (and error set) when the key is not a plain path or its folder leaves
    // the root.
    QString targetPath(const QString &relPath, QSet<QString> &foldersSeen, QString *error) const;

    // The identity of the last completed pass, kept in a file beside the
    // job's state file so that a restart still knows it.
    void loadIdentity();
    // Why prepareScan leaves a folder unlisted.
    enum class Unlisted
    {
        ListsNothing,
        MountedSince,
        UnmountedSince
    };
    // The folders prepareScan leaves unlisted, with the reason.
    QMap<QString, Unlisted> foldersToLeaveUnlisted(const Folder &table) const;
    void storeIdentity();
    QString identityFile() const;

    QString rootPath;
    QString partnerRoot;
    bool keepVersions = false;
    int versions = 0;
    RootIdentity identity;
    QStringList mountsBelow;
    // What prepareScan left unlisted.
    QMap<QString, Unlisted> unlistedMounts;
    bool identityKnown = false;
    // The identity the last availability test found, for stillAnswers.
    RootIdentity checked;
};
