// The one set of job-record rules the wizard, the job page and the engine
// share, over real folders and a fixed flash-drive table: the kind table,
// the drive-path join, the flash-drive field and chooser, the record checks,
// the places whose change starts a job over, the schedule checks, and a
// stored record read back within what the editors can set.

#include "core/JobRecord.h"
#include "core/LocationIcons.h"
#include "core/PathGuard.h"
#include "core/ProtectedStorage.h"
#include "core/Settings.h"
#include "core/USB.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

// What a record the wizard or the job page made holds, field by field.
QString outsideTheEditors(const SyncEntry &e)
{
    // Returns an empty string for a record within bounds, otherwise a short word for the first
    // group of fields that fails. The row comes first because the path check below reads
    // row->fullPath; an unknown kind has no row, so leaving here also keeps that read off a null
    // pointer.
    const JobRecord::DestinationKindRow *row = JobRecord::destinationKind(e.destinationKind);
    if (!row)
        return QStringLiteral("kind");
    // The destination is held to a usable full path only where the kind's row asks for one. A
    // share job may keep a bare name such as "photos" there, and testing it for every kind would
    // report good share records.
    if (e.id.isNull() || e.name.trimmed().isEmpty() || !PathGuard::isUsableRoot(e.sourcePath) ||
        (row->fullPath && !PathGuard::isUsableRoot(e.destinationPath)))
        return QStringLiteral("id, name or path");
    // Both ends count as inside, so a version count of exactly MinVersions or MaxVersions passes.
    const auto inside = [](int v, int low, int high) { return v >= low && v <= high; };
    if (!inside(e.sourceVersions, JobRecord::MinVersions, JobRecord::MaxVersions) ||
        !inside(e.destinationVersions, JobRecord::MinVersions, JobRecord::MaxVersions))
        return QStringLiteral("versions");
    // The mask test fails on any bit that is no weekday: 0x181 holds 0x180 beyond the seven day
    // bits. A value of 0 passes here, because only some triggers need a day; the scheduleProblems
    // call further down decides that.
    if (!inside(e.intervalMinutes, JobRecord::MinIntervalMinutes, JobRecord::MaxIntervalMinutes) ||
        !inside(e.minute, 0, JobRecord::MaxMinute) ||
        !inside(e.hour, JobRecord::MinHour, JobRecord::MaxHour) || !inside(e.amPm, 0, 1) ||
        (e.weekdays & ~JobRecord::AllWeekdays))
        return QStringLiteral("schedule");
    // A schedule page of 0 is fine only for the three triggers named here. Any other trigger with
    // page 0, such as two bits set at once, is one the editors do not offer.
    if (JobRecord::schedulePage(e.trigger) == 0 && e.trigger != SyncTrigger::Manual &&
        e.trigger != SyncTrigger::Startup && e.trigger != SyncTrigger::Automatic)
        return QStringLiteral("trigger");
    if (!inside(e.locationKind, 0, JobRecord::MaxLocationKind))
        return QStringLiteral("icon");
    // The ranges above look at each number by itself. This call judges them together with the
    // trigger, and so catches a weekly job whose weekdays are 0, though every single number is in
    // range.
    if (!JobRecord::scheduleProblems(e).isEmpty())
        return QStringLiteral("schedule that never fires");
    return QString();
}

} // namespace

