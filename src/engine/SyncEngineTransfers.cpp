// The copies and conflict renames of the pass and of the automatic reports,
// over the two sides (the copies' protocol with the journal is CopyRun's): a copy to the destination is the
// destination side's upload of the source file; a copy to the source is the source side taking in what the
// destination side's download writes. Either replaces what stands at the path only once the copy is complete,
// and keeps the old file as a trash version first when the receiving side keeps versions.

#include "engine/SyncEngine.h"

#include "core/FileUtils.h"
#include "core/LogDevice.h"
#include "engine/LocalSide.h"

#include <QFile>

#include <sys/stat.h>
#include <sys/statfs.h>

// The conflict rename of the pass and of the automatic reports. The copy
// travels to the other side under the conflict name (or, in a one-way job,
// that side's file of the same name is mirrored over it), so the name must be
// free there too: by the other side's table (the pass's copy lists
// included) and by a look, whatever its kind. Where the destination takes
// two names that differ only in case for one (a share, an account, a vault,
// a stick that folds case), a name either table or copy list holds in
// another case is taken as well: the copy would land on that file there, or
// make a pair of names that is left out from then on. The rename refuses an
// existing name, so an earlier conflict copy is never overwritten; a look
// that cannot tell ends the attempt with its reason in why.
bool SyncEngine::renameToFreeConflictName(bool onDestination, const QString &relPath, QString *conflict,
                                          QString *why)
{
    DestinationSide &losing = sideOf(onDestination);
    DestinationSide &other = sideOf(!onDestination);
    const QStringList &otherCopies = onDestination ? filesToCopyToSource : filesToCopyToDestination;
    const bool foldsCase =
        side->traits().ignoresCase || (destinationFolder && destinationFolder->volume.foldsCase);
    auto sameButCase = [](const QString &a, const QString &b) {
        // Case folding keeps the length in UTF-16 units.
        return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
    };
    auto heldInAnyCase = [&](const QString &candidate) {
        for (const Folder *table :
             {static_cast<const Folder *>(&sourceFolder), static_cast<const Folder *>(destinationFolder)}) {
            if (!table)
                continue;
            for (auto it = table->files.cbegin(); it != table->files.cend(); ++it) {
                if (sameButCase(it.key(), candidate))
                    return true;
            }
            for (auto it = table->folders.cbegin(); it != table->folders.cend(); ++it) {
                if (sameButCase(it.key(), candidate))
                    return true;
            }
        }
        for (const QStringList *list : {&filesToCopyToSource, &filesToCopyToDestination}) {
            for (const QString &p : *list) {
                if (sameButCase(p, candidate))
                    return true;
            }
        }
        return false;
    };
    const DestinationSide::NameTaken takenOnOther = [&](const QString &candidate, QString *lookWhy) {
        const Folder *table = other.database();
        if (table && (table->files.contains(candidate) || table->folders.contains(candidate)))
            return Presence::Present;
        if (otherCopies.contains(candidate))
            return Presence::Present;
        if (foldsCase && heldInAnyCase(candidate))
            return Presence::Present;
        const DestinationSide::Look there = other.lookUp(candidate);
        if (there.presence == Presence::CannotTell && lookWhy)
            *lookWhy = there.error;
        return there.presence;
    };
    return losing.conflictRename(relPath, conflict, takenOnOther, why);
}

// Gives the losing copy its conflict name. False when the rename failed:
// the copy that would replace the losing version is then dropped.
bool SyncEngine::markConflict(bool onDestination, const QString &relPath)
{
    DestinationSide &losing = sideOf(onDestination);
    // The winning file, removed since the scan, would leave the losing one
    // under its conflict name with nothing at its own: both stay as they
    // are, and the next pass sees the removal.
    QStringList &replacing = onDestination ? filesToCopyToDestination : filesToCopyToSource;
    if (replacing.contains(relPath) && sideOf(!onDestination).lookUp(relPath).presence == Presence::Absent) {
        LOG_DEBUG << "no conflict mark for" << relPath << ": the other side's file is gone since the scan";
        replacing.removeAll(relPath);
        pass.copyFailures.append({relPath, onDestination});
        return false;
    }
    QString conflict;
    QString why;
    const bool renamed = renameToFreeConflictName(onDestination, relPath, &conflict, &why);
    LOG_DEBUG << "need to mark conflict" << relPath << "into" << conflict << (renamed ? "" : "- failed")
              << why;
    if (!renamed) {
        LOG_WARNING << "conflict rename failed" << losing.shown(relPath) << why;
        emit print_detail(why.isEmpty()
                              ? tr("Could not rename %1 to its conflict name; it is not overwritten.")
                                    .arg(losing.shown(relPath))
                              : tr("Could not rename %1 to its conflict name (%2); it is not overwritten.")
                                    .arg(losing.shown(relPath), why));
        (onDestination ? filesToCopyToDestination : filesToCopyToSource).removeAll(relPath);
        pass.copyFailures.append({relPath, onDestination});
        return false;
    }
    losing.database()->files.remove(relPath);
    losing.recordFile(conflict, New);
    (onDestination ? filesToCopyToSource : filesToCopyToDestination).append(conflict);
    return true;
}

