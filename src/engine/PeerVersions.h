#pragma once
// What the master browser of a peer-link group knows of each member's
// files, for the comparison with that member's tree. The states of the two
// tables say only what changed since each side's last scan, and the master
// browser scans at every member's tree: an edit of its own, or a file it
// took from one member, reads as unchanged at the next member's tree,
// although that member never saw it. So, per member, it keeps
//
// - the version of each path that the member and this computer were both
//   seen to hold last (the two held it at one comparison, or this computer
//   took the member's file) -- the version both last agreed on;
// - the version it last sent that member, which the member holds as its own
//   once it arrived;
//
// and, for the group, the files a member was told to send and that have yet
// to arrive. A side that holds the other's version under a conflict name of
// the path has seen it: it kept that version beside its own edit. A file changed on one side only since both
// last agreed is an edit of that side whatever its time; changed on both, it is a conflict; and while another
// member's file of that path is on its way here, a member's own edit of it is kept under a conflict name
// rather than sent to cross it. Where nothing is known of a path (a member never compared, a state that
// started over), the tables' states decide as before.
//
// A version is a size and a modification second, as the trees carry them.
// Kept in a file of its own beside the job's state; members beyond a bound
// are forgotten, least recently heard first, and each member's entries only
// for paths this computer holds.
//
// Lives on the job's thread, owned by the engine.

#include "core/FileEntry.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>

class PeerVersions
{
public:
    // Members whose versions are kept.
    static constexpr int MaxMembers = 32;
    // A file ordered from a member is awaited this long (ms) past the last
    // sign of it: the order, or a piece of it arriving.
    static constexpr qint64 AwaitedFor = 10 * 60 * 1000;

    struct Version
    {
        qint64 size = -1;
        qint64 seconds = 0;
        bool isValid() const { return size >= 0; }
        bool operator==(const Version &other) const { return size == other.size && seconds == other.seconds; }
        bool operator!=(const Version &other) const { return !(*this == other); }
    };
    static Version versionOf(const FileEntry &entry);

    // The comparison with one member, between prepare() and restore().
    struct View
    {
        // States of this computer's entries as the scan left them.
        QHash<QString, int> ownStates;
        // Paths a file of another member is on its way to: left out.
        QSet<QString> awaited;
        // Of those, the member's own edits: kept as its conflict copies.
        QStringList keepAsConflict;
    };

    // Reads the file (a missing one knows nothing) against this computer's
    // table as the state file gave it; ownIsNewer when the state file was
    // written after it, whose table then says nothing of what the members
    // held. A damaged file is put aside, false with the reason. Saves are
    // made to that file from now on.
    // Files it names as on their way are awaited from now (ms).
    bool load(const QString &path, const FileEntryList &own, bool ownIsNewer, qint64 now, QString *error);
    // Writes the file, after the state file, when anything changed since it
    // was read or written: only what differs from own, the table the state
    // file holds.
    bool save(const FileEntryList &own, QString *error);
    void clear();
    // Whether a save was asked for and not made yet; the first call asks.
    bool askSave()
    {
        const bool first = !saveAsked;
        saveAsked = true;
        return first;
    }
    void saveDone() { saveAsked = false; }

    // Learns from the member's tree what both hold, then sets the states of
    // both tables for the comparison: changed since both last agreed, or
    // not. own is this computer's table; its states come back with
    // restore(). tree is the member's, as received.
    View prepare(const QUuid &member, FileEntryList &own, FileEntryList &tree);
    void restore(const View &view, FileEntryList &own) const;

    // After the comparison: this computer sends its version to the member;
    // the member is told to send its own to the group.
    void sending(const QUuid &member, const QString &path, const Version &version);
    void ordered(const QUuid &member, const QString &path, const Version &version, qint64 now);
    // A file was placed here under path with version.
    void arrived(const QString &path, const Version &version);
    // Awaited files past their time are no longer awaited; still says
    // whether a file of that path is arriving (which renews its time).
    void expire(qint64 now, const std::function<bool(const QString &)> &arriving);
    // Keeps the members' entries only for the paths this computer holds.
    void prune(const FileEntryList &own);

    int members() const { return int(byMember.size()); }
    bool awaits(const QString &path) const { return awaitedFiles.contains(path); }

private:
    struct Known
    {
        Version agreed;
        Version sent;
    };
    struct Member
    {
        QHash<QString, Known> paths;
        quint64 lastHeard = 0;
    };
    struct Awaited
    {
        QUuid from;
        Version version;
        qint64 until = 0;
    };

    Member &memberFor(const QUuid &member);
    void setKnown(Known &entry, const Version &agreed, const Version &sent);

    QString filePath;
    QHash<QUuid, Member> byMember;
    QHash<QString, Awaited> awaitedFiles;
    quint64 heardCount = 0;
    bool changed = false;
    bool saveAsked = false;
};
