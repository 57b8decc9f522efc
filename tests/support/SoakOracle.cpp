/*
 * Keeps the history of what simulated users wrote, deleted, moved and restored, and judges two
 * final trees against it. Contents name versions: byBytes maps bytes to an index into versions,
 * and the event methods add ancestors, tombstones and places to that shared record under a rising
 * clock. Events have to arrive in the order they happened, since a replaced content that is not
 * yet known adds no ancestry. check() then reads the record without changing it: first the
 * contents of the trees, then the differences between the sides, and last how the passes ended.
 */
#include "support/SoakOracle.h"

#include "core/FileUtils.h"

#include <QRegularExpression>

namespace {

const QLatin1String Marker("(conflicted copy of ");

// The ancestor of every path a folder move or removal reached.
QString parentOf(const QString &path)
{
    // A name without a slash gives the empty string, which ends the loops in check() that climb
    // from a path to its parents: "a/b/c", "a/b", "a", then empty.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

} // namespace

// The order here is tied to the table of fields in value(): a name's position is the index of its
// field. A count added to one list but not at the same position in the other would be read under a
// wrong name.
QStringList SoakCounts::names()
{
    return {QStringLiteral("lost"),      QStringLiteral("back"),    QStringLiteral("stray"),
            QStringLiteral("needless"),  QStringLiteral("doubled"), QStringLiteral("mismatch"),
            QStringLiteral("badcopy"),   QStringLiteral("differ"),  QStringLiteral("temps"),
            QStringLiteral("unsettled"), QStringLiteral("counts"),  QStringLiteral("unsaved")};
}

int &SoakCounts::value(const QString &name)
{
    static int none = 0;
    int *const fields[] = {&lost,    &back,   &stray, &needless,  &doubled, &mismatch,
                           &badcopy, &differ, &temps, &unsettled, &counts,  &unsaved};
    const int at = names().indexOf(name);
    // Set back on each call, so that a number written through an unknown name does not show up in
    // a later lookup.
    none = 0;
    return at < 0 ? none : *fields[at];
}

int SoakCounts::value(const QString &name) const
{
    return const_cast<SoakCounts *>(this)->value(name);
}

int SoakCounts::total() const
{
    int sum = 0;
    for (const QString &name : names())
        sum += value(name);
    return sum;
}

QString SoakCounts::line() const
{
    QStringList parts;
    for (const QString &name : names())
        parts << QStringLiteral("%1=%2").arg(name).arg(value(name));
    return parts.join(QLatin1Char(' '));
}

SoakOracle::SoakOracle(bool twoWay, bool destinationFoldsCase) : bothWays(twoWay), folds(destinationFoldsCase)
{
}

QString SoakOracle::key(const QString &path) const
{
    return folds ? path.toCaseFolded() : path;
}

// Finds the version with these bytes or appends a blank one, neither wanted nor placed yet. Ids
// are indexes into versions, and they stay valid because entries are appended and not removed.
int SoakOracle::versionOf(const QByteArray &bytes)
{
    const auto it = byBytes.constFind(bytes);
    if (it != byBytes.cend())
        return *it;
    Version v;
    v.bytes = bytes;
    versions.append(v);
    byBytes.insert(bytes, versions.size() - 1);
    return versions.size() - 1;
}

int SoakOracle::idOf(const QByteArray *bytes) const
{
    return bytes ? byBytes.value(*bytes, -1) : -1;
}

// Keeps ancestor sets closed: the replaced version comes in together with its own ancestors. If B
// replaced A and C replaces B, then C gets both A and B, so descends() needs a single lookup. Null
// or unknown bytes and a rewrite with the same bytes add nothing.
void SoakOracle::descend(int id, const QByteArray *replaced)
{
    const int from = idOf(replaced);
    if (from < 0 || from == id)
        return;
    versions[id].ancestors.unite(versions.at(from).ancestors);
    versions[id].ancestors.insert(from);
}

void SoakOracle::associate(const QString &path, int id)
{
    // Clashes are looked for without case on either side: a name the
    // destination folds meets the source's name of another case.
    QVector<int> &here = atPath[path.toCaseFolded()];
    if (!here.contains(id))
        here.append(id);
}

// Records a deletion as a version without bytes. It is left out of byBytes, so a lookup by content
// cannot return it, but it joins atPath and can clash there. With "of" below 0 it has no ancestors
// and so counts as unrelated to the other versions of the path.
int SoakOracle::tombstone(int side, const QString &path, int of)
{
    Version t;
    t.tombstone = true;
    t.side = side;
    t.path = path;
    if (of >= 0) {
        t.ancestors = versions.at(of).ancestors;
        t.ancestors.insert(of);
    }
    t.made = ++clock;
    versions.append(t);
    associate(path, versions.size() - 1);
    return versions.size() - 1;
}

// Registers the new version as descending from what it replaced and from the states on the way,
// then stops wanting the replaced one, which its writer had seen. The states in through must have
// been given to passedThrough() first, or descend() does not know them and skips them.
void SoakOracle::wrote(int side, const QString &path, const QByteArray &bytes, const QByteArray *replaced,
                       const QList<QByteArray> &through)
{
    const int id = versionOf(bytes);
    Version &v = versions[id];
    v.side = side;
    v.path = path;
    v.wanted = true;
    v.made = ++clock;
    descend(id, replaced);
    for (const QByteArray &state : through)
        descend(id, &state);
    const int from = idOf(replaced);
    if (from >= 0 && from != id)
        versions[from].wanted = false;
    associate(path, id);
}

void SoakOracle::passedThrough(int side, const QString &path, const QByteArray &bytes,
                               const QByteArray *replaced)
{
    const int id = versionOf(bytes);
    Version &v = versions[id];
    // Bytes already placed keep their side, path and time: an empty file, for one, can be a state
    // of several paths but is one version.
    if (v.path.isEmpty()) {
        v.side = side;
        v.path = path;
        v.made = ++clock;
    }
    descend(id, replaced);
    associate(path, id);
}

void SoakOracle::removed(int side, const QString &path, const QByteArray &bytes)
{
    const int id = idOf(&bytes);
    if (id >= 0)
        versions[id].wanted = false;
    tombstone(side, path, id);
    gone[side].insert(path, bytes);
}

void SoakOracle::moved(int side, const QString &from, const QString &to, const QByteArray &bytes)
{
    // The version itself stays wanted: a rename takes away the name, not the content. The old name
    // gets a tombstone and an entry in gone; the new name is cleared from gone for these bytes,
    // since finding them there is now right.
    const int id = versionOf(bytes);
    tombstone(side, from, id);
    gone[side].insert(from, bytes);
    gone[side].remove(to, bytes);
    // The job carries the file to its new name on the other side as well
    // (a one-way job from the source only): where that side's user had
    // deleted or renamed away these bytes under that name, they are wanted
    // there again.
    if (bothWays || side == 0) {
        QMultiHash<QString, QByteArray> &there = gone[1 - side];
        for (auto it = there.begin(); it != there.end();) {
            if (it.value() == bytes && key(it.key()) == key(to))
                it = there.erase(it);
            else
                ++it;
        }
    }
    placed[side].insert(to, bytes);
    associate(to, id);
}

void SoakOracle::restored(int side, const QString &path, const QByteArray &bytes, const QByteArray *live)
{
    // The restored version descends from the live one its user saw, and the live one is no longer
    // wanted. After this two versions can list each other as ancestors; restoredAt decides between
    // them in descends().
    const int id = versionOf(bytes);
    descend(id, live);
    versions[id].wanted = true;
    versions[id].restoredAt = ++clock;
    const int old = idOf(live);
    if (old >= 0 && old != id)
        versions[old].wanted = false;
    // The job carries a restore to the other side like any edit: the
    // version is wanted at its name on both again.
    gone[0].remove(path, bytes);
    gone[1].remove(path, bytes);
    placed[side].insert(path, bytes);
    associate(path, id);
}

// The restore dialog brings back bytes that later versions descend from; put
// back after a version was made, they are that version's rival, not its past.
bool SoakOracle::descends(int a, int b) const
{
    // Say A is made at clock 1, B replaces it at 2 and A is restored over B at 3. B lists A, but 3
    // is not below 2, so B no longer descends from A. A lists B, whose restoredAt is still -1, so
    // A descends from B and the pair is no clash.
    return versions.at(a).ancestors.contains(b) && versions.at(b).restoredAt < versions.at(a).made;
}

bool SoakOracle::clash(int a, int b) const
{
    return a != b && !descends(a, b) && !descends(b, a);
}

QString SoakOracle::conflictOriginal(const QString &path)
{
    // Example: "docs/a(conflicted copy of PC) (2).txt" has the folder "docs/", the stem "a" and
    // the rest " (2).txt"; with the number taken off the result is "docs/a.txt".
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int start = name.lastIndexOf(Marker);
    if (start < 0 || !FileUtils::isConflictCopyName(path))
        return QString();
    const int end = name.indexOf(QLatin1Char(')'), start);
    if (end < 0)
        return QString();
    QString rest = name.mid(end + 1);
    // A second conflict of one name carries a number: "a(...) (2).txt".
    static const QRegularExpression number(QStringLiteral("^ \\([0-9A-Za-z]+\\)"));
    rest.remove(number);
    const QString folder = path.left(path.size() - name.size());
    return folder + name.left(start) + rest;
}

SoakCounts SoakOracle::check(const SoakTree trees[2]) const
{
    SoakCounts c;
    auto note = [&c](const char *count, int side, const QString &path, const QString &why = QString()) {
        c.details << QStringLiteral("%1 side %2 %3%4")
                         .arg(QLatin1String(count))
                         .arg(side)
                         .arg(path,
                              why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')'));
    };
    auto header = [](const QByteArray &bytes) {
        return QString::fromUtf8(bytes.left(qMax(0, bytes.indexOf('\n'))));
    };