FileUtils::CopyResult SyncEngine::transfer(DestinationSide::Transfer &t, bool toDestination)
{
    if (toDestination) {
        // Never read through a link below the root: what it leads to is
        // not the job's to send.
        t.localPath = sourceSide->sendPath(t);
        if (t.localPath.isEmpty())
            return FileUtils::CopySourceError;
        // An upload that does not say what it carried (a share, an account,
        // a vault) guarded the source on this thread: the guard tells.
        FileUtils::SourceGuard::forgetCarried();
        const FileUtils::CopyResult result = side->upload(t);
        if (result == FileUtils::CopyDone && !t.carried.isValid())
            t.carried = FileUtils::SourceGuard::lastCarried(t.localPath);
        return result;
    }
    // A download replaces whatever stands at the path it is given: it writes
    // a temporary name that the source side puts in place after its look.
    return sourceSide->receive(t, false, [this, &t](const LocalSide::Into &into) {
        t.localPath = into.path();
        return side->download(t);
    });
}

// The receiving side's entry after a good copy. Between two local trees the
// copy carries the sender's size and modification time to the nanosecond,
// as the scan saw them, so no second look at the disk is needed.
void SyncEngine::recordCopy(const QString &relPath, bool toDestination, const DestinationSide::Look &written)
{
    DestinationSide &receiving = sideOf(toDestination);
    sideOf(!toDestination).carriedAway(relPath);
    if (side->traits().copiesKeepSenderTimes) {
        const Folder &sender = toDestination ? sourceFolder : *destinationFolder;
        const auto it = sender.files.constFind(relPath);
        if (it != sender.files.cend() && it->modified.isValid()) {
            receiving.database()->files.insert(
                relPath, FileEntry(it->relPath, it->modified, it->size, Unchanged, it->nsec));
            receiving.recordedFromSender(relPath);
            return;
        }
    }
    receiving.recordFile(relPath, Unchanged, &written);
}

QString SyncEngine::tooLargeVersion(const QString &relPath, bool toDestination) const
{
    const Folder &sender = toDestination ? sourceFolder : *destinationFolder;
    const auto it = sender.files.constFind(relPath);
    if (it == sender.files.cend())
        return QString();
    // A local tree's drive by its device and file system: another stick, or
    // the same one formatted again, may take the file.
    QString drive;
    const QString receivingRoot =
        toDestination ? (side->traits().localTree ? side->root() : QString()) : sourceRoot;
    struct stat st;
    struct statfs fs;
    const QByteArray root = QFile::encodeName(receivingRoot);
    if (!receivingRoot.isEmpty() && ::stat(root.constData(), &st) == 0 &&
        ::statfs(root.constData(), &fs) == 0)
        drive = QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(qint64(fs.f_type));
    return QStringLiteral("%1|%2|%3|%4")
        .arg(it->size)
        .arg(it->modified.toMSecsSinceEpoch())
        .arg(it->nsec)
        .arg(drive);
}

void SyncEngine::reportCopyFailure(const QString &relPath, bool toDestination, FileUtils::CopyResult result)
{
    const QString from = toDestination ? sourceRoot + relPath : side->shown(relPath);
    LOG_WARNING << "copy failed" << from << "result" << result;
    if (result == FileUtils::CopyTooLarge) {
        // Every further try would write the file up to the same limit and
        // fail there again: said once, and left out from the next pass on
        // until the file or the drive changes.
        const QString version = tooLargeVersion(relPath, toDestination);
        if (!version.isEmpty())
            refusedAsTooLarge.insert((toDestination ? QLatin1Char('d') : QLatin1Char('s')) + relPath,
                                     version);
        const QString text = tr("%1 is larger than the file system of the drive can hold; it is not copied "
                                "until it or the drive changes.")
                                 .arg(relPath);
        emit print_detail(text);
        pass.notice = pass.notice.isEmpty() ? text : pass.notice + QLatin1Char('\n') + text;
        pass.copyFailures.append({relPath, toDestination});
        return;
    }
    emit print_detail(
        (toDestination
             ? tr("Could not copy %1 to the destination (error %2); it is tried again at the next sync.")
             : tr("Could not copy %1 to the source (error %2); it is tried again at the next sync."))
            .arg(from)
            .arg(result));
    if (result == FileUtils::CopySourceMoving)
        tellSourceMoving(relPath, toDestination, false);
    pass.copyFailures.append({relPath, toDestination});
}

