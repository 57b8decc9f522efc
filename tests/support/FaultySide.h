#pragma once
// A destination side that injects faults into the side it wraps: transfers
// of chosen paths end with a chosen copy result without touching either side,
// an upload that never ends until the abort flag is set, and look-ups that
// cannot tell. Everything else goes to the wrapped side unchanged, its
// signals included. The engine fixture wraps every destination it starts in
// one, so a test only says which faults it wants (FaultPlan).
//
// The side lives on the job's thread like the side it wraps; the plan is
// shared with the test's thread and locked, and its faults are read by the
// direct pass's copy workers too.

#include "engine/DestinationSide.h"

#include <QHash>
#include <QMutex>
#include <QSet>

#include <atomic>
#include <functional>
#include <memory>

class FaultPlan
{
public:
    // Relative paths of the destination.
    void failUpload(const QString &relPath, FileUtils::CopyResult copyResult);
    void failDownload(const QString &relPath, FileUtils::CopyResult copyResult);
    // The upload of relPath waits without end; only the abort flag ends it
    // (with CopyAborted). hanging() says whether one waits now.
    void hangUpload(const QString &relPath);
    bool hanging() const { return waiting.load(); }
    // Look-ups of relPath answer "cannot tell".
    void cannotTell(const QString &relPath);
    // Runs action once, on the copying thread, just before the upload of
    // relPath starts (to unmount a volume between two copies, say).
    void beforeUpload(const QString &relPath, std::function<void()> action);
    // The same before the download of relPath (an edit made on the
    // receiving side after the scan, say).
    void beforeDownload(const QString &relPath, std::function<void()> action);
    // Runs action with the path on the copying thread before every upload
    // (a stop after so many copies, a copy that takes its time); null ends it.
    void beforeEachUpload(std::function<void(const QString &relPath)> action);
    void clear();

private:
    friend class FaultySide;
    FileUtils::CopyResult uploadResult(const QString &relPath) const;
    FileUtils::CopyResult downloadResult(const QString &relPath) const;
    bool hangs(const QString &relPath) const;
    bool unknown(const QString &relPath) const;
    std::function<void()> takeActionBefore(const QString &relPath);
    std::function<void()> takeActionBeforeDownload(const QString &relPath);
    std::function<void(const QString &)> actionBeforeEach() const;

    mutable QMutex mutex;
    QHash<QString, FileUtils::CopyResult> uploads;
    QHash<QString, FileUtils::CopyResult> downloads;
    QSet<QString> hangingUploads;
    QSet<QString> unknownPaths;
    QHash<QString, std::function<void()>> actionsBefore;
    QHash<QString, std::function<void()>> actionsBeforeDownload;
    std::function<void(const QString &)> beforeEach;
    std::atomic<bool> waiting{false};
};

// No Q_OBJECT: it adds no signal or slot, and the support library's meta
// objects then do not need the engine library in tests of other subsystems.
class FaultySide : public DestinationSide
{
public:
    FaultySide(std::unique_ptr<DestinationSide> inner, std::shared_ptr<FaultPlan> plan);
    ~FaultySide() override;

    DestinationSide *wrapped() const { return inner.get(); }

    const Traits &traits() const override { return inner->traits(); }
    Folder *database() const override { return inner->database(); }
    QString root() const override { return inner->root(); }
    QString shown(const QString &relPath) const override { return inner->shown(relPath); }
    QString destinationPath() const override { return inner->destinationPath(); }

    void open() override { inner->open(); }
    void applySettings(const SyncEntry &old, const SyncEntry &entry) override
    {
        inner->applySettings(old, entry);
    }
    void close() override { inner->close(); }
    void preparePass() override { inner->preparePass(); }
    void pruneVersions() override { inner->pruneVersions(); }

