// The job page's Settings tab on a real page: filling from a record, the
// field slots, Browse for a flash drive, Apply and its checks, and the
// keyboard's path through the editor.

#include "app/TabContentWidget.h"
#include "core/JobRecord.h"
#include "core/SyncEntry.h"
#include "core/USB.h"
#include "support/TabOrder.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "wizard/SelectableTreeView.h"

namespace {
// Answers the next modal dialog with a function and keeps what it showed.
class ModalAnswer : public QObject
{
public:
    // The answer is given from inside the dialog's own event loop: a modal dialog blocks the
    // click() that opened it, and only this timer still runs then. So the object must exist before
    // that click. When it goes out of scope the timer goes with it, and an answer nobody needed
    // cannot reach a later dialog.
    explicit ModalAnswer(std::function<void(QWidget *)> answer) : answer(std::move(answer))
    {
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, this, [this] {
            // A tick without a modal dialog changes nothing and the polling goes on, so the object
            // may be created well before the dialog opens, or stay unused with count at 0.
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            // One object answers one dialog. The timer stops before the answer runs, because
            // closing the dialog may open the next one, which needs a ModalAnswer of its own. So
            // count is 0 or 1.
            timer.stop();
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                texts << box->text();
            // Counted before the answer runs, so that count is already right when the blocked
            // click() returns to the test.
            ++count;
            // The member has to be named through this: the constructor's parameter has the same
            // name and was moved from when the member was initialised.
            this->answer(modal);
        });
        timer.start();
    }
    // Builds an answer that presses one standard button. Neither the cast nor the button is
    // checked, so use it only where the expected dialog is a QMessageBox that holds this button.
    static std::function<void(QWidget *)> button(QMessageBox::StandardButton which)
    {
        return [which](QWidget *w) { static_cast<QMessageBox *>(w)->button(which)->click(); };
    }
    int count = 0;
    // Holds the text of a message box only. Another dialog, such as a file chooser, raises count
    // but adds nothing here, so tests read it with value(0), which gives an empty string when
    // there is none.
    QStringList texts;

private:
    std::function<void(QWidget *)> answer;
    QTimer timer;
};

// The drive table holds one stick, serial SER1, mounted at the folder.
std::shared_ptr<FixedVolumeSource> plugIn(const QString &mountPoint)
{
    auto volumes = std::make_shared<FixedVolumeSource>();
    // The source is set for the whole process, not for one page. Tests that plug in a stick set it
    // back to nullptr, or the tests after them would still find SER1.
    USB::setVolumeSource(volumes);
    // The mount point is given with a slash at its end, while QTemporaryDir::path() comes without
    // one. The serial has to be the one job() writes into a flash drive record, as that is what
    // ties the record to this stick.
    volumes->setVolumes({{mountPoint + QLatin1Char('/'), QStringLiteral("8:17"), QStringLiteral("SER1")}});
    USB::instance()->refreshDrives();
    // The caller gets the shared source so that it can change the drives later, for example take
    // the stick out with an empty list.
    return volumes;
}

// Builds a record with recognisable values for a destination kind and a trigger, so that a field
// lost or mixed up on the page shows in a comparison. The two version counts differ (3 and 7) for
// that reason. The paths don't exist; applicable() replaces them where Apply has to succeed.
SyncEntry job(int kind, int trigger)
{
    SyncEntry e;
    e.id = QUuid::createUuid();
    e.name = QStringLiteral("Job %1-%2").arg(kind).arg(trigger);
    e.locationKind = LocationKind::LocalFolder;
    e.sourcePath = QStringLiteral("/nonexistent/source");
    e.destinationKind = kind;
    e.allowChangesBackToSource = true;
    e.allowDeletionsOnDestination = true;
    e.keepVersionsOnSource = true;
    e.sourceVersions = 3;
    e.destinationVersions = 7;
    e.excludePatterns = true;
    // The empty pattern in the middle is deliberate: the page shows the list in a single line
    // edit, and the round trip must return three entries, not two.
    e.excludePatternList = QStringList{"*.tmp", "", "~*"};
    e.trigger = trigger;
    // One bit for each weekday: Monday is 1, Tuesday 2 and Sunday 64. The sum here is 81, with the
    // first and the last day both set, so a shift by one at either end would be noticed.
    e.weekdays = 1 | 16 | 64;
    e.intervalMinutes = 45;
    e.minute = 30;
    e.hour = 7;
    // 1 is PM and 0 is AM, so together with the hour and minute above the job is set for 7:30 PM.
    // The hour stays on the 12-hour clock.
    e.amPm = 1;
    // Each kind fills only the path and options it uses and leaves the rest at their defaults. A
    // new kind needs a case here, otherwise its round trip compares a record without destination
    // data.
    switch (kind) {
    case DestinationKind::LocalFolder:
        e.destinationPath = QStringLiteral("/nonexistent/destination");
        break;
    case DestinationKind::FlashDrive:
        // Relative to the drive and without a leading slash. The page must accept this form as
        // well as "/backup/docs", the form it stores itself after Browse or Apply.
        e.destinationPath = QStringLiteral("backup/docs");
        e.destinationOptions[DestinationOption::DriveSerial] = QStringLiteral("SER1");
        break;
    case DestinationKind::NetworkPeer:
        e.destinationOptions[DestinationOption::Broker] = QStringLiteral("relay.example:443");
        e.destinationOptions[DestinationOption::GroupId] = QStringLiteral("0123456789abcdef");
        e.destinationOptions[DestinationOption::GroupKey] = QStringLiteral("secret-key");
        break;
    case DestinationKind::SmbShare:
        e.destinationOptions[DestinationOption::ServerName] = QStringLiteral("nas");
        e.destinationOptions[DestinationOption::ShareName] = QStringLiteral("public");
        e.destinationOptions[DestinationOption::UserName] = QStringLiteral("alice");
        e.destinationOptions[DestinationOption::Password] = QStringLiteral("pw");
        break;
    case DestinationKind::Dropbox:
        e.destinationPath = QStringLiteral("/Backups");
        e.destinationOptions[DestinationOption::AccessToken] = QStringLiteral("token");
        break;
    case DestinationKind::Vault:
        e.destinationPath = QStringLiteral("/nonexistent/vault");
        e.destinationOptions[DestinationOption::Password] = QStringLiteral("vault-pw");
        break;
    }
    return e;
}

// Compares field by field, so a failure names the field. QCOMPARE returns from this helper only:
// after a mismatch the test is marked failed, but the calling test goes on. A field added to
// SyncEntry is not covered until it gets a line here. The include and exclude lists are not
// compared.
void compareEntries(const SyncEntry &a, const SyncEntry &b)
{
    QCOMPARE(a.id, b.id);
    QCOMPARE(a.locationKind, b.locationKind);
    QCOMPARE(a.name, b.name);
    QCOMPARE(a.sourcePath, b.sourcePath);
    QCOMPARE(a.destinationKind, b.destinationKind);
    QCOMPARE(a.destinationPath, b.destinationPath);
    QCOMPARE(a.destinationOptions, b.destinationOptions);
    QCOMPARE(a.allowChangesBackToSource, b.allowChangesBackToSource);
    QCOMPARE(a.allowDeletionsOnDestination, b.allowDeletionsOnDestination);
    QCOMPARE(a.keepVersionsOnSource, b.keepVersionsOnSource);
    QCOMPARE(a.keepVersionsOnDestination, b.keepVersionsOnDestination);
    QCOMPARE(a.sourceVersions, b.sourceVersions);
    QCOMPARE(a.destinationVersions, b.destinationVersions);
    QCOMPARE(a.excludePatterns, b.excludePatterns);
    QCOMPARE(a.excludeFilesAndFolders, b.excludeFilesAndFolders);
    QCOMPARE(a.excludePatternList, b.excludePatternList);
    QCOMPARE(a.trigger, b.trigger);
    QCOMPARE(a.weekdays, b.weekdays);
    QCOMPARE(a.intervalMinutes, b.intervalMinutes);
    QCOMPARE(a.minute, b.minute);
    QCOMPARE(a.hour, b.hour);
    QCOMPARE(a.amPm, b.amPm);
}
} // namespace

