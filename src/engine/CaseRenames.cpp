#include "engine/CaseRenames.h"

#include "core/Folder.h"
#include "core/LogDevice.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace {

// Whether key is path or lies below it.
bool atOrBelow(const QString &key, const QString &path)
{
    return key == path || (key.size() > path.size() && key.startsWith(path) && key.at(path.size()) == '/');
}

QString moved(const QString &key, const QString &from, const QString &to)
{
    return to + key.mid(from.size());
}

struct Candidate
{
    QString from; // the side's name
    QString to;   // the source's new name
    bool isFolder;
    // The source renamed what the baseline recorded; otherwise the two
    // folders were made apart and their entries compare as new on both.
    bool renamed;
};

// The live source names of each case-folded name; a fold with two live
// names is a clash, never a rename.
template <typename Table> void noteLive(const Table &table, QHash<QString, QStringList> *live)
{
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it->state != Deleted)
            (*live)[it.key().toCaseFolded()] << it.key();
    }
}

template <typename Table>
void findCandidates(const Table &sourceTable, const Table &sideTable, const QHash<QString, QStringList> &live,
                    bool isFolder, QList<Candidate> *found)
{
    // A folder of the side that the source never knew under that name, and
    // that only case tells from a folder of the source, is that folder too
    // (two folders made apart, "Docs" here and "docs" there): the side has
    // one folder, and its name follows the source's. Two files are not the
    // same file by their names; they keep the clash rule.
    QHash<QString, int> sideNamesOfFold;
    if (isFolder) {
        for (auto it = sideTable.cbegin(); it != sideTable.cend(); ++it)
            ++sideNamesOfFold[it.key().toCaseFolded()];
    }
    for (auto it = sideTable.cbegin(); it != sideTable.cend(); ++it) {
        const auto record = sourceTable.constFind(it.key());
        // The side's entry may have been edited there since (or read as
        // edited, as fusefat lists a file copied from it): it is still the
        // one file that the side holds under both names, and its edit goes
        // on under the new name.
        const bool renamedOnSource = (it->state == Unchanged || it->state == Modified) &&
                                     record != sourceTable.cend() && record->state == Deleted;
        const bool madeApart = isFolder && it->state != Deleted && record == sourceTable.cend() &&
                               sideNamesOfFold.value(it.key().toCaseFolded()) == 1;
        if (!renamedOnSource && !madeApart)
            continue;
        const QStringList names = live.value(it.key().toCaseFolded());
        if (names.size() != 1 || names.first() == it.key() || sideTable.contains(names.first()))
            continue;
        // Only the last segment may differ: a parent renamed by case is a
        // folder candidate of its own, carried first.
        const QString &to = names.first();
        const int slash = to.lastIndexOf('/');
        if (slash >= 0 && to.left(slash) != it.key().left(slash))
            continue;
        found->append({it.key(), to, isFolder, renamedOnSource});
    }
}

} // namespace