// Qt Test calls the private slots in the order they are declared, and runs a slot that has a
// "_data" partner once for each row. The slots share one temporary folder and one process-wide
// drive table, both set up in initTestCase. Tables are built before the folder's path can be
// written into them, so rows say "@" and the test body puts the real path in.
class TestJobRecord : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other slots. It makes "src" and "stick/Backup" but not "dst", so rows
    // that use "@/dst" work with a folder that does not exist.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("src"))));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("stick/Backup"))));
        // The only drive the tests can see is "stick/" with the serial "S1", whatever is plugged
        // into the machine. The source has to be set before refreshDrives, which then fills the
        // drive list from it; a row naming another serial, such as "S9", stands for an absent
        // drive.
        auto volumes = std::make_shared<FixedVolumeSource>();
        volumes->setVolumes(
            {{dir.filePath(QStringLiteral("stick/")), QStringLiteral("8:17"), QStringLiteral("S1")}});
        USB::setVolumeSource(volumes);
        USB::instance()->refreshDrives();
    }

    // Every kind has one row, each with an icon.
    void everyKindHasARow()
    {
        // The loop relies on the kinds being consecutive numbers from LocalFolder to Vault. A kind
        // numbered after Vault would not be reached until the upper bound is moved.
        for (int kind = DestinationKind::LocalFolder; kind <= DestinationKind::Vault; ++kind) {
            const JobRecord::DestinationKindRow *row = JobRecord::destinationKind(kind);
            // A failed QVERIFY2 returns from the slot, so the row is not read through a null
            // pointer on the next line. The message gives the number of the kind without a row.
            QVERIFY2(row, qPrintable(QString::number(kind)));
            QCOMPARE(row->kind, kind);
            QVERIFY(!JobRecord::destinationIcon(kind).isEmpty());
        }
        // An unknown number gives a null row and an empty icon name, with no fallback to another
        // kind. Callers have to test the row before they use it, as outsideTheEditors does.
        QVERIFY(!JobRecord::destinationKind(99));
        QVERIFY(JobRecord::destinationIcon(99).isEmpty());
    }

    // The wizard stored "/Backup", the job page "Backup", and each joined
    // them its own way ("…stick//Backup", "…stickBackup").
    void drivePath_data()
    {
        // Each row gives the mount point, the folder as stored in the record, and the joined path.
        // Exactly one slash must stand between the two parts, whichever of them brings it.
        QTest::addColumn<QString>("mountPoint");
        QTest::addColumn<QString>("onDrive");
        QTest::addColumn<QString>("expected");
        QTest::newRow("folder with a slash") << "/media/s/"
                                             << "/Backup"
                                             << "/media/s/Backup";
        QTest::newRow("folder without one") << "/media/s/"
                                            << "Backup"
                                            << "/media/s/Backup";
        // Neither part brings a slash here, so the join has to add one; plain concatenation would
        // give "/media/sBackup/x", a folder beside the drive.
        QTest::newRow("mount point without its slash") << "/media/s"
                                                       << "Backup/x"
                                                       << "/media/s/Backup/x";
        QTest::newRow("several slashes") << "/media/s/"
                                         << "//Backup"
                                         << "/media/s/Backup";
        // The drive's root keeps the slash at its end, and the empty folder below gives the same
        // result: "/" and "" both mean the root.
        QTest::newRow("the drive's root") << "/media/s/"
                                          << "/"
                                          << "/media/s/";
        QTest::newRow("empty folder") << "/media/s/"
                                      << ""
                                      << "/media/s/";
        // Without a mount point the answer is empty. Returning "/Backup" would name a folder on
        // this computer's own disk, and a sync would write there while the drive is away.
        QTest::newRow("absent drive") << ""
                                      << "/Backup"
                                      << "";
        // Joined as it stood, "/media/s/../x": a folder off the drive.
        QTest::newRow("above the drive's root") << "/media/s/"
                                                << "../x"
                                                << "";
        // A ".." is not refused as such, only a path that ends up above the root. "/a/../Backup"
        // cleans to "/Backup" and stays on the drive.
        QTest::newRow("down and up again") << "/media/s/"
                                           << "/a/../Backup"
                                           << "/media/s/Backup";
    }

    void drivePath()
    {
        QFETCH(QString, mountPoint);
        QFETCH(QString, onDrive);
        QFETCH(QString, expected);
        QCOMPARE(JobRecord::drivePath(mountPoint, onDrive), expected);
    }

    // One row per record; "@" stands for the test's folder. Both editors
    // refuse what is refused here, in these words.
    void recordProblem_data()
    {
        // Each row is put to three functions: recordProblem for the text, localDestinationFolder
        // for the folder, and folderToOffer for what may be created. They answer independently, so
        // a row can expect a problem and a folder at once.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("problem"); // a part of the text; empty: none
        QTest::addColumn<QString>("folder");  // the local destination folder
        QTest::addColumn<bool>("offered");    // offered for creation when missing

        const int local = DestinationKind::LocalFolder, flash = DestinationKind::FlashDrive,
                  vault = DestinationKind::Vault, smb = DestinationKind::SmbShare;
        QTest::newRow("local, apart") << local << "Job"
                                      << "@/src"
                                      << "@/dst"
                                      << ""
                                      << ""
                                      << "@/dst" << true;
        // A name of two spaces counts as no name, so the check has to trim first. The folder is
        // still worked out and offered, since neither answer looks at the name.
        QTest::newRow("no name") << local << "  "
                                 << "@/src"
                                 << "@/dst"
                                 << ""
                                 << "a name"
                                 << "@/dst" << true;
        // The job page took "/" as a source; the engine would sync the root.
        QTest::newRow("source is the root") << local << "Job"
                                            << "/"
                                            << "@/dst"
                                            << ""
                                            << "source folder"
                                            << "@/dst" << true;
        QTest::newRow("relative source") << local << "Job"
                                         << "src"
                                         << "@/dst"
                                         << ""
                                         << "source folder"
                                         << "@/dst" << true;
        // The relative "dst" comes back as it stands and is even offered. An offer therefore does
        // not mean that the record is good: recordProblem has to be asked as well before a folder
        // is created.
        QTest::newRow("relative destination") << local << "Job"
                                              << "@/src"
                                              << "dst"
                                              << ""
                                              << "destination folder"
                                              << "dst" << true;
        // The destination lies below the source, so a sync would copy its own output again. The
        // vault row after it nests the other way round, with "@" holding "@/src"; both directions
        // are refused with the same words.
        QTest::newRow("destination inside the source") << local << "Job"
                                                       << "@/src"
                                                       << "@/src/in"
                                                       << ""
                                                       << "must not be the source"
                                                       << "@/src/in" << true;
        QTest::newRow("vault containing the source") << vault << "Job"
                                                     << "@/src"
                                                     << "@"
                                                     << ""
                                                     << "must not be the source"
                                                     << "@" << false;
        // A vault needs a full path just as a local folder does, so an empty one is a problem. In
        // both vault rows nothing is offered for creation, even where the local folder is known.
        QTest::newRow("vault without a path") << vault << "Job"
                                              << "@/src"
                                              << ""
                                              << ""
                                              << "destination folder"
                                              << "" << false;
        // "Backup" is joined to the mount point of the drive with serial "S1". That folder was
        // made in initTestCase and is offered all the same, so folderToOffer does not tell whether
        // a folder exists.
        QTest::newRow("flash, relative folder") << flash << "Job"
                                                << "@/src"
                                                << "Backup"
                                                << "S1"
                                                << ""
                                                << "@/stick/Backup" << true;
        QTest::newRow("flash, folder with a slash") << flash << "Job"
                                                    << "@/src"
                                                    << "/Backup"
                                                    << "S1"
                                                    << ""
                                                    << "@/stick/Backup" << true;
        // The stored path "/" says nothing about the source until it is joined to the mount point.
        // It then becomes "@/stick/", which contains "@/stick/Backup/src", so the nesting check
        // has to use the joined path. No test creates that source folder, so the refusal does not
        // depend on its being there.
        QTest::newRow("flash drive inside the source") << flash << "Job"
                                                       << "@/stick/Backup/src"
                                                       << "/"
                                                       << "S1"
                                                       << "must not be the source"
                                                       << "@/stick/" << true;
        // An absent drive keeps the record: the engine waits for the drive.
        QTest::newRow("flash, drive absent") << flash << "Job"
                                             << "@/src"
                                             << "/Backup"
                                             << "S9"
                                             << ""
                                             << "" << false;
        // A share job with an empty destination path passes, has no folder on this computer and
        // offers none. It must not set driveMissing either, which is kept for a flash drive that
        // is away.
        QTest::newRow("share: no local folder") << smb << "Job"
                                                << "@/src"
                                                << ""
                                                << ""
                                                << ""
                                                << "" << false;
    }

    void recordProblem()
    {
        QFETCH(int, kind);
        QFETCH(QString, name);
        QFETCH(QString, source);
        QFETCH(QString, destination);
        QFETCH(QString, serial);
        QFETCH(QString, problem);
        QFETCH(QString, folder);
        QFETCH(bool, offered);
        const QString root = dir.path();
        SyncEntry entry;
        entry.name = name;
        entry.destinationKind = kind;
        entry.sourcePath = source.replace(QLatin1Char('@'), root);
        entry.destinationPath = destination.replace(QLatin1Char('@'), root);
        // The option is left out when the row gives no serial, so local, vault and share records
        // do not carry an empty drive serial.
        if (!serial.isEmpty())
            entry.destinationOptions.insert(DestinationOption::DriveSerial, serial);
        const QString found = JobRecord::recordProblem(entry);
        if (problem.isEmpty())
            QVERIFY2(found.isEmpty(), qPrintable(found));
        else
            QVERIFY2(found.contains(problem), qPrintable(found));
        // Starts as false so that a call that leaves it alone counts as "not missing". The next
        // statement fills it through the pointer, and only the row with "S9" expects true.
        bool driveMissing = false;
        // replace() changes "folder" itself, so from here on it holds the real path. The
        // comparison with folderToOffer below depends on that and has to stay after this one.
        QCOMPARE(JobRecord::localDestinationFolder(entry, &driveMissing),
                 folder.replace(QLatin1Char('@'), root));
        QCOMPARE(driveMissing, serial == QLatin1String("S9"));
        // The offer comes without a slash at its end: for the drive's root localDestinationFolder
        // gives "@/stick/" but the offer is "@/stick". A record with nothing to offer gives an
        // empty string.
        QCOMPARE(JobRecord::folderToOffer(entry), offered ? QDir::cleanPath(folder) : QString());
    }

    // What either editor's flash-drive field holds, read against the drive
    // mounted at "@/stick/" ("@": the test's folder). The wizard kept
    // "/Backup", the job page "Backup", and each read a folder of this
    // computer its own way (the wizard a relative path against the working
    // folder).
    void readDriveFolder_data()
    {
        // The result is a folder counted from the drive's root, with a slash in front, or empty
        // when the typed text is refused.
        QTest::addColumn<QString>("mountPoint");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("folder"); // what the record keeps; empty when refused
        QTest::newRow("folder on the drive") << "@/stick/"
                                             << "/Backup"
                                             << "/Backup";
        // The slash in front is added and the one at the end dropped, so "Backup/" and "/Backup"
        // are stored alike and later compare as the same folder.
        QTest::newRow("without its slash") << "@/stick/"
                                           << "Backup/"
                                           << "/Backup";
        // A full path below the mount point is cut down to the part on the drive. Stored whole, it
        // would be joined to the mount point a second time by drivePath.
        QTest::newRow("full path below the mount point") << "@/stick/"
                                                         << "@/stick/Backup"
                                                         << "/Backup";
        // The mount point is known as "@/stick/" but typed without its last slash. It still has to
        // be recognised as the drive itself, giving "/", and not be refused as a folder of this
        // computer.
        QTest::newRow("the mount point itself") << "@/stick/"
                                                << "@/stick"
                                                << "/";
        // "@/src" exists on this computer and has no counterpart on the drive, so it is refused.
        // Taken as a folder on the drive, it would quietly put the copy in a deep new folder
        // there.
        QTest::newRow("a folder of this computer") << "@/stick/"
                                                   << "@/src"
                                                   << "";
        // "@/stick2" begins with the letters of "@/stick", so a prefix test without the slash
        // would take it as being on the drive and keep "2" as the folder.
        QTest::newRow("a folder beside the drive whose name starts alike") << "@/stick/"
                                                                           << "@/stick2"
                                                                           << "";
        // The drive holds the same path: that is the folder meant.
        QTest::newRow("a path the drive holds as well") << "@/stick/"
                                                        << "@/both"
                                                        << "@/both";
        // "src" is a real folder in the directory the test makes current. The result is still
        // "/src" on the drive, which shows that a relative name belongs to the drive whatever
        // exists here.
        QTest::newRow("a relative name that exists here") << "@/stick/"
                                                          << "src"
                                                          << "/src";
        // Neither the drive nor this computer holds "New/2024". It is accepted, so a job can name
        // a folder that is still to be created.
        QTest::newRow("not yet on the drive") << "@/stick/"
                                              << "New/2024"
                                              << "/New/2024";
        // Joined below the mount point, ".." would leave the drive.
        QTest::newRow("a way out of the drive") << "@/stick/"
                                                << "../../outside"
                                                << "";
        // Without a mount point there is nothing to compare with, so the text is kept and no
        // problem is reported. A record can thus be edited while its drive is unplugged.
        QTest::newRow("absent drive: left as typed") << ""
                                                     << "@/src"
                                                     << "@/src";
        // With the drive mounted at "/", every absolute path lies below the mount point, so a
        // folder of this computer cannot be told from one on the drive.
        QTest::newRow("drive at the root: nothing to tell") << "/"
                                                            << "@/src"
                                                            << "@/src";
    }

    void readDriveFolder()
    {
        QFETCH(QString, mountPoint);
        QFETCH(QString, typed);
        QFETCH(QString, folder);
        // The lambda takes its text by value, because replace() works in place. The fetched
        // columns keep their "@" and can be expanded again further down.
        const auto at = [this](QString text) { return text.replace(QLatin1Char('@'), dir.path()); };
        // "stick2" and "both" have to exist for their rows to mean anything: the first as a folder
        // of this computer beside the drive, the second as one found in both places.
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("stick2"))));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("both"))));
        // Builds the drive's own copy of the full path. With a test folder of /tmp/x this makes
        // /tmp/x/stick/tmp/x/both, which is where "/tmp/x/both" leads when it is read from the
        // drive's root.
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/stick") + dir.path() + QStringLiteral("/both")));
        // A relative name is never read against the working folder.
        const QString oldCurrent = QDir::currentPath();
        QDir::setCurrent(dir.path());
        const JobRecord::DriveFolderReading reading = JobRecord::readDriveFolder(at(mountPoint), at(typed));
        // The old folder is restored before the first comparison, because a failed QCOMPARE
        // returns at once and would leave the later tests running in the wrong directory.
        QDir::setCurrent(oldCurrent);
        QCOMPARE(reading.folder, at(folder));
        // An empty folder marks a refusal, which must come with a text. If the typed path was
        // absolute, the text must also show it in its cleaned form; a relative one such as
        // "../../outside" need not be repeated.
        if (folder.isEmpty())
            QVERIFY2(reading.problem.contains(QLatin1String("not on the flash drive")) &&
                         (!QDir::isAbsolutePath(at(typed)) ||
                          reading.problem.contains(QDir::cleanPath(at(typed)))),
                     qPrintable(reading.problem));
        else
            QVERIFY2(reading.problem.isEmpty(), qPrintable(reading.problem));
        // What is kept reads back unchanged: Next or Apply twice is the same.
        if (!folder.isEmpty() && !mountPoint.isEmpty() && mountPoint != "/")
            QCOMPARE(JobRecord::readDriveFolder(at(mountPoint), reading.folder).folder, reading.folder);
    }

    void chosenDriveFolder_data()
    {
        // The chooser returns a full path, and the result is the part on the drive in the form the
        // record keeps. The answer follows from the two paths alone, so these /media folders are
        // not created.
        QTest::addColumn<QString>("mountPoint");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("folder");
        QTest::newRow("the drive's root") << "/media/s/"
                                          << "/media/s"
                                          << "/";
        // The mount point goes and so does the slash at the end: "/media/s/Backup/" becomes
        // "/Backup", the same form readDriveFolder gives.
        QTest::newRow("a folder on it") << "/media/s/"
                                        << "/media/s/Backup/"
                                        << "/Backup";
        QTest::newRow("mount point without its slash") << "/media/s"
                                                       << "/media/s/Backup"
                                                       << "/Backup";
        // "/media/s2" shares its first letters with "/media/s" but is another folder, so the
        // comparison has to end at a slash.
        QTest::newRow("beside the drive, alike by name") << "/media/s/"
                                                         << "/media/s2/Backup"
                                                         << "";
        QTest::newRow("another drive") << "/media/t/"
                                       << "/media/s/Backup"
                                       << "";
        // An absent drive, a folder elsewhere and a cancelled chooser all give an empty string, so
        // a caller cannot tell them apart by the result. The root is never empty but "/", which
        // keeps a valid choice distinct from these.
        QTest::newRow("absent drive") << ""
                                      << "/media/s/Backup"
                                      << "";
        QTest::newRow("cancelled") << "/media/s/"
                                   << ""
                                   << "";
    }

    void chosenDriveFolder()
    {
        QFETCH(QString, mountPoint);
        QFETCH(QString, chosen);
        QFETCH(QString, folder);
        QCOMPARE(JobRecord::chosenDriveFolder(mountPoint, chosen), folder);
    }

    // Which edits make the job start over. The wizard kept a drive's
    // folder as "/Backup" and the job page's chooser gave "Backup": choosing
    // the same folder again on the page asked to start over.
    void sameLocations_data()
    {
        // Two records differ only in what a row names. The columns serialB and shareB count only
        // for a flash drive and a share respectively, so the "s" in the local and flash rows has
        // no effect.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("pathA");
        QTest::addColumn<QString>("pathB");
        QTest::addColumn<QString>("serialB");
        QTest::addColumn<QString>("shareB");
        QTest::addColumn<bool>("same");
        const int local = DestinationKind::LocalFolder, flash = DestinationKind::FlashDrive,
                  smb = DestinationKind::SmbShare;
        QTest::newRow("local, unchanged") << local << "/a"
                                          << "/a"
                                          << ""
                                          << "s" << true;
        QTest::newRow("local, another folder") << local << "/a"
                                               << "/b"
                                               << ""
                                               << "s" << false;
        // The two spellings lead to the same folder once joined to the mount point, so the paths
        // have to be compared in one common form and not as raw text. The next row does the same
        // for the root, "/" and "".
        QTest::newRow("flash, with and without the slash") << flash << "/Backup"
                                                           << "Backup"
                                                           << "S1"
                                                           << "s" << true;
        QTest::newRow("flash, the root either way") << flash << "/"
                                                    << ""
                                                    << "S1"
                                                    << "s" << true;
        QTest::newRow("flash, another folder") << flash << "/Backup"
                                               << "/Backup2"
                                               << "S1"
                                               << "s" << false;
        // The path is equal but the serial differs. The same folder name on another stick is
        // another place, so the job has to start over.
        QTest::newRow("flash, another drive") << flash << "/Backup"
                                              << "/Backup"
                                              << "S2"
                                              << "s" << false;
        // Both paths are empty, so only the share name in the options can tell these two places
        // apart.
        QTest::newRow("share, another share") << smb << ""
                                              << ""
                                              << ""
                                              << "t" << false;
        QTest::newRow("share, unchanged") << smb << ""
                                          << ""
                                          << ""
                                          << "s" << true;
    }

    void sameLocations()
    {
        QFETCH(int, kind);
        QFETCH(QString, pathA);
        QFETCH(QString, pathB);
        QFETCH(QString, serialB);
        QFETCH(QString, shareB);
        QFETCH(bool, same);
        SyncEntry a;
        a.sourcePath = QStringLiteral("/src");
        a.destinationKind = kind;
        a.destinationPath = pathA;
        if (kind == DestinationKind::FlashDrive)
            a.destinationOptions.insert(DestinationOption::DriveSerial, QStringLiteral("S1"));
        if (kind == DestinationKind::SmbShare)
            a.destinationOptions.insert(DestinationOption::ShareName, QStringLiteral("s"));
        // Copied after the options are in place, so both records agree in everything that the row
        // does not change. The inserts below then replace the copied serial or share name.
        SyncEntry b = a;
        b.destinationPath = pathB;
        if (kind == DestinationKind::FlashDrive)
            b.destinationOptions.insert(DestinationOption::DriveSerial, serialB);
        if (kind == DestinationKind::SmbShare)
            b.destinationOptions.insert(DestinationOption::ShareName, shareB);
        QCOMPARE(JobRecord::sameLocations(a, b), same);
        // The answer must not depend on which record is the old one and which the new.
        QCOMPARE(JobRecord::sameLocations(b, a), same);
        // A different source is enough to start over, for each kind in the table, even when the
        // destinations are the same.
        b.sourcePath = QStringLiteral("/other");
        QVERIFY(!JobRecord::sameLocations(a, b));
    }

    void scheduleProblems_data()
    {
        // The expected texts are listed in the order in which scheduleProblems reports them, since
        // the test compares them one by one by position.
        QTest::addColumn<int>("trigger");
        QTest::addColumn<int>("minute");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("weekdays");
        QTest::addColumn<QStringList>("problems"); // a part of each text
        // Weekdays are a bit mask in which 1 is Monday. The row after it clears the mask, and a
        // weekly job is then reported because no day is left for it to run.
        QTest::newRow("weekly, Monday") << int(SyncTrigger::Weekly) << 5 << 3 << 1 << QStringList();
        QTest::newRow("weekly, no day") << int(SyncTrigger::Weekly) << 5 << 3 << 0 << QStringList{"weekday"};
        // The last minute is 59, so 60 is the first value refused. The weekdays are 0 here without
        // a complaint, as a daily job does not use them.
        QTest::newRow("daily, minute 60") << int(SyncTrigger::Daily) << 60 << 3 << 0 << QStringList{"minute"};
        // Both faults are reported in one call, the hour first, so an editor can show them
        // together instead of one after each attempt.
        QTest::newRow("weekly, hour and day")
            << int(SyncTrigger::Weekly) << 0 << 13 << 0 << QStringList{"hour", "weekday"};
        // The hour 13 and the empty weekdays would both fail for a weekly job. Only the fields the
        // trigger uses are judged, so values left over from another trigger do not block the
        // record.
        QTest::newRow("hourly ignores the hour") << int(SyncTrigger::Hourly) << 0 << 13 << 0 << QStringList();
        QTest::newRow("manual ignores all") << int(SyncTrigger::Manual) << 99 << 99 << 0 << QStringList();
    }

    void scheduleProblems()
    {
        QFETCH(int, trigger);
        QFETCH(int, minute);
        QFETCH(int, hour);
        QFETCH(int, weekdays);
        QFETCH(QStringList, problems);
        SyncEntry entry;
        entry.trigger = trigger;
        entry.minute = minute;
        entry.hour = hour;
        entry.weekdays = weekdays;
        const QStringList found = JobRecord::scheduleProblems(entry);
        // Comparing the counts first keeps found[i] within range in the loop, and it also makes an
        // unexpected extra problem fail the row.
        QCOMPARE(found.size(), problems.size());
        for (int i = 0; i < problems.size(); ++i)
            QVERIFY2(found[i].contains(problems[i]), qPrintable(found[i]));
    }

    // One row per field of a stored record that holds what neither editor
    // can set: a damaged file or an older program. Each is brought to the
    // nearest value the editors offer, and said when the job uses it; a
    // record no editor could have made is refused.
    void readStored_data()
    {
        // A row puts "stored" into the one field it names and expects "loaded" after readStored.
        // An invalid "loaded" means the whole record is refused, except in the first row, whose
        // field name is empty.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("loaded");  // invalid: refused
        QTest::addColumn<int>("trigger");      // of the record
        QTest::addColumn<QString>("said");     // a part of the change or the refusal; empty: nothing
        QTest::addColumn<int>("triggerAfter"); // -1: the record's

        const int weekly = SyncTrigger::Weekly, interval = SyncTrigger::Interval,
                  hourly = SyncTrigger::Hourly, manual = SyncTrigger::Manual;
        // Builds a row from plain values, so that the table below reads one fault to a line.
        // triggerAfter is needed only where mending another field also changes the trigger.
        auto row = [](const char *name, const char *field, const QVariant &stored, const QVariant &loaded,
                      int trigger, const char *said, int triggerAfter = -1) {
            QTest::newRow(name) << QString::fromLatin1(field) << stored << loaded << trigger
                                << QString::fromUtf8(said) << triggerAfter;
        };
        const int max = std::numeric_limits<int>::max(), min = std::numeric_limits<int>::min();
        // The baseline: an empty field name leaves the record untouched, and readStored must then
        // neither change nor refuse anything. If this row fails, the other rows prove little.
        row("as the wizard makes it", "", QVariant(), QVariant(), weekly, "");
        // The count that filled a destination with 209,580 version folders.
        row("versions on the destination, far too many", "destinationVersions", max, 99, weekly,
            "destination, 2147483647");
        // Too small a count goes to the lower limit and too large a one to the upper: 0 becomes 1,
        // and 100 becomes 99.
        row("versions on the destination, none", "destinationVersions", 0, 1, weekly, "destination, 0");
        row("versions on the source, too many", "sourceVersions", 100, 99, weekly, "source, 100");
        row("versions on the source, negative", "sourceVersions", min, 1, weekly, "source");
        row("interval of no minutes", "intervalMinutes", 0, 1, interval, "interval of 0");
        row("interval too long", "intervalMinutes", 1000, 999, interval, "interval of 1000");
        // The value is brought into range although the job is weekly, so it is already valid if
        // the trigger is later set to an interval. Only the message is left out, as nothing
        // changes for the job now.
        row("an interval the job does not use is changed unsaid", "intervalMinutes", 0, 1, weekly, "");
        row("minute past the hour", "minute", 75, 59, hourly, "minute 75");
        row("negative minute", "minute", -1, 0, weekly, "minute -1");
        row("a minute the job does not use", "minute", 75, 59, manual, "");
        // The schedule reads the hour modulo 12: the same time, kept in range.
        row("hour 0 is 12", "hour", 0, 12, weekly, "hour 0");
        // 13 modulo 12 is 1. For 24 the remainder is 0, which a twelve-hour clock writes as 12.
        row("hour 13 is 1", "hour", 13, 1, weekly, "hour 13");
        row("hour 24 is 12", "hour", 24, 12, weekly, "hour 24");
        // A negative hour is not wrapped round: -5 becomes 12, not the 7 that counting back on the
        // clock would give.
        row("negative hour", "hour", -5, 12, weekly, "hour -5");
        row("an hour the job does not use", "hour", 0, 12, hourly, "");
        row("AM/PM beyond PM", "amPm", 7, 1, weekly, "is now PM");
        row("AM/PM below AM", "amPm", -1, 0, weekly, "is now AM");
        // 0x181 is 0x100, 0x80 and 1. The two high bits stand for no day and are dropped, which
        // leaves 1; the job still has a day and keeps its weekly trigger.
        row("days that do not exist", "weekdays", 0x181, 1, weekly, "do not exist");
        // A weekly job whose one day was lost to damage would never run.
        row("a weekly job without a day waits to be asked", "weekdays", 0, 0, weekly, "no day of the week",
            manual);
        // Dropping 0x80 leaves no day at all, so the trigger goes to Manual as well. Two fields
        // change but only one message is expected, the one about the missing day.
        row("a weekly job with a day that does not exist only", "weekdays", 0x80, 0, weekly,
            "no day of the week", manual);
        row("a day job without a day is kept", "weekdays", 0, 0, hourly, "");
        // Two bits at once, or none: the job waits to be asked.
        row("trigger of two kinds", "trigger", 3, manual, weekly, "trigger 3");
        // A trigger has to be exactly one known bit. 0 has none, 3 has two, and 128 is a single
        // bit that is not in the table; all of them become Manual, so the job does not run at
        // times nobody chose.
        row("no trigger", "trigger", 0, manual, weekly, "trigger 0");
        row("trigger beyond the table", "trigger", 128, manual, weekly, "trigger 128");
        row("unknown icon", "locationKind", 99, int(LocationKind::LocalFolder), weekly, "icon 99");
        // The job's destination is a local folder but its icon is Music. The icon only has to be a
        // known one and need not match the destination kind, so it must not be reset.
        row("the source's icon is kept", "locationKind", int(LocationKind::Music), int(LocationKind::Music),
            weekly, "");
        // There is no nearest value for a kind, an identity, a name or a path: a guess could sync
        // the wrong folders. From here on each row expects a refusal.
        row("unknown destination kind", "destinationKind", 8, QVariant(), weekly, "kind 8");
        row("negative destination kind", "destinationKind", -1, QVariant(), weekly, "kind -1");
        row("no identity", "id", QUuid(), QVariant(), weekly, "identity");
        row("no name", "name", QStringLiteral(" "), QVariant(), weekly, "no name");
        row("relative source", "sourcePath", QStringLiteral(".home/src"), QVariant(), weekly,
            "\".home/src\"");
        row("the root as source", "sourcePath", QStringLiteral("/"), QVariant(), weekly, "source folder");
        row("relative destination", "destinationPath", QStringLiteral("dst"), QVariant(), weekly,
            "destination folder");
        row("no destination", "destinationPath", QString(), QVariant(), weekly, "destination folder");
    }

    void readStored()
    {
        QFETCH(QString, field);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, loaded);
        QFETCH(int, trigger);
        QFETCH(QString, said);
        QFETCH(int, triggerAfter);
        // Each field starts with a value the editors can set, so whatever readStored reports comes
        // from the one field the row damages.
        SyncEntry made;
        made.id = QUuid::createUuid();
        made.name = QStringLiteral("Photos");
        made.sourcePath = dir.filePath(QStringLiteral("src"));
        made.destinationKind = DestinationKind::LocalFolder;
        made.destinationPath = dir.filePath(QStringLiteral("dst"));
        // Both sides keep versions, so both counts are in use and a change to either one has to be
        // said.
        made.keepVersionsOnSource = true;
        made.keepVersionsOnDestination = true;
        made.sourceVersions = 5;
        made.destinationVersions = 5;
        made.trigger = trigger;
        made.weekdays = 1 | 64;
        made.intervalMinutes = 1;
        made.minute = 30;
        made.hour = 12;
        made.amPm = 1;

        // Member pointers let a row name its field as text. A name found in neither table, and
        // other than "id", would leave the record unchanged, so a row for a new field needs an
        // entry here too.
        const QHash<QString, int SyncEntry::*> numbers = {
            {"sourceVersions", &SyncEntry::sourceVersions},
            {"destinationVersions", &SyncEntry::destinationVersions},
            {"intervalMinutes", &SyncEntry::intervalMinutes},
            {"minute", &SyncEntry::minute},
            {"hour", &SyncEntry::hour},
            {"amPm", &SyncEntry::amPm},
            {"weekdays", &SyncEntry::weekdays},
            {"trigger", &SyncEntry::trigger},
            {"locationKind", &SyncEntry::locationKind},
            {"destinationKind", &SyncEntry::destinationKind}};
        const QHash<QString, QString SyncEntry::*> texts = {{"name", &SyncEntry::name},
                                                            {"sourcePath", &SyncEntry::sourcePath},
                                                            {"destinationPath", &SyncEntry::destinationPath}};
        SyncEntry entry = made;
        if (numbers.contains(field))
            entry.*numbers.value(field) = stored.toInt();
        else if (texts.contains(field))
            entry.*texts.value(field) = stored.toString();
        else if (field == QLatin1String("id"))
            entry.id = stored.toUuid();

        // readStored mends the entry in place and returns what it did: a refusal, or the list of
        // changes. "made" stays untouched as the pattern for the expected record.
        const JobRecord::StoredReading reading = JobRecord::readStored(entry);
        // Refusal and changes are joined into one text, so a row does not have to say which of the
        // two carries its words.
        const QString told = reading.refusal + reading.changes.join(QLatin1Char('|'));
        if (said.isEmpty())
            QVERIFY2(told.isEmpty(), qPrintable(told));
        else
            QVERIFY2(told.contains(said), qPrintable(told));
        // One damaged field gives at most one message, even when its repair touches a second
        // field, as with a weekly job that lost its day.
        QVERIFY(reading.changes.size() <= 1);
        // For a refused record only the refusal counts; what readStored left in the entry is not
        // compared. The field name is tested as well, so that the baseline row goes on to the
        // comparisons.
        if (!loaded.isValid() && !field.isEmpty()) {
            QVERIFY(!reading.refusal.isEmpty());
            return;
        }
        QVERIFY2(reading.refusal.isEmpty(), qPrintable(reading.refusal));
        SyncEntry expected = made;
        // Only numbers need an expected value here, because every row on a text field or on the id
        // ends in a refusal above.
        if (numbers.contains(field))
            expected.*numbers.value(field) = loaded.toInt();
        if (triggerAfter >= 0)
            expected.trigger = triggerAfter;
        // The undamaged fields are compared too, so a repair that also altered a neighbour would
        // fail the row.
        QCOMPARE(entry.sourceVersions, expected.sourceVersions);
        QCOMPARE(entry.destinationVersions, expected.destinationVersions);
        QCOMPARE(entry.intervalMinutes, expected.intervalMinutes);
        QCOMPARE(entry.minute, expected.minute);
        QCOMPARE(entry.hour, expected.hour);
        QCOMPARE(entry.amPm, expected.amPm);
        QCOMPARE(entry.weekdays, expected.weekdays);
        QCOMPARE(entry.trigger, expected.trigger);
        QCOMPARE(entry.locationKind, expected.locationKind);
    }

    // Every single-bit flip of a settings file as the program writes it, read
    // by the settings reader: a copy that still reads as good loads only
    // records within what the editors can set, or is refused. One flip in 85
    // had read as good with a version count the page cannot set.
    void everyBitFlipOfASettingsFileLoadsWithinTheEditors()
    {
        // The job list goes through the file inside a QVariant, so its types are registered before
        // the first write.
        registerSyncTypes();
        const QString path = dir.filePath(QStringLiteral("config.dat"));
        QList<SyncEntry> jobs;
        // The two jobs cover different ground: one has a full local path and no options, the other
        // a bare path on a share and a set of options with a password.
        for (int kind : {int(DestinationKind::LocalFolder), int(DestinationKind::SmbShare)}) {
            SyncEntry e;
            e.id = QUuid::createUuid();
            e.name = kind == DestinationKind::LocalFolder ? QStringLiteral("Photos") : QStringLiteral("NAS");
            e.sourcePath = QStringLiteral("/home/user/Pictures");
            e.destinationKind = kind;
            e.locationKind = JobRecord::destinationKind(kind)->locationKind;
            e.destinationPath = kind == DestinationKind::LocalFolder
                                    ? QStringLiteral("/media/backup/Pictures")
                                    : QStringLiteral("photos");
            if (kind == DestinationKind::SmbShare)
                e.destinationOptions = {{DestinationOption::ServerName, QStringLiteral("nas")},
                                        {DestinationOption::ShareName, QStringLiteral("data")},
                                        {DestinationOption::UserName, QStringLiteral("user")},
                                        {DestinationOption::Password, QStringLiteral("secret")}};
            e.allowDeletionsOnDestination = true;
            e.keepVersionsOnDestination = true;
            e.sourceVersions = 5;
            e.destinationVersions = 5;
            e.excludePatterns = true;
            e.excludePatternList = QStringLiteral(".SYNC|.TRASHBIN|._.*|.DS_Store|thumbs.db").split('|');
            // The share's job runs on one day of the week, which one flip
            // can take away.
            e.trigger = kind == DestinationKind::LocalFolder ? SyncTrigger::Daily : SyncTrigger::Weekly;
            // 4 is a single bit. The flip that clears it leaves 0, and readStored then has to turn
            // the weekly job into a manual one. The daily job needs no day, so its 0 is a valid
            // value.
            e.weekdays = kind == DestinationKind::LocalFolder ? 0 : 4;
            e.intervalMinutes = 1;
            e.minute = 30;
            e.hour = 12;
            // Both calls take the record's id, which is why it is set at the top of the loop.
            QVERIFY(ProtectedStorage::protect(e.sourceOptions, e.sourceProtectedOptions, e.id));
            QVERIFY(ProtectedStorage::protect(e.destinationOptions, e.destinationProtectedOptions, e.id));
            jobs << e;
        }
        {
            // The block ends the writer's life before the file is opened for reading, so the bytes
            // below are those that write() left on disk.
            Settings settings(path);
            settings.setValue(QStringLiteral("eulaAccepted"), true);
            settings.setValue(QStringLiteral("checkVersion"), 1700000000u);
            settings.setValue(QStringLiteral("language"), QString());
            settings.setValue(QStringLiteral("synclist"), QVariant::fromValue(SyncEntryList(jobs)));
            QCOMPARE(settings.write(), 0);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray good = file.readAll();

        int readAsGood = 0;
        int mended = 0;
        for (int bit = 0; bit < good.size() * 8; ++bit) {
            QByteArray damaged = good;
            // Flips one bit: number 19 is in byte 19 / 8 = 2 at position 19 % 8 = 3, so that byte
            // is XORed with 8. Each pass starts from a fresh copy of the good bytes, so the damage
            // does not add up.
            damaged[bit / 8] = char(damaged[bit / 8] ^ (1 << (bit % 8)));
            qint32 version = 0;
            QMap<QString, QVariant> map;
            // A file that parse turns down loads no jobs, which is one of the two good outcomes.
            // Only the flips it lets through go on to readStored.
            if (!Settings::parse(damaged, version, map))
                continue;
            ++readAsGood;
            // Each record is taken by value because readStored changes it. If the flip hit the key
            // "synclist" itself, the map has no such entry, the list is empty and the loop does
            // nothing.
            for (SyncEntry e : map.value(QStringLiteral("synclist")).value<SyncEntryList>()) {
                const JobRecord::StoredReading reading = JobRecord::readStored(e);
                if (!reading.refusal.isEmpty() || !reading.changes.isEmpty())
                    ++mended;
                // A refused record is not loaded, so its fields may hold anything. The others must
                // be within the editors' limits after the repair, not before it.
                if (reading.refusal.isEmpty()) {
                    const QString outside = outsideTheEditors(e);
                    // The bit number in the message is enough to find the damaged byte in the
                    // file.
                    QVERIFY2(outside.isEmpty(),
                             qPrintable(QStringLiteral("bit %1: %2").arg(bit).arg(outside)));
                }
            }
        }
        qInfo("%d of %d flips read as good, %d records mended or refused", readAsGood, good.size() * 8,
              mended);
        // Without these two checks the test would pass without testing anything if parse turned
        // down every flip, or if no flip reached a field that readStored mends or refuses.
        QVERIFY(readAsGood > 0);
        QVERIFY(mended > 0);
    }

private:
    // The folder gets a new name on each run and is deleted with the test object. Its path is
    // therefore known only at run time.
    QTemporaryDir dir;
};

// Supplies main() and runs the slots. The .moc file has to be included after it because the class
// with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestJobRecord)
#include "tst_jobrecord.moc"