    QSet<QByteArray> held;
    for (int s = 0; s < 2; ++s) {
        for (const QByteArray &b : trees[s].files)
            held.insert(b);
        for (const QByteArray &b : trees[s].trash)
            held.insert(b);
    }
    for (const Version &v : versions) {
        if (v.wanted && !v.tombstone && !held.contains(v.bytes)) {
            ++c.lost;
            note("lost", v.side, v.path, header(v.bytes));
        }
    }

    for (int s = 0; s < 2; ++s) {
        for (auto it = gone[s].cbegin(); it != gone[s].cend(); ++it) {
            const auto found = trees[s].files.constFind(it.key());
            if (found != trees[s].files.cend() && *found == it.value()) {
                ++c.back;
                note("back", s, it.key(), header(it.value()));
            }
        }
    }

    // Bytes no user wrote, and the conflict copies.
    QHash<QByteArray, QSet<QString>> copiesOf;
    QSet<QString> needlessSeen;
    // Tells whether a user put these bytes at this path, on either side and without regard to
    // case: by the version's recorded place, or by a rename or restore kept in placed.
    auto userPutAnywhere = [this](const QString &path, const QByteArray &bytes) {
        const int id = byBytes.value(bytes, -1);
        if (id >= 0 && versions.at(id).path.toCaseFolded() == path.toCaseFolded())
            return true;
        for (const auto &table : placed) {
            for (auto it = table.cbegin(); it != table.cend(); ++it) {
                if (it.value() == bytes && it.key().toCaseFolded() == path.toCaseFolded())
                    return true;
            }
        }
        return false;
    };
    for (int s = 0; s < 2; ++s) {
        for (auto it = trees[s].files.cbegin(); it != trees[s].files.cend(); ++it) {
            QString original = conflictOriginal(it.key());
            const int id = byBytes.value(it.value(), -1);
            // A file of that name that a user wrote or moved there is a file
            // like any other (an edited conflict copy, one carried along
            // with its folder).
            if (!original.isEmpty() && id >= 0 && userPutAnywhere(it.key(), it.value()))
                original.clear();
            if (!original.isEmpty()) {
                // A copy with empty or unknown bytes is counted here and goes no further: neither
                // the clash test nor the count of doubles sees it.
                if (id < 0 || it.value().isEmpty()) {
                    ++c.badcopy;
                    note("badcopy", s, it.key(), QStringLiteral("%1 bytes").arg(it.value().size()));
                    continue;
                }
                copiesOf[it.value()].insert(it.key().toCaseFolded());
                bool legit = false;
                // One rival at the original path is enough, tombstones included: an edit on one
                // side against a deletion on the other justifies a copy.
                for (int other : atPath.value(original.toCaseFolded()))
                    legit = legit || clash(id, other);
                if (!legit && !needlessSeen.contains(it.key().toCaseFolded())) {
                    needlessSeen.insert(it.key().toCaseFolded());
                    ++c.needless;
                    note("needless", s, it.key(), header(it.value()));
                }
            } else if (id < 0) {
                ++c.mismatch;
                note("mismatch", s, it.key(),
                     QStringLiteral("%1 bytes no user wrote").arg(it.value().size()));
            }
        }
        for (auto it = trees[s].trash.cbegin(); it != trees[s].trash.cend(); ++it) {
            if (!byBytes.contains(it.value())) {
                ++c.mismatch;
                note("mismatch", s, QStringLiteral("trash ") + it.key(),
                     QStringLiteral("%1 bytes no user wrote").arg(it.value().size()));
            }
        }
        c.temps += trees[s].temporaries.size();
        for (const QString &t : trees[s].temporaries)
            note("temps", s, t);
    }
    for (auto it = copiesOf.cbegin(); it != copiesOf.cend(); ++it) {
        if (it->size() > 1) {
            // Three names for one content add 2: the first copy is the one a clash may leave.
            c.doubled += it->size() - 1;
            QStringList names = it->values();
            names.sort();
            note("doubled", -1, names.join(QLatin1String(", ")), header(it.key()));
        }
    }

