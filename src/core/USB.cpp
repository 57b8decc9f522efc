/*
 * Keeps one process-wide table of USB volumes by serial, filled by scanning the current volume
 * source and read through the static functions. A reader scans first if no table has been stored
 * yet; a presence check then copies the entry under the lock and asks the source whether that
 * volume is still mounted. A refresh scans without the lock, swaps the new table in under it and
 * compares it with the old one to emit the signals.
 */
#include "core/USB.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

#include <algorithm>

namespace {

typedef QHash<QString, MountedVolume> VolumeTable;

struct DriveTable
{
    QMutex lock;
    VolumeTable table;
    // Tells a scan that found no drives from no scan at all, so an empty table is not rescanned at
    // every read.
    bool filled = false;
    std::shared_ptr<VolumeSource> source;
};

// Never destroyed: job threads still running at exit keep reading it.
DriveTable &driveTable()
{
    static DriveTable *table = new DriveTable;
    return *table;
}

// Recursive: instance() holds it while the constructor registers the object.
QRecursiveMutex &instanceLock()
{
    static QRecursiveMutex *lock = new QRecursiveMutex;
    return *lock;
}

QPointer<USB> &registered()
{
    static QPointer<USB> *pointer = new QPointer<USB>;
    return *pointer;
}

// Called with the table lock held.
std::shared_ptr<VolumeSource> sourceOf(DriveTable &d)
{
    if (!d.source)
        d.source = std::make_shared<MountTable>();
    return d.source;
}

// The returned shared pointer keeps the source alive through a scan even when setVolumeSource
// replaces it meanwhile.
std::shared_ptr<VolumeSource> currentSource()
{
    DriveTable &d = driveTable();
    QMutexLocker locker(&d.lock);
    return sourceOf(d);
}

// The device queries run without the table lock.
VolumeTable scanVolumes(const VolumeSource &source)
{
    VolumeTable table;
    for (const MountedVolume &volume : source.volumes()) {
        // A serial with "&" is one the system made up for a device without a
        // serial number; it would not identify the drive.
        if (volume.usbSerial.isEmpty() || volume.usbSerial.contains(QLatin1Char('&')))
            continue;
        if (!volume.mountPoint.startsWith(QLatin1Char('/')) || !volume.mountPoint.endsWith(QLatin1Char('/')))
            continue;
        table.insert(volume.usbSerial, volume);
    }
    return table;
}

void fillOnce()
{
    DriveTable &d = driveTable();
    {
        QMutexLocker locker(&d.lock);
        if (d.filled)
            return;
    }
    const VolumeTable fresh = scanVolumes(*currentSource());
    QMutexLocker locker(&d.lock);
    // Tested again because the scan ran unlocked: a table that another thread stored meanwhile is
    // kept and this one dropped.
    if (!d.filled) {
        d.table = fresh;
        d.filled = true;
    }
}

// The table's entry for the serial when its volume is still mounted.
bool mountedVolume(const QString &serial, MountedVolume *volume)
{
    fillOnce();
    DriveTable &d = driveTable();
    std::shared_ptr<VolumeSource> source;
    {
        QMutexLocker locker(&d.lock);
        const auto it = d.table.constFind(serial);
        if (it == d.table.constEnd())
            return false;
        *volume = it.value();
        source = sourceOf(d);
    }
    // Asked after the lock is released, so a slow mount check does not hold up other readers; on
    // false, *volume has still been written.
    return source->isMounted(*volume);
}

QStringList sortedKeys(const VolumeTable &table)
{
    QStringList keys = table.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

USB::USB(QObject *parent) : QObject(parent), watcher(new MountTableWatcher(this))
{
    {
        QMutexLocker locker(&instanceLock());
        registered() = this;
    }
    const VolumeTable fresh = scanVolumes(*currentSource());
    {
        DriveTable &d = driveTable();
        QMutexLocker locker(&d.lock);
        d.table = fresh;
        d.filled = true;
    }
    connect(watcher, &MountTableWatcher::changed, this, &USB::refreshDrives);
}

USB::~USB() = default;

USB *USB::instance()
{
    QMutexLocker locker(&instanceLock());
    // The constructor registers the object, so its pointer is not kept here; a destroyed instance
    // reads as null and is replaced.
    if (registered().isNull())
        new USB;
    return registered().data();
}

QHash<QString, QString> USB::drives()
{
    fillOnce();
    DriveTable &d = driveTable();
    QHash<QString, QString> copy;
    QMutexLocker locker(&d.lock);
    for (auto it = d.table.constBegin(); it != d.table.constEnd(); ++it)
        copy.insert(it.key(), it.value().mountPoint);
    return copy;
}

bool USB::isPresent(const QString &serial)
{
    MountedVolume volume;
    return mountedVolume(serial, &volume);
}

QString USB::mountPoint(const QString &serial)
{
    MountedVolume volume;
    return mountedVolume(serial, &volume) ? volume.mountPoint : QString();
}

bool USB::volume(const QString &serial, MountedVolume *volume)
{
    return mountedVolume(serial, volume);
}

void USB::scanDrives(QHash<QString, QString> &table)
{
    table.clear();
    const VolumeTable volumes = scanVolumes(*currentSource());
    for (auto it = volumes.constBegin(); it != volumes.constEnd(); ++it)
        table.insert(it.key(), it.value().mountPoint);
}

void USB::setVolumeSource(std::shared_ptr<VolumeSource> source)
{
    DriveTable &d = driveTable();
    QMutexLocker locker(&d.lock);
    // The table stays as it is: until a later scan replaces it, its old entries are checked
    // against the new source.
    d.source = std::move(source);
}

void USB::refreshDrives()
{
    const VolumeTable fresh = scanVolumes(*currentSource());
    VolumeTable old;
    {
        DriveTable &d = driveTable();
        QMutexLocker locker(&d.lock);
        old = d.table;
        d.table = fresh;
        d.filled = true;
    }
    // The lock is released by now, so a directly connected slot may call drives() or mountPoint()
    // without deadlock. A serial in both tables gives neither signal even if its mount point
    // changed: SERIAL1 moving from /media/a/ to /media/b/ yields only driveChanged.
    for (const QString &serial : sortedKeys(fresh)) {
        if (!old.contains(serial))
            emit driveAdded(serial, fresh.value(serial).mountPoint);
    }
    for (const QString &serial : sortedKeys(old)) {
        if (!fresh.contains(serial))
            emit driveRemoved(serial, old.value(serial).mountPoint);
    }
    emit driveChanged();
}
