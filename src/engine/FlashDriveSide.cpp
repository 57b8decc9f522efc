/*
 * Serves a folder on a removable drive by resolving the drive's serial to its present mount point
 * and handing that root to the inherited local code. preparePass sets up the database on the root
 * that available or applySettings last stored.
 */
#include "engine/FlashDriveSide.h"

#include "core/JobRecord.h"
#include "core/USB.h"

FlashDriveSide::FlashDriveSide(const SyncEntry &entry) : LocalSide(entry, Destination)
{
    takeFolder(entry);
}

// Drops one leading slash: "/Backup/x" becomes "Backup/x", which mountedRoot joins to the mount
// point.
void FlashDriveSide::takeFolder(const SyncEntry &entry)
{
    folder = entry.destinationPath;
    if (folder.startsWith(QLatin1Char('/')))
        folder.remove(0, 1);
}

// Empty when the drive is absent or has no mount point; callers check this before setRoot.
QString FlashDriveSide::mountedRoot() const
{
    const QString serial = job.destinationOption(DestinationOption::DriveSerial).toString();
    if (!USB::isPresent(serial))
        return QString();
    const QString mountPoint = USB::mountPoint(serial);
    if (mountPoint.isEmpty())
        return QString();
    return withSlash(JobRecord::drivePath(mountPoint, folder));
}

// The false defers loading the state file until baselineWanted is emitted.
void FlashDriveSide::open()
{
    // Set up at the start of the first pass, on the mount point found then.
    install(withDigests(new Folder), false);
}

void FlashDriveSide::applySettings(const SyncEntry &, const SyncEntry &entry)
{
    takeSettings(entry);
    // Must precede mountedRoot, which reads the folder.
    takeFolder(entry);
    // An absent drive: the next pass prepares the database on its mount point.
    const QString mounted = mountedRoot();
    if (mounted.isEmpty())
        return;
    setRoot(mounted);
    setUpDatabase(*database(), mounted, job);
    emit baselineWanted(database());
}

void FlashDriveSide::preparePass()
{
    setUpDatabase(*database(), root(), job);
    emit baselineWanted(database());
}

bool FlashDriveSide::available(bool, const Folder &baseline, QString *why)
{
    const QString mounted = mountedRoot();
    // Leaves why untouched, which stands for the common "not available".
    if (mounted.isEmpty())
        return false;
    setRoot(mounted);
    return folderAvailable(baseline, why);
}

RootIdentity FlashDriveSide::identityNow() const
{
    return RootIdentity::ofFlashDrive(root(),
                                      job.destinationOption(DestinationOption::DriveSerial).toString());
}
