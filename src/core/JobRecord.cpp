/*
 * Judges job records and works out which folder of this computer a destination writes to. The
 * folder functions look up the row of the entry's destination kind, and its flags choose between
 * the path as stored and a path on a mounted drive. A drive's folder goes through driveFolder,
 * which gives it one spelling, before it is joined to a mount point or compared with another.
 * recordProblem and scheduleProblems only report, while readStored corrects the entry it is given
 * in place, or refuses it. The only state kept here is a constant table.
 */
#include "core/JobRecord.h"

#include "core/LocationIcons.h"
#include "core/PathGuard.h"
#include "core/USB.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace JobRecord {

namespace {

QString text(const char *source)
{
    // The context must stay "JobRecord", or translations filed under it are no longer found and
    // the source text is shown instead.
    return QCoreApplication::translate("JobRecord", source);
}

QString option(const SyncEntry &entry, int key)
{
    return entry.destinationOption(key).toString();
}

// The mount point as a folder of this computer; empty for an absent drive
// and for "/", below which every full path would count as on the drive.
QString driveRoot(const QString &mountPoint)
{
    const QString root = QDir::cleanPath(mountPoint);
    return mountPoint.isEmpty() || root == QDir::rootPath() ? QString() : root;
}

// The folder on the drive a full path below the root names; empty outside.
QString belowRoot(const QString &root, const QString &path)
{
    // Cleaning first settles ".." and doubled slashes, so "/media/stick/../x" is compared as
    // "/media/x" and does not pass for a folder on the drive.
    const QString folder = QDir::cleanPath(path);
    if (folder == root)
        return QStringLiteral("/");
    // The added slash keeps a sibling out: with the root "/media/stick", "/media/stick/Backup"
    // gives "/Backup", while "/media/stick2/Backup" gives an empty text.
    if (folder.startsWith(root + QLatin1Char('/')))
        return folder.mid(root.size());
    return QString();
}

} // namespace

const QList<DestinationKindRow> &destinationKinds()
{
    // kind, location kind, local folder, full path, offer folder
    static const QList<DestinationKindRow> table = {
        {DestinationKind::LocalFolder, LocationKind::LocalFolder, true, true, true},
        {DestinationKind::NetworkPeer, LocationKind::NetworkPeer, false, false, false},
        {DestinationKind::FlashDrive, LocationKind::FlashDrive, true, false, true},
        {DestinationKind::SmbShare, LocationKind::NasServer, false, false, false},
        {DestinationKind::Dropbox, LocationKind::Dropbox, false, false, false},
        {DestinationKind::GoogleDrive, LocationKind::GoogleDrive, false, false, false},
        {DestinationKind::OneDrive, LocationKind::OneDrive, false, false, false},
        {DestinationKind::Vault, LocationKind::Vault, true, true, false},
    };
    // The table is built on the first call and lives until the program ends, so the row pointers
    // destinationKind hands out stay valid.
    return table;
}

const DestinationKindRow *destinationKind(int kind)
{
    for (const DestinationKindRow &row : destinationKinds())
        if (row.kind == kind)
            return &row;
    // Callers must test for null before they read a flag, since a stored record can carry any
    // number as its kind.
    return nullptr;
}

QString destinationIcon(int kind)
{
    const DestinationKindRow *row = destinationKind(kind);
    return row ? locationIcon(row->locationKind) : QString();
}

QString drivePath(const QString &mountPoint, const QString &onDrive)
{
    if (mountPoint.isEmpty())
        return QString();
    // ".." above the drive's root would lead off the drive.
    const QString folder = driveFolder(onDrive);
    // The slash in the second test matters: a folder such as "/..old" is an ordinary name and is
    // let through.
    if (folder == QLatin1String("/..") || folder.startsWith(QLatin1String("/../")))
        return QString();
    QString root = mountPoint;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    // driveFolder always gives a leading slash, which mid(1) drops because root already ends with
    // one. "/media/stick" and "Backup" give "/media/stick/Backup"; the drive's root gives
    // "/media/stick/", with its final slash.
    return root + folder.mid(1);
}

