#pragma once
// A small exFAT volume mounted in user space (mkfs.exfat of exfatprogs on an
// image file, a loop device, mount.exfat-fuse of exfat-fuse), as a flash
// drive's file system can be: it ignores case, keeps even the case of names,
// and has neither hard links nor a rename that refuses to replace. Tests run
// as root; without the tools or the rights the volume is not valid and
// says why. Unmounted and removed when it goes out of scope.

#include <QString>
#include <QTemporaryDir>

class ExfatVolume
{
public:
    explicit ExfatVolume(int megabytes = 16);
    ~ExfatVolume();
    ExfatVolume(const ExfatVolume &) = delete;
    ExfatVolume &operator=(const ExfatVolume &) = delete;

    bool isValid() const { return mounted; }
    QString why() const { return problem; }
    // The volume's root, without a final "/".
    QString root() const;

private:
    bool run(const QString &program, const QStringList &arguments, QString *output = nullptr);

    QTemporaryDir dir;
    QString device;
    QString problem;
    bool mounted = false;
};