void SyncEngine::tellSourceMoving(const QString &relPath, bool toDestination, bool now)
{
    const QString key = (toDestination ? QLatin1Char('d') : QLatin1Char('s')) + relPath;
    if (toldMoving.contains(key))
        return;
    toldMoving.insert(key);
    const QString text = tr("%1 is being written all the time and was not backed up.")
                             .arg(toDestination ? sourceRoot + relPath : side->shown(relPath));
    LOG_WARNING << text;
    if (now) {
        emit userrequest(NoticeType::Message, text);
        return;
    }
    pass.notice = pass.notice.isEmpty() ? text : pass.notice + QLatin1Char('\n') + text;
}

void SyncEngine::copiedWhole(const QString &relPath, bool toDestination)
{
    if (!toldMoving.isEmpty())
        toldMoving.remove((toDestination ? QLatin1Char('d') : QLatin1Char('s')) + relPath);
}

void SyncEngine::takeCarried(const QString &relPath, bool toDestination,
                             const FileUtils::ExpectedSource &carried)
{
    Folder &sender = toDestination ? sourceFolder : *destinationFolder;
    const auto it = sender.files.find(relPath);
    if (it == sender.files.end())
        return;
    LOG_INFO << relPath << "was copied as it stood after the scan:" << carried.size << "bytes, time"
             << carried.seconds << carried.nsec;
    it->size = carried.size;
    it->modified =
        QDateTime::fromMSecsSinceEpoch(carried.seconds * 1000 + qMax(carried.nsec, 0) / 1000000, Qt::UTC);
    it->nsec = sender.subSecondTimes ? carried.nsec : -1;
    // Another file may have taken the name since the scan.
    it->inode = 0;
}

FileUtils::ExpectedSource SyncEngine::expectedSender(const QString &relPath, bool toDestination) const
{
    // Only a local tree is read through its own descriptor by the copy,
    // which can then tell the version it opens.
    FileUtils::ExpectedSource expected;
    const bool localSender = toDestination || side->traits().localTree;
    if (!localSender)
        return expected;
    const Folder &sender = toDestination ? sourceFolder : *destinationFolder;
    const auto it = sender.files.constFind(relPath);
    if (it == sender.files.cend() || !it->modified.isValid())
        return expected;
    expected.size = it->size;
    expected.seconds = it->modified.toSecsSinceEpoch();
    expected.nsec = sender.subSecondTimes ? it->nsec : -1;
    return expected;
}

StateJournal::Record SyncEngine::journalRecord(const QString &relPath, bool toDestination,
                                               bool isFolder) const
{
    using Record = StateJournal::Record;
    const Folder &sender = toDestination ? sourceFolder : *destinationFolder;
    Record record;
    record.relPath = relPath;
    if (isFolder) {
        record.kind = toDestination ? Record::FolderOnDestination : Record::FolderOnSource;
        const auto it = sender.folders.constFind(relPath);
        if (it != sender.folders.cend())
            record.modified = it->modified;
        return record;
    }
    record.kind = toDestination ? Record::FileToDestination : Record::FileToSource;
    const auto it = sender.files.constFind(relPath);
    if (it == sender.files.cend())
        return Record();
    record.modified = it->modified;
    record.size = it->size;
    record.nsec = sender.subSecondTimes ? it->nsec : -1;
    return record;
}

void SyncEngine::journalIntents(const QStringList &paths, bool toDestination, bool folders,
                                QHash<QString, StateJournal::Ticket> *tickets)
{
    if (stateWritesBlocked)
        return;
    for (const QString &path : paths) {
        const StateJournal::Record record = journalRecord(path, toDestination, folders);
        if (record.relPath.isEmpty() || (!folders && !record.modified.isValid()))
            continue;
        const StateJournal::Ticket ticket = journal.add(record);
        if (tickets)
            tickets->insert(path, ticket);
    }
}

bool SyncEngine::copyAll(QStringList &list, bool toDestination)
{
    const QStringList items = list;
    list.clear();
    return CopyRun(*this, toDestination).copyList(items);
}