namespace {

// Both tables of each side, as the rule reads and changes them.
struct Tables
{
    FileEntryList &files;
    FolderEntryList &folders;
};

// The recorded entries of a path, as the side's scan left them (the records
// of what the rename took away, marked Deleted), by the path under the new
// name.
struct Recorded
{
    QHash<QString, FileEntry> files;
    QSet<QString> folders;
};

Recorded recordedBelow(const Tables &table, const QString &from, const QString &to)
{
    Recorded r;
    for (auto it = table.files.cbegin(); it != table.files.cend(); ++it) {
        if (it->state == Deleted && atOrBelow(it.key(), from))
            r.files.insert(to + it.key().mid(from.size()), *it);
    }
    for (auto it = table.folders.cbegin(); it != table.folders.cend(); ++it) {
        if (it->state == Deleted && atOrBelow(it.key(), from))
            r.folders.insert(to + it.key().mid(from.size()));
    }
    return r;
}

// The side's entries under the new name are new by their path only: each
// that holds what was recorded under the old one is unchanged, any other an
// edit of the side's.
void markAgainst(Tables side, const QString &path, const Recorded &recorded)
{
    for (auto it = side.files.begin(); it != side.files.end(); ++it) {
        if (!atOrBelow(it.key(), path) || it->state != New)
            continue;
        const auto was = recorded.files.constFind(it.key());
        if (was == recorded.files.cend())
            continue;
        it->state = was->size == it->size && was->modified.toTime_t() == it->modified.toTime_t() ? Unchanged
                                                                                                 : Modified;
    }
    for (auto it = side.folders.begin(); it != side.folders.end(); ++it) {
        if (atOrBelow(it.key(), path) && it->state == New && recorded.folders.contains(it.key()))
            it->state = Unchanged;
    }
}

int carry(Tables source, Tables destination, const CaseRename &rename)
{
    int carried = 0;
    QSet<QString> refused;
    // Shallowest first, so that a folder's renamed children are found with
    // their folder's new name; after each folder the tables change, so look
    // again until nothing more is found.
    const int most = source.files.size() + source.folders.size() + 1;
    for (int round = 0; round < most; ++round) {
        QHash<QString, QStringList> liveFolders;
        QHash<QString, QStringList> liveFiles;
        noteLive(source.folders, &liveFolders);
        noteLive(source.files, &liveFiles);
        QList<Candidate> candidates;
        findCandidates(source.folders, destination.folders, liveFolders, true, &candidates);
        findCandidates(source.files, destination.files, liveFiles, false, &candidates);
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&refused](const Candidate &c) { return refused.contains(c.from); }),
                         candidates.end());
        if (candidates.isEmpty())
            return carried;
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
            return a.from.count('/') < b.from.count('/');
        });
        const Candidate c = candidates.first();
        if (!rename(c.from, c.to, c.isFolder)) {
            // Left to the clash rule: the tables stay as they were.
            LOG_WARNING << "could not rename" << c.from << "to" << c.to << "on the destination";
            refused.insert(c.from);
            continue;
        }
        LOG_INFO << "renamed" << c.from << "to" << c.to << "on the destination (only the case changed)";
        ++carried;
        // The side's entries move to the new name.
        FileEntryList files;
        for (auto it = destination.files.cbegin(); it != destination.files.cend(); ++it) {
            FileEntry e = *it;
            if (atOrBelow(it.key(), c.from))
                e.relPath = moved(it.key(), c.from, c.to);
            files.insert(e.relPath, e);
        }
        FolderEntryList folders;
        for (auto it = destination.folders.cbegin(); it != destination.folders.cend(); ++it) {
            FolderEntry e = *it;
            if (atOrBelow(it.key(), c.from))
                e.relPath = moved(it.key(), c.from, c.to);
            folders.insert(e.relPath, e);
        }
        destination.files = files;
        destination.folders = folders;
        if (!c.renamed)
            continue;
        // The source's records of the old name were the rename, not deletions;
        // its entries under the new name compare with what it recorded under
        // the old one, so that an edit the side made meanwhile stays the
        // side's edit (what the side holds decides only below a folder that
        // the record does not know).
        const Recorded recorded = recordedBelow(source, c.from, c.to);
        markAgainst(source, c.to, recorded);
        for (auto it = source.files.begin(); it != source.files.end();) {
            if (atOrBelow(it.key(), c.from) && it->state == Deleted) {
                it = source.files.erase(it);
                continue;
            }
            if (atOrBelow(it.key(), c.to) && it->state == New) {
                const auto there = destination.files.constFind(it.key());
                if (there != destination.files.cend())
                    it->state =
                        there->size == it->size && there->modified.toTime_t() == it->modified.toTime_t()
                            ? Unchanged
                            : Modified;
            }
            ++it;
        }
        for (auto it = source.folders.begin(); it != source.folders.end();) {
            if (atOrBelow(it.key(), c.from) && it->state == Deleted) {
                it = source.folders.erase(it);
                continue;
            }
            if (atOrBelow(it.key(), c.to) && it->state == New && destination.folders.contains(it.key()))
                it->state = Unchanged;
            ++it;
        }
    }
    return carried;
}

} // namespace

