// The answers to deletion prompts: the one place where the engine deletes a
// file or folder because it disappeared on the other side, on either side
// and for every kind of destination. A request is carried out only when the
// job's settings at hand still ask about deletions on its side and still
// carry its path, its path stays inside the side's root, it names the kind
// of entry that now stands at the path, and it would remove nothing that was
// never synced; a removal that fails, or a side that cannot say, leaves both
// databases as they were.
//
// Requests of a side whose replies wait in nested event loops (a cloud
// account) can arrive in the middle of a pass, a report or other answers;
// such answers, and new settings, are held until it has ended and then
// carried out in their order. What arrives in the middle of answers (a pass,
// a state write, a change report) waits for their end the same way.

#include "engine/SyncEngine.h"

#include "core/LogDevice.h"
#include "engine/AutomaticReports.h"
#include "engine/LocalSide.h"

#include <QCoreApplication>

namespace {

// The destination kinds whose pass asks about every deletion on the
// destination, whatever the job's switch for them says (the direct pass of a
// folder this computer opens); the others ask only while it is on.
bool asksWhateverTheSwitch(int destinationKind)
{
    return destinationKind == DestinationKind::LocalFolder || destinationKind == DestinationKind::FlashDrive;
}

// Whether the scan of a database with these rules leaves the path out. As
// the scan goes: the deepest folder of the path that the selection names
// decides (an included one counts only beside an exclude list, and one named
// in both is left out), and the patterns apply to each name from there down;
// the names above an included folder were never looked at.
bool leftOutByRules(const Folder &rules, const QString &relPath)
{
    const QStringList names = relPath.split(QLatin1Char('/'));
    int firstLooked = 0;
    if (!rules.excludeList.isEmpty()) {
        for (int depth = names.size(); depth > 0; --depth) {
            const QString folder = QStringList(names.mid(0, depth)).join(QLatin1Char('/'));
            if (rules.excludeList.contains(folder))
                return true;
            if (rules.includeList.contains(folder)) {
                firstLooked = depth - 1;
                break;
            }
        }
    }
    for (int i = firstLooked; i < names.size(); ++i) {
        if (rules.isExcludedByPattern(names.at(i)))
            return true;
    }
    return false;
}

} // namespace

bool SyncEngine::deletionsAsked(const SyncEntry &entry, bool onDestination)
{
    if (!onDestination)
        return entry.allowChangesBackToSource;
    return entry.allowDeletionsOnDestination || asksWhateverTheSwitch(entry.destinationKind);
}

QList<DeleteRequest> SyncEngine::allowedAnswers(const SyncEntry &entry, const QList<DeleteRequest> &requests)
{
    Folder rules;
    setUpDatabase(rules, entry.sourcePath, entry);
    QList<DeleteRequest> allowed;
    for (const DeleteRequest &request : requests) {
        if (deletionsAsked(entry, request.onDestination != 0) && !leftOutByRules(rules, request.path))
            allowed << request;
    }
    return allowed;
}

// The entry leaves both databases once it is gone from its side.
void SyncEngine::forgetDeletedEntry(const DeleteRequest &request)
{
    if (request.type != DeleteRequest::File) {
        destinationFolder->removeFolder(request.path);
        sourceFolder.removeFolder(request.path);
        removedFolders.insert(request.path);
    } else {
        destinationFolder->removeFile(request.path);
        sourceFolder.removeFile(request.path);
    }
    baselineChanged = true;
    if (recordingReport && automatic->busy()) {
        // The report that carries the deletion records it with the rest.
        (request.type == DeleteRequest::File ? reportFiles : reportFolders).insert(request.path);
        return;
    }
    scheduleStateWrite();
}

void SyncEngine::reportFailedDelete(const QString &what)
{
    emit print_detail(tr("Could not delete %1.").arg(what));
    if (answerRunOpen)
        answerRunFailures.append(what);
    else
        emit userrequest(NoticeType::Message, tr("Could not delete %1.").arg(what));
}

// Answers that arrive one by one (a single Allow, or a sender that answers
// each proposal) are carried out as they come, and the end of their run is
// queued behind them; a whole run in one call ends with the call.
void SyncEngine::openAnswerRun()
{
    answerRunOpen = true;
    if (sourceSide)
        sourceSide->beginAnswers();
    if (side)
        side->beginAnswers();
}

