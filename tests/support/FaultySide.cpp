/*
 * Keeps a table of faults by relative path and applies them in front of a wrapped destination
 * side. A test fills the plan; the side asks it at the start of a look-up, removal or copy and
 * reaches the wrapped side only if no fault answers first. One mutex guards the tables and is held
 * just while they are read or changed, so actions and waits run without it. Sides made by one
 * factory share one plan.
 */
#include "support/FaultySide.h"

#include "core/FileUtils.h"

#include <QThread>

// The result stays for later uploads of the path too, until clear(), and a second call for the
// path replaces it. CopyDone amounts to no fault, as it is also what uploadResult() gives for a
// path without an entry.
void FaultPlan::failUpload(const QString &relPath, FileUtils::CopyResult copyResult)
{
    QMutexLocker lock(&mutex);
    uploads.insert(relPath, copyResult);
}

void FaultPlan::failDownload(const QString &relPath, FileUtils::CopyResult copyResult)
{
    QMutexLocker lock(&mutex);
    downloads.insert(relPath, copyResult);
}

void FaultPlan::hangUpload(const QString &relPath)
{
    QMutexLocker lock(&mutex);
    hangingUploads.insert(relPath);
}

void FaultPlan::cannotTell(const QString &relPath)
{
    QMutexLocker lock(&mutex);
    unknownPaths.insert(relPath);
}

void FaultPlan::beforeUpload(const QString &relPath, std::function<void()> action)
{
    QMutexLocker lock(&mutex);
    actionsBefore.insert(relPath, action);
}

void FaultPlan::beforeDownload(const QString &relPath, std::function<void()> action)
{
    QMutexLocker lock(&mutex);
    actionsBeforeDownload.insert(relPath, action);
}

void FaultPlan::beforeEachUpload(std::function<void(const QString &relPath)> action)
{
    QMutexLocker lock(&mutex);
    beforeEach = std::move(action);
}

// Hands out a copy, so that the caller runs it with the mutex free. An action may then call the
// plan itself; under the lock that would deadlock, as QMutex is not recursive by default.
std::function<void(const QString &)> FaultPlan::actionBeforeEach() const
{
    QMutexLocker lock(&mutex);
    return beforeEach;
}

// Reading and removing happen under one lock, so of several copy workers only one gets the action.
// Without an entry the result is an empty function, which the caller's if skips.
std::function<void()> FaultPlan::takeActionBeforeDownload(const QString &relPath)
{
    QMutexLocker lock(&mutex);
    return actionsBeforeDownload.take(relPath);
}

std::function<void()> FaultPlan::takeActionBefore(const QString &relPath)
{
    QMutexLocker lock(&mutex);
    return actionsBefore.take(relPath);
}

// An upload that already hangs is not let go by this: its loop looks at the abort flag and no
// longer at the plan.
void FaultPlan::clear()
{
    QMutexLocker lock(&mutex);
    uploads.clear();
    downloads.clear();
    hangingUploads.clear();
    unknownPaths.clear();
    beforeEach = nullptr;
    actionsBefore.clear();
    actionsBeforeDownload.clear();
}

FileUtils::CopyResult FaultPlan::uploadResult(const QString &relPath) const
{
    QMutexLocker lock(&mutex);
    return uploads.value(relPath, FileUtils::CopyDone);
}

FileUtils::CopyResult FaultPlan::downloadResult(const QString &relPath) const
{
    QMutexLocker lock(&mutex);
    return downloads.value(relPath, FileUtils::CopyDone);
}

bool FaultPlan::hangs(const QString &relPath) const
{
    QMutexLocker lock(&mutex);
    return hangingUploads.contains(relPath);
}

bool FaultPlan::unknown(const QString &relPath) const
{
    QMutexLocker lock(&mutex);
    return unknownPaths.contains(relPath);
}