    // What the two sides hold of each other.
    QHash<QString, QString> paths[2];
    QSet<QString> folders[2];
    for (int s = 0; s < 2; ++s) {
        for (auto it = trees[s].files.cbegin(); it != trees[s].files.cend(); ++it)
            paths[s].insert(key(it.key()), it.key());
        for (const QString &f : trees[s].folders)
            folders[s].insert(key(f));
    }
    // Where the source holds two names of one fold (a user restored or made
    // "Notes" beside "notes") and the destination folds case, the job leaves
    // both out, says so, and waits for one to be renamed: what stands at
    // that fold, or below it, is no mismatch and no difference.
    QSet<QString> pairs;
    if (folds) {
        QHash<QString, QSet<QString>> names;
        for (auto it = trees[0].files.cbegin(); it != trees[0].files.cend(); ++it)
            names[key(it.key())].insert(it.key());
        for (const QString &f : trees[0].folders)
            names[key(f)].insert(f);
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            if (it->size() > 1)
                pairs.insert(it.key());
        }
    }
    auto leftOut = [&](const QString &path) {
        // Climbs from the path to its parents: with folders "Notes" and "notes" in the source,
        // "Notes/a.txt" is left out through its parent key "notes".
        for (QString at = key(path); !at.isEmpty() && !pairs.isEmpty(); at = parentOf(at)) {
            if (pairs.contains(at))
                return true;
        }
        return false;
    };
    auto userPut = [&](int side, const QString &path, const QByteArray &bytes) {
        const int id = byBytes.value(bytes, -1);
        if (id >= 0 && versions.at(id).side == side && key(versions.at(id).path) == key(path))
            return true;
        for (auto it = placed[side].cbegin(); it != placed[side].cend(); ++it) {
            if (it.value() == bytes && key(it.key()) == key(path))
                return true;
        }
        return false;
    };
    auto goneAt = [&](int side, const QString &path, const QByteArray *bytes) {
        for (auto it = gone[side].cbegin(); it != gone[side].cend(); ++it) {
            if (key(it.key()) != key(path))
                continue;
            if (!bytes || it.value() == *bytes)
                return true;
            // A one-way job keeps the destination user's removal of his own
            // edit of the version the source still holds, as it keeps his
            // removal of that version itself.
            const int removed = byBytes.value(it.value(), -1);
            // Example: the source holds A, the destination's user edits the copy to B and deletes
            // B. A was not the content removed, but it is an ancestor of B, so the gap on the
            // destination is accepted.
            const int held = byBytes.value(*bytes, -1);
            if (removed >= 0 && held >= 0 && versions.at(removed).ancestors.contains(held))
                return true;
        }
        return false;
    };
    for (auto it = paths[0].cbegin(); it != paths[0].cend(); ++it) {
        if (leftOut(it.key()))
            continue;
        const QByteArray &a = trees[0].files[it.value()];
        const auto other = paths[1].constFind(it.key());
        if (other == paths[1].cend()) {
            // Two-way, a source file missing from the destination is a finding in any case;
            // one-way, a removal by the destination's user excuses it.
            if (bothWays || !goneAt(1, it.value(), &a)) {
                ++c.differ;
                note("differ", 0, it.value(), QStringLiteral("not on the destination"));
            }
            continue;
        }
        const QByteArray &b = trees[1].files[*other];
        if (a == b || !byBytes.contains(a) || !byBytes.contains(b))
            continue;
        if (bothWays || !userPut(1, *other, b)) {
            ++c.mismatch;
            note("mismatch", 1, *other, header(b) + QStringLiteral(" where the source holds ") + header(a));
        }
    }
    for (auto it = paths[1].cbegin(); it != paths[1].cend(); ++it) {
        if (paths[0].contains(it.key()) || leftOut(it.key()))
            continue;
        if (bothWays) {
            ++c.differ;
            note("differ", 1, it.value(), QStringLiteral("not on the source"));
            continue;
        }
        const QByteArray &b = trees[1].files[it.value()];
        const int id = byBytes.value(b, -1);
        // A stray must carry a version last written on the source and be neither a conflict copy
        // nor put there by the destination's user; his own files may stand on a one-way
        // destination.
        if (id >= 0 && !versions.at(id).tombstone && versions.at(id).side == 0 &&
            conflictOriginal(it.value()).isEmpty() && !userPut(1, it.value(), b)) {
            ++c.stray;
            note("stray", 1, it.value(), header(b));
        }
    }
    for (const QString &f : folders[0]) {
        if (folders[1].contains(f) || leftOut(f))
            continue;
        bool removedThere = false;
        // The removal of a parent covers what lay below: with "a" in foldersGone, a missing "a/b"
        // is no finding.
        for (QString at = f; !at.isEmpty() && !removedThere; at = parentOf(at))
            removedThere = foldersGone[1].contains(key(at));
        if (bothWays || !removedThere) {
            ++c.differ;
            note("differ", 0, f + QLatin1Char('/'), QStringLiteral("folder not on the destination"));
        }
    }
    if (bothWays) {
        for (const QString &f : folders[1]) {
            if (!folders[0].contains(f) && !leftOut(f)) {
                ++c.differ;
                note("differ", 1, f + QLatin1Char('/'), QStringLiteral("folder not on the source"));
            }
        }
    }

    QVector<const Pass *> finals;
    for (const Pass &p : passes) {
        // A pass that ended in a state other than 2 claimed no success, so an unwritten state file
        // is no finding there.
        if (p.end == 2 && p.work > 0 && !p.stateWritten && !p.saidFailed) {
            ++c.unsaved;
            note("unsaved", -1, p.label, QStringLiteral("%1 lists of work").arg(p.work));
        }
        if (p.final)
            finals.append(&p);
    }
    auto quiet = [](const Pass *p) {
        return p->end == 2 && p->work == 0 && p->proposals == 0 && !p->treesChanged;
    };
    bool settled = false;
    // Two quiet passes side by side settle the run wherever they stand in the list; fewer than two
    // final passes leave it unsettled.
    for (int i = 0; i + 1 < finals.size() && !settled; ++i)
        settled = quiet(finals.at(i)) && quiet(finals.at(i + 1));
    if (!settled) {
        const int n = finals.size();
        // Splits the unsettled case: if the last two passes both ended in state 2 and left the
        // trees alone, they counted work that was not done; otherwise the trees are still moving
        // or a pass broke off.
        const bool still = n >= 2 && finals.at(n - 1)->end == 2 && finals.at(n - 2)->end == 2 &&
                           !finals.at(n - 1)->treesChanged && !finals.at(n - 2)->treesChanged;
        if (still) {
            ++c.counts;
            note("counts", -1, finals.at(n - 1)->label,
                 QStringLiteral("%1 lists of work, %2 deletions proposed")
                     .arg(finals.at(n - 1)->work)
                     .arg(finals.at(n - 1)->proposals));
        } else {
            ++c.unsettled;
            note("unsettled", -1, n ? finals.at(n - 1)->label : QStringLiteral("no final pass"));
        }
    }
    return c;
}

