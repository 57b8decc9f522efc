// The pass of every kind but the peer link: it rescans both sides, compares,
// and works the lists off in a fixed order: conflict copies, new folders,
// copies both ways, then the deletions, which it only proposes. The steps are
// the same for every destination; how each is done (and the few differences
// the kinds keep, DestinationSide::Traits) comes from the destination side.
//
// A file that cannot be copied is reported and kept out of the new baseline,
// so the next pass tries it again; a side that cannot be read whole stops the
// pass before anything is compared, so it never reads as deletions; an abort
// ends the pass without writing the state file and puts the tables back to
// the last baseline.

#include "engine/SyncEngine.h"

#include "core/HelperThreads.h"
#include "core/LogDevice.h"
#include "core/PathGuard.h"
#include "engine/LocalSide.h"

#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <thread>

void SyncEngine::beginPass()
{
    abortFlag = false;
    if (stopMark)
        abortFlag = true;
    state = EngineState::Running;
    emit state_changed(EngineState::Running);
    emit print_detail(tr("start"));
    emit filesonsrc_changed(0);
    emit filesondst_changed(0);
    emit filestocopy_changed(0);
    emit filestodel_changed(0);
    pass = PassState{};
    keptFiles.clear();
    keptFolders.clear();
    stateImage.clear();
    journalImage = JournalImage();
    pass.clock.start();
}

void SyncEngine::scanSides()
{
    emit processstep_changed(tr("Scanning..."));
    sourceSide->prepareScan();
    side->prepareScan();
    if (side->traits().localTree) {
        // The two sides are separate trees and separate tables, so the
        // destination scan runs beside the source scan.
        Folder *destination = destinationFolder;
        HelperThreads scan;
        const bool beside = scan.start([destination] { destination->update(false); });
        sourceFolder.update(false);
        scan.join();
        if (!beside)
            destination->update(false);
    } else {
        sourceFolder.update(false);
        destinationFolder->update(false);
    }
    pass.timings.scan = pass.lap();
}

// The comparison of a pass; any work at all makes the baseline change.
void SyncEngine::compareForPass()
{
    emit processstep_changed(tr("Synchronizing..."));
    folderCompare(&sourceFolder, destinationFolder);
    for (int n : qAsConst(comparisonCounts)) {
        if (n > 0)
            baselineChanged = true;
    }
    pass.timings.compare = pass.lap();
}

// A folder that could not be made leaves the other side's table, so the
// next scan finds it as new and the pass makes it again.
void SyncEngine::failFolder(const QString &relPath, bool onDestination)
{
    LOG_WARNING << "could not make folder" << relPath << (onDestination ? "on destination" : "on source");
    emit print_detail(
        (onDestination
             ? tr("Could not make the folder %1 on the destination; it is tried again at the next "
                  "sync.")
             : tr("Could not make the folder %1 on the source; it is tried again at the next sync."))
            .arg(relPath));
    (onDestination ? sourceFolder : *destinationFolder).folders.remove(relPath);
    baselineChanged = true;
}

namespace {

// Every file and folder either table names (a name both hold comes twice).
template <typename Visit> void forEachPath(const Folder &source, const Folder &destination, Visit &&visit)
{
    for (const Folder *table : {&source, &destination}) {
        for (auto it = table->files.cbegin(); it != table->files.cend(); ++it)
            visit(it.key());
        for (auto it = table->folders.cbegin(); it != table->folders.cend(); ++it)
            visit(it.key());
    }
}

// The parent folders of a relative path and the path itself, shortest first.
QStringList pathAndParents(const QString &relPath)
{
    QStringList steps;
    for (int slash = relPath.indexOf(QLatin1Char('/')); slash > 0;
         slash = relPath.indexOf(QLatin1Char('/'), slash + 1))
        steps << relPath.left(slash);
    steps << relPath;
    return steps;
}

} // namespace

