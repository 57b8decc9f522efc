#include "core/JobRecord.h"

#include "core/LocationIcons.h"
#include "core/PathGuard.h"
#include "core/USB.h"

#include <QCoreApplication>

namespace JobRecord {

namespace {

QString text(const char *source)
{
    return QCoreApplication::translate("JobRecord", source);
}

} // namespace

const QList<DestinationKindRow> &destinationKinds()
{
    // kind, location kind, wizard page, job page, local folder, full path, offer folder
    static const QList<DestinationKindRow> table = {
        {DestinationKind::LocalFolder, LocationKind::LocalFolder, 0, 0, true, true, true},
        {DestinationKind::SmbShare, LocationKind::NasServer, 2, 2, false, false, false},
        {DestinationKind::FlashDrive, LocationKind::FlashDrive, 3, 0, true, false, true},
        {DestinationKind::Dropbox, LocationKind::Dropbox, 4, 3, false, false, false},
        {DestinationKind::GoogleDrive, LocationKind::GoogleDrive, 4, 3, false, false, false},
        {DestinationKind::OneDrive, LocationKind::OneDrive, 4, 3, false, false, false},
        {DestinationKind::Vault, LocationKind::Vault, 5, 4, true, true, false},
        {DestinationKind::NetworkPeer, LocationKind::NetworkPeer, 1, 1, false, false, false},
    };
    return table;
}

const DestinationKindRow *destinationKind(int kind)
{
    for (const DestinationKindRow &row : destinationKinds())
        if (row.kind == kind)
            return &row;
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
    QString folder = onDrive;
    while (folder.startsWith(QLatin1Char('/')))
        folder.remove(0, 1);
    QString root = mountPoint;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return root + folder;
}

QString localDestinationFolder(const SyncEntry &entry, bool *driveMissing)
{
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
    if (!row || !row->localFolder)
        return QString();
    if (row->fullPath && !PathGuard::isUsableRoot(entry.destinationPath))
        return text("Please choose the destination folder (a full path).");
    // An absent drive has no folder to compare; the engine waits for it.
    const QString destination = localDestinationFolder(entry);
    if (!destination.isEmpty() && PathGuard::foldersOverlap(entry.sourcePath, destination))
        return text("The destination folder must not be the source folder, lie inside it or contain it.");
    return QString();
}

QStringList scheduleProblems(const SyncEntry &entry)
{
    QStringList problems;
    const bool timed = entry.trigger == SyncTrigger::Hourly || entry.trigger == SyncTrigger::Daily ||
                       entry.trigger == SyncTrigger::Weekly;
    const bool atHour = entry.trigger == SyncTrigger::Daily || entry.trigger == SyncTrigger::Weekly;
    if (timed && (entry.minute < 0 || entry.minute > 59))
        problems << text("The minute must lie between 0 and 59.");
    if (atHour && (entry.hour < 0 || entry.hour > 12))
        problems << text("The hour must lie between 0 and 12 beside AM or PM.");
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
        return 0;
    }
}

} // namespace JobRecord
