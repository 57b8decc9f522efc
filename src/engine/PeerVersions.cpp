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
constexpr qint64 MinAwaitedBytes = 4 + 4 + 16 + 2 * 8;
// A volume that keeps even seconds stamps a received file this far off.
constexpr qint64 StampedWithin = 2;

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
        changed = true;
    }
    it->lastHeard = ++heardCount;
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
            setKnown(*entry, ev, Version());
            continue;
        }
        if (theirsStands && entry != known.paths.end() && entry->sent.isValid()) {
            // What this computer sent arrived and the member kept it (a FAT
            // volume stamps it a second off); or the member changed its file
            // since it recorded one (a version brought back from its trash,
            // say) and holds the version it had before: what it recorded was
            // the one sent.
            const bool asStamped = theirs->state == Unchanged && ev.size == entry->sent.size &&
                                   qAbs(ev.seconds - entry->sent.seconds) <= StampedWithin;
            const bool changedSince = theirs->state != Unchanged && ev == entry->agreed;
            if (entry->sent == ev || asStamped || changedSince)
                setKnown(*entry, changedSince ? entry->sent : ev, Version());
        }
        const bool agreed = entry != known.paths.end() && entry->agreed.isValid();

        auto awaited = awaitedFiles.find(path);
        // The member's own file no longer stands as it was told to send it:
        // what it sends, if anything, is another file, which this tree
        // orders anew.
        if (awaited != awaitedFiles.end() && awaited->from == member &&
            (!theirsStands || ev != awaited->version)) {
            awaitedFiles.erase(awaited);
            awaited = awaitedFiles.end();
            changed = true;
        }
        if (awaited != awaitedFiles.end() && awaited->from != member) {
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
            setKnown(*entry, base, entry->sent);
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

void PeerVersions::setKnown(Known &entry, const Version &agreed, const Version &sent)
{
    if (entry.agreed == agreed && entry.sent == sent)
        return;
    entry.agreed = agreed;
    entry.sent = sent;
    changed = true;
}

void PeerVersions::sending(const QUuid &member, const QString &path, const Version &version)
{
    Known &entry = memberFor(member).paths[path];
    setKnown(entry, entry.agreed, version);
}

void PeerVersions::ordered(const QUuid &member, const QString &path, const Version &version, qint64 now)
{
    awaitedFiles.insert(path, Awaited{member, version, now + AwaitedFor});
    changed = true;
}

void PeerVersions::arrived(const QString &path, const Version &version)
{
    const auto awaited = awaitedFiles.find(path);
    if (awaited == awaitedFiles.end())
        return;
    // The member's own file: both hold it now. Any other leaves the next
    // comparisons to tell.
    if (awaited->version == version && byMember.contains(awaited->from))
        setKnown(byMember[awaited->from].paths[path], version, Version());
    awaitedFiles.erase(awaited);
    changed = true;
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
            changed = true;
        }
    }
}

void PeerVersions::prune(const FileEntryList &own)
{
    for (auto m = byMember.begin(); m != byMember.end(); ++m) {
        for (auto it = m->paths.begin(); it != m->paths.end();) {
            if (own.contains(it.key())) {
                ++it;
                continue;
            }
            it = m->paths.erase(it);
            changed = true;
        }
    }
}

bool PeerVersions::load(const QString &path, const FileEntryList &own, bool ownIsNewer, qint64 now,
                        QString *error)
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
            // What is not written is the version the table held when the
            // file was: known only while no later write of the table came
            // between (the state file is written first).
            Member member;
            if (ok && !ownIsNewer) {
                for (auto it = own.cbegin(); it != own.cend(); ++it) {
                    if (it->state != Deleted)
                        member.paths.insert(it.key(), Known{versionOf(*it), Version()});
                }
            }
            for (quint32 k = 0; ok && k < count; ++k) {
                QString relPath;
                Known entry;
                ok = DataStream::readString(in, relPath);
                in >> entry.agreed.size >> entry.agreed.seconds >> entry.sent.size >> entry.sent.seconds;
                ok = ok && in.status() == QDataStream::Ok && !relPath.isEmpty();
                if (!ok || !own.contains(relPath))
                    continue;
                if (entry.agreed.isValid() || entry.sent.isValid())
                    member.paths.insert(relPath, entry);
                else
                    member.paths.remove(relPath);
            }
            member.lastHeard = ++heardCount;
            if (ok)
                read.insert(QUuid::fromRfc4122(address), member);
        }
        quint32 awaitedCount = 0;
        ok = ok && DataStream::readCount(in, awaitedCount, MinAwaitedBytes);
        QHash<QString, Awaited> awaitedRead;
        for (quint32 i = 0; ok && i < awaitedCount; ++i) {
            QString relPath;
            QByteArray from;
            Awaited awaited;
            ok = DataStream::readString(in, relPath) && DataStream::readBytes(in, from) && from.size() == 16;
            in >> awaited.version.size >> awaited.version.seconds;
            ok = ok && in.status() == QDataStream::Ok;
            awaited.from = QUuid::fromRfc4122(from);
            awaited.until = now + AwaitedFor;
            if (ok)
                awaitedRead.insert(relPath, awaited);
        }
        ok = ok && in.status() == QDataStream::Ok && in.atEnd();
        if (ok)
            awaitedFiles = awaitedRead;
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

bool PeerVersions::save(const FileEntryList &own, QString *error)
{
    if (!changed || filePath.isEmpty())
        return true;
    // Only what differs from the table as it stands: in the steady state,
    // where each member holds this computer's versions, next to nothing.
    // A path of the table a member holds nothing known of is written as
    // such.
    QByteArray bytes;
    {
        DataStream out(&bytes, QIODevice::WriteOnly);
        out << Magic << FormatVersion << quint32(byMember.size());
        for (auto m = byMember.cbegin(); m != byMember.cend(); ++m) {
            QByteArray entries;
            quint32 count = 0;
            {
                DataStream list(&entries, QIODevice::WriteOnly);
                for (auto it = own.cbegin(); it != own.cend(); ++it) {
                    if (it->state == Deleted)
                        continue;
                    const auto known = m->paths.constFind(it.key());
                    const Known entry = known == m->paths.cend() ? Known() : *known;
                    if (entry.agreed == versionOf(*it) && !entry.sent.isValid())
                        continue;
                    list << it.key() << entry.agreed.size << entry.agreed.seconds << entry.sent.size
                         << entry.sent.seconds;
                    ++count;
                }
            }
            out << m.key().toRfc4122() << count;
            out.writeRawData(entries.constData(), entries.size());
        }
        // Files on their way: a restart drops the transfer here, not the
        // broadcast that brings it to the others.
        out << quint32(awaitedFiles.size());
        for (auto it = awaitedFiles.cbegin(); it != awaitedFiles.cend(); ++it)
            out << it.key() << it->from.toRfc4122() << it->version.size << it->version.seconds;
    }
    if (!CheckedSave::writeFile(filePath, bytes, error))
        return false;
    changed = false;
    return true;
}