int carryCaseRenames(Folder &source, Folder &destination, const CaseRename &rename)
{
    return carry({source.files, source.folders}, {destination.files, destination.folders}, rename);
}

namespace {

// The report names an old name deleted and a new one, of the same kind, that
// differs from it only in case.
template <typename Table> bool namesACaseRename(const Table &report)
{
    QSet<QString> deleted;
    for (auto it = report.cbegin(); it != report.cend(); ++it) {
        if (it->state == Deleted)
            deleted.insert(it.key().toCaseFolded());
    }
    if (deleted.isEmpty())
        return false;
    for (auto it = report.cbegin(); it != report.cend(); ++it) {
        if (it->state == New && deleted.contains(it.key().toCaseFolded()))
            return true;
    }
    return false;
}

// The source's table as the rule needs it: what stands now, with the
// report's marks.
template <typename Table> Table marked(const Table &table, const Table &report)
{
    Table view = table;
    for (auto it = report.cbegin(); it != report.cend(); ++it)
        view.insert(it.key(), *it);
    return view;
}

// The report keeps what the renames did not settle: an old name still
// deleted, a new name still new, or now an edit of what the side holds.
template <typename Table> void settle(Table &report, const Table &view)
{
    for (auto it = report.begin(); it != report.end();) {
        const auto now = view.constFind(it.key());
        if (now == view.cend() || now->state == Unchanged) {
            it = report.erase(it);
            continue;
        }
        it->state = now->state;
        ++it;
    }
}

} // namespace

int carryReportedCaseRenames(FileEntryList &reportFiles, FolderEntryList &reportFolders, const Folder &source,
                             Folder &destination, const CaseRename &rename)
{
    // Most reports name no such pair, and the source's whole table is not
    // copied for them.
    if (!namesACaseRename(reportFiles) && !namesACaseRename(reportFolders))
        return 0;
    FileEntryList files = marked(source.files, reportFiles);
    FolderEntryList folders = marked(source.folders, reportFolders);
    const int carried = carry({files, folders}, {destination.files, destination.folders}, rename);
    if (carried > 0) {
        settle(reportFiles, files);
        settle(reportFolders, folders);
    }
    return carried;
}