// The base class gets an empty entry and default traits, since traits() answers from the wrapped
// side. The signals are passed on one by one, so whoever connects to this object hears the wrapped
// one; a signal added to DestinationSide needs its own line here.
FaultySide::FaultySide(std::unique_ptr<DestinationSide> wrapped, std::shared_ptr<FaultPlan> faults)
    : DestinationSide(SyncEntry(), Traits()), inner(std::move(wrapped)), plan(std::move(faults))
{
    connect(inner.get(), &DestinationSide::detail, this, &DestinationSide::detail);
    connect(inner.get(), &DestinationSide::notice, this, &DestinationSide::notice);
    connect(inner.get(), &DestinationSide::info, this, &DestinationSide::info);
    connect(inner.get(), &DestinationSide::databaseInstalled, this, &DestinationSide::databaseInstalled);
    connect(inner.get(), &DestinationSide::baselineWanted, this, &DestinationSide::baselineWanted);
    connect(inner.get(), &DestinationSide::wantsFullPass, this, &DestinationSide::wantsFullPass);
}

FaultySide::~FaultySide() = default;

DestinationSide::Look FaultySide::lookUp(const QString &relPath)
{
    if (plan->unknown(relPath)) {
        Look look;
        look.presence = Presence::CannotTell;
        return look;
    }
    return inner->lookUp(relPath);
}

void FaultySide::removeFilesIfSynced(QVector<FileRemoval> &files, const std::function<bool()> &stop)
{
    // One path that cannot be told sends the whole list through the base class; a list without one
    // goes to the wrapped side in a single call. qAsConst keeps the loop from detaching the
    // vector.
    for (const FileRemoval &file : qAsConst(files)) {
        if (plan->unknown(file.relPath)) {
            // One at a time, so that the fault answers for its path.
            DestinationSide::removeFilesIfSynced(files, stop);
            return;
        }
    }
    inner->removeFilesIfSynced(files, stop);
}

// The actions run before the plan is asked for faults, so an action can still decide this very
// upload: one that calls failUpload() for the path makes it fail now, not the next time.
FileUtils::CopyResult FaultySide::upload(Transfer &t)
{
    if (const std::function<void(const QString &)> each = plan->actionBeforeEach())
        each(t.relPath);
    if (const std::function<void()> action = plan->takeActionBefore(t.relPath))
        action();
    if (plan->hangs(t.relPath)) {
        plan->waiting = true;
        // A transfer without an abort flag counts as not aborted, so a hanging path needs the flag
        // set in its Transfer. It is looked at every 5 ms.
        while (!(t.abort && *t.abort))
            QThread::msleep(5);
        plan->waiting = false;
        return FileUtils::CopyAborted;
    }
    const FileUtils::CopyResult forced = plan->uploadResult(t.relPath);
    if (forced != FileUtils::CopyDone) {
        t.error = QStringLiteral("injected fault");
        return forced;
    }
    return inner->upload(t);
}

// Works as upload() does, but knows neither hanging paths nor an action for every copy.
FileUtils::CopyResult FaultySide::download(Transfer &t)
{
    if (const std::function<void()> action = plan->takeActionBeforeDownload(t.relPath))
        action();
    const FileUtils::CopyResult forced = plan->downloadResult(t.relPath);
    if (forced != FileUtils::CopyDone) {
        t.error = QStringLiteral("injected fault");
        return forced;
    }
    return inner->download(t);
}

DestinationSideFactory faultySideFactory(std::shared_ptr<FaultPlan> plan)
{
    // The lambda holds its own reference to the plan, which thus lives as long as the factory or a
    // side made by it. No side for the entry must stay a null pointer, as FaultySide uses the
    // wrapped one without a check.
    return [plan](const SyncEntry &entry) -> std::unique_ptr<DestinationSide> {
        std::unique_ptr<DestinationSide> inner = makeDestinationSide(entry);
        if (!inner)
            return nullptr;
        return std::make_unique<FaultySide>(std::move(inner), plan);
    };
}