    bool available(bool fromHeartbeat, const Folder &baseline, QString *why) override
    {
        return inner->available(fromHeartbeat, baseline, why);
    }
    bool commitChanges() override { return inner->commitChanges(); }
    bool commitReport() override { return inner->commitReport(); }
    QString commitError() const override { return inner->commitError(); }
    Secured secureCopies(const std::vector<const Placed *> &placed, const std::vector<const Staged *> &staged,
                         QString *error) override
    {
        return inner->secureCopies(placed, staged, error);
    }
    void removeLost(const std::vector<const Placed *> &placed) override { inner->removeLost(placed); }
    bool copiesStandOnceMade() const override { return inner->copiesStandOnceMade(); }
    void markUnvouched(const QString &relPath, const FileEntry &asScanned) override
    {
        inner->markUnvouched(relPath, asScanned);
    }
    bool securePublished(const std::vector<const Staged *> &published) override
    {
        return inner->securePublished(published);
    }
    void rememberIdentity() override { inner->rememberIdentity(); }
    void forgetIdentity() override { inner->forgetIdentity(); }
    bool prepareScan() override { return inner->prepareScan(); }
    bool scannedWhole() const override { return inner->scannedWhole(); }
    QString scanNote() const override { return inner->scanNote(); }
    Answer listsEmpty() override { return inner->listsEmpty(); }
    bool stillAnswers() override { return inner->stillAnswers(); }
    QString lostText() const override { return inner->lostText(); }
    QString refusesCopiesIn() const override { return inner->refusesCopiesIn(); }

    Look lookUp(const QString &relPath) override;
    bool makeFolder(const QString &relPath) override { return inner->makeFolder(relPath); }
    bool conflictRename(const QString &relPath, QString *conflict, const NameTaken &takenElsewhere,
                        QString *why) override
    {
        return inner->conflictRename(relPath, conflict, takenElsewhere, why);
    }
    FileUtils::CopyResult upload(Transfer &t) override;
    FileUtils::CopyResult download(Transfer &t) override;
    int copyWorkers(bool keepVersions) const override { return inner->copyWorkers(keepVersions); }

    void beginAnswers() override { inner->beginAnswers(); }
    void endAnswers() override { inner->endAnswers(); }
    PathCheck checkPath(const QString &relPath) const override { return inner->checkPath(relPath); }
    Answer folderMatchesRecord(const QString &relFolder) override
    {
        return inner->folderMatchesRecord(relFolder);
    }
    bool remove(const QString &relPath, bool isFolder) override { return inner->remove(relPath, isFolder); }
    // The wrapped side's own look and removal, but where its look cannot tell.
    Removal removeIfSynced(const QString &relPath, bool isFolder) override
    {
        return plan->unknown(relPath) ? Removal::CannotTell : inner->removeIfSynced(relPath, isFolder);
    }
    void removeFilesIfSynced(QVector<FileRemoval> &files, const std::function<bool()> &stop) override;

    void recordFile(const QString &relPath, int state, const Look *written = nullptr) override
    {
        inner->recordFile(relPath, state, written);
    }
    void recordFolder(const QString &relPath, int state) override { inner->recordFolder(relPath, state); }
    void recordedFromSender(const QString &relPath) override { inner->recordedFromSender(relPath); }
    void carriedAway(const QString &relPath) override { inner->carriedAway(relPath); }

    Answer sameContents(const QString &relPath, const QString &localPath) override
    {
        return inner->sameContents(relPath, localPath);
    }
    Network *peerLink() const override { return inner->peerLink(); }
    void setStopFlag(const std::atomic<bool> *flag) override { inner->setStopFlag(flag); }
    bool renameCase(const QString &from, const QString &to, bool isFolder) override
    {
        return inner->renameCase(from, to, isFolder);
    }

private:
    std::unique_ptr<DestinationSide> inner;
    std::shared_ptr<FaultPlan> plan;
};

// makeDestinationSide with every side wrapped in a FaultySide of the plan.
DestinationSideFactory faultySideFactory(std::shared_ptr<FaultPlan> plan);