namespace {

// The entries of a table at or below from, moved to to; those that stood at
// to before (the records of a deletion) give way.
template <typename Table> void moveAtOrBelow(Table &table, const QString &from, const QString &to)
{
    Table moved;
    for (auto it = table.begin(); it != table.end();) {
        if (atOrBelow(it.key(), from)) {
            auto e = it.value();
            e.relPath = to + it.key().mid(from.size());
            moved.insert(e.relPath, e);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = moved.cbegin(); it != moved.cend(); ++it)
        table.insert(it.key(), it.value());
}

template <typename Table> void dropDeletedAtOrBelow(Table &table, const QString &path)
{
    for (auto it = table.begin(); it != table.end();) {
        if (atOrBelow(it.key(), path) && it->state == Deleted)
            it = table.erase(it);
        else
            ++it;
    }
}

// The records of what stood at or below from (Deleted by the scan) moved to
// the same names below to; those that a live entry stands for under to give
// way, the others stay deletions there.
template <typename Table> void moveDeletedRecords(Table &table, const QString &from, const QString &to)
{
    Table moved;
    for (auto it = table.begin(); it != table.end();) {
        if (atOrBelow(it.key(), from) && it->state == Deleted) {
            auto e = it.value();
            e.relPath = to + it.key().mid(from.size());
            moved.insert(e.relPath, e);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = moved.cbegin(); it != moved.cend(); ++it) {
        if (!table.contains(it.key()))
            table.insert(it.key(), it.value());
    }
}

struct SideCandidate
{
    QString sideName;   // the one live name of the side, which the side gave it
    QString recorded;   // the name the last sync recorded on the side
    QString sourceName; // the one live name of the source; empty: it has none
    bool isFolder;
    // Both sides hold the recorded entry under one new name (both users
    // renamed it alike, or a pass of ours carried a rename and was killed
    // before its record was saved).
    bool alike = false;
};

// Whether the side's new file holds what was recorded under the old name.
bool holdsRecorded(const FileEntry &now, const FileEntry &recorded)
{
    return now.size == recorded.size && now.modified.toTime_t() == recorded.modified.toTime_t();
}
bool holdsRecorded(const FolderEntry &, const FolderEntry &)
{
    return true;
}

// One live name of one fold on the side, new beside the record of the old
// (the side renamed it), and on the source one live name the side has no
// entry of, or none at all: then the side's file is still the recorded one
// only where it holds what was recorded (a rename made by a pass that was
// killed before its record was saved, or by the side's user), not a file
// made anew under the other case.
template <typename Table>
void findSideCandidates(const Table &sourceTable, const Table &sideTable, bool isFolder,
                        QList<SideCandidate> *found)
{
    QHash<QString, QStringList> sideLive;
    QHash<QString, QStringList> sourceLive;
    noteLive(sideTable, &sideLive);
    noteLive(sourceTable, &sourceLive);
    for (auto it = sideTable.cbegin(); it != sideTable.cend(); ++it) {
        if (it->state != Deleted)
            continue;
        const QString fold = it.key().toCaseFolded();
        const QStringList onSide = sideLive.value(fold);
        const QStringList onSource = sourceLive.value(fold);
        if (onSide.size() != 1 || onSource.size() > 1)
            continue;
        const QString &sideName = onSide.first();
        const QString sourceName = onSource.isEmpty() ? QString() : onSource.first();
        const auto sideEntry = sideTable.constFind(sideName);
        if (sideName == sourceName && sideName != it.key() && sideEntry->state == New) {
            const auto sourceEntry = sourceTable.constFind(sourceName);
            const auto sourceRecord = sourceTable.constFind(it.key());
            const int slash = sideName.lastIndexOf('/');
            if (sourceEntry->state == New && sourceRecord != sourceTable.cend() &&
                sourceRecord->state == Deleted && (slash < 0 || sideName.left(slash) == it.key().left(slash)))
                found->append({sideName, it.key(), sourceName, isFolder, true});
            continue;
        }
        if (sideName == it.key() || sideName == sourceName || sideEntry->state != New ||
            sourceTable.contains(sideName))
            continue;
        if (sourceName.isEmpty()) {
            if (!holdsRecorded(*sideEntry, *it))
                continue;
            const int slash = sideName.lastIndexOf('/');
            if (slash >= 0 && sideName.left(slash) != it.key().left(slash))
                continue;
            found->append({sideName, it.key(), QString(), isFolder});
            continue;
        }
        // The source holds the old name as it was, or a name of its own
        // that the side has no live entry of.
        const auto atSourceName = sideTable.constFind(sourceName);
        if (atSourceName != sideTable.cend() && atSourceName->state != Deleted)
            continue;
        const int slash = sideName.lastIndexOf('/');
        if (slash >= 0 &&
            (sideName.left(slash) != it.key().left(slash) || sideName.left(slash) != sourceName.left(slash)))
            continue;
        found->append({sideName, it.key(), sourceName, isFolder});
    }
}

int carryOfSide(Tables source, Tables destination, bool twoWay, const SidedCaseRename &rename)
{
    Tables dst{destination.files, destination.folders};
    int carried = 0;
    QSet<QString> refused;
    const int most = destination.files.size() + destination.folders.size() + 1;
    for (int round = 0; round < most; ++round) {
        QList<SideCandidate> candidates;
        findSideCandidates(source.folders, destination.folders, true, &candidates);
        findSideCandidates(source.files, destination.files, false, &candidates);
        candidates.erase(
            std::remove_if(candidates.begin(), candidates.end(),
                           [&refused](const SideCandidate &c) { return refused.contains(c.recorded); }),
            candidates.end());
        if (candidates.isEmpty())
            return carried;
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const SideCandidate &a, const SideCandidate &b) {
                             return a.recorded.count('/') < b.recorded.count('/');
                         });
        const SideCandidate c = candidates.first();
        if (c.alike) {
            // Nothing to rename: each side's entries under the new name read
            // as unchanged or modified against what that side recorded
            // under the old one, never as a file new on both.
            LOG_INFO << "both sides hold" << c.recorded << "as" << c.sideName << "(only the case changed)";
            ++carried;
            Tables src{source.files, source.folders};
            const Recorded onSource = recordedBelow(src, c.recorded, c.sideName);
            const Recorded onSide = recordedBelow(dst, c.recorded, c.sideName);
            moveDeletedRecords(source.files, c.recorded, c.sideName);
            moveDeletedRecords(source.folders, c.recorded, c.sideName);
            moveDeletedRecords(destination.files, c.recorded, c.sideName);
            moveDeletedRecords(destination.folders, c.recorded, c.sideName);
            markAgainst(src, c.sideName, onSource);
            markAgainst(dst, c.sideName, onSide);
            continue;
        }
        // A two-way job takes the side's new name to the source while the
        // source kept the old one; where the source renamed the file too,
        // the source's name holds and the side's entry goes back to it.
        // Elsewhere the side's name stays as the side has it and only the
        // table takes the file for the one it recorded: a one-way job never
        // undoes what the destination's user did, and where the source no
        // longer holds the file its deletion meets the side's file by the
        // recorded name. On a side that folds case the table's name reaches
        // the file under either case, so what the pass copies goes into it.
        const bool relabel = c.sourceName.isEmpty() || !twoWay;
        const bool onSource = !relabel && c.sourceName == c.recorded;
        const QString from = onSource ? c.sourceName : c.sideName;
        const QString to = c.sourceName.isEmpty() ? c.recorded : onSource ? c.sideName : c.sourceName;
        if (relabel) {
            LOG_INFO << "the destination's" << from << "is the" << to
                     << "recorded there (only the case differs); its name is kept";
        } else if (!rename(from, to, c.isFolder, onSource)) {
            LOG_WARNING << "could not rename" << from << "to" << to << "on the"
                        << (onSource ? "source" : "destination");
            refused.insert(c.recorded);
            continue;
        } else {
            LOG_INFO << "renamed" << from << "to" << to << "on the" << (onSource ? "source" : "destination")
                     << "(the destination changed only the case)";
        }
        ++carried;
        const Recorded recorded = recordedBelow(dst, c.recorded, to);
        if (onSource) {
            moveAtOrBelow(source.files, from, to);
            moveAtOrBelow(source.folders, from, to);
            dropDeletedAtOrBelow(destination.files, c.recorded);
            dropDeletedAtOrBelow(destination.folders, c.recorded);
        } else {
            // Where both sides left the recorded name, its records stay, as
            // a deletion on both.
            moveAtOrBelow(destination.files, from, to);
            moveAtOrBelow(destination.folders, from, to);
        }
        markAgainst(dst, to, recorded);
    }
    return carried;
}

} // namespace

