#pragma once
// The rules of a job record that every editor of it follows: the wizard that
// makes a record, the job page that changes one, and the engine where it
// finds a destination's folder. One row per destination kind says which
// settings page shows it, which icon stands for it and which checks its path
// meets; a new kind needs one row here. The checks return texts for the
// user, translated in the context "JobRecord". Constant tables and pure
// functions (the flash-drive table is read for a drive's mount point): any
// thread.

#include "core/SyncEntry.h"

#include <QString>
#include <QStringList>

namespace JobRecord {

// What the wizard and the job page let the user set. A stored record is
// brought inside these bounds when it is loaded, and the trash never keeps
// more versions than the page offers.
constexpr int MinVersions = 1;
constexpr int MaxVersions = 99;
constexpr int MinIntervalMinutes = 1;
constexpr int MaxIntervalMinutes = 999;
constexpr int MaxMinute = 59;
constexpr int MinHour = 1; // beside AM or PM; 12 stands for 0
constexpr int MaxHour = 12;
constexpr int AllWeekdays = 127;
constexpr int MaxLocationKind = LocationKind::Vault;

struct DestinationKindRow
{
    int kind;         // DestinationKind
    int locationKind; // LocationKind the wizard gives it, and so its icon
    int wizardPage;   // page of the wizard's destination stack
    int jobPage;      // page of the job page's destination stack
    bool localFolder; // writes into a folder of this computer
    bool fullPath;    // the record's path is a full path of this computer
    bool offerFolder; // a missing folder is offered for creation
};

// Every kind, in the order the wizard offers them.
const QList<DestinationKindRow> &destinationKinds();
// The row of a kind; null for a kind outside the table.
const DestinationKindRow *destinationKind(int kind);
// The icon resource of a kind's row; empty outside the table.
QString destinationIcon(int kind);

// A folder on a flash drive below the drive's mount point, one slash between
// them whether the record's folder starts with one or not (the mount point
// alone for the drive's root). Empty when the mount point is (the drive is
// absent).
QString drivePath(const QString &mountPoint, const QString &onDrive);

// The folder of this computer the destination writes into: the path itself,
// or for a flash drive the path on the drive now mounted. Empty for kinds
// without one, and for a drive that is absent (then driveMissing is set).
QString localDestinationFolder(const SyncEntry &entry, bool *driveMissing = nullptr);

// The first reason the record may not be kept, or an empty text: a name, a
// full source path, a full destination path where the kind needs one, and a
// destination apart from the source.
QString recordProblem(const SyncEntry &entry);

// The one form a flash drive's folder is kept in: the path on the drive with
// its leading "/", the drive's root being "/". Older records hold it without
// the slash; both name the same folder.
QString driveFolder(const QString &onDrive);

// What the user typed into a flash drive's folder field, read against the
// drive's mount point. A full path below the mount point becomes the folder
// on the drive; a folder of this computer that the drive does not hold
// would be looked for on the drive and never found, so it is refused (the
// text says why). Without a mount point (the drive is absent) nothing can be
// told and the text stays as it is.
struct DriveFolderReading
{
    QString folder;  // what the record keeps; unset when refused
    QString problem; // the refusal, or an empty text
};
DriveFolderReading readDriveFolder(const QString &mountPoint, const QString &typed);

// A folder chosen in a chooser opened on the drive, as the record keeps it;
// empty when it lies outside the drive.
QString chosenDriveFolder(const QString &mountPoint, const QString &chosen);

// Whether two records name the same places: the source, the destination's
// kind, folder, drive and share. Another place makes the last synchronised
// tree describe somewhere else.
bool sameLocations(const SyncEntry &a, const SyncEntry &b);

// The local destination folder that is offered for creation when it is
// missing; empty when the kind's row offers none or the drive is absent.
QString folderToOffer(const SyncEntry &entry);

// The texts of the folder question every editor asks, and of its answers.
QString missingFolderQuestion(const QString &folder);
QString notAFolder(const QString &path);
QString folderNotCreated(const QString &folder);
QString chooseOnTheDrive();

// Values with which the schedule never fires, one text each.
QStringList scheduleProblems(const SyncEntry &entry);
// The page of the schedule stack a trigger shows (0: none).
int schedulePage(int trigger);

// A stored record read back as the editors could have made it. Values
// outside what they can set are brought to the nearest one they can (a
// trigger no editor offers becomes Manual, so the job waits to be asked);
// each change of a value the job uses is named in changes, one it does not
// use (the versions of a side that keeps none) is changed unsaid. A record
// no editor could have made at all (no identity, an unknown destination
// kind, no name, a source or destination that is not a full path where one
// is needed) is refused, and refusal says why. The texts do not name the job.
struct StoredReading
{
    QString refusal;
    QStringList changes;
};
StoredReading readStored(SyncEntry &entry);

} // namespace JobRecord
