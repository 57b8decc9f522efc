#pragma once
// SyncEntry: the value record of one sync job, plus the integer codes that the
// record, the engine and the shell share. Built by the wizard, kept by the main
// window in the settings file ("synclist") and copied into every engine; copies
// are cheap and independent (all members are implicitly shared Qt values).
//
// The record itself has no lock: each engine guards its own copy with its
// mutex, read by the GUI thread and replaced by the job's thread. Readers of the
// option maps use option() / value(), never operator[], which would insert the
// missing key into the shared copy - an unlocked write racing the other thread.

#include "core/APMState.h"
#include "core/DeleteRequest.h"

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>

// The kind of destination; selects the destination back end and the pass.
// Values outside the table are kept and streamed unchanged.
namespace DestinationKind {
enum Value : int
{
    LocalFolder = 0,
    NetworkPeer = 1,
    FlashDrive = 2,
    SmbShare = 3,
    Dropbox = 4,
    GoogleDrive = 5,
    OneDrive = 6,
    Vault = 7
};

// Dropbox, Google Drive or OneDrive.
inline bool isCloud(int kind)
{
    return kind == Dropbox || kind == GoogleDrive || kind == OneDrive;
}
} // namespace DestinationKind

// Keys of a location's option map; values are QStrings unless noted.
namespace DestinationOption {
enum Value : int
{
    DriveSerial = 1,
    Broker = 2,
    GroupId = 3,
    GroupKey = 4,
    ServerName = 5,
    ShareName = 6,
    UserName = 7,
    Password = 8,
    AccessToken = 9,
    Authorised = 10, // bool
    SmbPort = 11     // int; 445 when absent
};
}

// When a pass starts; a job has exactly one.
namespace SyncTrigger {
enum Value : int
{
    Manual = 1,
    Startup = 2,
    Automatic = 4,
    Interval = 8,
    Hourly = 16,
    Daily = 32,
    Weekly = 64
};
}

// The engine's state, also the value of its state_changed signal.
namespace EngineState {
enum Value : int
{
    Stopped = 0, // never completed a pass, or the last one was aborted
    Running = 1,
    Idle = 2 // the last pass completed
};
}

// The kind shown by a job's icon; the engine never reads it.
namespace LocationKind {
enum Value : int
{
    LocalFolder = 0,
    Documents = 1,
    Pictures = 2,
    Movies = 3,
    Music = 4,
    SourceCode = 5,
    LockedFolder = 6,
    HomeFolder = 7,
    NetworkPeer = 8,
    NasServer = 9,
    FlashDrive = 10,
    Dropbox = 11,
    GoogleDrive = 12,
    OneDrive = 13,
    Vault = 14
};
}

struct SyncEntry
{
    int locationKind = LocationKind::LocalFolder;
    QUuid id;
    QString name;

    QString sourcePath;
    // In memory only; the settings file holds sourceProtectedOptions.
    QMap<int, QVariant> sourceOptions;
    QByteArray sourceProtectedOptions;

    int destinationKind = DestinationKind::LocalFolder;
    // Meaning depends on destinationKind: an absolute folder, a folder relative
    // to a flash drive's root, a folder inside a share or a cloud account, or
    // the local folder of a vault; empty for the peer link.
    QString destinationPath;
    // Keyed by DestinationOption; in memory only, like sourceOptions.
    QMap<int, QVariant> destinationOptions;
    QByteArray destinationProtectedOptions;

    bool allowChangesBackToSource = false;
    bool allowDeletionsOnDestination = false;
    bool keepVersionsOnSource = false;
    bool keepVersionsOnDestination = false;
    int sourceVersions = 0;
    int destinationVersions = 0;

    bool excludePatterns = false;
    bool excludeFilesAndFolders = false;
    // Paths relative to the source folder.
    QStringList includeList;
    QStringList excludeList;
    QStringList excludePatternList;

    int trigger = 0;  // one SyncTrigger value
    int weekdays = 0; // Monday 1 ... Sunday 64
    int reserved = 0; // always written as 0, never read
    int intervalMinutes = 0;
    int minute = 0;
    int hour = 0; // as entered beside the AM/PM choice
    int amPm = 0; // 0 AM, 1 PM

    // An option the map lacks reads as an invalid QVariant (an empty text);
    // the map is left as it was.
    QVariant destinationOption(int key) const { return destinationOptions.value(key); }
    QVariant sourceOption(int key) const { return sourceOptions.value(key); }
};

typedef QList<SyncEntry> SyncEntryList;

// The stream form, at the system's stream version (use DataStream). Only the
// protected blocks are written, never the option maps; a record read back keeps
// the maps it had. A read that fails (truncated or corrupt data) leaves the
// stream's status set and the record unchanged, never half filled.
QDataStream &operator<<(QDataStream &stream, const SyncEntry &entry);
QDataStream &operator>>(QDataStream &stream, SyncEntry &entry);

// The job list, read by hand (the toolkit's list reader reserves whatever
// count is stored); the toolkit's writer gives the same form. Registered as
// the list's stream operator, so the settings' variant reads through it. A
// failed read leaves the list unchanged.
QDataStream &operator>>(QDataStream &stream, SyncEntryList &list);

Q_DECLARE_METATYPE(SyncEntry)
Q_DECLARE_METATYPE(SyncEntryList)

// Registers every type that crosses threads in queued signals or is stored as
// a variant in the settings file: "SyncEntry", "SyncEntryList" (with its stream
// operators, so a QVariant holding the list streams under that name),
// "DeleteRequest" and "APMState". Call once on the GUI thread before the first
// engine or the settings store is created; calling it again is harmless.
void registerSyncTypes();