void SyncEngine::beginAnswerRun()
{
    if (answerRunOpen)
        return;
    openAnswerRun();
    QMetaObject::invokeMethod(
        this, [this] { endAnswerRun(); }, Qt::QueuedConnection);
}

void SyncEngine::endAnswerRun()
{
    if (!answerRunOpen)
        return;
    // Queued behind a single answer, it may come while a later one waits for
    // the side; that one belongs to the run too.
    if (answering) {
        answerRunEndHeld = true;
        return;
    }
    answerRunOpen = false;
    if (sourceSide)
        sourceSide->endAnswers();
    if (side)
        side->endAnswers();
    const QStringList failed = answerRunFailures;
    answerRunFailures.clear();
    if (failed.size() == 1) {
        emit userrequest(NoticeType::Message, tr("Could not delete %1.").arg(failed.first()));
    } else if (!failed.isEmpty()) {
        constexpr int Named = 10;
        QString names = QStringList(failed.mid(0, Named)).join(QStringLiteral(", "));
        if (failed.size() > Named)
            names += QStringLiteral(", …");
        emit userrequest(
            NoticeType::Message,
            tr("Could not delete %1 entries; they stay as they are: %2").arg(failed.size()).arg(names));
    }
}

// Answers come one by one, a whole "All" of them in a burst from another
// thread; the refused ones among them make one notice, not one box each (a
// folder replaced by a link refuses every entry below it). The notice goes
// out once no refusal has come for a moment.
void SyncEngine::noteIllegalDelete(const QString &shown)
{
    emit print_detail(tr("illegal delete") + shown);
    illegalDeletes.append(shown);
    if (!illegalDeleteRun) {
        illegalDeleteRun = new QTimer(this);
        illegalDeleteRun->setSingleShot(true);
        illegalDeleteRun->setInterval(250);
        connect(illegalDeleteRun, &QTimer::timeout, this, [this] {
            const QStringList refused = illegalDeletes;
            illegalDeletes.clear();
            emit illegalDeleteNotice(QCoreApplication::applicationName() + QLatin1Char(' ') + tr("Problem"),
                                     tr("illegal delete") + refused.join(QLatin1Char('\n')));
        });
    }
    illegalDeleteRun->start();
}

void SyncEngine::onAnswerDeletes(QList<DeleteRequest> requests)
{
    LOG_DEBUG << "answers for" << requests.size() << "deletions";
    // Held as a whole, checked once: the run itself lets the loop deliver
    // other calls between its requests.
    if (requestMayWait()) {
        for (const DeleteRequest &request : qAsConst(requests)) {
            if (request.skip == 0)
                holdWhileRequestWaits(request);
        }
        return;
    }
    // A run that single answers opened goes on and ends where it was going
    // to; otherwise the call is a run of its own.
    const bool ownRun = !answerRunOpen;
    answering = true;
    // A stop of the engine (the job removed, the program ending) ends the
    // run between two removals; one that came before the run does not.
    const bool stoppedBefore = abortFlag;
    const std::function<bool()> stop = [this, stoppedBefore] {
        return stopMark || (!stoppedBefore && abortFlag);
    };
    // Files in a row on one side go to the side together, so it can spread
    // them over threads; everything else is carried out in its place.
    QVector<int> files;
    bool filesOnDestination = false;
    bool stopped = false;
    auto flushFiles = [&] {
        if (!files.isEmpty() && !answerFileDeletes(requests, files, stop))
            stopped = true;
        files.clear();
    };
    for (int i = 0; i < requests.size() && !stopped; ++i) {
        const DeleteRequest &request = requests.at(i);
        if (request.skip != 0)
            continue;
        if (!answerRunOpen)
            openAnswerRun();
        if (request.type == DeleteRequest::File) {
            if (!files.isEmpty() && filesOnDestination != (request.onDestination != 0))
                flushFiles();
            filesOnDestination = request.onDestination != 0;
            files.append(i);
            continue;
        }
        flushFiles();
        if (stopped || stop())
            break;
        answerDelete(request);
    }
    flushFiles();
    if (stopped)
        LOG_INFO << "the engine stopped; the rest of the answered deletions was not carried out";
    answering = false;
    if (ownRun)
        endAnswerRun();
    runDeferredRequests();
}