// One object runs all the tests, so what they put into the shared folder stays there for the later
// ones. Each test makes its own page, and so no widget state is carried over.
class TestJobPageEditing : public QObject
{
    Q_OBJECT

    template <typename T> static T *child(QWidget &page, const char *name)
    {
        // Both the object name and the widget type have to match. A miss ends the whole run
        // through qFatal, which is why callers use the result without a null check. Renaming a
        // widget in the form therefore means renaming it here too.
        T *w = page.findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }

    // A real pair of folders, so that Apply's checks pass.
    QTemporaryDir dirs;
    // The two are siblings below dirs, so neither contains the other, while dirs itself contains
    // both. The refusal tests build their overlapping pairs from this layout.
    QString sourceDir, destinationDir;

    // Returns a job() record that Apply can take without a question: the source exists, and Manual
    // leaves no schedule to warn about. Only a local folder gets a real destination; the other
    // kinds keep what job() gave them.
    SyncEntry applicable(int kind = DestinationKind::LocalFolder)
    {
        SyncEntry e = job(kind, SyncTrigger::Manual);
        e.sourcePath = sourceDir;
        if (kind == DestinationKind::LocalFolder)
            e.destinationPath = destinationDir;
        return e;
    }

private slots:
    void initTestCase()
    {
        registerSyncTypes();
        sourceDir = dirs.filePath(QStringLiteral("source"));
        destinationDir = dirs.filePath(QStringLiteral("destination"));
        // The subfolder serves twice: as an entry to mark in the file tree and as a destination
        // that lies inside the source.
        QVERIFY(QDir().mkpath(sourceDir + QStringLiteral("/sub")));
        QVERIFY(QDir().mkpath(destinationDir));
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("trigger");
        const QList<int> kinds = {DestinationKind::LocalFolder, DestinationKind::NetworkPeer,
                                  DestinationKind::FlashDrive,  DestinationKind::SmbShare,
                                  DestinationKind::Dropbox,     DestinationKind::Vault};
        const QList<int> triggers = {SyncTrigger::Manual,   SyncTrigger::Startup, SyncTrigger::Automatic,
                                     SyncTrigger::Interval, SyncTrigger::Hourly,  SyncTrigger::Daily,
                                     SyncTrigger::Weekly};
        // Every kind is paired with every trigger, 6 times 7 or 42 rows, since the destination
        // pages and the schedule pages are filled from the same record and must not disturb each
        // other.
        for (int kind : kinds)
            for (int trigger : triggers)
                QTest::addRow("kind %d trigger %d", kind, trigger) << kind << trigger;
    }

    // Whatever the widgets can show comes back unchanged from them.
    void roundTrip()
    {
        QFETCH(int, kind);
        QFETCH(int, trigger);
        const SyncEntry e = job(kind, trigger);
        TabContentWidget page;
        page.setEntry(e);
        // No Apply is involved: currentEntry() reads the widgets as they stand, so this checks the
        // filling and the reading against each other.
        compareEntries(page.currentEntry(), e);
        // An automatic job is the one trigger for which the page offers no manual start or stop.
        QCOMPARE(child<QPushButton>(page, "btnStartStop")->isEnabled(), trigger != SyncTrigger::Automatic);
        const QMap<int, int> pages = {{DestinationKind::LocalFolder, 0}, {DestinationKind::FlashDrive, 0},
                                      {DestinationKind::NetworkPeer, 1}, {DestinationKind::SmbShare, 2},
                                      {DestinationKind::Dropbox, 3},     {DestinationKind::Vault, 4}};
        // Local folder and flash drive share page 0. A new kind needs an entry in the map, because
        // value() answers 0 for an unknown key, which is also the page of the local folder.
        const int expectedPage = pages.value(kind);
        QCOMPARE(child<QStackedWidget>(page, "destWidget")->currentIndex(), expectedPage);
    }

    // The time of day appears on several schedule pages at once, the minutes in three boxes, the
    // hour and AM/PM in two. They all show one value, and changing any copy must move the others.
    void dailyEveningJob()
    {
        SyncEntry e = job(DestinationKind::LocalFolder, SyncTrigger::Daily);
        TabContentWidget page;
        page.setEntry(e);
        QVERIFY(child<QRadioButton>(page, "rbScheduled")->isChecked());
        QVERIFY(child<QRadioButton>(page, "rbDaily")->isChecked());
        // The interval stack has a page for each schedule, 3 for daily and 4 for weekly. The outer
        // schedule stack only tells a scheduled job (1) from one that isn't (0).
        QCOMPARE(child<QStackedWidget>(page, "intervalWidget")->currentIndex(), 3);
        QCOMPARE(child<QStackedWidget>(page, "scheduleWidget")->currentIndex(), 1);
        for (const char *name : {"sbHours_2", "sbHours_3"})
            QCOMPARE(child<QSpinBox>(page, name)->value(), 7);
        for (const char *name : {"sbMinutes_1", "sbMinutes_2", "sbMinutes_3"})
            QCOMPARE(child<QSpinBox>(page, name)->value(), 30);
        QCOMPARE(child<QComboBox>(page, "cbAMPM_2")->currentText(), QStringLiteral("PM"));
        QCOMPARE(child<QComboBox>(page, "cbAMPM_3")->currentText(), QStringLiteral("PM"));

        // The value is changed in one copy and the text read in another, which shows both the
        // mirroring and the leading zero: 5 is displayed as "05".
        child<QSpinBox>(page, "sbMinutes_2")->setValue(5);
        QCOMPARE(child<QSpinBox>(page, "sbMinutes_3")->text(), QStringLiteral("05"));
        child<QSpinBox>(page, "sbMinutes_2")->setValue(15);
        QCOMPARE(page.currentEntry().minute, 15);
        QCOMPARE(child<QSpinBox>(page, "sbMinutes_1")->value(), 15);
        QCOMPARE(child<QSpinBox>(page, "sbMinutes_3")->value(), 15);
        // Changed on the weekly copy this time, to show that the mirroring works in both
        // directions: index 0 is AM, and the daily copy follows.
        child<QComboBox>(page, "cbAMPM_3")->setCurrentIndex(0);
        QCOMPARE(page.currentEntry().amPm, 0);
        QCOMPARE(child<QComboBox>(page, "cbAMPM_2")->currentIndex(), 0);

        child<QRadioButton>(page, "rbWeekly")->setChecked(true);
        QCOMPARE(page.currentEntry().trigger, int(SyncTrigger::Weekly));
        QCOMPARE(child<QStackedWidget>(page, "intervalWidget")->currentIndex(), 4);
        child<QCheckBox>(page, "cbTuesday_3")->setChecked(true);
        child<QCheckBox>(page, "cbMonday_3")->setChecked(false);
        // The record began with 1 + 16 + 64 = 81. Ticking Tuesday adds 2 and clearing Monday takes
        // 1 away, which leaves 82.
        QCOMPARE(page.currentEntry().weekdays, 2 | 16 | 64);

        child<QRadioButton>(page, "rbAutomatic")->setChecked(true);
        QCOMPARE(page.currentEntry().trigger, int(SyncTrigger::Automatic));
        QVERIFY(!child<QPushButton>(page, "btnStartStop")->isEnabled());
        // Leaving the scheduled triggers takes the outer stack from page 1 back to page 0, so the
        // time fields are no longer offered.
        QCOMPARE(child<QStackedWidget>(page, "scheduleWidget")->currentIndex(), 0);
        child<QRadioButton>(page, "rbManual")->setChecked(true);
        QVERIFY(child<QPushButton>(page, "btnStartStop")->isEnabled());
    }