void SyncEngine::leaveOutCaseCollisions()
{
    // Every name either table knows, the entries of a deletion or a rename in
    // wait included: "Case.txt" beside "case.txt" on the source, or a name on
    // the side that only case tells from the source's, would be one file on
    // the side, and either copy would overwrite the other.
    QHash<QString, QStringList> namesOfFold;
    QSet<QString> collidingFolds;
    auto note = [&](const QString &relPath) {
        const QString fold = relPath.toCaseFolded();
        QStringList &names = namesOfFold[fold];
        if (names.contains(relPath))
            return;
        names << relPath;
        if (names.size() > 1)
            collidingFolds.insert(fold);
    };
    forEachPath(sourceFolder, *destinationFolder, note);
    if (collidingFolds.isEmpty()) {
        caseCollisions.clear();
        return;
    }
    auto collides = [&collidingFolds](const QString &relPath) {
        for (const QString &step : pathAndParents(relPath)) {
            if (collidingFolds.contains(step.toCaseFolded()))
                return true;
        }
        return false;
    };
    const int leftOut = leaveOut(collides);

    QStringList names;
    for (const QString &fold : qAsConst(collidingFolds)) {
        QStringList group = namesOfFold.value(fold);
        group.sort();
        names << group.join(QStringLiteral(" / "));
    }
    names.sort();
    if (names != caseCollisions) {
        caseCollisions = names;
        for (const QString &name : qAsConst(names))
            emit print_detail(tr("%1: names that differ only in case, which the destination does not tell "
                                 "apart; they are left out until one of them is renamed.")
                                  .arg(name));
        LOG_WARNING << "names that differ only in case left out:" << names << leftOut << "entries";
    }
    pass.notice = tr("Names that differ only in case are left out, since the destination does not tell "
                     "them apart; rename one of each: %1")
                      .arg(names.join(QStringLiteral(", ")));
}

