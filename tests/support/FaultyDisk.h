#pragma once
// An ext4 file system on a disk whose writes can be made to fail. Its image
// is served in user space by tandrel_faultdisk and reached through a loop
// device. Once armed, the disk refuses each write of a block that holds no
// run of zero bytes: what an encrypted or random file holds, never the file
// system's own tables. The file system goes on, as it does over bad sectors
// under a file's data, and only the flushes learn of the error. The power of
// the disk can be cut as well: every write from then on is lost unseen,
// while the programs still running go on as if it had reached the disk;
// after restorePower the file system comes back as that disk held it (with
// its journal, when it was made with one, as a machine that starts again
// finds it). Tests run as
// root; without the tools or the rights the disk is not valid and says why.
// Unmounted and removed when it goes out of scope.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class FaultyDisk
{
public:
    // Without a journal, a refused write of data leaves the file system as
    // it is, where a journal would fail it as a whole; a power cut wants the
    // journal that a real disk's file system has.
    enum class Journal
    {
        Without,
        With
    };
    explicit FaultyDisk(int megabytes = 64, Journal journal = Journal::Without);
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
    // From now on no write reaches the disk, and every write and flush is
    // answered as done.
    bool cutPower();
    // After a cut (with every program that wrote there ended): unmounted,
    // the power back, the file system checked and repaired as at a start,
    // and mounted again.
    bool restorePower();

private:
    bool run(const QString &program, const QStringList &arguments, QString *output = nullptr);
    QString served(const QString &name) const;

    QTemporaryDir dir;
    QProcess server;
    QString device;
    QString problem;
    bool mounted = false;
};
