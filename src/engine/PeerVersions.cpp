#include "engine/PeerVersions.h"

#include "core/CheckedSave.h"
#include "core/DataStream.h"
#include "core/FileUtils.h"
#include "core/LogDevice.h"

#include <QFile>
#include <QFileInfo>
#include <QVector>

namespace {

constexpr quint32 Magic = 0x544E5056; // "TNPV"
constexpr quint32 FormatVersion = 1;
// A path entry on disk: the path's length field, two sizes and two seconds.
constexpr qint64 MinEntryBytes = 4 + 4 * 8;
constexpr qint64 MinMemberBytes = 4 + 16 + 4;

// The path a conflict copy was made of: the marker, and the number a later
// copy of the same file takes, cut out of its name; empty for any other
// name (and for a name cut short to fit, whose original cannot be told).
QString originalOf(const QString &path)
{
    static const QLatin1String marker("(conflicted copy of ");
    const int leaf = path.lastIndexOf(QLatin1Char('/')) + 1;
    const int start = path.indexOf(marker, leaf);
    if (start < 0)
        return QString();
    int end = path.indexOf(QLatin1Char(')'), start + marker.size());
    if (end < 0)
        return QString();
    ++end;
    if (path.midRef(end).startsWith(QLatin1String(" ("))) {
        const int close = path.indexOf(QLatin1Char(')'), end + 2);
        if (close > 0)
            end = close + 1;
    }
    return path.left(start) + path.mid(end);
}

QHash<QString, QVector<PeerVersions::Version>> copiesByOriginal(const FileEntryList &table)
{
    QHash<QString, QVector<PeerVersions::Version>> copies;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it->state == Deleted || !it.key().contains(QLatin1String("(conflicted copy of ")))
            continue;
        const QString original = originalOf(it.key());
        if (!original.isEmpty())
            copies[original].append(PeerVersions::versionOf(*it));
    }
    return copies;
}

} // namespace

PeerVersions::Version PeerVersions::versionOf(const FileEntry &entry)
{
    return Version{entry.size, entry.modified.isValid() ? entry.modified.toSecsSinceEpoch() : 0};
}

void PeerVersions::clear()
{
    if (byMember.isEmpty() && awaitedFiles.isEmpty())
        return;
    byMember.clear();
    awaitedFiles.clear();
    changed = true;
}

PeerVersions::Member &PeerVersions::memberFor(const QUuid &member)
{
    auto it = byMember.find(member);
    if (it == byMember.end()) {
        if (byMember.size() >= MaxMembers) {
            auto oldest = byMember.begin();
            for (auto m = byMember.begin(); m != byMember.end(); ++m) {
                if (m->lastHeard < oldest->lastHeard)
                    oldest = m;
            }
            LOG_INFO << "versions of member" << oldest.key().toString() << "forgotten for a newer one";
            byMember.erase(oldest);
        }
        it = byMember.insert(member, Member());
    }
    it->lastHeard = ++heardCount;
    changed = true;
    return *it;
}

PeerVersions::View PeerVersions::prepare(const QUuid &member, FileEntryList &own, FileEntryList &tree)
{
    View view;
    const QHash<QString, QVector<Version>> theirCopies = copiesByOriginal(tree);
    const QHash<QString, QVector<Version>> ownCopies = copiesByOriginal(own);
    Member &known = memberFor(member);
    auto setOwn = [&view](FileEntryList::iterator it, int state) {
        if (it->state == state)
            return;
        if (!view.ownStates.contains(it.key()))
            view.ownStates.insert(it.key(), it->state);
        it->state = state;
    };
    for (auto theirs = tree.begin(); theirs != tree.end(); ++theirs) {
        const QString &path = theirs.key();
        const auto mine = own.find(path);
        const bool theirsStands = theirs->state != Deleted;
        const bool mineStands = mine != own.end() && mine->state != Deleted;
        const Version ev = versionOf(*theirs);
        auto entry = known.paths.find(path);

        if (mineStands && theirsStands && ev == versionOf(*mine)) {
            // Both hold it: what they agree on from now on. The comparison
            // finds them equal as it is.
            if (entry == known.paths.end())
                entry = known.paths.insert(mine.key(), Known());
            entry->agreed = ev;
            entry->sent = Version();
            continue;
        }
        if (theirsStands && entry != known.paths.end() && entry->sent.isValid()) {
            // What this computer sent arrived and the member kept it; or
            // the member changed its file since it recorded one (a version
            // brought back from its trash, say) and holds the version it
            // had before: what it recorded was the one sent.
            const bool changedSince = theirs->state != Unchanged && ev == entry->agreed;
            if (entry->sent == ev || changedSince) {
                entry->agreed = entry->sent;
                entry->sent = Version();
            }
        }
        const bool agreed = entry != known.paths.end() && entry->agreed.isValid();

        const auto awaited = awaitedFiles.constFind(path);
        if (awaited != awaitedFiles.cend() && awaited->from != member) {
            // Another member's file is on its way to this computer and, in
            // the same broadcast, to this member: sending either way would
            // cross it. An edit of the member's own stands beside it.
            view.awaited.insert(path);
            const bool ownEdit = agreed ? ev != entry->agreed : theirs->state != Unchanged;
            if (theirsStands && ev != awaited->version && ownEdit)
                view.keepAsConflict << path;
            continue;
        }
        if (!agreed || mine == own.end())
            continue;
        Version base = entry->agreed;
        const Version mv = versionOf(*mine);
        if (mineStands && theirsStands && mv != base && ev != base) {
            // One side kept the other's version beside its edit: it saw it,
            // and only its own edit is new to the other.
            if (theirCopies.value(path).contains(mv))
                base = mv;
            else if (ownCopies.value(path).contains(ev))
                base = ev;
            entry->agreed = base;
        }
        if (mineStands)
            setOwn(mine, mv == base ? Unchanged : Modified);
        if (theirsStands)
            theirs->state = ev == base ? Unchanged : Modified;
    }
    // Files only this computer holds whose file from another member is
    // still on its way: the member gets that one with the broadcast.
    for (auto it = awaitedFiles.cbegin(); it != awaitedFiles.cend(); ++it) {
        if (it->from != member && !tree.contains(it.key()))
            view.awaited.insert(it.key());
    }
    return view;
}