int carryCaseRenamesOfSide(Folder &source, Folder &destination, bool twoWay, const SidedCaseRename &rename)
{
    return carryOfSide({source.files, source.folders}, {destination.files, destination.folders}, twoWay,
                       rename);
}

namespace {

// The side's table as its rescan leaves it: what it lists, nothing marked.
template <typename Table> Table listed(const Table &view)
{
    Table table;
    for (auto it = view.cbegin(); it != view.cend(); ++it) {
        if (it->state == Deleted)
            continue;
        auto e = it.value();
        e.state = Unchanged;
        table.insert(it.key(), e);
    }
    return table;
}

} // namespace

int carryReportedCaseRenamesOfSide(FileEntryList &reportFiles, FolderEntryList &reportFolders, Folder &source,
                                   Folder &side, bool twoWay, const SidedCaseRename &rename)
{
    if (!namesACaseRename(reportFiles) && !namesACaseRename(reportFolders))
        return 0;
    FileEntryList files = marked(side.files, reportFiles);
    FolderEntryList folders = marked(side.folders, reportFolders);
    const int carried = carryOfSide({source.files, source.folders}, {files, folders}, twoWay, rename);
    if (carried > 0) {
        settle(reportFiles, files);
        settle(reportFolders, folders);
        side.files = listed(files);
        side.folders = listed(folders);
    }
    return carried;
}