QString localDestinationFolder(const SyncEntry &entry, bool *driveMissing)
{
    // The flag is cleared first, so a caller's old value does not survive the early returns below.
    if (driveMissing)
        *driveMissing = false;
    const DestinationKindRow *row = destinationKind(entry.destinationKind);
    if (!row || !row->localFolder)
        return QString();
    if (row->fullPath)
        return entry.destinationPath;
    const QString folder =
        drivePath(USB::mountPoint(entry.destinationOption(DestinationOption::DriveSerial).toString()),
                  entry.destinationPath);
    if (folder.isEmpty() && driveMissing)
        *driveMissing = true;
    return folder;
}

QString recordProblem(const SyncEntry &entry)
{
    if (entry.name.trimmed().isEmpty())
        return text("Please give the job a name.");
    if (!PathGuard::isUsableRoot(entry.sourcePath))
        return text("Please choose the source folder (a full path).");
    const DestinationKindRow *row = destinationKind(entry.destinationKind);
    // A kind without a local folder has nothing more to check here, so only its name and source
    // have been judged.
    if (!row || !row->localFolder)
        return QString();
    if (row->fullPath && !PathGuard::isUsableRoot(entry.destinationPath))
        return text("Please choose the destination folder (a full path).");
    // An absent drive has no folder to compare; the engine waits for it.
    const QString destination = localDestinationFolder(entry);
    // This catches nesting both ways: with the source "/home/docs", both "/home/docs/copy" and
    // "/home" are refused as destinations.
    if (!destination.isEmpty() && PathGuard::foldersOverlap(entry.sourcePath, destination))
        return text("The destination folder must not be the source folder, lie inside it or contain it.");
    return QString();
}

QString driveFolder(const QString &onDrive)
{
    // The slash put in front makes older records and new ones alike: "Backup" and "/Backup/" both
    // become "/Backup", and an empty text becomes "/", the drive's root.
    QString folder = QDir::cleanPath(QLatin1Char('/') + onDrive);
    // A text that already began with a slash now has two, and cleanPath may keep a leading pair on
    // some platforms, so the surplus is removed here.
    while (folder.startsWith(QLatin1String("//")))
        folder.remove(0, 1);
    return folder;
}

DriveFolderReading readDriveFolder(const QString &mountPoint, const QString &typed)
{
    const QString root = driveRoot(mountPoint);
    if (root.isEmpty())
        return {typed, QString()};
    // A full path below the mount point is recognised before anything else; otherwise
    // "/media/stick/Backup" would be looked for inside the drive as "media/stick/Backup".
    const QString onDrive = belowRoot(root, typed);
    if (!onDrive.isEmpty())
        return {onDrive, QString()};
    // This path serves only the refusal text. A relative entry is shown from the mount point, so
    // "../x" on "/media/stick" is reported as "/media/x".
    const QString onComputer = QDir::isAbsolutePath(typed) ? typed : mountPoint + QLatin1Char('/') + typed;
    const bool offTheDrive = drivePath(mountPoint, typed).isEmpty();
    // A full path is refused only if it is a folder here and the drive holds nothing of that name.
    // "/Backup" that exists in neither place is accepted as a new folder on the drive, and one
    // that exists in both is taken as the drive's.
    if (offTheDrive || (QDir::isAbsolutePath(typed) && QFileInfo(typed).isDir() &&
                        !QFileInfo::exists(drivePath(mountPoint, typed))))
        return {QString(),
                text("The folder %1 is on this computer, not on the flash drive. Please type the folder on "
                     "the drive (for example /Backup) or choose it with the button beside the field.")
                    .arg(QDir::cleanPath(onComputer))};
    return {driveFolder(typed), QString()};
}

QString chosenDriveFolder(const QString &mountPoint, const QString &chosen)
{
    const QString root = driveRoot(mountPoint);
    return root.isEmpty() || chosen.isEmpty() ? QString() : belowRoot(root, chosen);
}

