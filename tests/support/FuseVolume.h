#pragma once
// A small volume mounted in user space on an image file, as a flash drive's
// file system can be: exFAT (mkfs.exfat of exfatprogs, a loop device,
// mount.exfat-fuse of exfat-fuse), FAT32 (mkfs.vfat, fusefat) or NTFS (mkntfs,
// ntfs-3g), or a folder passed through bindfs. The FAT kinds ignore case,
// keep even the case of names, and have neither hard links nor a rename that
// refuses to replace; NTFS has links; bindfs answers as the folder below.
// Tests run as root; without the tools or the rights the volume is not valid
// and says why. Unmounted and removed when it goes out of scope.

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class FuseVolume
{
public:
    enum class Driver
    {
        ExfatFuse,
        Fusefat,
        Ntfs3g,
        Bindfs
    };

    explicit FuseVolume(Driver driver = Driver::ExfatFuse, int megabytes = 16);
    ~FuseVolume();
    FuseVolume(const FuseVolume &) = delete;
    FuseVolume &operator=(const FuseVolume &) = delete;

    bool isValid() const { return mounted; }
    QString why() const { return problem; }
    // The volume's root, without a final "/".
    QString root() const;
    // Unmounts the volume and mounts it again with its daemon in the time
    // zone tz (a TZ value such as "UTC-3"): FAT keeps local times, which
    // then all read whole hours off. False with why() otherwise.
    bool remountInZone(const QByteArray &tz);
    // The two halves of remountInZone, for a test that mounts something
    // else in between: the kernel gives a FUSE mount the lowest free device
    // number, so the volume comes back under another one only when the one
    // it had is taken meanwhile (as a stick plugged into another port is).
    bool unmount();
    bool mountInZone(const QByteArray &tz);

private:
    bool run(const QString &program, const QStringList &arguments, QString *output = nullptr);

    QTemporaryDir dir;
    QString mountTool;
    QStringList mountArguments;
    QString device;
    QString problem;
    bool mounted = false;
};

Q_DECLARE_METATYPE(FuseVolume::Driver)