bool SyncEngine::answerFileDeletes(const QList<DeleteRequest> &requests, const QVector<int> &indexes,
                                   const std::function<bool()> &stop)
{
    QVector<int> going;
    QVector<DestinationSide::FileRemoval> files;
    going.reserve(indexes.size());
    files.reserve(indexes.size());
    for (const int i : indexes) {
        if (screenAnswer(requests.at(i)) != DeleteDone)
            continue;
        going.append(i);
        DestinationSide::FileRemoval file;
        file.relPath = requests.at(i).path;
        files.append(file);
    }
    if (files.isEmpty())
        return !stop();
    sideOf(requests.at(going.first()).onDestination != 0).removeFilesIfSynced(files, stop);
    // In the order of the requests, as one answer after another would.
    bool whole = true;
    for (int k = 0; k < files.size(); ++k) {
        if (!files.at(k).tried) {
            whole = false;
            continue;
        }
        settleAnswer(requests.at(going.at(k)), files.at(k).check, files.at(k).removal);
    }
    return whole;
}

void SyncEngine::onAnswerDelete(DeleteRequest request)
{
    LOG_DEBUG << "confirmation on" << request.path << request.onDestination;
    if (request.skip != 0) {
        LOG_DEBUG << "skipping" << request.path << request.onDestination;
        return;
    }
    if (holdWhileRequestWaits(request))
        return;
    beginAnswerRun();
    answering = true;
    answerDelete(request);
    answering = false;
    runDeferredRequests();
}

SyncEngine::DeleteOutcome SyncEngine::screenAnswer(const DeleteRequest &request)
{
    const bool onDestination = request.onDestination != 0;
    if (!sourceSide || (onDestination && !side)) {
        LOG_WARNING << "deletion on a side this job does not have:" << request.path;
        return DeleteFailed;
    }
    // A question asked before the job's folders changed names an entry of
    // other folders; the new folders' passes ask again where needed. 0: a
    // request that carries no number.
    if (request.generation != 0 && request.generation < deleteGeneration) {
        const QString shown = sideOf(onDestination).shown(request.path);
        LOG_WARNING << "answer for an earlier location of the job refused:" << shown;
        emit print_detail(
            tr("The answer for %1 was given before the job's folders changed; nothing was deleted.")
                .arg(shown));
        return DeleteRefused;
    }
    // The settings may have changed since the question was asked; the answer
    // is held to those at hand. The source database holds the job's rules.
    const bool asked = deletionsAsked(syncEntry, onDestination);
    if (!asked || leftOutByRules(sourceFolder, request.path)) {
        const QString shown = sideOf(onDestination).shown(request.path);
        LOG_WARNING << "answer refused, the job's settings no longer allow it:" << shown;
        QString why;
        if (asked)
            why = tr("%1 was not deleted: the job's settings leave it out now.");
        else if (onDestination)
            why = tr("%1 was not deleted: the job no longer allows deletions on the destination.");
        else
            why = tr("%1 was not deleted: the job no longer allows changes back to the source.");
        emit print_detail(why.arg(shown));
        return DeleteRefused;
    }
    return DeleteDone;
}

SyncEngine::DeleteOutcome SyncEngine::answerDelete(const DeleteRequest &request)
{
    const DeleteOutcome screened = screenAnswer(request);
    if (screened != DeleteDone)
        return screened;
    DestinationSide &deleting = sideOf(request.onDestination != 0);
    const DestinationSide::PathCheck check = deleting.checkPath(request.path);
    if (check != DestinationSide::PathCheck::Inside)
        return settleAnswer(request, check, DestinationSide::Removal::CannotTell);
    return settleAnswer(request, check,
                        deleting.removeIfSynced(request.path, request.type != DeleteRequest::File));
}