namespace {

PathGuard::Names namesOf(const DestinationSide &side, const Folder &table)
{
    return table.windowsNamesOnly ? PathGuard::Names::Windows : side.traits().names;
}

// Whether a side can hold the path: its set of names, and on a volume that
// refuses names outside ASCII (fusefat), ASCII ones only.
bool holds(PathGuard::Names names, const Folder &table, const QString &relPath)
{
    if (!PathGuard::isSafeRelativePath(relPath, names))
        return false;
    return !table.volume.asciiNamesOnly ||
           std::all_of(relPath.cbegin(), relPath.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

// Whether an 8.3 name can be a server's alias of a long name: it begins with
// the long name's first character (its first letter or digit where that one
// is a dot or blank), and carries the long name's extension when that is
// one Windows takes.
bool mayStandFor(const QString &alias, const QString &longName)
{
    QString letters;
    for (const QChar c : longName) {
        if (c.isLetterOrNumber())
            letters += c;
    }
    if (letters.isEmpty() || alias.isEmpty() || alias.at(0).toUpper() != letters.at(0).toUpper())
        return false;
    const int dot = longName.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? longName.mid(dot + 1) : QString();
    const bool plain = !extension.isEmpty() && extension.size() <= 3 &&
                       std::all_of(extension.cbegin(), extension.cend(),
                                   [](QChar c) { return c.isLetterOrNumber() && c.unicode() < 0x80; });
    if (!plain)
        return true;
    const int aliasDot = alias.lastIndexOf(QLatin1Char('.'));
    return aliasDot > 0 && alias.mid(aliasDot + 1).compare(extension, Qt::CaseInsensitive) == 0;
}

// The folder part of a path ("" at the top).
QString folderOf(const QString &relPath)
{
    const int cut = relPath.lastIndexOf(QLatin1Char('/'));
    return cut < 0 ? QString() : relPath.left(cut);
}

} // namespace

bool SyncEngine::notHeld(const QString &relPath) const
{
    const PathGuard::Names sourceNames = namesOf(*sourceSide, sourceFolder);
    const PathGuard::Names destinationNames = namesOf(*side, *destinationFolder);
    if (!holds(sourceNames, sourceFolder, relPath) || !holds(destinationNames, *destinationFolder, relPath))
        return true;
    // A share lists a name it cannot show under an 8.3 name ("a." as
    // "AQZNE5~G"), which is that same file: copied back it would be a second
    // copy of it, and deleted it would delete it. Such a name is left out
    // when the other side holds, in the same folder, a name the share cannot
    // hold that it can stand for: of the same kind, beginning with that
    // name's first character and carrying its extension where it has one
    // Windows takes. Any other 8.3 name there is a file of its own
    // ("NOTE~1.TXT" that another computer put on the share).
    auto aliasesIn = [this](PathGuard::Names names, const Folder &self, const Folder &other,
                            const QString &path) {
        if (names != PathGuard::Names::Windows)
            return false;
        for (const QString &part : pathAndParents(path)) {
            if (!PathGuard::looksLikeShortName(part.mid(part.lastIndexOf(QLatin1Char('/')) + 1)) ||
                other.files.contains(part) || other.folders.contains(part))
                continue;
            const auto held = foldersHoldingNotHeld.constFind(folderOf(part));
            if (held == foldersHoldingNotHeld.cend())
                continue;
            const bool isFile = self.files.contains(part);
            const QString alias = part.mid(part.lastIndexOf(QLatin1Char('/')) + 1);
            for (const QString &name : *held) {
                if (isFile ? other.files.contains(name) : other.folders.contains(name)) {
                    if (mayStandFor(alias, name.mid(name.lastIndexOf(QLatin1Char('/')) + 1)))
                        return true;
                }
            }
        }
        return false;
    };
    return aliasesIn(destinationNames, *destinationFolder, sourceFolder, relPath) ||
           aliasesIn(sourceNames, sourceFolder, *destinationFolder, relPath);
}

void SyncEngine::leaveOutNamesNotHeld()
{
    const PathGuard::Names sourceNames = namesOf(*sourceSide, sourceFolder);
    const PathGuard::Names destinationNames = namesOf(*side, *destinationFolder);
    foldersHoldingNotHeld.clear();
    // Two local trees hold every name their scans can find.
    if (sourceNames == PathGuard::Names::Posix && destinationNames == PathGuard::Names::Posix &&
        !sourceFolder.volume.asciiNamesOnly && !destinationFolder->volume.asciiNamesOnly) {
        namesNotHeld.clear();
        return;
    }
    // The shortest path of each name that is not held: everything below it
    // goes with it.
    QSet<QString> shortest;
    bool destinationRefuses = false;
    auto note = [&](const QString &relPath) {
        if (holds(sourceNames, sourceFolder, relPath) && holds(destinationNames, *destinationFolder, relPath))
            return;
        for (const QString &step : pathAndParents(relPath)) {
            const bool destinationHolds = holds(destinationNames, *destinationFolder, step);
            if (!destinationHolds || !holds(sourceNames, sourceFolder, step)) {
                shortest.insert(step);
                destinationRefuses = destinationRefuses || !destinationHolds;
                return;
            }
        }
    };
    forEachPath(sourceFolder, *destinationFolder, note);
    for (const QString &relPath : qAsConst(shortest))
        foldersHoldingNotHeld[folderOf(relPath)].append(relPath);
    if (shortest.isEmpty()) {
        namesNotHeld.clear();
        return;
    }
    const int leftOut = leaveOut([this](const QString &relPath) { return notHeld(relPath); });

    QStringList names;
    for (const QString &relPath : qAsConst(shortest))
        names << PathGuard::escapedName(relPath);
    names.sort();
    const bool share = destinationRefuses && destinationNames == PathGuard::Names::Windows &&
                       side->traits().label && qstrcmp(side->traits().label, "SMB") == 0;
    const QString which = share                ? tr("the share")
                          : destinationRefuses ? tr("the destination")
                                               : tr("the source");
    if (names != namesNotHeld) {
        namesNotHeld = names;
        for (const QString &name : qAsConst(names))
            emit print_detail(
                tr("%1: a name %2 cannot hold; it is left out until it is renamed.").arg(name, which));
        LOG_WARNING << "names a side cannot hold left out:" << names << leftOut << "entries";
    }
    const QString notice =
        tr("These names are left out, since %1 cannot hold them; rename them to have them synchronised: %2")
            .arg(which, names.join(QStringLiteral(", ")));
    pass.notice = pass.notice.isEmpty() ? notice : pass.notice + QLatin1Char('\n') + notice;
}

void SyncEngine::leaveOutFilesTooLarge()
{
    // A file a receiving file system refused as too large when it was
    // written is left out, unnamed, while it and the drive stay as they were.
    if (!refusedAsTooLarge.isEmpty()) {
        QSet<QString> stillRefused;
        auto refused = [&](const QStringList &copies, bool toDestination) {
            for (const QString &relPath : copies) {
                const QString key = (toDestination ? QLatin1Char('d') : QLatin1Char('s')) + relPath;
                const auto it = refusedAsTooLarge.constFind(key);
                if (it != refusedAsTooLarge.cend() && *it == tooLargeVersion(relPath, toDestination))
                    stillRefused.insert(key);
            }
        };
        refused(filesToCopyToDestination, true);
        refused(filesToCopyToSource, false);
        for (auto it = refusedAsTooLarge.begin(); it != refusedAsTooLarge.end();)
            it = stillRefused.contains(it.key()) ? std::next(it) : refusedAsTooLarge.erase(it);
        if (!stillRefused.isEmpty()) {
            leaveOut([&](const QString &relPath) {
                return stillRefused.contains(QLatin1Char('d') + relPath) ||
                       stillRefused.contains(QLatin1Char('s') + relPath);
            });
        }
    }
    const qint64 destinationLimit = destinationFolder->volume.largestFile;
    const qint64 sourceLimit = sourceFolder.volume.largestFile;
    if (destinationLimit < 0 && sourceLimit < 0) {
        filesTooLarge.clear();
        return;
    }
    // Which side receives it is told by the list; the file's size and time
    // are the sender's.
    QHash<QString, qint64> limitOf;
    QSet<QString> seen;
    QStringList named;
    auto check = [&](const QStringList &copies, const Folder &sender, qint64 limit) {
        if (limit < 0)
            return;
        for (const QString &relPath : copies) {
            const auto it = sender.files.constFind(relPath);
            if (it == sender.files.cend() || it->size <= limit)
                continue;
            limitOf.insert(relPath, limit);
            const QString version = QStringLiteral("%1|%2|%3|%4")
                                        .arg(relPath)
                                        .arg(it->size)
                                        .arg(it->modified.toMSecsSinceEpoch())
                                        .arg(limit);
            seen.insert(version);
            if (!filesTooLarge.contains(version))
                named << relPath;
        }
    };
    check(filesToCopyToDestination, sourceFolder, destinationLimit);
    check(filesToCopyToSource, *destinationFolder, sourceLimit);
    // A file that changed, or a drive of another file system, is tried
    // again; one named before is not named again.
    filesTooLarge = seen;
    if (limitOf.isEmpty())
        return;
    leaveOut([&limitOf](const QString &relPath) { return limitOf.contains(relPath); });
    for (const QString &relPath : qAsConst(named)) {
        const QString text =
            tr("%1 is larger than the file system of the drive can hold (%2 bytes at most); it "
               "is not copied until it or the drive changes.")
                .arg(relPath)
                .arg(limitOf.value(relPath));
        LOG_WARNING << "too large for the receiving file system:" << relPath << limitOf.value(relPath);
        emit print_detail(text);
        pass.notice = pass.notice.isEmpty() ? text : pass.notice + QLatin1Char('\n') + text;
    }
}

int SyncEngine::leaveOut(const std::function<bool(const QString &)> &leftOut)
{
    QSet<QString> leftOutPaths;
    // What is left out is counted apart from the work of the lists, so a
    // pass that has nothing else to do counts nothing to copy.
    auto uncount = [this](const char *list) {
        const QString name = QLatin1String(list);
        const auto it = comparisonCounts.find(name);
        if (it != comparisonCounts.end() && *it > 0)
            --*it;
    };
    // A copy left out counts as a failed one: the receiving side keeps what
    // it had and the next pass looks again. A deletion left out stays in
    // the baseline. A folder left out is forgotten by the side that has it,
    // as when it could not be made.
    auto filterCopies = [&](QStringList &list, const char *name, bool toDestination) {
        for (auto it = list.begin(); it != list.end();) {
            if (!leftOut(*it)) {
                ++it;
                continue;
            }
            uncount(name);
            leftOutPaths.insert(*it);
            pass.copyFailures.append({*it, toDestination});
            it = list.erase(it);
        }
    };
    auto filterKept = [&](QStringList &list, const char *name, QSet<QString> &kept) {
        for (auto it = list.begin(); it != list.end();) {
            if (!leftOut(*it)) {
                ++it;
                continue;
            }
            uncount(name);
            leftOutPaths.insert(*it);
            kept.insert(*it);
            it = list.erase(it);
        }
    };
    auto filterFolders = [&](QStringList &list, const char *name, Folder &other) {
        for (auto it = list.begin(); it != list.end();) {
            if (!leftOut(*it)) {
                ++it;
                continue;
            }
            uncount(name);
            leftOutPaths.insert(*it);
            other.folders.remove(*it);
            baselineChanged = true;
            it = list.erase(it);
        }
    };
    filterCopies(conflictsToMarkOnDestination, "conflictsToMarkOnDestination", true);
    filterCopies(conflictsToMarkOnSource, "conflictsToMarkOnSource", false);
    filterCopies(filesToCopyToDestination, "filesToCopyToDestination", true);
    filterCopies(filesToCopyToSource, "filesToCopyToSource", false);
    filterKept(filesToDeleteOnDestination, "filesToDeleteOnDestination", keptFiles);
    filterKept(filesToDeleteOnSource, "filesToDeleteOnSource", keptFiles);
    filterKept(foldersToDeleteOnDestination, "foldersToDeleteOnDestination", keptFolders);
    filterKept(foldersToDeleteOnSource, "foldersToDeleteOnSource", keptFolders);
    filterFolders(foldersToMakeOnDestination, "foldersToMakeOnDestination", sourceFolder);
    filterFolders(foldersToMakeOnSource, "foldersToMakeOnSource", *destinationFolder);
    leftOutCount += leftOutPaths.size();

    return leftOutPaths.size();
}

namespace {

bool atOrBelow(const QString &relPath, const QString &folder)
{
    return relPath == folder || (relPath.size() > folder.size() &&
                                 relPath.at(folder.size()) == QLatin1Char('/') && relPath.startsWith(folder));
}

} // namespace

bool SyncEngine::inUnreadFolder(const QString &relPath, bool onDestination) const
{
    const Folder &table = onDestination ? *destinationFolder : sourceFolder;
    for (const QString &folder : table.unreadFolders) {
        if (!folder.isEmpty() && atOrBelow(relPath, folder))
            return true;
    }
    for (const QString &folder : table.foldersLeftUnlisted) {
        if (atOrBelow(relPath, folder))
            return true;
    }
    // An entry whose look failed is neither there nor gone: never a
    // deletion, and never a copy over it.
    for (const QString &entry : table.unreadEntries) {
        if (atOrBelow(relPath, entry))
            return true;
    }
    return false;
}

void SyncEngine::leaveOutUnreadFolders()
{
    if (sourceFolder.unreadFolders.isEmpty() && destinationFolder->unreadFolders.isEmpty() &&
        sourceFolder.unreadEntries.isEmpty() && destinationFolder->unreadEntries.isEmpty())
        return;
    const int leftOut = leaveOut([this](const QString &relPath) {
        return inUnreadFolder(relPath, false) || inUnreadFolder(relPath, true);
    });
    if (leftOut > 0)
        LOG_WARNING << leftOut
                    << "entries in folders that could not be read left out:" << sourceFolder.unreadFolders
                    << destinationFolder->unreadFolders << sourceFolder.unreadEntries
                    << destinationFolder->unreadEntries;
}

QString SyncEngine::scanNotes() const
{
    QStringList notes;
    const DestinationSide *scannedSides[] = {sourceSide.get(), side.get()};
    for (const DestinationSide *scanned : scannedSides) {
        const QString note = scanned->scanNote();
        if (!note.isEmpty())
            notes << note;
    }
    return notes.join(QLatin1Char('\n'));
}

void SyncEngine::keepFoldersHoldingExcluded()
{
    auto keep = [this](QStringList &deletions, const Folder &table, bool onDestination) {
        if (table.foldersHoldingExcluded.isEmpty())
            return;
        for (auto it = deletions.begin(); it != deletions.end();) {
            if (!table.foldersHoldingExcluded.contains(*it)) {
                ++it;
                continue;
            }
            keptFolders.insert(*it);
            const QString shown = fullPath(onDestination, *it);
            if (!foldersHoldingExcludedShown.contains(shown)) {
                foldersHoldingExcludedShown.insert(shown);
                LOG_INFO << "folder" << shown << "holds excluded entries, not proposed for deletion";
                // A fifo, a socket, a device or a dangling link is left out
                // by no list of the user's: the note says what it is.
                emit print_detail(
                    (table.foldersHoldingUncarried.contains(*it)
                         ? tr("%1 holds entries that the job leaves out because they are not plain files or "
                              "folders (a fifo, a socket, a device or a link that leads nowhere); it is not "
                              "proposed for deletion.")
                         : tr("%1 holds files that the job leaves out (exclude list or patterns); it is "
                              "not proposed for deletion."))
                        .arg(shown));
            }
            it = deletions.erase(it);
        }
    };
    keep(foldersToDeleteOnDestination, *destinationFolder, true);
    keep(foldersToDeleteOnSource, sourceFolder, false);
}

bool SyncEngine::matchesAnotherOnlyInCase(const QString &relPath) const
{
    QHash<QString, QString> steps;
    for (const QString &step : pathAndParents(relPath))
        steps.insert(step.toCaseFolded(), step);
    auto clashes = [&](const QString &key) {
        const auto it = steps.constFind(key.toCaseFolded());
        return it != steps.cend() && *it != key;
    };
    for (const Folder *table :
         {static_cast<const Folder *>(&sourceFolder), static_cast<const Folder *>(destinationFolder)}) {
        for (auto it = table->files.cbegin(); it != table->files.cend(); ++it) {
            if (clashes(it.key()))
                return true;
        }
        for (auto it = table->folders.cbegin(); it != table->folders.cend(); ++it) {
            if (clashes(it.key()))
                return true;
        }
    }
    return false;
}

// The folders of one side that only the other side has. False on abort.
bool SyncEngine::makeFolders(bool onDestination)
{
    QStringList &list = onDestination ? foldersToMakeOnDestination : foldersToMakeOnSource;
    DestinationSide &making = sideOf(onDestination);
    Folder &other = onDestination ? sourceFolder : *destinationFolder;
    const char *label = side->traits().label;
    // In the journal before they are made: a folder the user deletes after
    // a crash is then proposed for deletion on the other side, not made
    // again.
    journalIntents(list, onDestination, true);
    if (!commitJournal() && !stateWritesBlocked) {
        // None is made that no record would name.
        for (const QString &p : qAsConst(list))
            failFolder(p, onDestination);
        list.clear();
        return true;
    }
    while (!list.isEmpty()) {
        const QString p = list.takeFirst();
        if (onDestination)
            LOG_DEBUG << "need to make path on destination" << side->shown(p);
        else
            LOG_DEBUG << "need to make path on source" << sourceRoot + p;
        const bool made = making.makeFolder(p);
        if (onDestination && label)
            qDebug() << label << (made ? "MKPATH SUCCESS:" : "MKPATH FAILED:") << p;
        if (made) {
            auto it = other.folders.find(p);
            if (it != other.folders.end())
                it->state = Unchanged;
            making.recordFolder(p, Unchanged);
        } else {
            failFolder(p, onDestination);
        }
        if (abortFlag)
            return false;
    }
    return true;
}

// The deletion proposals, sent together once the lists are through (one
// queued signal for the pass, not one for each). Every path stays in the
// baseline, proposed or not, until a deletion answer removes it. False on
// abort.
bool SyncEngine::proposeDeletions()
{
    QList<DeleteRequest> proposed;
    auto send = [&] {
        if (!proposed.isEmpty())
            emit promptDeletes(proposed);
    };
    struct Round
    {
        QStringList *list;
        bool onDestination;
        int type;
    };
    const bool remote = side->traits().remoteProposals;
    const Round directRounds[] = {{&filesToDeleteOnDestination, true, DeleteRequest::File},
                                  {&filesToDeleteOnSource, false, DeleteRequest::File},
                                  {&foldersToDeleteOnDestination, true, DeleteRequest::Folder},
                                  {&foldersToDeleteOnSource, false, DeleteRequest::Folder}};
    const Round remoteRounds[] = {{&filesToDeleteOnDestination, true, DeleteRequest::File},
                                  {&foldersToDeleteOnDestination, true, DeleteRequest::Folder},
                                  {&filesToDeleteOnSource, false, DeleteRequest::File},
                                  {&foldersToDeleteOnSource, false, DeleteRequest::Folder}};
    for (const Round &round : remote ? remoteRounds : directRounds) {
        QSet<QString> &kept = round.type == DeleteRequest::File ? keptFiles : keptFolders;
        const bool allowed = round.onDestination ? !remote || syncEntry.allowDeletionsOnDestination
                                                 : syncEntry.allowChangesBackToSource;
        if (!allowed && remote) {
            for (const QString &p : qAsConst(*round.list))
                kept.insert(p);
            continue;
        }
        while (!round.list->isEmpty()) {
            const QString p = round.list->takeFirst();
            kept.insert(p);
            const QString shown = round.onDestination ? (remote ? p : side->shown(p)) : sourceRoot + p;
            const char *what = round.type == DeleteRequest::File ? "file" : "path";
            if (round.onDestination)
                LOG_DEBUG << "need to delete" << what << "from destination" << shown;
            else
                LOG_DEBUG << "need to delete" << what << "from source" << shown;
            if (allowed) {
                emit print_detail(
                    (round.onDestination ? tr("delete from destination %1") : tr("delete from source %1"))
                        .arg(shown));
                proposed.append(
                    DeleteRequest{p, round.type, round.onDestination ? 1 : 0, 1, deleteGeneration});
            }
            if (abortFlag) {
                send();
                return false;
            }
        }
    }
    send();
    return true;
}

// The one end of every pass but the peer link's.
void SyncEngine::endPass(bool aborted)
{
    bool saved = true;
    if (aborted) {
        state = EngineState::Stopped;
        // The tables hold marks of a pass that did not complete; the next
        // pass starts from the last baseline again.
        restoreBaselines();
    } else {
        pass.timings.copy = pass.lap();
        finishBaseline();
        stateSaveFailure.clear();
        saved = writeBaseline() || stateWritesBlocked;
        pass.timings.write = pass.lap();
        if (saved) {
            rememberIdentities();
        } else if (!stateSaveFailure.isEmpty()) {
            pass.notice =
                pass.notice.isEmpty() ? stateSaveFailure : pass.notice + QLatin1Char('\n') + stateSaveFailure;
        } else if (pass.notice.isEmpty()) {
            pass.notice = tr("The state of the job could not be saved; what the sync did is done again or "
                             "asked about again at the next sync.");
        }
        state = EngineState::Idle;
    }
    schedule.caughtUp();
    pass.timings.load = loadSinceLastPass;
    loadSinceLastPass = 0;
    pass.timings.total = pass.clock.nsecsElapsed();
    // A pass that failed keeps its notice on the page, and so does one that
    // left something out; the next pass that ends without one clears it. A
    // pass the user stopped clears the page as before.
    if (!pass.notice.isEmpty()) {
        emit userrequest(NoticeType::Message, pass.notice);
        shownPassNotice = pass.notice;
        passNoticeShown = true;
    } else if (aborted || passNoticeShown) {
        emit userrequest(NoticeType::Clear, QString());
        passNoticeShown = false;
    }
    pass.notice.clear();
    if (aborted) {
        emit processstep_changed(tr("Aborted"));
        emit print_detail(tr("done"));
    } else if (!saved) {
        // Nothing the pass did is recorded: it is no sync that ended.
        emit print_detail(tr("finish"));
        emit processstep_changed(tr("Failed"));
    } else {
        emit print_detail(tr("finish"));
        emit processstep_changed(tr("Done"));
        emit lastsync_changed(QDateTime::currentDateTime().toString(Qt::TextDate));
    }
    emit passFinished(state);
    runDeferredRequests();
}

void SyncEngine::runPass()
{
    const DestinationSide::Traits &traits = side->traits();
    if (traits.passNote)
        qDebug() << traits.passNote;
    beginPass();
    const bool twoWay = syncEntry.allowChangesBackToSource;

    side->preparePass();
    if (traits.prunesSourceTrash)
        sourceSide->pruneVersions();
    side->pruneVersions();

    scanSides();
    if (!sourceSide->scannedWhole() || !side->scannedWhole()) {
        LOG_WARNING << "a side could not be read during the scan";
        const QString why = !sourceSide->scannedWhole() ? sourceSide->scanNote() : side->scanNote();
        pass.notice = tr("Source or destination folder not available...");
        if (!why.isEmpty())
            pass.notice += QLatin1Char('\n') + why;
        emit userrequest(NoticeType::Message, pass.notice);
        return endPass(true);
    }

    // What a pass before this one copied and could not record.
    applyJournal();
    compareForPass();
    if (abortFlag)
        return endPass(true);
    leaveOutUnreadFolders();
    keepFoldersHoldingExcluded();
    // A local tree on a volume that folds case (exFAT, FAT), as its probe
    // found, takes two such names for one file, as a share does.
    if (traits.ignoresCase || destinationFolder->volume.foldsCase)
        leaveOutCaseCollisions();
    leaveOutNamesNotHeld();
    leaveOutFilesTooLarge();
    const QString leftOutOfScan = scanNotes();
    if (!leftOutOfScan.isEmpty())
        pass.notice = pass.notice.isEmpty() ? leftOutOfScan : pass.notice + QLatin1Char('\n') + leftOutOfScan;

    while (!conflictsToMarkOnDestination.isEmpty()) {
        markConflict(true, conflictsToMarkOnDestination.takeFirst());
        if (abortFlag)
            return endPass(true);
    }
    if (twoWay) {
        while (!conflictsToMarkOnSource.isEmpty()) {
            markConflict(false, conflictsToMarkOnSource.takeFirst());
            if (abortFlag)
                return endPass(true);
        }
        // The same name in both copy lists would be two copies over each
        // other, the later one winning unseen: it is a conflict, and the
        // destination's file goes to a conflict name before the source's
        // crosses.
        QSet<QString> toSource;
        for (const QString &p : qAsConst(filesToCopyToSource))
            toSource.insert(p);
        const QStringList toDestination = filesToCopyToDestination;
        for (const QString &p : toDestination) {
            if (!toSource.contains(p))
                continue;
            filesToCopyToSource.removeAll(p);
            // Should the rename fail, neither side's file moves, and both
            // come again at the next pass.
            if (!markConflict(true, p))
                pass.copyFailures.append({p, false});
            if (abortFlag)
                return endPass(true);
        }
    } else {
        // A one-way job never renames on the source.
        for (const QString &p : qAsConst(conflictsToMarkOnSource))
            pass.leftOnDestination.insert(p);
        conflictsToMarkOnSource.clear();
    }

    // A one-way job never makes folders on the source.
    if (!twoWay)
        foldersToMakeOnSource.clear();
    if (!makeFolders(true) || !makeFolders(false))
        return endPass(true);

    if (!copyAll(filesToCopyToDestination, true))
        return endPass(true);
    if (twoWay) {
        if (!copyAll(filesToCopyToSource, false))
            return endPass(true);
    } else {
        for (const QString &p : qAsConst(filesToCopyToSource))
            pass.leftOnDestination.insert(p);
        filesToCopyToSource.clear();
    }

    if (!proposeDeletions())
        return endPass(true);
    endPass(false);
}
