// The one set of job-record rules the wizard, the job page and the engine
// share, over real folders and a fixed flash-drive table: the kind table,
// the drive-path join, the record checks and the schedule checks.

#include "core/JobRecord.h"
#include "core/LocationIcons.h"
#include "core/USB.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestJobRecord : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("src"))));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("stick/Backup"))));
        auto volumes = std::make_shared<FixedVolumeSource>();
        volumes->setVolumes(
            {{dir.filePath(QStringLiteral("stick/")), QStringLiteral("8:17"), QStringLiteral("S1")}});
        USB::setVolumeSource(volumes);
        USB::instance()->refreshDrives();
    }

    // Every kind has one row, each with a page on both editors and an icon.
    void everyKindHasARow()
    {
        for (int kind = DestinationKind::LocalFolder; kind <= DestinationKind::Vault; ++kind) {
            const JobRecord::DestinationKindRow *row = JobRecord::destinationKind(kind);
            QVERIFY2(row, qPrintable(QString::number(kind)));
            QVERIFY(row->wizardPage >= 0 && row->jobPage >= 0);
            QVERIFY(!JobRecord::destinationIcon(kind).isEmpty());
        }
        QVERIFY(!JobRecord::destinationKind(99));
        QVERIFY(JobRecord::destinationIcon(99).isEmpty());
    }

    // The wizard stored "/Backup", the job page "Backup", and each joined
    // them its own way ("…stick//Backup", "…stickBackup").
    void drivePath_data()
    {
        QTest::addColumn<QString>("mountPoint");
        QTest::addColumn<QString>("onDrive");
        QTest::addColumn<QString>("expected");
        QTest::newRow("folder with a slash") << "/media/s/"
                                             << "/Backup"
                                             << "/media/s/Backup";
        QTest::newRow("folder without one") << "/media/s/"
                                            << "Backup"
                                            << "/media/s/Backup";
        QTest::newRow("mount point without its slash") << "/media/s"
                                                       << "Backup/x"
                                                       << "/media/s/Backup/x";
        QTest::newRow("several slashes") << "/media/s/"
                                         << "//Backup"
                                         << "/media/s/Backup";
        QTest::newRow("the drive's root") << "/media/s/"
                                          << "/"
                                          << "/media/s/";
        QTest::newRow("empty folder") << "/media/s/"
                                      << ""
                                      << "/media/s/";
        QTest::newRow("absent drive") << ""
                                      << "/Backup"
                                      << "";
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
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("problem"); // a part of the text; empty: none
        QTest::addColumn<QString>("folder");  // the local destination folder

        const int local = DestinationKind::LocalFolder, flash = DestinationKind::FlashDrive,
                  vault = DestinationKind::Vault, smb = DestinationKind::SmbShare;
        QTest::newRow("local, apart") << local << "Job"
                                      << "@/src"
                                      << "@/dst"
                                      << ""
                                      << ""
                                      << "@/dst";
        QTest::newRow("no name") << local << "  "
                                 << "@/src"
                                 << "@/dst"
                                 << ""
                                 << "a name"
                                 << "@/dst";
        // The job page took "/" as a source; the engine would sync the root.
        QTest::newRow("source is the root") << local << "Job"
                                            << "/"
                                            << "@/dst"
                                            << ""
                                            << "source folder"
                                            << "@/dst";
        QTest::newRow("relative source") << local << "Job"
                                         << "src"
                                         << "@/dst"
                                         << ""
                                         << "source folder"
                                         << "@/dst";
        QTest::newRow("relative destination") << local << "Job"
                                              << "@/src"
                                              << "dst"
                                              << ""
                                              << "destination folder"
                                              << "dst";
        QTest::newRow("destination inside the source") << local << "Job"
                                                       << "@/src"
                                                       << "@/src/in"
                                                       << ""
                                                       << "must not be the source"
                                                       << "@/src/in";
        QTest::newRow("vault containing the source") << vault << "Job"
                                                     << "@/src"
                                                     << "@"
                                                     << ""
                                                     << "must not be the source"
                                                     << "@";
        QTest::newRow("vault without a path") << vault << "Job"
                                              << "@/src"
                                              << ""
                                              << ""
                                              << "destination folder"
                                              << "";
        QTest::newRow("flash, relative folder") << flash << "Job"
                                                << "@/src"
                                                << "Backup"
                                                << "S1"
                                                << ""
                                                << "@/stick/Backup";
        QTest::newRow("flash, folder with a slash") << flash << "Job"
                                                    << "@/src"
                                                    << "/Backup"
                                                    << "S1"
                                                    << ""
                                                    << "@/stick/Backup";
        QTest::newRow("flash drive inside the source") << flash << "Job"
                                                       << "@/stick/Backup/src"
                                                       << "/"
                                                       << "S1"
                                                       << "must not be the source"
                                                       << "@/stick/";
        // An absent drive keeps the record: the engine waits for the drive.
        QTest::newRow("flash, drive absent") << flash << "Job"
                                             << "@/src"
                                             << "/Backup"
                                             << "S9"
                                             << ""
                                             << "";
        QTest::newRow("share: no local folder") << smb << "Job"
                                                << "@/src"
                                                << ""
                                                << ""
                                                << ""
                                                << "";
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
        const QString root = dir.path();
        SyncEntry entry;
        entry.name = name;
        entry.destinationKind = kind;
        entry.sourcePath = source.replace(QLatin1Char('@'), root);
        entry.destinationPath = destination.replace(QLatin1Char('@'), root);
        if (!serial.isEmpty())
            entry.destinationOptions.insert(DestinationOption::DriveSerial, serial);
        const QString found = JobRecord::recordProblem(entry);
        if (problem.isEmpty())
            QVERIFY2(found.isEmpty(), qPrintable(found));
        else
            QVERIFY2(found.contains(problem), qPrintable(found));
        bool driveMissing = false;
        QCOMPARE(JobRecord::localDestinationFolder(entry, &driveMissing),
                 folder.replace(QLatin1Char('@'), root));
        QCOMPARE(driveMissing, serial == QLatin1String("S9"));
    }

    void scheduleProblems_data()
    {
        QTest::addColumn<int>("trigger");
        QTest::addColumn<int>("minute");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("weekdays");
        QTest::addColumn<QStringList>("problems"); // a part of each text
        QTest::newRow("weekly, Monday") << int(SyncTrigger::Weekly) << 5 << 3 << 1 << QStringList();
        QTest::newRow("weekly, no day") << int(SyncTrigger::Weekly) << 5 << 3 << 0 << QStringList{"weekday"};
        QTest::newRow("daily, minute 60") << int(SyncTrigger::Daily) << 60 << 3 << 0 << QStringList{"minute"};
        QTest::newRow("weekly, hour and day")
            << int(SyncTrigger::Weekly) << 0 << 13 << 0 << QStringList{"hour", "weekday"};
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
        QCOMPARE(found.size(), problems.size());
        for (int i = 0; i < problems.size(); ++i)
            QVERIFY2(found[i].contains(problems[i]), qPrintable(found[i]));
    }

private:
    QTemporaryDir dir;
};

QTEST_MAIN(TestJobRecord)
#include "tst_jobrecord.moc"