    // No record is loaded here, so the values are those of the bare form, and the ranges are the
    // ones a user meets before any record has touched them.
    void formLimits()
    {
        TabContentWidget page;
        auto *versions = child<QSpinBox>(page, "sbSourceVersions");
        QCOMPARE(versions->value(), 5);
        QCOMPARE(versions->minimum(), 1);
        QCOMPARE(child<QSpinBox>(page, "sbDestinationVersions")->value(), 5);
        QCOMPARE(child<QSpinBox>(page, "sbInterval")->maximum(), 999);
        // The times the wizard offers, on a 12-hour clock beside AM/PM.
        QCOMPARE(child<QSpinBox>(page, "sbHours_2")->minimum(), 1);
        QCOMPARE(child<QSpinBox>(page, "sbHours_2")->maximum(), 12);
        QCOMPARE(child<QSpinBox>(page, "sbMinutes_1")->maximum(), 59);
        QCOMPARE(versions->maximum(), 99);
        auto *name = child<QLineEdit>(page, "leName");
        // A line edit's maximum length also cuts text set from code, so 40 characters become 35.
        name->setText(QString(40, QLatin1Char('x')));
        QCOMPARE(name->text().size(), 35);
    }

    // A stored name longer than the field's limit for new names (one that
    // came with an invitation or an older version) survives the page: Apply
    // keeps it unless the user edits it.
    void storedLongNameIsKept()
    {
        SyncEntry e = applicable();
        // The name has 47 characters, past the form's limit of 35. Were that limit still in force
        // while the record is filled in, the field would cut the name silently and Apply would
        // then save the short one.
        e.name = QStringLiteral("Photographs of the family holidays 2019 to 2023");
        TabContentWidget page;
        page.setEntry(e);
        auto *name = child<QLineEdit>(page, "leName");
        QCOMPARE(name->text(), e.name);
        // The spy keeps every emission with its arguments: at(0).at(0) is the first argument of
        // the first Apply, the record the page sends out.
        QSignalSpy applied(&page, &TabContentWidget::onApply_clicked);
        child<QPushButton>(page, "btnApply")->click();
        QCOMPARE(applied.size(), 1);
        QCOMPARE(applied.at(0).at(0).value<SyncEntry>().name, e.name);
        name->setText(QStringLiteral("Holidays"));
        QCOMPARE(page.currentEntry().name, QStringLiteral("Holidays"));
    }

    // The label is put together from the server and share fields. It must follow each edit at
    // once, not wait for Apply, and currentEntry() must already give the edited share.
    void smbSummaryFollowsTheShare()
    {
        TabContentWidget page;
        page.setEntry(job(DestinationKind::SmbShare, SyncTrigger::Manual));
        auto *summary = child<QLabel>(page, "lbDestinationPath");
        QCOMPARE(summary->text(), QStringLiteral("smb://nas/public"));
        child<QLineEdit>(page, "leSharename")->setText(QStringLiteral("backup"));
        QCOMPARE(summary->text(), QStringLiteral("smb://nas/backup"));
        QCOMPARE(page.currentEntry().destinationOption(DestinationOption::ShareName).toString(),
                 QStringLiteral("backup"));
        QCOMPARE(child<QLineEdit>(page, "lePassword")->echoMode(), QLineEdit::Password);
    }

    // Turning a switch off disables the controls that depend on it but must not clear them: their
    // values stay in the record, so turning the switch on again brings back what was set before.
    void switchesEnableTheirControls()
    {
        TabContentWidget page;
        page.setEntry(job(DestinationKind::LocalFolder, SyncTrigger::Manual));
        auto *back = child<QCheckBox>(page, "cbAllowChangesBackToSource");
        QVERIFY(child<QSpinBox>(page, "sbSourceVersions")->isEnabled());
        back->setChecked(false);
        QVERIFY(!child<QCheckBox>(page, "cbKeepVersionsOnSource")->isEnabled());
        QVERIFY(!child<QSpinBox>(page, "sbSourceVersions")->isEnabled());
        // Still true and still 3, as job() set them, although both controls are disabled now.
        // Reading a control's enabled state as its value would lose the setting.
        QVERIFY(page.currentEntry().keepVersionsOnSource);
        QCOMPARE(page.currentEntry().sourceVersions, 3);
        // The version buttons differ because job() turns version keeping on for the source only.
        // The source's button stays usable even after changes back to the source were switched
        // off, so versions kept earlier can still be reached.
        QVERIFY(child<QPushButton>(page, "btnSourceVersionControl")->isEnabled());
        QVERIFY(!child<QPushButton>(page, "btnDestVersionControl")->isEnabled());
    }

    // The heading follows the name field while it is edited, but the record goes out through
    // onApply_clicked, and that must not fire before the button is pressed.
    void renameShowsAtOnceButAppliesLater()
    {
        TabContentWidget page;
        page.setEntry(applicable());
        QSignalSpy applied(&page, &TabContentWidget::onApply_clicked);
        child<QLineEdit>(page, "leName")->setText(QStringLiteral("Renamed"));
        QCOMPARE(child<QLabel>(page, "lbName")->text(), QStringLiteral("Renamed"));
        QVERIFY(applied.isEmpty());
        child<QPushButton>(page, "btnApply")->click();
        QCOMPARE(applied.size(), 1);
        QCOMPARE(applied.at(0).at(0).value<SyncEntry>().name, QStringLiteral("Renamed"));
    }

    // The record carries lists from an earlier selection while the selection itself is off. Apply
    // must then send both lists empty, or a filter the user can't see on the page would stay in
    // effect. With the switch on, the tree's unchecked paths become the exclude list.
    void applyTakesTheTreeOnlyWhenSelectionIsOn()
    {
        SyncEntry e = applicable();
        e.includeList = QStringList{"sub"};
        e.excludeList = QStringList{"sub"};
        TabContentWidget page;
        page.setEntry(e);
        QSignalSpy applied(&page, &TabContentWidget::onApply_clicked);
        child<QPushButton>(page, "btnApply")->click();
        QCOMPARE(applied.size(), 1);
        auto sent = applied.at(0).at(0).value<SyncEntry>();
        QVERIFY(sent.includeList.isEmpty());
        QVERIFY(sent.excludeList.isEmpty());

        auto *tree = child<SelectableTreeView>(page, "tvFilesAndFolders");
        QVERIFY(!tree->isEnabled());
        child<QCheckBox>(page, "cbExcludeFilesAndFolders")->setChecked(true);
        QVERIFY(tree->isEnabled());
        // Set only after the switch was turned on, since that is when the tree counts. The second
        // Apply, at(1) in the spy, must carry it.
        tree->setUncheckedPaths(QStringList{"sub"});
        child<QPushButton>(page, "btnApply")->click();
        QCOMPARE(applied.size(), 2);
        sent = applied.at(1).at(0).value<SyncEntry>();
        QCOMPARE(sent.excludeList, QStringList{"sub"});
    }