void PeerVersions::restore(const View &view, FileEntryList &own) const
{
    for (auto it = view.ownStates.cbegin(); it != view.ownStates.cend(); ++it) {
        auto entry = own.find(it.key());
        if (entry != own.end())
            entry->state = it.value();
    }
}

void PeerVersions::sending(const QUuid &member, const QString &path, const Version &version)
{
    memberFor(member).paths[path].sent = version;
}

void PeerVersions::ordered(const QUuid &member, const QString &path, const Version &version, qint64 now)
{
    awaitedFiles.insert(path, Awaited{member, version, now + AwaitedFor});
}

void PeerVersions::arrived(const QString &path, const Version &version)
{
    const auto awaited = awaitedFiles.find(path);
    if (awaited == awaitedFiles.end())
        return;
    // The member's own file: both hold it now. Any other leaves the next
    // comparisons to tell.
    if (awaited->version == version && byMember.contains(awaited->from)) {
        Known &entry = byMember[awaited->from].paths[path];
        entry.agreed = version;
        entry.sent = Version();
        changed = true;
    }
    awaitedFiles.erase(awaited);
}

void PeerVersions::expire(qint64 now, const std::function<bool(const QString &)> &arriving)
{
    for (auto it = awaitedFiles.begin(); it != awaitedFiles.end();) {
        if (now <= it->until) {
            ++it;
        } else if (arriving(it.key())) {
            it->until = now + AwaitedFor;
            ++it;
        } else {
            LOG_INFO << "file" << it.key() << "ordered from" << it->from.toString() << "never came";
            it = awaitedFiles.erase(it);
        }
    }
}

void PeerVersions::prune(const QUuid &member, const FileEntryList &own)
{
    const auto m = byMember.find(member);
    if (m == byMember.end())
        return;
    for (auto it = m->paths.begin(); it != m->paths.end();) {
        if (own.contains(it.key())) {
            ++it;
            continue;
        }
        it = m->paths.erase(it);
        changed = true;
    }
}

bool PeerVersions::load(const QString &path, QString *error)
{
    filePath = path;
    byMember.clear();
    awaitedFiles.clear();
    changed = false;
    QFile file(path);
    if (!file.exists())
        return true;
    bool ok = file.open(QIODevice::ReadOnly);
    QHash<QUuid, Member> read;
    if (ok) {
        DataStream in(&file);
        quint32 magic = 0;
        quint32 version = 0;
        quint32 members = 0;
        in >> magic >> version;
        ok = in.status() == QDataStream::Ok && magic == Magic && version == FormatVersion &&
             DataStream::readCount(in, members, MinMemberBytes) && members <= quint32(MaxMembers);
        for (quint32 i = 0; ok && i < members; ++i) {
            QByteArray address;
            quint32 count = 0;
            ok = DataStream::readBytes(in, address) && address.size() == 16 &&
                 DataStream::readCount(in, count, MinEntryBytes);
            Member member;
            for (quint32 k = 0; ok && k < count; ++k) {
                QString relPath;
                Known entry;
                ok = DataStream::readString(in, relPath);
                in >> entry.agreed.size >> entry.agreed.seconds >> entry.sent.size >> entry.sent.seconds;
                ok = ok && in.status() == QDataStream::Ok && !relPath.isEmpty();
                if (ok)
                    member.paths.insert(relPath, entry);
            }
            member.lastHeard = ++heardCount;
            if (ok)
                read.insert(QUuid::fromRfc4122(address), member);
        }
        ok = ok && in.status() == QDataStream::Ok && in.atEnd();
    }
    if (ok) {
        byMember = read;
        return true;
    }
    // Without it the tables' states decide, as for a member never met; the
    // file is kept for whoever wants to look.
    *error = file.isOpen() ? QStringLiteral("it does not read back whole") : file.errorString();
    file.close();
    const QString aside = path + QLatin1String(".damaged");
    QFile::remove(aside);
    if (!QFile::rename(path, aside)) {
        // Left where it is, it must not be overwritten either.
        filePath.clear();
    }
    return false;
}

bool PeerVersions::save(QString *error)
{
    if (!changed || filePath.isEmpty())
        return true;
    QByteArray bytes;
    {
        DataStream out(&bytes, QIODevice::WriteOnly);
        out << Magic << FormatVersion << quint32(byMember.size());
        for (auto m = byMember.cbegin(); m != byMember.cend(); ++m) {
            out << m.key().toRfc4122() << quint32(m->paths.size());
            for (auto it = m->paths.cbegin(); it != m->paths.cend(); ++it)
                out << it.key() << it->agreed.size << it->agreed.seconds << it->sent.size << it->sent.seconds;
        }
    }
    if (!CheckedSave::writeFile(filePath, bytes, error))
        return false;
    changed = false;
    return true;
}
