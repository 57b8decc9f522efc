#pragma once
// The mounted volumes of this computer, the source of the flash-drive table.
//
// VolumeSource is what the table asks: the volumes mounted now, and whether
// one of them is still mounted. MountTable is the real source (the kernel's
// mount table plus the USB serial of each disk); FixedVolumeSource is a list
// set by hand, for tests of the table and of flash-drive jobs. Sources are
// called from the GUI thread and from job threads, so both are thread-safe.
//
// MountTableWatcher reports changes of the mount table on the thread it lives
// on (the GUI thread): the kernel flags a change of /proc/self/mountinfo as an
// exceptional condition (POLLPRI); inotify and QFileSystemWatcher never fire on
// /proc.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

struct MountedVolume
{
    // Absolute, always ending in "/".
    QString mountPoint;
    // "major:minor" of the mounted device, as the mount table gives it.
    QString deviceId;
    // Serial number of the USB device that carries the disk; empty when the
    // volume is not on a USB disk or the device reports no serial.
    QString usbSerial;
};

class VolumeSource
{
public:
    virtual ~VolumeSource() = default;
    // In mount order: a later volume was mounted after an earlier one.
    virtual QList<MountedVolume> volumes() const = 0;
    // Whether the volume is mounted at its mount point at this moment. An
    // unmounted mount point is an empty folder that must not be synced.
    virtual bool isMounted(const MountedVolume &volume) const = 0;
};

// One line of /proc/self/mountinfo.
struct MountInfoEntry
{
    QString deviceId;   // "major:minor"
    QString root;       // the folder of the file system that is mounted
    QString mountPoint; // absolute and clean, without a trailing "/" (but "/")
    QString fileSystem;
    QString source;
};

// The kernel's mount table of this process (/proc/self/mountinfo), parsed
// and shared by every thread, read again only after the kernel flagged a
// change: a poll of the open file reports POLLPRI (with POLLERR) once the
// mounts of the namespace changed since the last poll. An idle automatic job
// looks at the table at every heartbeat (the mount points below its roots,
// whether one root shows inside the other), which read and parsed anew each
// time cost more than the rest of its heartbeat once a hundred volumes are
// mounted. Any thread.
class MountInfoCache
{
public:
    struct Snapshot
    {
        // One value per reading of the table: the table changed when it did.
        quint64 generation = 0;
        // False when the table could not be read (then entries is empty).
        bool readable = false;
        QList<MountInfoEntry> entries;
    };
    static std::shared_ptr<const Snapshot> current();
};

class MountTable : public VolumeSource
{
public:
    static QString ownMountInfo() { return QStringLiteral("/proc/self/mountinfo"); }

    explicit MountTable(const QString &mountInfoPath = ownMountInfo());

    // Every device mounted with its root folder, minus mounts hidden by a later
    // mount on the same point; each with the USB serial of its disk.
    QList<MountedVolume> volumes() const override;
    bool isMounted(const MountedVolume &volume) const override;

    // Lines that do not have the mountinfo layout, or whose mount point is
    // relative or holds "." or ".." or an empty segment, are skipped; a
    // trailing "/" is taken off.
    static QList<MountInfoEntry> parse(const QByteArray &text);
    // The entries of the table at path: this process's own (ownMountInfo)
    // from MountInfoCache, any other file read now. Empty, and readable
    // false, when the file cannot be read.
    static QList<MountInfoEntry> entries(const QString &path, bool *readable = nullptr);
    // Undoes the kernel's octal escapes ("\040" for a blank and so on).
    static QString unescape(const QByteArray &field);

private:
    // The visible whole-file-system mounts, in mount order.
    QList<MountInfoEntry> visibleMounts() const;

    QString mountInfoPath;
};

class FixedVolumeSource : public VolumeSource
{
public:
    explicit FixedVolumeSource(const QList<MountedVolume> &volumes = {});

    void setVolumes(const QList<MountedVolume> &volumes);
    QList<MountedVolume> volumes() const override;
    // True while the list holds the volume at the same mount point.
    bool isMounted(const MountedVolume &volume) const override;

private:
    mutable QMutex lock;
    QList<MountedVolume> list;
};

class MountTableWatcher : public QObject
{
    Q_OBJECT

public:
    explicit MountTableWatcher(QObject *parent = nullptr,
                               const QString &mountInfoPath = QStringLiteral("/proc/self/mountinfo"));

    // False when the mount table could not be opened; no changes are reported then.
    bool isWatching() const;

signals:
    void changed();

private:
    QFile file;
    QSocketNotifier *notifier = nullptr;
};
