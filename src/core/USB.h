#pragma once
// The flash-drive table: the USB serial number of every mounted USB disk
// volume mapped to its mount point (an absolute folder ending in "/"). A
// flash-drive job names its drive by serial, so it finds the drive wherever it
// is mounted.
//
// The table and its lock live for the whole process, apart from any USB
// object: job threads read it every second through the static functions, also
// while the main window is being destroyed and after. The static readers are
// safe on any thread at any time. The QObject part, owned by the main window
// and living on the GUI thread, refreshes the table when the mount table
// changes and reports the differences through its signals.
//
// A drive counts as present only while its volume is mounted: isPresent and
// mountPoint check the mount at the moment of the call, so a job never reads
// the empty folder left behind by an unmount as a mass deletion.
//
// Tests (of the table and of flash-drive jobs) feed the table a fixed list of
// volumes:
//     auto volumes = std::make_shared<FixedVolumeSource>();
//     USB::setVolumeSource(volumes);
//     volumes->setVolumes({{"/tmp/stick/", "8:17", "SERIAL1"}});
//     USB::instance()->refreshDrives();   // on the GUI thread
// Removing a volume from the list makes isPresent false at once, as an unplug
// does, even before the next refresh.

#include "platform/MountTable.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class USB : public QObject
{
    Q_OBJECT

public:
    // Registers the object as the instance, fills the table and starts
    // watching the mount table; emits nothing.
    explicit USB(QObject *parent = nullptr);
    ~USB() override;

    // The registered object; creates one without parent when none is
    // registered. GUI thread only.
    static USB *instance();

    // A copy of the table, serial -> mount point; scans first when the table
    // was never filled.
    static QHash<QString, QString> drives();
    // Whether the drive with this serial (compared exactly, case included) is
    // in the table and still mounted.
    static bool isPresent(const QString &serial);
    // The drive's mount point, or an empty text when it is absent or no longer
    // mounted.
    static QString mountPoint(const QString &serial);
    // The drive's volume (mount point and mounted device) while it is in the
    // table and still mounted; false otherwise.
    static bool volume(const QString &serial, MountedVolume *volume);

    // Empties the table and fills it from the present drives: volumes on a USB
    // disk with a serial; a serial containing "&" is refused; of several
    // volumes of one disk the later one wins.
    static void scanDrives(QHash<QString, QString> &table);

    // Replaces where the volumes come from; nullptr restores the computer's
    // mount table. Takes effect with the next scan and the next presence check.
    static void setVolumeSource(std::shared_ptr<VolumeSource> source);

public slots:
    // Rebuilds the table, then emits driveAdded for every new serial,
    // driveRemoved for every serial that left and driveChanged always.
    void refreshDrives();

signals:
    void driveAdded(QString serial, QString mountpoint);
    void driveRemoved(QString serial, QString mountpoint);
    void driveChanged();

private:
    MountTableWatcher *watcher;
};