bool sameLocations(const SyncEntry &a, const SyncEntry &b)
{
    if (a.sourcePath != b.sourcePath || a.destinationKind != b.destinationKind)
        return false;
    switch (a.destinationKind) {
    case DestinationKind::FlashDrive:
        // The folders are compared in their one form, so a record that gains its leading slash
        // still counts as the same place. The serial tells two drives with equal folders apart.
        return option(a, DestinationOption::DriveSerial) == option(b, DestinationOption::DriveSerial) &&
               driveFolder(a.destinationPath) == driveFolder(b.destinationPath);
    case DestinationKind::SmbShare:
        return a.destinationPath == b.destinationPath &&
               option(a, DestinationOption::ServerName) == option(b, DestinationOption::ServerName) &&
               option(a, DestinationOption::ShareName) == option(b, DestinationOption::ShareName);
    default:
        return a.destinationPath == b.destinationPath;
    }
}

QString folderToOffer(const SyncEntry &entry)
{
    const DestinationKindRow *row = destinationKind(entry.destinationKind);
    if (!row || !row->offerFolder)
        return QString();
    const QString folder = localDestinationFolder(entry);
    // Cleaning drops the final slash drivePath leaves for a drive's root, so the user is shown
    // "/media/stick".
    return folder.isEmpty() ? QString() : QDir::cleanPath(folder);
}

QString missingFolderQuestion(const QString &folder)
{
    return text("The folder %1 does not exist.").arg(folder) + QLatin1Char('\n') +
           text("Do you want to create this folder?");
}

QString notAFolder(const QString &path)
{
    return text("%1 is not a folder.").arg(path);
}

QString folderNotCreated(const QString &folder)
{
    return text("The folder %1 could not be created.").arg(folder);
}

QString chooseOnTheDrive()
{
    return text("Please choose a folder on the flash drive.");
}

QStringList scheduleProblems(const SyncEntry &entry)
{
    QStringList problems;
    const bool timed = entry.trigger == SyncTrigger::Hourly || entry.trigger == SyncTrigger::Daily ||
                       entry.trigger == SyncTrigger::Weekly;
    const bool atHour = entry.trigger == SyncTrigger::Daily || entry.trigger == SyncTrigger::Weekly;
    if (timed && (entry.minute < 0 || entry.minute > 59))
        problems << text("The minute must lie between 0 and 59.");
    // An hour of 0 passes here although the editors' range starts at MinHour; readStored turns it
    // into 12.
    if (atHour && (entry.hour < 0 || entry.hour > 12))
        problems << text("The hour must lie between 0 and 12 beside AM or PM.");
    // Only the seven low bits stand for days, so a value of 128 counts as no day at all.
    if (entry.trigger == SyncTrigger::Weekly && (entry.weekdays & 127) == 0)
        problems << text("No weekday is chosen.");
    return problems;
}

int schedulePage(int trigger)
{
    switch (trigger) {
    case SyncTrigger::Interval:
        return 1;
    case SyncTrigger::Hourly:
        return 2;
    case SyncTrigger::Daily:
        return 3;
    case SyncTrigger::Weekly:
        return 4;
    default:
        // Manual, startup and automatic jobs have no times to set, and an unknown trigger is
        // treated like them.
        return 0;
    }
}

namespace {

bool knownTrigger(int trigger)
{
    // A new trigger must be added here too, or readStored turns every stored job that uses it into
    // a manual one.
    switch (trigger) {
    case SyncTrigger::Manual:
    case SyncTrigger::Startup:
    case SyncTrigger::Automatic:
    case SyncTrigger::Interval:
    case SyncTrigger::Hourly:
    case SyncTrigger::Daily:
    case SyncTrigger::Weekly:
        return true;
    default:
        return false;
    }
}

// Brings a value inside [low, high]. A change of a value the job uses is
// named with its old and new value; one it does not use (the interval of a
// manual job) is only made one the editors would show.
void bound(int &value, int low, int high, bool used, const char *what, QStringList &changes)
{
    const int was = value;
    value = qBound(low, value, high);
    // With the bounds 1 and 99, a stored 150 becomes 99 and the text names both numbers; an unused
    // value is corrected without a text.
    if (value != was && used)
        changes << text(what).arg(was).arg(value);
}

} // namespace

