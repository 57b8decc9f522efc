#pragma once
// An ext4 file system on a disk whose writes can be made to fail. Its image
// is served in user space by tandrel_faultdisk and reached through a loop
// device. Once armed, the disk refuses each write of a block that holds no
// run of zero bytes: what an encrypted or random file holds, never the file
// system's own tables. The file system goes on, as it does over bad sectors
// under a file's data, and only the flushes learn of the error. Tests run as
// root; without the tools or the rights the disk is not valid and says why.
// Unmounted and removed when it goes out of scope.
//
// It can also lose its power: from cutPower on it takes every write and
// flush without keeping any of it (they live in memory, as in a disk's
// cache, and reads see them), and restorePower unmounts the file system,
// brings the disk back with what reached it before the cut alone, and
// mounts it again (a file system with a journal replays it then).

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class FaultyDisk
{
public:
    enum class Journal
    {
        // A refused write of data then leaves the file system as it is,
        // where a journal would fail it as a whole.
        None,
        // What a power cut leaves is mounted as after one.
        Kept
    };
    explicit FaultyDisk(int megabytes = 64, Journal journal = Journal::None);
    ~FaultyDisk();
    FaultyDisk(const FaultyDisk &) = delete;
    FaultyDisk &operator=(const FaultyDisk &) = delete;

    bool isValid() const { return mounted; }
    QString why() const { return problem; }
    // The file system's root, without a final "/".
    QString root() const;
    // From now on the disk refuses (or takes again) the writes of data.
    bool arm(bool on);
    // How many writes the disk has refused.
    int refusedWrites() const;
    // Unmounted and mounted again: what is read then comes from the disk,
    // no longer from what the memory kept of the writes.
    bool remount();
    // See above. Nothing may hold a file of the disk open at restorePower.
    bool cutPower();
    bool restorePower();

private:
    bool run(const QString &program, const QStringList &arguments, QString *output = nullptr);
    bool attach();
    bool control(const QString &name, const char *value);
    QString served(const QString &name) const;

    QTemporaryDir dir;
    QProcess server;
    QString device;
    QString problem;
    bool mounted = false;
};
