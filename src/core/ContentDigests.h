#pragma once
// The SHA-256 of the bytes a job carried to or from one side's files, with
// the size and the second (as the side keeps it) that side lists for them.
//
// A side whose times cannot show a rewrite within their step (a share that
// lists whole or 2-second times, a FAT or exFAT stick) looks again at a file
// stamped in a second one of its scans spent there: another program may have
// rewritten it since, at the same size and listed time. Such a file that the
// job carried itself reads as unchanged when its bytes still hash to what was
// carried (settle), so a change of the other side alone is carried as it is
// instead of meeting a "rewrite" and a conflict copy. A digest never says a
// file changed: one that differs, or whose file no longer lists at its size
// and second, is dropped and the times decide as before.
//
// Kept beside the job's state file (write, read), under the name the vault
// and the cloud account keep their revisions in, with a magic of its own: a
// file that does not read whole is not used. Neither the state file nor the
// journal carries them, so a job without the file (an older one, or after a
// crash before the end of a pass) goes by the times.
//
// note may be called from any thread (the copy workers); the rest on the
// job's thread.

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>

#include "core/FileEntry.h"

class ContentDigests
{
public:
    // The bytes just carried for key hash to sha256 (32 bytes); the side
    // lists them at size and in the second of modified, at its step. An
    // empty sha256 forgets the key (the bytes could not be read).
    void note(const QString &key, qint64 size, const QDateTime &modified, int step, const QByteArray &sha256);
    void forget(const QString &key);
    // The same for a copy whose arrival on the other side is not recorded
    // yet (a download the source side may still refuse to put in place): it
    // counts from confirm on; dropPending forgets those never confirmed.
    void notePending(const QString &key, qint64 size, const QDateTime &modified, int step,
                     const QByteArray &sha256);
    void confirm(const QString &key);
    void dropPending();

    // After a scan: every file the scan marked Modified that still lists at
    // the size and second of its digest is read through hashOf (its SHA-256,
    // empty when it cannot be read) and taken as Unchanged when the bytes are
    // the ones carried. Digests whose file is gone, lists otherwise or holds
    // other bytes are dropped.
    void settle(FileEntryList &files, int step, const std::function<QByteArray(const QString &key)> &hashOf);

    // Written whole through a temporary file, the digests of the files the
    // table holds (nothing when they did not change since; no file when
    // there are none).
    bool write(const QString &path, const FileEntryList &files, QString *error);
    void read(const QString &path);

    bool isEmpty() const;

    // The SHA-256 of the regular file at key below the local root, reached
    // without following a link; empty when it cannot be read.
    static QByteArray hashBelow(const QString &root, const QString &key);

private:
    struct Digest
    {
        qint64 size = -1;
        qint64 second = -1;
        QByteArray sha256;
    };
    mutable QMutex lock;
    QHash<QString, Digest> digests;
    QHash<QString, Digest> pending;
    bool dirty = false;
};