StoredReading readStored(SyncEntry &entry)
{
    StoredReading reading;
    const DestinationKindRow *row = destinationKind(entry.destinationKind);
    // The order matters: row is tested for null before the last branch reads its flag, and only
    // the first reason is reported.
    if (entry.id.isNull())
        reading.refusal = text("it has no identity");
    else if (!row)
        reading.refusal = text("its destination kind %1 is unknown").arg(entry.destinationKind);
    else if (entry.name.trimmed().isEmpty())
        reading.refusal = text("it has no name");
    else if (!PathGuard::isUsableRoot(entry.sourcePath))
        reading.refusal = text("its source folder \"%1\" is not a full path").arg(entry.sourcePath);
    else if (row->fullPath && !PathGuard::isUsableRoot(entry.destinationPath))
        reading.refusal = text("its destination folder \"%1\" is not a full path").arg(entry.destinationPath);
    // A refused entry is returned unchanged, as corrections start below. From here on row is not
    // null.
    if (!reading.refusal.isEmpty())
        return reading;

    QStringList &changes = reading.changes;
    if (entry.locationKind < 0 || entry.locationKind > MaxLocationKind) {
        changes << text("its icon %1 is unknown; it shows its destination's").arg(entry.locationKind);
        entry.locationKind = row->locationKind;
    }
    if (!knownTrigger(entry.trigger)) {
        changes << text("its trigger %1 is unknown; it now starts only when asked").arg(entry.trigger);
        entry.trigger = SyncTrigger::Manual;
    }
    // Read after an unknown trigger has become Manual, so the times of such a job count as unused
    // and are corrected without a text.
    const int trigger = entry.trigger;
    const bool atMinute =
        trigger == SyncTrigger::Hourly || trigger == SyncTrigger::Daily || trigger == SyncTrigger::Weekly;
    const bool atHour = trigger == SyncTrigger::Daily || trigger == SyncTrigger::Weekly;
    bound(entry.sourceVersions, MinVersions, MaxVersions, entry.keepVersionsOnSource,
          "the versions kept on the source, %1, are now %2", changes);
    bound(entry.destinationVersions, MinVersions, MaxVersions, entry.keepVersionsOnDestination,
          "the versions kept on the destination, %1, are now %2", changes);
    bound(entry.intervalMinutes, MinIntervalMinutes, MaxIntervalMinutes, trigger == SyncTrigger::Interval,
          "the interval of %1 minutes is now %2 minutes", changes);
    bound(entry.minute, 0, MaxMinute, atMinute, "the minute %1 is now %2", changes);
    // The schedule reads the hour beside AM or PM modulo 12: 0 and 24 are 12.
    if (entry.hour < MinHour || entry.hour > MaxHour) {
        const int was = entry.hour;
        // 13 becomes 1 and 25 becomes 1, while a negative hour or a multiple of 12 becomes 12. The
        // AM/PM choice is not touched by this.
        entry.hour = entry.hour >= 0 && entry.hour % 12 != 0 ? entry.hour % 12 : MaxHour;
        if (atHour)
            changes << text("the hour %1 is now %2").arg(was).arg(entry.hour);
    }
    if (entry.amPm != 0 && entry.amPm != 1) {
        const int was = entry.amPm;
        // The nearer end is taken: -1 becomes 0 (AM) and 2 becomes 1 (PM).
        entry.amPm = entry.amPm < 0 ? 0 : 1;
        if (atHour)
            changes << text("the AM/PM choice %1 is now %2")
                           .arg(was)
                           .arg(entry.amPm == 0 ? QStringLiteral("AM") : QStringLiteral("PM"));
    }
    // A weekly job without a day would never run, unsaid; the editors
    // refuse to keep such a schedule, and the job waits to be asked.
    const bool noDay = (entry.weekdays & AllWeekdays) == 0;
    if (entry.weekdays & ~AllWeekdays) {
        // 129 becomes 1: the bit above the seven days goes and the first one stays. A weekly job
        // left without a day gets only the text below, not both.
        entry.weekdays &= AllWeekdays;
        if (trigger == SyncTrigger::Weekly && !noDay)
            changes << text("days of the week that do not exist were dropped");
    }
    if (trigger == SyncTrigger::Weekly && noDay) {
        changes << text("it runs weekly on no day of the week; it now starts only when asked");
        entry.trigger = SyncTrigger::Manual;
    }
    return reading;
}

} // namespace JobRecord
