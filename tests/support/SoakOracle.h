#pragma once
// The soak's oracle: it follows every version the simulated users write and
// every pass the soak runs, and at the end counts what went wrong in the
// trees both sides hold. It touches no disk: the soak hands it what the
// users did (with the bytes each one saw before changing a file) and, at the
// end, a snapshot of each side (SoakTree), so its checks can be run again on
// a copy of a tree broken on purpose (the test of the oracle itself).
//
// Every version a user writes has bytes of its own (a header with the seed
// and a counter, and a length no other version has), so bytes name a
// version. Each version knows the versions its writer had seen before (its
// ancestors, through the file it replaced); a deletion or a rename away is a
// version of its own (a tombstone) with the deleted one as ancestor. Two
// versions of one path are a clash when neither is an ancestor of the other:
// only a clash may leave a conflict copy.
//
// The counts, each a way for the job to fail its user:
//   lost      a version no user replaced or deleted after seeing it that no
//             tree holds any more (conflict copies and trash versions hold);
//   back      a file a user deleted (or renamed away) found again at its
//             name on that side with the bytes it had;
//   stray     one-way: a copy the job made left on the destination at a name
//             the source no longer has (no deletion carried out);
//   needless  a conflict copy of a path where no two versions clashed;
//   doubled   more than one conflict copy of one version (one clash);
//   mismatch  a file holding bytes no user ever wrote (zeros, a cut, a mix),
//             or two sides holding different versions of a synced path;
//   badcopy   a conflict copy that is empty or holds such bytes;
//   differ    a file or folder that only one side holds after the final
//             passes (one-way: one the source holds and the destination not);
//   temps     a temporary name left after the final passes;
//   unsettled the final passes never had two in a row without work, and
//             kept changing the trees (or a pass never ended);
//   counts    the final passes kept counting work they never did (the trees
//             stood still);
//   unsaved   a pass that ended as a success (Idle, and not said "Failed"
//             on the page) with work done while the job's state file was
//             not written anew.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

// One side as the oracle reads it at the end of a run.
struct SoakTree
{
    // Relative path -> bytes of every file a user sees (the trash folder and
    // temporary names left out).
    QMap<QString, QByteArray> files;
    QSet<QString> folders;
    // Every file kept in the side's trash folder, by its path there.
    QMap<QString, QByteArray> trash;
    // Paths of temporary names (a copy in progress, a file set aside).
    QStringList temporaries;
};

struct SoakCounts
{
    int lost = 0;
    int back = 0;
    int stray = 0;
    int needless = 0;
    int doubled = 0;
    int mismatch = 0;
    int badcopy = 0;
    int differ = 0;
    int temps = 0;
    int unsettled = 0;
    int counts = 0;
    int unsaved = 0;
    // One line per finding: the count, the side and the path.
    QStringList details;

    static QStringList names();
    int value(const QString &name) const;
    int &value(const QString &name);
    int total() const;
    // "lost=0 back=1 ..." in the order of names().
    QString line() const;
};

class SoakOracle
{
public:
    // The destination folds case (a share, a FAT or exFAT drive, a cloud
    // account): there a name is compared without its case.
    SoakOracle(bool twoWay, bool destinationFoldsCase);

    // What the users did. `replaced` is what the file held before, as the
    // user saw it (null: nothing stood there); `through`, the states the
    // file passed through on the way (see passedThrough).
    void wrote(int side, const QString &path, const QByteArray &bytes, const QByteArray *replaced,
               const QList<QByteArray> &through = {});
    // A state a file passes through while a user writes it (a part written,
    // an empty file before the bytes come): bytes the job may meet, which
    // no user wants kept.
    void passedThrough(int side, const QString &path, const QByteArray &bytes, const QByteArray *replaced);
    void removed(int side, const QString &path, const QByteArray &bytes);
    void moved(int side, const QString &from, const QString &to, const QByteArray &bytes);
    // A trash version made the live file again; `live` went into the trash.
    void restored(int side, const QString &path, const QByteArray &bytes, const QByteArray *live);
    // A user removed or renamed away a folder (its files go through removed
    // or moved).
    void folderGone(int side, const QString &path) { foldersGone[side].insert(key(path)); }
    bool knows(const QByteArray &bytes) const { return byBytes.contains(bytes); }

    struct Pass
    {
        QString label;
        bool final = false;
        // The state the pass ended in (EngineState), -1 when it never said
        // (killed, cut, or it hung).
        int end = -1;
        // The work lists the comparison filled that the job carries out.
        int work = 0;
        int proposals = 0;
        bool stateWritten = false;
        // The pass said "Failed" on the page (its state could not be saved).
        bool saidFailed = false;
        bool treesChanged = false;
    };
    void passed(const Pass &pass) { passes.append(pass); }
    QVector<Pass> passes;

    SoakCounts check(const SoakTree trees[2]) const;

    // For the test of the oracle: a version some user still wants, a file
    // some user deleted (side, path, bytes), a path whose versions never
    // clashed, with the bytes of one of them.
    QByteArray someWantedVersion() const;
    bool someDeletion(int *side, QString *path, QByteArray *bytes) const;
    bool pathWithoutClash(const SoakTree trees[2], QString *path, QByteArray *bytes) const;
    bool twoWay() const { return bothWays; }
    // The side whose user wrote the bytes, -1 for bytes no user wrote.
    int originOf(const QByteArray &bytes) const
    {
        const int id = byBytes.value(bytes, -1);
        return id < 0 ? -1 : versions.at(id).side;
    }

    // The path a conflict copy was made of (its name without the marker),
    // empty for a name that is no conflict copy.
    static QString conflictOriginal(const QString &path);

private:
    struct Version
    {
        QByteArray bytes;
        int side = 0;
        QString path;
        bool wanted = false;
        bool tombstone = false;
        QSet<int> ancestors;
        // When the version was last written or deleted, and when it was last
        // restored: a version put back after another was made is no ancestor
        // of that one, whatever came of its bytes before.
        int made = 0;
        int restoredAt = -1;
    };
    int versionOf(const QByteArray &bytes);
    int idOf(const QByteArray *bytes) const;
    void descend(int id, const QByteArray *replaced);
    void associate(const QString &path, int id);
    int tombstone(int side, const QString &path, int of);
    bool descends(int a, int b) const;
    bool clash(int a, int b) const;
    QString key(const QString &path) const;

    bool bothWays;
    bool folds;
    QVector<Version> versions;
    QHash<QByteArray, int> byBytes;
    int clock = 0;
    // Case-folded path -> every version and tombstone that stood there.
    QHash<QString, QVector<int>> atPath;
    // Per side: path -> bytes a user deleted or renamed away there.
    QMultiHash<QString, QByteArray> gone[2];
    // Per side: path -> bytes a user put there by a rename or a restore.
    QMultiHash<QString, QByteArray> placed[2];
    QSet<QString> foldersGone[2];
};
