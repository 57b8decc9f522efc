#pragma once
// An ext4 file system on a disk whose writes can be made to fail. Its image
// is served in user space by tandrel_faultdisk and reached through a loop
// device. Once armed, the disk refuses each write of a block that holds no
// run of zero bytes: what an encrypted or random file holds, never the file
// system's own tables. The file system goes on, as it does over bad sectors
// under a file's data, and only the flushes learn of the error. Tests run as
// root; without the tools or the rights the disk is not valid and says why.
// Unmounted and removed when it goes out of scope.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class FaultyDisk
{
public:
    explicit FaultyDisk(int megabytes = 64);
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

private:
    bool run(const QString &program, const QStringList &arguments, QString *output = nullptr);
    QString served(const QString &name) const;

    QTemporaryDir dir;
    QProcess server;
    QString device;
    QString problem;
    bool mounted = false;
};