QByteArray SoakOracle::someWantedVersion() const
{
    for (const Version &v : versions) {
        if (v.wanted && !v.tombstone)
            return v.bytes;
    }
    return QByteArray();
}

bool SoakOracle::someDeletion(int *side, QString *path, QByteArray *bytes) const
{
    // The source is searched before the destination, and on false the three outputs are left as
    // they were.
    for (int s = 0; s < 2; ++s) {
        if (!gone[s].isEmpty()) {
            *side = s;
            *path = gone[s].cbegin().key();
            *bytes = gone[s].cbegin().value();
            return true;
        }
    }
    return false;
}

bool SoakOracle::pathWithoutClash(const SoakTree trees[2], QString *path, QByteArray *bytes) const
{
    // Goes through the source's files, passing over unknown bytes and conflict copies, and takes
    // the first one whose held version clashes with nothing recorded at its path. On false the
    // outputs stay as they were.
    for (auto it = trees[0].files.cbegin(); it != trees[0].files.cend(); ++it) {
        const int id = byBytes.value(it.value(), -1);
        if (id < 0 || !conflictOriginal(it.key()).isEmpty())
            continue;
        const QVector<int> here = atPath.value(it.key().toCaseFolded());
        bool any = false;
        for (int other : here)
            any = any || clash(id, other);
        if (!any) {
            *path = it.key();
            *bytes = it.value();
            return true;
        }
    }
    return false;
}