SyncEngine::DeleteOutcome SyncEngine::settleAnswer(const DeleteRequest &request,
                                                   DestinationSide::PathCheck check,
                                                   DestinationSide::Removal removal)
{
    DestinationSide &deleting = sideOf(request.onDestination != 0);
    switch (check) {
    case DestinationSide::PathCheck::Inside:
        break;
    case DestinationSide::PathCheck::Outside: {
        const QString shown = deleting.shown(request.path);
        LOG_WARNING << "illegal delete refused:" << shown;
        noteIllegalDelete(shown);
        return DeleteRefused;
    }
    case DestinationSide::PathCheck::CannotTell: {
        const QString shown = deleting.shown(request.path);
        LOG_WARNING << "delete refused, the side cannot be reached:" << shown;
        reportFailedDelete(shown);
        return DeleteFailed;
    }
    }

    if (removal == DestinationSide::Removal::Removed) {
        forgetDeletedEntry(request);
        return DeleteDone;
    }
    const QString shown = deleting.shown(request.path);
    switch (removal) {
    case DestinationSide::Removal::Removed:
        break;
    case DestinationSide::Removal::WrongKind:
        LOG_WARNING << "delete request for" << shown << "names the wrong kind of entry, skipped";
        emit print_detail(
            tr("%1 is no longer what was proposed for deletion; it was not deleted.").arg(shown));
        return DeleteRefused;
    case DestinationSide::Removal::Unsynced:
        LOG_WARNING << "delete of" << shown << "would remove unsynced data, skipped";
        emit print_detail(tr("%1 holds changes that were never synced; it was not deleted.").arg(shown));
        return DeleteRefused;
    case DestinationSide::Removal::CannotTell:
        LOG_WARNING << "look-up of" << shown << "failed or could not read it whole, not removed";
        reportFailedDelete(shown);
        return DeleteFailed;
    case DestinationSide::Removal::Failed:
        reportFailedDelete(shown);
        return DeleteFailed;
    }
    return DeleteFailed;
}

// A request of the side may be waiting for its reply in a nested event loop,
// with the databases in use by a pass or by the automatic rescans.
bool SyncEngine::requestMayWait() const
{
    return (state == EngineState::Running || automatic->busy() || answering) && side &&
           side->traits().requestsWaitInEventLoop;
}

bool SyncEngine::holdWhileRequestWaits(const DeleteRequest &request)
{
    if (!requestMayWait())
        return false;
    LOG_DEBUG << "deletion answer held until the work under way ends" << request.path;
    deferredAnswers.append(request);
    return true;
}

bool SyncEngine::holdWhileRequestWaits(const SyncEntry &entry)
{
    if (!requestMayWait())
        return false;
    LOG_DEBUG << "new settings held until the work under way ends";
    deferredSettings.append(entry);
    return true;
}

bool SyncEngine::holdWhileAnswering(const FileEntryList &files, const FolderEntryList &folders,
                                    bool fromSource)
{
    if (!answering)
        return false;
    LOG_DEBUG << "change report held until the answers under way end";
    heldReports.append({files, folders, fromSource});
    return true;
}

void SyncEngine::runDeferredRequests()
{
    if (answering)
        return;
    // The answers first: they belong to the tables of the pass that asked.
    // Carried out as one stretch, so that what they let in waits for all of
    // them; answers that came meanwhile follow.
    while (!deferredAnswers.isEmpty() && !requestMayWait()) {
        const QList<DeleteRequest> answers = deferredAnswers;
        deferredAnswers.clear();
        answering = true;
        for (const DeleteRequest &request : answers) {
            LOG_DEBUG << "confirmation on" << request.path << request.onDestination;
            beginAnswerRun();
            answerDelete(request);
        }
        answering = false;
    }
    if (answerRunEndHeld) {
        answerRunEndHeld = false;
        endAnswerRun();
    }
    if (!deferredSettings.isEmpty()) {
        const SyncEntry latest = deferredSettings.last();
        deferredSettings.clear();
        onSettings_changed(latest);
    }
    const QList<HeldReport> reports = heldReports;
    heldReports.clear();
    for (const HeldReport &report : reports) {
        if (report.fromSource)
            on_srcFolderChanged(report.files, report.folders);
        else
            on_dstFolderChanged(report.files, report.folders);
    }
    if (stateFlushHeld) {
        stateFlushHeld = false;
        flushState();
    }
    if (passHeld) {
        passHeld = false;
        getInSync();
    }
}