    // Leaving the source field unchanged keeps the marks; another folder
    // starts afresh.
    void sourceFieldKeepsTheMarksUntilItChanges()
    {
        SyncEntry e = applicable();
        e.excludeFilesAndFolders = true;
        e.excludeList = QStringList{"sub"};
        TabContentWidget page;
        page.setEntry(e);
        auto *tree = child<SelectableTreeView>(page, "tvFilesAndFolders");
        auto *source = child<QLineEdit>(page, "leSource");
        // setText() does not emit editingFinished, so the test sends it by hand, as leaving the
        // field would. The first time the text is unchanged: reloading the tree for it would wipe
        // the user's marks.
        emit source->editingFinished();
        QCOMPARE(tree->uncheckedPaths(), QStringList{"sub"});
        source->setText(destinationDir);
        emit source->editingFinished();
        QCOMPARE(tree->rootPath(), destinationDir);
        // The mark "sub" belonged to the old folder. Kept, it would exclude a path of the same
        // name below the new root that the user never marked.
        QCOMPARE(tree->uncheckedPaths(), QStringList());
    }

    void applyRefuses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        // Two spaces count as no name, so the check has to look past white space.
        QTest::newRow("empty name") << "  "
                                    << "src"
                                    << "dst";
        QTest::newRow("empty source, the file system root to the engine") << "Job"
                                                                          << ""
                                                                          << "dst";
        QTest::newRow("relative source") << "Job"
                                         << "relative/src"
                                         << "dst";
        QTest::newRow("empty destination") << "Job"
                                           << "src"
                                           << "";
        QTest::newRow("destination is the source") << "Job"
                                                   << "src"
                                                   << "src";
        QTest::newRow("destination inside the source") << "Job"
                                                       << "src"
                                                       << "src/sub";
        // "top" is the folder that holds both source and destination. A destination there contains
        // the source, and copies would land around the files they came from.
        QTest::newRow("destination around the source") << "Job"
                                                       << "src"
                                                       << "top";
        // The two paths differ as text and name the same folder, so comparing strings is not
        // enough: the link has to be followed first.
        QTest::newRow("destination is the source through a link") << "Job"
                                                                  << "src"
                                                                  << "link";
    }

    // Loads a record that Apply would accept, then types the row's values over it. A refusal means
    // exactly one message box and no signal.
    void applyRefuses()
    {
        QFETCH(QString, name);
        QFETCH(QString, source);
        QFETCH(QString, destination);
        auto resolve = [this](const QString &p) {
            if (p == QLatin1String("src"))
                return sourceDir;
            if (p == QLatin1String("src/sub"))
                return sourceDir + QStringLiteral("/sub");
            if (p == QLatin1String("top"))
                return dirs.path();
            if (p.startsWith(QLatin1String("link")))
                return dirs.filePath(p);
            return p;
        };
        // This runs for every row, and the link exists from the first one on. link() then returns
        // false and leaves it as it is, so the result is not looked at.
        QFile::link(sourceDir, dirs.filePath(QStringLiteral("link")));
        SyncEntry e = applicable();
        TabContentWidget page;
        page.setEntry(e);
        child<QLineEdit>(page, "leName")->setText(name);
        child<QLineEdit>(page, "leSource")->setText(resolve(source));
        child<QLineEdit>(page, "leDestination")->setText(resolve(destination));
        QSignalSpy applied(&page, &TabContentWidget::onApply_clicked);
        ModalAnswer answer(ModalAnswer::button(QMessageBox::Ok));
        child<QPushButton>(page, "btnApply")->click();
        QCOMPARE(answer.count, 1);
        QVERIFY(applied.isEmpty());
    }

    // A vault folder inside the source is refused too; a share path is a
    // path on the server and is never compared with local folders.
    void applyComparesOnlyLocalDestinations()
    {
        SyncEntry vault = applicable(DestinationKind::Vault);
        vault.destinationPath = sourceDir + QStringLiteral("/sub");
        TabContentWidget vaultPage;
        vaultPage.setEntry(vault);
        QSignalSpy vaultApplied(&vaultPage, &TabContentWidget::onApply_clicked);
        {
            // The inner scope ends this answerer before the share is tried. No box is expected
            // there, so none is prepared.
            ModalAnswer answer(ModalAnswer::button(QMessageBox::Ok));
            child<QPushButton>(vaultPage, "btnApply")->click();
            QCOMPARE(answer.count, 1);
        }
        QVERIFY(vaultApplied.isEmpty());

        SyncEntry smb = applicable(DestinationKind::SmbShare);
        // The same text as the source path, on purpose: for a local destination this would be
        // refused as the source itself, while here Apply must send it without a word.
        smb.destinationPath = sourceDir;
        TabContentWidget smbPage;
        smbPage.setEntry(smb);
        QSignalSpy smbApplied(&smbPage, &TabContentWidget::onApply_clicked);
        child<QPushButton>(smbPage, "btnApply")->click();
        QCOMPARE(smbApplied.size(), 1);
    }

    // The expected result is a warning only where no run can ever come. Values out of range don't
    // count, as the page's boxes correct them before Apply reads them.
    void scheduleThatNeverRunsIsWarned_data()
    {
        QTest::addColumn<int>("trigger");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<int>("weekdays");
        QTest::addColumn<bool>("warned");
        QTest::newRow("daily at a sound time") << int(SyncTrigger::Daily) << 12 << 59 << 0 << false;
        // The boxes offer the wizard's times only (a stored record is held to
        // them when loaded): the nearest is shown, and it runs.
        QTest::newRow("hourly at minute 75 is shown at 59")
            << int(SyncTrigger::Hourly) << 0 << 75 << 0 << false;
        QTest::newRow("daily at hour 13 is shown at 12") << int(SyncTrigger::Daily) << 13 << 0 << 0 << false;
        QTest::newRow("hour is not read for hourly jobs")
            << int(SyncTrigger::Hourly) << 40 << 5 << 0 << false;
        // No weekday bit is set, so no day ever matches, whatever the time. The next row sets just
        // one bit, 64, and that is enough.
        QTest::newRow("weekly without a day") << int(SyncTrigger::Weekly) << 9 << 0 << 0 << true;
        QTest::newRow("weekly on Sunday") << int(SyncTrigger::Weekly) << 9 << 0 << 64 << false;
    }

    void scheduleThatNeverRunsIsWarned()
    {
        QFETCH(int, trigger);
        QFETCH(int, hour);
        QFETCH(int, minute);
        QFETCH(int, weekdays);
        QFETCH(bool, warned);
        SyncEntry e = applicable();
        e.trigger = trigger;
        e.hour = hour;
        e.minute = minute;
        e.weekdays = weekdays;
        TabContentWidget page;
        page.setEntry(e);
        QSignalSpy applied(&page, &TabContentWidget::onApply_clicked);
        {
            // No stops this Apply. The job is not sent, the page keeps its fields, and the second
            // Apply below can ask again.
            ModalAnswer answer(ModalAnswer::button(QMessageBox::No));
            child<QPushButton>(page, "btnApply")->click();
            // Without a warning the click returns at once, so the test waits three timer periods
            // of 10 ms. A box that opened late would still be caught and counted.
            if (!warned)
                QTest::qWait(30);
            QCOMPARE(answer.count, warned ? 1 : 0);
        }
        QCOMPARE(applied.size(), warned ? 0 : 1);
        // The warning is a question, not a refusal: on the same page, unchanged, Yes lets the
        // schedule through. The No before it sent nothing, hence one emission in total.
        if (warned) {
            ModalAnswer answer(ModalAnswer::button(QMessageBox::Yes));
            child<QPushButton>(page, "btnApply")->click();
            QCOMPARE(applied.size(), 1);
        }
    }

    void changedLocationIsConfirmed()
    {
        TabContentWidget page;
        page.setEntry(applicable());
        QSignalSpy applied(&page, &TabContentWidget::onApply_clicked);
        const QString other = dirs.filePath(QStringLiteral("other"));
        // The folder is created first, otherwise Apply would also ask whether to create it, and
        // the one answer given below could go to the wrong question.
        QVERIFY(QDir().mkpath(other));
        child<QLineEdit>(page, "leDestination")->setText(other);
        {
            ModalAnswer answer(ModalAnswer::button(QMessageBox::No));
            child<QPushButton>(page, "btnApply")->click();
            QCOMPARE(answer.count, 1);
            // The question must tell the user what the change costs, not merely ask for consent.
            // value(0) is empty when no box was shown, so the check fails then instead of
            // crashing.
            QVERIFY(answer.texts.value(0).contains(QLatin1String("start over")));
        }
        QVERIFY(applied.isEmpty());
        {
            ModalAnswer answer(ModalAnswer::button(QMessageBox::Yes));
            child<QPushButton>(page, "btnApply")->click();
        }
        QCOMPARE(applied.size(), 1);
        QCOMPARE(applied.at(0).at(0).value<SyncEntry>().destinationPath, other);
        // Applied once, the new place is the baseline: no further question.
        child<QPushButton>(page, "btnApply")->click();
        QCOMPARE(applied.size(), 2);
    }

    // Questions queued for the old folders, and "Allow all", must not reach
    // the new ones; an Apply that keeps the folders keeps them.
    void changedLocationDropsQuestions_data()
    {
        QTest::addColumn<bool>("moved");
        QTest::newRow("another destination") << true;
        QTest::newRow("the same folders") << false;
    }
    void changedLocationDropsQuestions()
    {
        QFETCH(bool, moved);
        TabContentWidget page;
        page.setEntry(applicable());
        // Answers sent, alone or in runs.
        int sent = 0;
        // The page has two signals for answers, one for a single request and one for a list. Both
        // are counted, so the result does not depend on which of them the page uses.
        connect(&page, &TabContentWidget::answerDelete, this, [&sent] { ++sent; });
        connect(&page, &TabContentWidget::answerDeletes, this,
                [&sent](const QList<DeleteRequest> &run) { sent += run.size(); });
        QSignalSpy icons(&page, &TabContentWidget::changeIcon);
        // Plays the engine's part: each call hands the page one question about a file on the
        // destination side.
        auto ask = [&page](const QString &path) {
            DeleteRequest r;
            r.path = path;
            r.onDestination = 1;
            page.onPromptDelete(r);
        };
        ask(QStringLiteral("a.txt"));
        child<QPushButton>(page, "btnAll")->click();
        // From here on "Allow all" is in force and has answered one question. What follows depends
        // on whether the Apply ends it.
        QCOMPARE(sent, 1);
        // "Allow all" answers the next one unseen; make one wait instead by
        // showing the question of a later pass before the Apply.
        const QString other = dirs.filePath(QStringLiteral("other-destination"));
        QVERIFY(QDir().mkpath(other));
        if (moved)
            child<QLineEdit>(page, "leDestination")->setText(other);
        {
            ModalAnswer answer(ModalAnswer::button(QMessageBox::Yes));
            child<QPushButton>(page, "btnApply")->click();
            if (!moved)
                QTest::qWait(30);
        }
        ask(QStringLiteral("b.txt"));
        // If the folders changed, b.txt must not be answered and the count stays at 1; if not,
        // "Allow all" answers it and the count becomes 2. The macro keeps trying because the
        // answer may come through the event loop.
        QTRY_COMPARE(sent, moved ? 1 : 2);
        QCOMPARE(child<QPushButton>(page, "btnAllow")->isHidden(), !moved);
        if (!moved)
            return;
        // b.txt waits for an answer now; another Apply that moves drops it.
        QCOMPARE(icons.last().at(1).toString(), QStringLiteral(":/res/warning_32.png"));
        // The page's baseline is the other destination by now, so going back to the first folder
        // is a move again and brings the same confirmation.
        child<QLineEdit>(page, "leDestination")->setText(destinationDir);
        {
            ModalAnswer answer(ModalAnswer::button(QMessageBox::Yes));
            child<QPushButton>(page, "btnApply")->click();
        }
        QVERIFY(child<QPushButton>(page, "btnAllow")->isHidden());
        QVERIFY(child<QLabel>(page, "lblText")->text().isEmpty());
        // The last icon sent has an empty path, which takes the warning sign away again. Left
        // standing, it would point to a question that no longer exists.
        QVERIFY(icons.last().at(1).toString().isEmpty());
        // click() also works on a hidden button as long as it is enabled. So this shows that the
        // question itself is gone, not only its button.
        child<QPushButton>(page, "btnAllow")->click();
        QCOMPARE(sent, 1);
    }

    // With questions waiting, an Apply that takes their ground away (no more
    // deletions on that side, the file excluded now) used to keep them, and
    // "Allow all" then deleted every one. Those it still allows stay.
    void withdrawnGroundDropsQuestions_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("change");       // the widget the user changes
        QTest::addColumn<QStringList>("answered"); // by "Allow all" after the Apply
        // "d:" marks a file on the destination and "s:" one on the source. The order is the one in
        // which the questions are asked below, and the answers must keep it.
        const QStringList all{"d:a.txt", "d:b.doc", "s:c.txt"};
        QTest::newRow("share: deletions there no longer allowed")
            << int(DestinationKind::SmbShare) << "cbAllowDeletionsOnDestination_SMB"
            << QStringList{"s:c.txt"};
        QTest::newRow("cloud: deletions there no longer allowed")
            << int(DestinationKind::Dropbox) << "cbAllowDeletionsOnDestination_Cloud"
            << QStringList{"s:c.txt"};
        // With changes back to the source switched off, nothing may be deleted there any more.
        // Only c.txt falls away, while the two questions about the destination stay.
        QTest::newRow("made one-way") << int(DestinationKind::LocalFolder) << "cbAllowChangesBackToSource"
                                      << QStringList{"d:a.txt", "d:b.doc"};
        // The pattern added is *.txt. It matches a.txt on the destination and c.txt on the source,
        // so the side makes no difference and only b.doc is left.
        QTest::newRow("pattern added")
            << int(DestinationKind::LocalFolder) << "leExcludePatherns" << QStringList{"d:b.doc"};
        // Its pass asks about each one whatever the switch, but turning the
        // switch off still says "not these": the next pass asks again.
        QTest::newRow("local folder: switch off")
            << int(DestinationKind::LocalFolder) << "cbAllowDeletionsOnDestination" << QStringList{"s:c.txt"};
        QTest::newRow("name changed") << int(DestinationKind::SmbShare) << "leName" << all;
    }
    void withdrawnGroundDropsQuestions()
    {
        QFETCH(int, kind);
        QFETCH(QString, change);
        QFETCH(QStringList, answered);
        TabContentWidget page;
        page.setEntry(applicable(kind));
        QStringList sent;
        // Only requests with skip at 0 are noted, so a request sent back as skipped would not be
        // taken for an allowed deletion.
        auto record = [&sent](const DeleteRequest &r) {
            if (r.skip == 0)
                sent << QLatin1String(r.onDestination ? "d:" : "s:") + r.path;
        };
        connect(&page, &TabContentWidget::answerDelete, this, record);
        // A run is taken apart into single requests, so that the list compares equal whether the
        // page answers one by one or all together.
        connect(&page, &TabContentWidget::answerDeletes, this, [&record](const QList<DeleteRequest> &run) {
            for (const DeleteRequest &r : run)
                record(r);
        });
        auto ask = [&page](const QString &path, bool onDestination) {
            DeleteRequest r;
            r.path = path;
            r.onDestination = onDestination ? 1 : 0;
            page.onPromptDelete(r);
        };
        ask(QStringLiteral("a.txt"), true);
        ask(QStringLiteral("b.doc"), true);
        ask(QStringLiteral("c.txt"), false);
        QCOMPARE(page.pendingPrompts().size(), 3);

        // The column holds the widget's object name. The two line edits get new text; any other
        // name is taken to be a check box that is to be cleared.
        if (change == QLatin1String("leExcludePatherns")) {
            child<QLineEdit>(page, "leExcludePatherns")->setText(QStringLiteral("*.tmp|*.txt"));
        } else if (change == QLatin1String("leName")) {
            child<QLineEdit>(page, "leName")->setText(QStringLiteral("Renamed"));
        } else {
            auto *box = child<QCheckBox>(page, qPrintable(change));
            // If the box were clear already, clearing it would change nothing and the row would
            // prove nothing. The record has to have the permission on at the start.
            QVERIFY(box->isChecked());
            box->setChecked(false);
        }
        child<QPushButton>(page, "btnApply")->click();
        // Apply itself removes the questions that lost their ground. The next line makes sure this
        // happens without an allowing answer: dropped must not mean deleted.
        QCOMPARE(page.pendingPrompts().size(), answered.size());
        QVERIFY(sent.isEmpty());
        QCOMPARE(child<QPushButton>(page, "btnAll")->isHidden(), answered.isEmpty());

        child<QPushButton>(page, "btnAll")->click();
        QCOMPARE(sent, answered);
    }

    // "Allow all" given before a permission was withdrawn does not answer
    // the questions that come once it is given again.
    void withdrawnPermissionEndsAllowAll()
    {
        // The order matters: allow all, withdraw and apply, permit and apply again, then a new
        // question. The Apply in between is what ends "Allow all"; without it the page would never
        // see the permission as withdrawn.
        TabContentWidget page;
        page.setEntry(applicable(DestinationKind::SmbShare));
        int sent = 0;
        connect(&page, &TabContentWidget::answerDelete, this, [&sent] { ++sent; });
        connect(&page, &TabContentWidget::answerDeletes, this,
                [&sent](const QList<DeleteRequest> &run) { sent += run.size(); });
        DeleteRequest r;
        r.path = QStringLiteral("a.txt");
        r.onDestination = 1;
        page.onPromptDelete(r);
        child<QPushButton>(page, "btnAll")->click();
        QCOMPARE(sent, 1);
        auto *allow = child<QCheckBox>(page, "cbAllowDeletionsOnDestination_SMB");
        allow->setChecked(false);
        child<QPushButton>(page, "btnApply")->click();
        allow->setChecked(true);
        child<QPushButton>(page, "btnApply")->click();
        // The request is used again with a new path only, so it still concerns the destination.
        r.path = QStringLiteral("b.txt");
        page.onPromptDelete(r);
        // An automatic answer could come a little later through the event loop. The wait gives it
        // the chance to show up before the count is checked.
        QTest::qWait(20);
        QCOMPARE(sent, 1);
        QCOMPARE(page.pendingPrompts().size(), 1);
        QVERIFY(!child<QPushButton>(page, "btnAllow")->isHidden());
    }

    // A restore moves files in the folders a running pass writes.
    void versionDialogWaitsForThePass()
    {
        SyncEntry e = applicable();
        e.keepVersionsOnSource = true;
        TabContentWidget page;
        page.setEntry(e);
        // The page learns the engine's state through this slot alone, so the test can pretend that
        // a pass is running without starting one.
        page.onStateChanged(EngineState::Running);
        // reject() closes either kind of dialog, the message while a pass runs or the version
        // dialog itself. A wrong dialog therefore makes a check fail and does not leave the test
        // hanging.
        auto close = [](QWidget *w) { static_cast<QDialog *>(w)->reject(); };
        {
            ModalAnswer answer(close);
            child<QPushButton>(page, "btnSourceVersionControl")->click();
            QCOMPARE(answer.count, 1);
            QVERIFY2(answer.texts.value(0).contains(QLatin1String("synchronising now")),
                     qPrintable(answer.texts.value(0)));
        }
        page.onStateChanged(EngineState::Idle);
        QString opened;
        {
            ModalAnswer answer([&opened](QWidget *w) {
                // The title is read while the dialog is still open. It isn't a message box, so
                // ModalAnswer keeps no text of it.
                opened = w->windowTitle();
                static_cast<QDialog *>(w)->reject();
            });
            child<QPushButton>(page, "btnSourceVersionControl")->click();
            QCOMPARE(answer.count, 1);
        }
        QCOMPARE(opened, QStringLiteral("Version Control"));
    }

    // What Apply does with a destination typed by hand: a missing folder is
    // offered for creation, a file standing in its place is refused, a full
    // path below the flash drive's mount point becomes the folder on the
    // drive (kept as the wizard keeps it), a folder of the computer outside
    // the drive is refused in the words the wizard uses.
    void typedDestinationOnApply_data()
    {
        QTest::addColumn<bool>("flash");
        QTest::addColumn<QString>("typed"); // "@" stands for the mount point, "#" for the test's folder
        QTest::addColumn<int>("answer");    // to the creation question
        QTest::addColumn<bool>("applied");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("created"); // empty: nothing may be created
        QTest::addColumn<QString>("refusal"); // a part of the refusal when not applied
        QTest::newRow("local, missing, yes")
            << false << "#new/dst" << int(QMessageBox::Yes) << true << "#new/dst"
            << "#new/dst"
            << "";
        QTest::newRow("local, missing, no: applied without it")
            << false << "#new/dst" << int(QMessageBox::No) << true << "#new/dst"
            << ""
            << "";
        // The engine would fail on every pass; the wizard refuses it too.
        QTest::newRow("local, a file in the folder's place")
            << false << "#a-file" << int(QMessageBox::Yes) << false << ""
            << ""
            << "is not a folder";
        // With the stick at the mount point, "@backup/docs" is its full path on this computer.
        // Apply has to cut the mount point off and keep "/backup/docs", which stays right when the
        // drive is mounted elsewhere next time.
        QTest::newRow("flash, full path below the mount point")
            << true << "@backup/docs" << int(QMessageBox::Yes) << true << "/backup/docs"
            << ""
            << "";
        // Typed without a leading slash, the path counts from the drive. It is stored as
        // "/backup/2024", and the folder is made below the mount point, not below the current
        // directory.
        QTest::newRow("flash, missing folder on the drive")
            << true << "backup/2024" << int(QMessageBox::Yes) << true << "/backup/2024"
            << "@backup/2024"
            << "";
        QTest::newRow("flash, a folder of the computer")
            << true << "#elsewhere" << int(QMessageBox::Yes) << false << ""
            << ""
            << "not on the flash drive";
    }

    void typedDestinationOnApply()
    {
        QFETCH(bool, flash);
        QFETCH(QString, typed);
        QFETCH(int, answer);
        QFETCH(bool, applied);
        QFETCH(QString, stored);
        QFETCH(QString, created);
        QFETCH(QString, refusal);
        // Both folders are new for each row, so a folder created by one row can't make the next
        // one pass.
        QTemporaryDir mount;
        QTemporaryDir here;
        QVERIFY(QDir().mkpath(mount.filePath(QStringLiteral("backup/docs"))));
        QVERIFY(QDir().mkpath(here.filePath(QStringLiteral("elsewhere"))));
        QFile file(here.filePath(QStringLiteral("a-file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        plugIn(mount.path());
        // The text is taken by value because replace() changes the string it works on. Text
        // without either mark, such as "/backup/docs", comes back as it was.
        auto resolve = [&](QString text) {
            return text.replace("@", mount.path() + "/").replace("#", here.path() + "/");
        };

        SyncEntry e = flash ? job(DestinationKind::FlashDrive, SyncTrigger::Manual) : applicable();
        // job() gives the flash drive record a source that doesn't exist, so it is replaced by the
        // real one. For the local record this changes nothing.
        e.sourcePath = sourceDir;
        TabContentWidget page;
        page.setEntry(e);
        child<QLineEdit>(page, "leDestination")->setText(resolve(typed));
        QSignalSpy sent(&page, &TabContentWidget::onApply_clicked);
        // One Apply may show several boxes here, such as the question about creating the folder
        // and the one about the changed place. ModalAnswer stops after one dialog, so this timer
        // keeps running and collects every text.
        QStringList boxes;
        QTimer answerer;
        connect(&answerer, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            boxes << box->text();
            // The row's answer goes to the creation question only. Any other question gets Yes, so
            // that a No in the table can't stop the Apply for a different reason.
            const bool creation = box->text().contains(QStringLiteral("does not exist"));
            // button() gives null for a button the box doesn't have, for instance when a refusal
            // offers no Yes. The first button is pressed then, so the box closes in any case.
            QAbstractButton *button =
                box->button(creation ? QMessageBox::StandardButton(answer) : QMessageBox::Yes);
            (button ? button : box->buttons().value(0))->click();
        });
        answerer.start(10);
        child<QPushButton>(page, "btnApply")->click();
        // Put back before the checks, because a failed QCOMPARE leaves the function at once and
        // the stick would stay plugged in for the tests that follow.
        USB::setVolumeSource(nullptr);

        QCOMPARE(sent.size(), applied ? 1 : 0);
        if (applied)
            QCOMPARE(sent.at(0).at(0).value<SyncEntry>().destinationPath, resolve(stored));
        else
            QVERIFY2(boxes.filter(refusal).size() == 1, qPrintable(boxes.join('|')));
        // The page must show the very text that JobRecord gives for the same input, not just one
        // that contains the same words. This applies only to the row with a folder of the
        // computer.
        if (refusal.contains(QLatin1String("flash drive")))
            QCOMPARE(boxes.filter(refusal).value(0),
                     JobRecord::readDriveFolder(mount.path() + "/", resolve(typed)).problem);
        if (!created.isEmpty())
            QVERIFY(QFileInfo(resolve(created)).isDir());
        else if (answer == QMessageBox::No)
            QVERIFY(!QFileInfo::exists(resolve(typed)));
    }

    // The chooser's answer is the folder on the drive, kept as the wizard
    // keeps it; a folder elsewhere and an absent drive are refused.
    void flashDriveBrowseStoresTheFolderOnTheDrive()
    {
        QTemporaryDir mount;
        QVERIFY(QDir().mkpath(mount.filePath(QStringLiteral("backup/docs"))));
        const auto volumes = plugIn(mount.path());

        TabContentWidget page;
        page.setEntry(job(DestinationKind::FlashDrive, SyncTrigger::Manual));
        auto choose = [](const QString &folder) {
            return [folder](QWidget *w) {
                auto *dialog = qobject_cast<QFileDialog *>(w);
                QVERIFY(dialog);
                // With nothing typed, a folder chooser answers its current
                // folder.
                dialog->setDirectory(folder);
                dialog->selectFile(QString());
                // Called by name because accept() is protected in QFileDialog and can't be called
                // directly from here.
                QMetaObject::invokeMethod(dialog, "accept");
            };
        };
        {
            ModalAnswer answer(choose(mount.filePath(QStringLiteral("backup/docs"))));
            child<QPushButton>(page, "btnDestination")->click();
            QCOMPARE(answer.count, 1);
        }
        // Stored without the mount point and with a leading slash, although job() began with
        // "backup/docs".
        QCOMPARE(page.currentEntry().destinationPath, QStringLiteral("/backup/docs"));

        {
            ModalAnswer answer(choose(dirs.path()));
            ModalAnswer refusal(ModalAnswer::button(QMessageBox::Ok));
            child<QPushButton>(page, "btnDestination")->click();
            QTRY_COMPARE(refusal.count, 1);
            QCOMPARE(refusal.texts.value(0), JobRecord::chooseOnTheDrive());
        }
        // A refused folder must leave the field as it was, not empty and not half changed.
        QCOMPARE(page.currentEntry().destinationPath, QStringLiteral("/backup/docs"));

        // An empty list means that the stick has been pulled out. The page was filled while it was
        // there, so Browse has to look again and not rely on what it knew then.
        volumes->setVolumes({});
        {
            ModalAnswer refusal(ModalAnswer::button(QMessageBox::Ok));
            child<QPushButton>(page, "btnDestination")->click();
            QCOMPARE(refusal.count, 1);
            QVERIFY(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) == nullptr);
        }
        // Without the drive the version browser does not open either.
        child<QCheckBox>(page, "cbKeepVersionsOnDestination")->setChecked(true);
        // job() leaves version keeping off for the destination, and click() does nothing on a
        // disabled button. The box ticked above is what makes this click count.
        child<QPushButton>(page, "btnDestVersionControl")->click();
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        USB::setVolumeSource(nullptr);
    }

    // A job the wizard made keeps "/backup/docs"; choosing that folder again
    // on the page is no new place, and the job must not start over.
    void sameFolderChosenAgainKeepsTheJob_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("as the wizard keeps it") << "/backup/docs";
        QTest::newRow("as older pages kept it") << "backup/docs";
    }
    void sameFolderChosenAgainKeepsTheJob()
    {
        QFETCH(QString, stored);
        QTemporaryDir mount;
        QVERIFY(QDir().mkpath(mount.filePath(QStringLiteral("backup/docs"))));
        plugIn(mount.path());

        SyncEntry e = job(DestinationKind::FlashDrive, SyncTrigger::Manual);
        e.sourcePath = sourceDir;
        e.destinationPath = stored;
        TabContentWidget page;
        page.setEntry(e);
        QSignalSpy applied(&page, &TabContentWidget::onApply_clicked);
        {
            ModalAnswer answer([&mount](QWidget *w) {
                auto *dialog = qobject_cast<QFileDialog *>(w);
                QVERIFY(dialog);
                dialog->setDirectory(mount.filePath(QStringLiteral("backup/docs")));
                dialog->selectFile(QString());
                QMetaObject::invokeMethod(dialog, "accept");
            });
            child<QPushButton>(page, "btnDestination")->click();
            QCOMPARE(answer.count, 1);
        }
        {
            // If the page took the folder for a new place, its question would be kept in texts and
            // the No would stop the Apply. So both the empty list and the one emission below would
            // fail.
            ModalAnswer question(ModalAnswer::button(QMessageBox::No));
            child<QPushButton>(page, "btnApply")->click();
            QCOMPARE(question.texts, QStringList());
        }
        USB::setVolumeSource(nullptr);
        QCOMPARE(applied.size(), 1);
        // Both stored forms end up as "/backup/docs": a record in the older form is brought into
        // the present one by the way.
        QCOMPARE(applied.at(0).at(0).value<SyncEntry>().destinationPath, QStringLiteral("/backup/docs"));
        // "/backup/docs" alone reads like a folder of this computer.
        QCOMPARE(child<QLabel>(page, "lbDestinationPath")->text(),
                 QStringLiteral("/backup/docs on the flash drive"));
    }

    // Characters outside Latin-1 all reach the vault's key as "?": a line
    // right under the password field says so while the text holds one,
    // whether the record brought it or it was typed.
    void vaultPasswordBeyondLatin1IsNamed()
    {
        SyncEntry e = job(DestinationKind::Vault, SyncTrigger::Manual);
        e.destinationOptions[DestinationOption::Password] = QStringLiteral("секрет");
        TabContentWidget page;
        page.setEntry(e);
        auto *field = child<QLineEdit>(page, "leVaultPassword");
        // The label's name is the field's name with "Hint" added. It is looked up without child()
        // so that a missing label fails this test only and doesn't end the run.
        auto *hint = page.findChild<QLabel *>(QStringLiteral("leVaultPasswordHint"));
        QVERIFY(hint);
        // isHidden() and not isVisible(): the page is never shown in this test, so isVisible()
        // would be false for every widget on it. isHidden() tells whether the label itself was
        // hidden.
        QVERIFY(!hint->isHidden());
        QVERIFY(hint->text().contains(QStringLiteral("Latin-1")));
        QLayout *column = hint->parentWidget()->layout();
        QCOMPARE(column->indexOf(hint), column->indexOf(field) + 1);
        // Both accented letters belong to Latin-1, so the line must go away. The check is about
        // that character set, not about plain ASCII.
        field->setText(QStringLiteral("pässwörd"));
        QVERIFY(hint->isHidden());
        field->setText(QStringLiteral("pass пароль"));
        QVERIFY(!hint->isHidden());
        // The line only informs. The password is kept as typed, with nothing removed or replaced
        // in the record.
        QCOMPARE(page.currentEntry().destinationOption(DestinationOption::Password).toString(),
                 QStringLiteral("pass пароль"));
    }

    // The keyboard goes through the editor as the eye does: the name, the
    // source's path, browse button and switches, its versions, then the
    // destination's fields. The source path, its button and "Allow changes
    // from destination back to source" were not tab stops, nor the vault's
    // select button and password field.
    void tabFollowsTheScreen_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("fields"); // of the destination, in this order
        QTest::newRow("local folder")
            << int(DestinationKind::LocalFolder)
            << QStringList{"leDestination", "btnDestination", "cbAllowDeletionsOnDestination"};
        QTest::newRow("share") << int(DestinationKind::SmbShare)
                               << QStringList{"leServername", "leSharename", "leUsername", "lePassword",
                                              "cbAllowDeletionsOnDestination_SMB"};
        QTest::newRow("vault") << int(DestinationKind::Vault)
                               << QStringList{"leVaultPath", "btnVaultSelect", "leVaultPassword"};
        QTest::newRow("peer") << int(DestinationKind::NetworkPeer)
                              << QStringList{"leBroker", "leId", "leKey"};
    }

    void tabFollowsTheScreen()
    {
        QFETCH(int, kind);
        QFETCH(QStringList, fields);
        TabContentWidget page;
        // Weekly is chosen for the second half of the test, where the schedule with the most
        // fields is walked through.
        page.setEntry(job(kind, SyncTrigger::Weekly));
        child<QTabWidget>(page, "mainTab")->setCurrentIndex(1);
        page.resize(800, 700);
        page.show();
        // The page has to be shown and active, since widgets on a hidden page are no tab stops and
        // the order can only be judged on the laid out window.
        QVERIFY(QTest::qWaitForWindowActive(&page));
        // Past Apply the keyboard goes round to the tabs on top.
        auto tabChain = [](QWidget *start) {
            QList<QWidget *> chain = TabOrder::chain(start);
            // The focus chain is a ring without an end of its own. It is cut at the first tab bar,
            // and if there is none the whole chain is returned.
            for (int i = 0; i < chain.size(); ++i) {
                if (qobject_cast<QTabBar *>(chain[i]))
                    return chain.mid(0, i);
            }
            return chain;
        };
        QList<QWidget *> chain = tabChain(child<QLineEdit>(page, "leName"));
        QStringList names = TabOrder::names(chain);
        const QStringList expected = QStringList{"leName",
                                                 "leSource",
                                                 "btnSource",
                                                 "cbAllowChangesBackToSource",
                                                 "cbKeepVersionsOnSource",
                                                 "sbSourceVersions",
                                                 "btnSourceVersionControl"} +
                                     fields;
        // Only the beginning is compared, so a destination may have further controls after the
        // listed ones. On failure the whole order is printed, which shows where it goes wrong.
        QVERIFY2(names.mid(0, expected.size()) == expected, qPrintable(names.join(' ')));
        // An empty result means that no step goes backwards on the screen. It covers the controls
        // after the listed ones too, which the comparison above does not reach.
        QString back = TabOrder::firstStepBack(chain);
        QVERIFY2(back.isEmpty(), qPrintable(back + " in " + names.join(' ')));
        QCOMPARE(names.last(), QStringLiteral("btnApply"));

        // The When tab, with the tallest schedule.
        child<QTabWidget>(page, "settingsTab")->setCurrentIndex(2);
        chain = tabChain(child<QRadioButton>(page, "rbManual"));
        names = TabOrder::names(chain);
        QCOMPARE(names.last(), QStringLiteral("btnApply"));
        // These are the widgets' object names, so the spelling has to match the form exactly. The
        // ten must follow one another without a gap: the time first, then the days from Monday to
        // Sunday.
        const QStringList weekly{"sbHours_3",     "sbMinutes_3",  "cbAMPM_3",   "cbMonday_3",   "cbTuesday_3",
                                 "cbWednesday_3", "cbThursday_3", "cbFriday_3", "cbSaterday_3", "cbSunday_3"};
        QVERIFY2(names.mid(names.indexOf("sbHours_3"), weekly.size()) == weekly, qPrintable(names.join(' ')));
        back = TabOrder::firstStepBack(chain);
        QVERIFY2(back.isEmpty(), qPrintable(back + " in " + names.join(' ')));
    }

    // The page opens no help itself. It emits the name of the section, and the receiver has to
    // know "settings" for the right place to appear.
    void helpAsksForTheSettingsSection()
    {
        TabContentWidget page;
        QSignalSpy help(&page, &TabContentWidget::displayHelp);
        child<QPushButton>(page, "btnHelp")->click();
        QCOMPARE(help.size(), 1);
        QCOMPARE(help.at(0).at(0).toString(), QStringLiteral("settings"));
    }
};

// The class carries Q_OBJECT but is declared in a .cpp, so the generated moc file has to be
// included below, after the class is complete. Without it the test slots would not be found.
QTEST_MAIN(TestJobPageEditing)
#include "tst_jobpageediting.moc"
