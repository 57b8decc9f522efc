#pragma once
// The destination of a vault job: an encrypted vault opened through the
// vault library's outward interface, a VaultFolderWrapper as its database
// and VaultFileUtils for its file work; the vault's paths are "/" followed by
// the relative path. The side keeps no versions. The job's state file is the
// vault database's baseline, as on the other sides; a vault that cannot be
// read whole leaves its table as it was. The index is saved in batches
// during a pass and always before the job's state is written, so the state
// never names an item the vault's files do not hold.
//
// Lives on the job's thread; the copies of a list run on several workers,
// which call only upload, download, lookUp, shown, traits and stillAnswers
// (the vault library serves several threads of one handle, each call
// holding the folders it walks); upload reads the table (the record of the
// target, whether its folder's index went missing), which the job's thread
// does not write while they run (CopyRun). The copies save nothing: the
// index is saved on the job's thread, when the engine records a batch whose
// copies have all ended, and before the job's state is written, so no save
// ever names the unfinished item of a copy in flight. Owns the open vault,
// its database and its file operations and replaces the three together;
// closes the vault when its folder disappears, when the job's vault changes
// and when the job ends.

#include "engine/DestinationSide.h"
#include "vault/VaultAPI.h"

#include <memory>

class VaultFileUtils;
class VaultFolderWrapper;

class VaultSide : public DestinationSide
{
    Q_OBJECT

public:
    explicit VaultSide(const SyncEntry &entry);
    ~VaultSide() override;

    // "/" once a vault was opened; until then the vault's folder.
    QString root() const override { return rootText; }
    QString shown(const QString &relPath) const override;

    void open() override;
    void applySettings(const SyncEntry &old, const SyncEntry &entry) override;
    void close() override;

    bool available(bool fromHeartbeat, const Folder &baseline, QString *why) override;
    bool copiesStandOnceMade() const override { return false; }
    // A batch's copies count once the index that names them is saved.
    Secured secureCopies(const std::vector<const Placed *> &, const std::vector<const Staged *> &,
                         QString *) override
    {
        return saveIndex() ? Secured::Yes : Secured::NotYet;
    }
    // The index saved, and the revisions written (once, as the tables are).
    bool commitChanges() override;
    // The revisions of the vault's files, beside the job's state file.
    QString revisionsFile() const;
    bool saveIndex();
    QString commitError() const override;
    void rememberIdentity() override;
    bool scannedWhole() const override;
    QString scanNote() const override;
    Answer listsEmpty() override;

    Look lookUp(const QString &relPath) override;
    bool makeFolder(const QString &relPath) override;
    using DestinationSide::conflictRename;
    bool conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                        QString *why) override;
    FileUtils::CopyResult upload(Transfer &t) override;
    FileUtils::CopyResult download(Transfer &t) override;
    int copyWorkers(bool keepVersions) const override;
    void recordFile(const QString &relPath, int state, const Look *written = nullptr) override;

    PathCheck checkPath(const QString &relPath) const override;
    Answer folderMatchesRecord(const QString &relFolder) override;
    bool remove(const QString &relPath, bool isFolder) override;
    Removal removeIfSynced(const QString &relPath, bool isFolder) override;
    bool renameCase(const QString &from, const QString &to, bool isFolder) override;
    Answer sameContents(const QString &relPath, const QString &localPath) override;

    bool isOpen() const { return handle != nullptr; }

private:
    // Opens the vault and installs its database and file operations; false
    // when the vault would not open.
    bool openVault();
    void closeVault();
    QString notOpenedWhy(const QString &folder) const;
    VaultFolderWrapper *wrapper() const;

    VaultHandle handle = nullptr;
    std::unique_ptr<VaultFileUtils> utils;
    QString rootText;
    // Heartbeats left before the next attempt to open a vault that would not open.
    int reopenCountdown = 0;
    // The last opening failed on the password.
    bool passwordRefused = false;
    // The last opening found the vault held by another program.
    bool inUse = false;
    // Its lock file is no plain file: no program can hold it for writing.
    bool lockUnusable = false;
    // The vault's answer to the last save the engine asked for.
    int lastSaveResult = 0;
};
