// The new-job wizard on real widgets (offscreen) over real folders and a fixed
// flash-drive table: when the first page is complete, what the checks on
// leaving it refuse, the record built for each destination and trigger, the
// line under a vault password whose characters the key cannot all keep, the
// flash-drive list across drive changes, and a whole run to newEntry.

#include "core/JobRecord.h"
#include "core/SyncEntry.h"
#include "core/USB.h"
#include "support/TabOrder.h"
#include "support/VaultFixture.h"
#include "wizard/NewEngineWizard.h"
#include "wizard/SelectableTreeView.h"
#include "wizard/StandardFolders.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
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
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Answers every message box that opens while it lives with one button (or
// the box's only button) and keeps the texts it saw.
class BoxAnswerer
{
public:
    // Create this before the click that opens a box: a modal box runs its own event loop inside
    // that click, so the test's next statement waits until the box is closed. Only a timer can
    // reach the box in the meantime.
    explicit BoxAnswerer(QMessageBox::StandardButton answer)
    {
        // The connection has no context object and captures this. It ends when the timer member is
        // destroyed, so the lambda never runs on a dead answerer.
        QObject::connect(&timer, &QTimer::timeout, [this, answer] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // The modal widget may be the wizard itself, another dialog or a box not yet on
            // screen. Such a tick does nothing and the next one looks again.
            if (!box || !box->isVisible())
                return;
            // The text is taken before the click, because the click closes the box. The size of
            // texts is therefore the number of boxes answered, which many tests compare.
            texts << box->text();
            QAbstractButton *button = box->button(answer);
            // A plain notice has no Yes or No button. Taking the first button closes it anyway, so
            // one answer serves a whole series of questions and notices.
            if (!button)
                button = box->buttons().value(0);
            button->click();
        });
        // The short interval keeps a test with several boxes quick; the timer repeats until the
        // answerer is destroyed.
        timer.start(10);
    }
    QStringList texts;

private:
    QTimer timer;
};

// The sticks of these tests share the middle value and differ in mount point and serial, so it is
// the serial that tells two of them apart. Callers pass the mount point with a trailing slash.
MountedVolume stick(const QString &mountPoint, const QString &serial)
{
    return MountedVolume{mountPoint, QStringLiteral("8:17"), serial};
}

// A drive pulled out before the drive table noticed: still listed, no
// longer mounted. Emptying a fixed list instead left the outcome to chance:
// any real mount or unmount on the machine (other tests make them) refreshes
// the table, the wizard drops the drive from its list and disables Next, and
// the refusal the test waits for never comes.
class PulledDriveSource : public VolumeSource
{
public:
    // The list is copied into a const member, so a refresh of the drive table finds the same
    // drives before and after the pull.
    explicit PulledDriveSource(const QList<MountedVolume> &listed) : listed(listed) {}
    QList<MountedVolume> volumes() const override { return listed; }
    // The argument is ignored: one flag speaks for the whole list. That is enough for the single
    // stick the test puts into it.
    bool isMounted(const MountedVolume &) const override { return !pulled; }
    // Atomic, so the test can set it while another thread asks isMounted().
    std::atomic<bool> pulled{false};

private:
    const QList<MountedVolume> listed;
};

} // namespace

// QtTest calls each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. init() and cleanup() run around each row, so rows share nothing through the members.
// What lies outside the object, namely the offered destinations, the drive source and the jobs
// folder, has to be put back by cleanup().
class TestWizard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void firstPageCompleteness_data();
    void firstPageCompleteness();
    void jobNameStaysOneFolder();
    void missingSourceFolder_data();
    void missingSourceFolder();
    void destinationApartFromSource_data();
    void destinationApartFromSource();
    void recordForDestination_data();
    void recordForDestination();
    void recordForTrigger_data();
    void recordForTrigger();
    void vaultPasswordTest_data();
    void vaultPasswordTest();
    void vaultPasswordBeyondLatin1IsNamed();
    void scheduleRanges();
    void flashListKeepsChoice();
    void flashDriveGoneIsRefused();
    void flashFolderChooser_data();
    void flashFolderChooser();
    void languageChangeKeepsInput();
    void helpButtonShowsWithoutIcon();
    void doneFollowsSelectionSwitch();
    void backAndNextKeepTheMarks();
    void longSourcePathKeepsTheWizardsWidth();
    void enterGoesForward();
    void flashPageKeepsVersions();
    void deletionBoxesStayInStep();
    void missingDestinationFolder_data();
    void missingDestinationFolder();
    void typedFlashPath_data();
    void typedFlashPath();
    void wholeRunEndsWithNewEntry();
    void tabFollowsTheScreen_data();
    void tabFollowsTheScreen();
    void tabFollowsTheScreenOnTheLaterPages();

private:
    // The helpers below read the wizard member, so the result has to be assigned to it before
    // get(), setText() or clickNext() is used.
    std::unique_ptr<NewEngineWizard> makeWizard();
    // Finds a widget by its object name anywhere below the wizard. T may be a base class:
    // QAbstractButton finds radio buttons and check boxes alike. A name that is not found ends the
    // whole test program, since a function that returns a pointer cannot use QVERIFY.
    template <typename T> T *get(const char *name) const
    {
        T *w = wizard->findChild<T *>(QString::fromLatin1(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }
    void setText(const char *name, const QString &text) { get<QLineEdit>(name)->setText(text); }
    void chooseDestination(const QString &text);
    void chooseSource(const QString &text);
    // 0 is the page with name, source and destination, 1 the exclusions and 2 the trigger.
    int page() const { return get<QStackedWidget>("mainWidget")->currentIndex(); }
    bool nextEnabled() const { return get<QPushButton>("btnNext")->isEnabled(); }
    // Each box that opens during the click gets the same answer.
    void clickNext(QMessageBox::StandardButton answer, QStringList *texts = nullptr);
    SyncEntry finish();
    void writeVault(const QString &folder);
    // Joins without tidying: path("stick/") keeps its trailing slash, and path("") would end in
    // one. That is why a test that needs the temporary folder itself takes dir->path().
    QString path(const QString &relative) const { return dir->path() + QLatin1Char('/') + relative; }

    std::unique_ptr<QTemporaryDir> dir;
    // Shared with the drive table. A test changes the drives with setVolumes() and then calls
    // refreshDrives(), so that the table reads them.
    std::shared_ptr<FixedVolumeSource> volumes;
    std::unique_ptr<NewEngineWizard> wizard;
    // The offered destinations as they were before the first test; cleanup() restores them after
    // each row.
    QList<int> defaultKinds;
};

// Runs once, ahead of all rows. The types come first because QSignalSpy keeps the SyncEntry of
// newEntry in a QVariant, from which the tests take it back with value<SyncEntry>().
void TestWizard::initTestCase()
{
    registerSyncTypes();
    // The offered list is static in the wizard class and outlives a single wizard. It has to be
    // read here, before a test replaces it.
    defaultKinds = NewEngineWizard::offeredDestinations();
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
}

// Gives each row its own temporary folder and a drive table without drives, so a stick plugged
// into the machine cannot appear in a wizard under test.
void TestWizard::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    volumes = std::make_shared<FixedVolumeSource>();
    USB::setVolumeSource(volumes);
    // The table has to read the new source before a wizard is built on it, or drives from the
    // source before could still be listed.
    USB::instance()->refreshDrives();
}

// The order matters: the wizard goes first, while the folders it shows and the drive source still
// exist, and the temporary folder goes last.
void TestWizard::cleanup()
{
    wizard.reset();
    NewEngineWizard::setOfferedDestinations(defaultKinds);
    USB::setVolumeSource(nullptr);
    // One row of missingSourceFolder() puts a file where the jobs folder belongs. QFile::remove()
    // deals with that file and fails on a folder, which the next line removes with its content.
    // Either way the next row starts without a jobs folder, which the tests on creating it rely
    // on.
    QFile::remove(StandardFolders::jobsFolder());
    QDir(StandardFolders::jobsFolder()).removeRecursively();
    dir.reset();
}

std::unique_ptr<NewEngineWizard> TestWizard::makeWizard()
{
    auto w = std::make_unique<NewEngineWizard>();
    // Shown at once, because several tests ask isVisible(), which is false for a child of a window
    // that is not shown.
    w->show();
    return w;
}

// Picks the destination by its visible text. A kind that is not offered gives -1 and fails with
// the text in the message. QVERIFY2 leaves only this helper, so the calling test runs on to its
// own checks, although it is already marked as failed.
void TestWizard::chooseDestination(const QString &text)
{
    auto *box = get<QComboBox>("cbDestination");
    const int index = box->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    box->setCurrentIndex(index);
}

// Does for the source's kind what chooseDestination() does for the destination's.
void TestWizard::chooseSource(const QString &text)
{
    auto *box = get<QComboBox>("cbSource");
    const int index = box->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    box->setCurrentIndex(index);
}

// Clicks Next and returns when the page change or refusal is over, with the boxes on the way
// already closed. The texts passed in are replaced, not added to, so each call reports its own
// boxes.
void TestWizard::clickNext(QMessageBox::StandardButton answer, QStringList *texts)
{
    // Lives just for this click, so it cannot answer a box that a later step opens with another
    // answer.
    BoxAnswerer answerer(answer);
    get<QPushButton>("btnNext")->click();
    if (texts)
        *texts = answerer.texts;
}

// Presses Done and hands back the record the wizard sent out. It is called on the trigger page.
SyncEntry TestWizard::finish()
{
    // The spy has to exist before the click, since it records only what is emitted after it is
    // made.
    QSignalSpy spy(wizard.get(), &NewEngineWizard::newEntry);
    get<QPushButton>("btnDone")->click();
    // With no signal, or more than one, the caller gets a default entry. Tests catch that by
    // requiring an id that is not null.
    if (spy.count() != 1)
        return SyncEntry();
    return spy.at(0).at(0).value<SyncEntry>();
}

// Writes a vault with one small file and the password "secret"; the rows that expect the vault to
// open type exactly that.
void TestWizard::writeVault(const QString &folder)
{
    QByteArray masterKey(128, '\0');
    // A fixed pattern, so each run writes the same key: the first bytes are 7, 20 and 33, and
    // values above 255 wrap, as at index 20, where 267 becomes 11.
    for (int i = 0; i < masterKey.size(); ++i)
        masterKey[i] = char(i * 13 + 7);
    VaultFixture::Entry file;
    file.path = QStringLiteral("/a.txt");
    file.contents = "alpha";
    file.created = file.modified = QDateTime::currentDateTimeUtc();
    VaultFixture::writeVault(folder, QStringLiteral("secret"), masterKey, 1, {file},
                             QStringLiteral("Wizard"));
}

// Each row names the destination, what is typed and whether Next may be
// pressed; a drive row has one stick in the table.
void TestWizard::firstPageCompleteness_data()
{
    // A row sets the offered kinds, the destination's visible text, whether a stick is present,
    // the texts by object name, and the expected state of Next.
    QTest::addColumn<QList<int>>("offered");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("drive");
    QTest::addColumn<QVariantMap>("fields");
    QTest::addColumn<bool>("next");

    // Read while the rows are built, after the cleanup of the test before, so this is the default
    // list.
    const QList<int> standard = NewEngineWizard::offeredDestinations();
    // Offers the NAS server and the network peer besides the local folder and the flash drive. The
    // table of recordForDestination() shows which number belongs to which: 0 local, 9 NAS, 10
    // flash drive, 8 peer.
    const QList<int> all{0, 9, 10, 8};
    // No source is typed: the job name fills it with a folder below the jobs folder. "/d" need not
    // exist, as this test never leaves the page.
    QTest::newRow("local: complete") << standard << "Local folder" << false
                                     << QVariantMap{{"leName", "Job"}, {"leDestination", "/d"}} << true;
    QTest::newRow("local: empty name never completes")
        << standard << "Local folder" << false << QVariantMap{{"leName", ""}, {"leDestination", "/d"}}
        << false;
    QTest::newRow("local: name '..' would leave the jobs folder")
        << standard << "Local folder" << false << QVariantMap{{"leName", ".."}, {"leDestination", "/d"}}
        << false;
    QTest::newRow("local: no path") << standard << "Local folder" << false << QVariantMap{{"leName", "Job"}}
                                    << false;
    // The map is walked in key order, so leDestination comes first, then leName, then leSource.
    // The empty source is therefore set after the name has filled the field; the other way round
    // the name would fill it again and the page would be complete.
    QTest::newRow("local: empty source")
        << standard << "Local folder" << false
        << QVariantMap{{"leName", "Job"}, {"leSource", ""}, {"leDestination", "/d"}} << false;
    QTest::newRow("flash: no drive in the table")
        << standard << "Flash drive" << false << QVariantMap{{"leName", "Job"}} << false;
    // Neither the drive nor its folder is set by the row. Next is expected to work, so a single
    // stick present from the start is chosen without a click, and the folder field starts with a
    // usable value.
    QTest::newRow("flash: drive chosen")
        << standard << "Flash drive" << true << QVariantMap{{"leName", "Job"}} << true;
    QTest::newRow("flash: empty folder on the drive")
        << standard << "Flash drive" << true << QVariantMap{{"leName", "Job"}, {"leFlashDrive", ""}} << false;
    const QVariantMap smb{{"leName", "Job"},
                          {"leServername", "nas"},
                          {"leSharename", "data"},
                          {"leUsername", "u"},
                          {"lePassword", "p"}};
    QTest::newRow("nas: complete") << all << "NAS Server" << false << smb << true;
    // A copy with one field emptied, so the missing password is the sole difference from the
    // complete row.
    QVariantMap smbNoPassword = smb;
    smbNoPassword["lePassword"] = "";
    QTest::newRow("nas: no password") << all << "NAS Server" << false << smbNoPassword << false;
    // Id and key are not typed here. The wizard brings its own, and the next row empties the key
    // to show that it is required.
    QTest::newRow("peer: generated id and key")
        << all << "Network peer" << false << QVariantMap{{"leName", "Job"}} << true;
    QTest::newRow("peer: no key") << all << "Network peer" << false
                                  << QVariantMap{{"leName", "Job"}, {"leKey", ""}} << false;
}

void TestWizard::firstPageCompleteness()
{
    QFETCH(QList<int>, offered);
    QFETCH(QString, destination);
    QFETCH(bool, drive);
    QFETCH(QVariantMap, fields);
    QFETCH(bool, next);

    // The kinds and the drives are in place before the wizard is built, so it starts with them as
    // it would in use.
    NewEngineWizard::setOfferedDestinations(offered);
    if (drive) {
        QVERIFY(QDir().mkpath(path("stick")));
        volumes->setVolumes({stick(path("stick/"), "S1")});
        USB::instance()->refreshDrives();
    }
    wizard = makeWizard();
    chooseDestination(destination);
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        setText(it.key().toLatin1().constData(), it.value().toString());
    QCOMPARE(nextEnabled(), next);
    // The folder button depends on a drive being present, not on the chosen destination: it is
    // expected to be disabled in the local, NAS and peer rows too, where there is no stick.
    QCOMPARE(get<QPushButton>("btnFlashDrive")->isEnabled(), drive);
    QVERIFY(!get<QPushButton>("btnBack")->isVisible());
    QVERIFY(!get<QPushButton>("btnDone")->isVisible());
}

// The name becomes one folder below the jobs folder, never a path: a
// separator cannot be typed, and a name set from elsewhere that is no single
// component leaves the source at the jobs folder and the page incomplete.
void TestWizard::jobNameStaysOneFolder()
{
    wizard = makeWizard();
    auto *name = get<QLineEdit>("leName");
    auto *source = get<QLineEdit>("leSource");
    // With a destination given, the name alone decides below whether Next is enabled.
    setText("leDestination", "/d");

    // Typed keys pass the field's input check one by one. The two slashes are dropped and the rest
    // stays, so "a/../b" becomes "a..b", which is a single folder name in spite of its dots.
    QTest::keyClicks(name, "a/../b");
    QCOMPARE(name->text(), QStringLiteral("a..b"));
    QCOMPARE(source->text(), StandardFolders::jobsFolder() + "/a..b");

    // setText() does not go through the keys, so this text arrives with its slash. It must not
    // turn into a path outside the jobs folder: the source falls back to the jobs folder itself.
    name->setText("../.ssh");
    QCOMPARE(source->text(), StandardFolders::jobsFolder());
    QVERIFY(!nextEnabled());

    name->clear();
    QCOMPARE(source->text(), StandardFolders::jobsFolder());

    // With another kind of source the name no longer takes part in the path, so "Photos" must
    // leave the documents folder as it is, in the field and in the record.
    chooseSource("My Documents");
    name->setText("Photos");
    QCOMPARE(source->text(), StandardFolders::documents());
    QCOMPARE(wizard->record().sourcePath, StandardFolders::documents());
}

void TestWizard::missingSourceFolder_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("created");
    QTest::addColumn<int>("boxes");

    // One box, the question about the source folder: the destination exists and adds none.
    QTest::newRow("yes creates and moves on") << int(QMessageBox::Yes) << false << 1 << true << 1;
    QTest::newRow("no creates nothing and moves on") << int(QMessageBox::No) << false << 1 << false << 1;
    // Two boxes: the question, answered Yes, and then the notice that the folder could not be
    // made. The wizard stays on page 0.
    QTest::newRow("failed creation keeps the page") << int(QMessageBox::Yes) << true << 0 << false << 2;
}

void TestWizard::missingSourceFolder()
{
    QFETCH(int, answer);
    QFETCH(bool, blocked);
    QFETCH(int, page);
    QFETCH(bool, created);
    QFETCH(int, boxes);

    const QString jobs = StandardFolders::jobsFolder();
    if (blocked) {
        // A file where the jobs folder belongs: no folder can be made below it.
        QFile file(jobs);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Made beforehand, so that the wizard asks about the source alone and the box count stays
    // exact.
    QVERIFY(QDir().mkpath(path("dst")));
    wizard = makeWizard();
    setText("leName", "Fresh");
    setText("leDestination", path("dst"));
    QStringList texts;
    clickNext(QMessageBox::StandardButton(answer), &texts);
    QCOMPARE(texts.size(), boxes);
    QVERIFY(texts.value(0).contains(jobs + "/Fresh"));
    // Written with this-> because the fetched column named page hides the helper.
    QCOMPARE(this->page(), page);
    QCOMPARE(QFileInfo(jobs + "/Fresh").isDir(), created);
    // After No not even the parent may be left behind. The blocked row is left out, as a file
    // stands there on purpose.
    if (!blocked && !created)
        QVERIFY(!QFileInfo::exists(jobs));
}

// Rows give the destination relative to the temporary folder, which holds
// the source "src" and a link "link" to it.
void TestWizard::destinationApartFromSource_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("refused");

    QTest::newRow("the source itself") << "src" << true;
    QTest::newRow("inside the source") << "src/backup" << true;
    // The empty text stands for the temporary folder itself, which holds src.
    QTest::newRow("around the source") << "" << true;
    QTest::newRow("the source through a link") << "link" << true;
    // Only the link exists; "new/deeper" does not. The check has to resolve the part that exists
    // and keep the rest, which gives src/new/deeper and so lies inside the source.
    QTest::newRow("inside the source through a link, not yet made") << "link/new/deeper" << true;
    // "src2" begins with the text "src" but is another folder, so comparing the paths as plain
    // text would refuse it wrongly.
    QTest::newRow("a sibling whose name starts alike") << "src2" << false;
    QTest::newRow("a sibling") << "dst" << false;
}

void TestWizard::destinationApartFromSource()
{
    QFETCH(QString, destination);
    QFETCH(bool, refused);

    QVERIFY(QDir().mkpath(path("src")));
    QVERIFY(QFile::link(path("src"), path("link")));
    // An accepted destination is created first, so no question about a missing folder is counted.
    // The refused ones that do not exist must be refused without being offered for creation: a
    // single box is expected.
    if (!refused)
        QVERIFY(QDir().mkpath(path(destination)));
    wizard = makeWizard();
    setText("leName", "Job");
    setText("leSource", path("src"));
    // The source is set after the name, because typing a name rewrites the source.
    setText("leDestination", destination.isEmpty() ? dir->path() : path(destination));
    QStringList texts;
    clickNext(QMessageBox::Ok, &texts);
    QCOMPARE(page(), refused ? 0 : 1);
    QCOMPARE(texts.size(), refused ? 1 : 0);
}

void TestWizard::recordForDestination_data()
{
    // In fields and destinationPath "@" stands for the temporary folder, which is not known while
    // the rows are built. The options are written with their number as text, since a QVariantMap
    // has string keys. Trigger 4 is automatic and 1 is by hand, as in the rows of
    // recordForTrigger().
    QTest::addColumn<QList<int>>("offered");
    QTest::addColumn<QStringList>("choices");
    QTest::addColumn<QVariantMap>("fields");
    QTest::addColumn<int>("locationKind");
    QTest::addColumn<int>("destinationKind");
    QTest::addColumn<QString>("destinationPath");
    QTest::addColumn<QVariantMap>("options");
    QTest::addColumn<int>("trigger");

    const QList<int> standard = NewEngineWizard::offeredDestinations();
    const QList<int> all{0, 9, 10, 8};
    QTest::newRow("local folder") << standard << QStringList{"Local folder"}
                                  << QVariantMap{{"leDestination", "@dst"}} << 0 << 0 << "@dst"
                                  << QVariantMap{} << 4;
    // The stored path is the folder on the drive, with the serial beside it, so the record does
    // not hold the mount point. Choosing this destination also turns the trigger from 4 to 1.
    QTest::newRow("flash drive: folder and serial, started by hand")
        << standard << QStringList{"Flash drive"} << QVariantMap{{"leFlashDrive", "/Backup"}} << 10 << 2
        << "/Backup" << QVariantMap{{"1", "S1"}} << 1;
    // leDestination is filled in too, although the share is chosen. Its text must not reach the
    // record, so the expected path is empty.
    QTest::newRow("nas server: share options, no path")
        << all << QStringList{"NAS Server"}
        << QVariantMap{{"leServername", "nas"},
                       {"leSharename", "data"},
                       {"leUsername", "u"},
                       {"lePassword", "p"},
                       {"leDestination", "@dst"}}
        << 9 << 3 << "" << QVariantMap{{"5", "nas"}, {"6", "data"}, {"7", "u"}, {"8", "p"}} << 4;
    // The fields are set after each choice, so the share's fields are filled once more while the
    // local folder is chosen. Neither round may leave an option in the record.
    QTest::newRow("nas server, then local folder: no share options left")
        << all << QStringList{"NAS Server", "Local folder"}
        << QVariantMap{{"leServername", "nas"}, {"lePassword", "p"}, {"leDestination", "@dst"}} << 0 << 0
        << "@dst" << QVariantMap{} << 4;
    // The change to manual belongs to the flash drive: going back to a local folder has to bring 4
    // back.
    QTest::newRow("flash drive, then local folder: automatic again")
        << standard << QStringList{"Flash drive", "Local folder"} << QVariantMap{{"leDestination", "@dst"}}
        << 0 << 0 << "@dst" << QVariantMap{} << 4;
    // The vault's kind is 14, which the list used by the other rows does not offer. Its password
    // goes under option 8, the same number that holds the share's password.
    QTest::newRow("coffrex vault: folder and password")
        << QList<int>{0, 10, 14} << QStringList{"Coffrex"}
        << QVariantMap{{"leVaultPath", "@vault"}, {"leVaultPassword", "secret"}} << 14 << 7 << "@vault"
        << QVariantMap{{"8", "secret"}} << 4;
    QTest::newRow("network peer: relay and group")
        << all << QStringList{"Network peer"}
        << QVariantMap{{"leBroker", "relay.example.org:8443"}, {"leId", "id1"}, {"leKey", "key1"}} << 8 << 1
        << "" << QVariantMap{{"2", "relay.example.org:8443"}, {"3", "id1"}, {"4", "key1"}} << 4;
}

void TestWizard::recordForDestination()
{
    QFETCH(QList<int>, offered);
    QFETCH(QStringList, choices);
    QFETCH(QVariantMap, fields);
    QFETCH(int, locationKind);
    QFETCH(int, destinationKind);
    QFETCH(QString, destinationPath);
    QFETCH(QVariantMap, options);
    QFETCH(int, trigger);

    // The text is taken by value, so replace() changes the copy and the row's data stays as it is.
    auto resolve = [this](QString text) { return text.replace("@", dir->path() + "/"); };
    NewEngineWizard::setOfferedDestinations(offered);
    // The stick and the vault are there in each row, so a row differs only in what it chooses and
    // types.
    QVERIFY(QDir().mkpath(path("stick")));
    volumes->setVolumes({stick(path("stick/"), "S1")});
    USB::instance()->refreshDrives();
    writeVault(path("vault"));
    wizard = makeWizard();
    setText("leName", "Job");
    // Choices are made in turn, with the fields typed after each, to see what an earlier
    // destination leaves behind when the user changes their mind.
    for (const QString &choice : choices) {
        chooseDestination(choice);
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            setText(it.key().toLatin1().constData(), resolve(it.value().toString()));
    }
    // Yes creates the job's source folder, and the destination where it is missing, so the wizard
    // goes on.
    clickNext(QMessageBox::Yes);
    QCOMPARE(page(), 1);
    clickNext(QMessageBox::Ok);
    QCOMPARE(page(), 2);
    const SyncEntry e = finish();

    QVERIFY(!e.id.isNull());
    QCOMPARE(e.name, QStringLiteral("Job"));
    QCOMPARE(e.sourcePath, StandardFolders::jobsFolder() + "/Job");
    QCOMPARE(e.locationKind, locationKind);
    QCOMPARE(e.destinationKind, destinationKind);
    QCOMPARE(e.destinationPath, resolve(destinationPath));
    // Number keys become text, 5 to "5", and values become strings. Comparing whole maps also
    // fails on an option too many, not just on a missing one.
    QVariantMap got;
    for (auto it = e.destinationOptions.cbegin(); it != e.destinationOptions.cend(); ++it)
        got.insert(QString::number(it.key()), it.value().toString());
    QCOMPARE(got, options);
    QCOMPARE(e.trigger, trigger);
    QVERIFY(e.sourceOptions.isEmpty());
}

// Each row clicks buttons and sets spin and list values on the trigger page.
void TestWizard::recordForTrigger_data()
{
    // clicks are button names pressed in order; values are spin box values or list indexes by
    // object name. The numbers after them are what both the widgets and the record must hold.
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<int>("trigger");
    QTest::addColumn<int>("weekdays");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("amPm");

    // The columns after the trigger show the defaults: no weekday, interval 1, minute 0, hour 12
    // and AM. The rows below change only what they set.
    QTest::newRow("manual") << QStringList{"rbManual"} << QVariantMap{} << 1 << 0 << 1 << 0 << 12 << 0;
    QTest::newRow("on startup") << QStringList{"rbStartup"} << QVariantMap{} << 2 << 0 << 1 << 0 << 12 << 0;
    QTest::newRow("automatic") << QStringList{} << QVariantMap{} << 4 << 0 << 1 << 0 << 12 << 0;
    QTest::newRow("every 7 minutes") << QStringList{"rbScheduled"} << QVariantMap{{"sbInterval", 7}} << 8 << 0
                                     << 7 << 0 << 12 << 0;
    QTest::newRow("hourly at 15") << QStringList{"rbScheduled", "rbHourly"}
                                  << QVariantMap{{"sbMinutes_1", 15}} << 16 << 0 << 1 << 15 << 12 << 0;
    // Hour and minute are set in the widgets ending in _2 and PM in cbAMPM_3, while the test reads
    // sbHours_3, sbMinutes_3 and cbAMPM_2, so the mirroring is checked in both directions. The
    // hour is stored as 7 with PM beside it, not as 19.
    QTest::newRow("daily at 7:30 PM, mirrored on the weekly page")
        << QStringList{"rbScheduled", "rbDaily"}
        << QVariantMap{{"sbHours_2", 7}, {"sbMinutes_2", 30}, {"cbAMPM_3", 1}} << 32 << 0 << 1 << 30 << 7
        << 1;
    // Weekdays are added up as bits: Tuesday is 2 and Friday 16, which makes 18. The next row
    // clears Tuesday again and keeps 16.
    QTest::newRow("weekly on Tuesday and Friday")
        << QStringList{"rbScheduled", "rbWeekly", "cbTuesday_3", "cbFriday_3"} << QVariantMap{} << 64 << 18
        << 1 << 0 << 12 << 0;
    QTest::newRow("weekly, Tuesday unchecked again")
        << QStringList{"rbScheduled", "rbWeekly", "cbTuesday_3", "cbFriday_3", "cbTuesday_3"} << QVariantMap{}
        << 64 << 16 << 1 << 0 << 12 << 0;
    // Leaving the schedule for manual must replace the trigger: 1 alone, with nothing of the daily
    // 32 left in it.
    QTest::newRow("scheduled daily, then manual")
        << QStringList{"rbScheduled", "rbDaily", "rbManual"} << QVariantMap{} << 1 << 0 << 1 << 0 << 12 << 0;
}

void TestWizard::recordForTrigger()
{
    QFETCH(QStringList, clicks);
    QFETCH(QVariantMap, values);
    QFETCH(int, trigger);
    QFETCH(int, weekdays);
    QFETCH(int, interval);
    QFETCH(int, minute);
    QFETCH(int, hour);
    QFETCH(int, amPm);

    wizard = makeWizard();
    setText("leName", "Job");
    setText("leDestination", path("dst"));
    // The destination was never made, and neither was the source; Yes lets both be created.
    clickNext(QMessageBox::Yes);
    clickNext(QMessageBox::Ok);
    QCOMPARE(page(), 2);
    for (const QString &name : clicks)
        get<QAbstractButton>(name.toLatin1().constData())->click();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QByteArray name = it.key().toLatin1();
        // Asked with findChild() and not get(), which would end the program for a name that
        // belongs to a list.
        if (auto *spin = wizard->findChild<QSpinBox *>(it.key()))
            spin->setValue(it.value().toInt());
        else
            get<QComboBox>(name.constData())->setCurrentIndex(it.value().toInt());
    }
    // These widgets sit with different schedules, yet they must show the same values whatever
    // trigger the row chose.
    QCOMPARE(get<QSpinBox>("sbMinutes_1")->value(), minute);
    QCOMPARE(get<QSpinBox>("sbMinutes_3")->value(), minute);
    QCOMPARE(get<QSpinBox>("sbHours_3")->value(), hour);
    QCOMPARE(get<QComboBox>("cbAMPM_2")->currentIndex(), amPm);

    const SyncEntry e = finish();
    QVERIFY(!e.id.isNull());
    QCOMPARE(e.trigger, trigger);
    QCOMPARE(e.weekdays, weekdays);
    QCOMPARE(e.intervalMinutes, interval);
    QCOMPARE(e.minute, minute);
    QCOMPARE(e.hour, hour);
    QCOMPARE(e.amPm, amPm);
    QCOMPARE(e.reserved, 0);
}

// Next opens the vault with the typed password and closes it again; a vault
// that does not open keeps the first page.
void TestWizard::vaultPasswordTest_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("passes");

    QTest::newRow("right password") << "vault"
                                    << "secret" << true;
    // Differs from the right password only in the case of its first letter.
    QTest::newRow("wrong password") << "vault"
                                    << "Secret" << false;
    // A plain folder gets the same refusal as a wrong password.
    QTest::newRow("a folder that is no vault") << "plain"
                                               << "secret" << false;
}

void TestWizard::vaultPasswordTest()
{
    QFETCH(QString, folder);
    QFETCH(QString, password);
    QFETCH(bool, passes);

    writeVault(path("vault"));
    QVERIFY(QDir().mkpath(path("plain")));
    NewEngineWizard::setOfferedDestinations({LocationKind::LocalFolder, LocationKind::Vault});
    wizard = makeWizard();
    setText("leName", "Job");
    chooseDestination("Coffrex");
    setText("leVaultPath", path(folder));
    setText("leVaultPassword", password);
    // Completeness looks at the fields alone, so Next is enabled for the wrong password as well;
    // the vault is tried when Next is pressed.
    QVERIFY(nextEnabled());
    // Twice, so that a refusal is known to leave the page in a state where Next works and refuses
    // again.
    for (int attempt = 0; attempt < 2 && !passes; ++attempt) {
        QStringList texts;
        clickNext(QMessageBox::Yes, &texts);
        QCOMPARE(page(), 0);
        // The last text is looked at, as the first attempt may also have asked about the missing
        // source folder.
        QVERIFY(texts.last().contains("password does not match"));
    }
    if (passes) {
        QStringList texts;
        clickNext(QMessageBox::Yes, &texts);
        QCOMPARE(page(), 1);
        // Boxes may open on the way to page 1, such as the one about the source folder, but none
        // may be about the vault.
        QVERIFY(!texts.join(' ').contains("Coffrex"));
    }
}

// Characters outside Latin-1 all reach the vault's key as "?": a line right
// under the password field says so while the typed text holds one.
void TestWizard::vaultPasswordBeyondLatin1IsNamed()
{
    NewEngineWizard::setOfferedDestinations({LocationKind::LocalFolder, LocationKind::Vault});
    wizard = makeWizard();
    chooseDestination("Coffrex");
    auto *field = get<QLineEdit>("leVaultPassword");
    // "ä" and "ö" lie within Latin-1, so this password must bring up no line.
    field->setText(QStringLiteral("pässwörd"));
    // The label may not exist until it is first needed, so a null pointer is fine here. It is
    // looked up again after the next text.
    auto *hint = wizard->findChild<QLabel *>(QStringLiteral("leVaultPasswordHint"));
    QVERIFY(!hint || !hint->isVisible());
    field->setText(QStringLiteral("пароль"));
    hint = wizard->findChild<QLabel *>(QStringLiteral("leVaultPasswordHint"));
    QVERIFY(hint);
    // The layout shows a widget put into it on the next turn of the event loop.
    QTRY_VERIFY(hint->isVisible());
    QLayout *column = hint->parentWidget()->layout();
    // Directly after the field in the same layout, so the line stands below the field it speaks
    // of.
    QCOMPARE(column->indexOf(hint), column->indexOf(field) + 1);
    field->setText(QStringLiteral("secret"));
    QVERIFY(!hint->isVisible());
}

// Times are on a 12-hour clock beside AM/PM, and a weekly job needs a day.
void TestWizard::scheduleRanges()
{
    wizard = makeWizard();
    for (const char *name : {"sbMinutes_1", "sbMinutes_2", "sbMinutes_3"}) {
        QCOMPARE(get<QSpinBox>(name)->minimum(), 0);
        QCOMPARE(get<QSpinBox>(name)->maximum(), 59);
    }
    // Hours run from 1 to 12, without 0, since AM or PM is chosen beside them.
    for (const char *name : {"sbHours_2", "sbHours_3"}) {
        QCOMPARE(get<QSpinBox>(name)->minimum(), 1);
        QCOMPARE(get<QSpinBox>(name)->maximum(), 12);
    }
    QCOMPARE(get<QSpinBox>("sbInterval")->minimum(), 1);
    QCOMPARE(get<QSpinBox>("sbInterval")->maximum(), 999);

    // Minutes read as two digits; what is typed is the plain number.
    get<QSpinBox>("sbMinutes_1")->setValue(5);
    for (const char *name : {"sbMinutes_1", "sbMinutes_2", "sbMinutes_3"})
        QCOMPARE(get<QSpinBox>(name)->text(), QStringLiteral("05"));
    auto *typed = get<QSpinBox>("sbMinutes_2");
    // Selecting the text first makes the key replace "05" and not add to it. The record must take
    // 7 at once, and the other boxes show it as "07".
    typed->selectAll();
    QTest::keyClicks(typed, "7");
    QCOMPARE(wizard->record().minute, 7);
    QCOMPARE(get<QSpinBox>("sbMinutes_3")->text(), QStringLiteral("07"));

    setText("leName", "Job");
    setText("leDestination", path("dst"));
    clickNext(QMessageBox::Yes);
    clickNext(QMessageBox::Ok);
    // The weekly buttons count only once the schedule is chosen, so this click comes first.
    get<QAbstractButton>("rbScheduled")->click();
    get<QAbstractButton>("rbWeekly")->click();
    auto *done = get<QPushButton>("btnDone");
    QVERIFY(!done->isEnabled());
    get<QAbstractButton>("cbSunday_3")->click();
    QVERIFY(done->isEnabled());
    get<QAbstractButton>("cbSunday_3")->click();
    QVERIFY(!done->isEnabled());
    // The missing day holds Done back only while weekly is selected; another kind of schedule
    // frees it although no day is checked.
    get<QAbstractButton>("rbInterval")->click();
    QVERIFY(done->isEnabled());
}

// A second stick must not take over the job: the chosen serial stays chosen
// while it is present, the list is sorted, and a chosen stick that leaves
// leaves nothing chosen.
void TestWizard::flashListKeepsChoice()
{
    volumes->setVolumes({stick(path("m/B/"), "SB"), stick(path("m/C/"), "SC")});
    USB::instance()->refreshDrives();
    wizard = makeWizard();
    auto *list = get<QComboBox>("cbFlashDrive");
    // Two drives and the "select drive" entry at index 0. A drive is shown by the last folder of
    // its mount point, so m/B/ reads "B".
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->itemText(1), QStringLiteral("B"));
    QCOMPARE(list->itemText(2), QStringLiteral("C"));

    // A chosen stick that leaves is not replaced by another, and the change
    // leaves a record with another destination alone.
    volumes->setVolumes({stick(path("m/C/"), "SC")});
    USB::instance()->refreshDrives();
    // Index 0 means no drive. The remaining stick C is not taken in place of the one that left.
    QCOMPARE(list->currentIndex(), 0);
    QCOMPARE(wizard->record().destinationKind, int(DestinationKind::LocalFolder));
    QVERIFY(wizard->record().destinationOptions.isEmpty());

    // Changing to the flash drive now must not pick C either, so the serial stays empty until the
    // list is used.
    chooseDestination("Flash drive");
    QCOMPARE(wizard->record().destinationOption(DestinationOption::DriveSerial).toString(), QString());
    // Each drive entry carries its serial as data, so the test finds the stick without relying on
    // its position.
    list->setCurrentIndex(list->findData("SC"));
    QCOMPARE(wizard->record().destinationOption(DestinationOption::DriveSerial).toString(),
             QStringLiteral("SC"));

    // Given as C, A and listed as A, C: the chosen stick moves from index 1 to 2. A wizard that
    // kept the index and not the serial would now point at A.
    volumes->setVolumes({stick(path("m/C/"), "SC"), stick(path("m/A/"), "SA")});
    USB::instance()->refreshDrives();
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->itemText(1), QStringLiteral("A"));
    QCOMPARE(list->currentData().toString(), QStringLiteral("SC"));
    QCOMPARE(wizard->record().destinationOption(DestinationOption::DriveSerial).toString(),
             QStringLiteral("SC"));

    setText("leName", "Job");
    QVERIFY(nextEnabled());
    // The chosen stick leaves while the destination is a flash drive. This time the record must
    // lose the serial and Next must be disabled, so the job cannot end up on stick A.
    volumes->setVolumes({stick(path("m/A/"), "SA")});
    USB::instance()->refreshDrives();
    QCOMPARE(list->currentIndex(), 0);
    QCOMPARE(wizard->record().destinationOption(DestinationOption::DriveSerial).toString(), QString());
    QVERIFY(!nextEnabled());

    volumes->setVolumes({});
    USB::instance()->refreshDrives();
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->itemText(0), QStringLiteral("select drive"));
}

// A stick pulled before the table noticed has no mount point; nothing may be
// chosen relative to an empty root, and Next refuses the job.
void TestWizard::flashDriveGoneIsRefused()
{
    QVERIFY(QDir().mkpath(path("stick")));
    // The test keeps its own pointer, because it sets pulled after the table has taken the source.
    // The stick has a real folder, so the wizard starts out with a usable drive.
    const auto drive = std::make_shared<PulledDriveSource>(QList<MountedVolume>{stick(path("stick/"), "S1")});
    USB::setVolumeSource(drive);
    USB::instance()->refreshDrives();
    wizard = makeWizard();
    setText("leName", "Job");
    chooseDestination("Flash drive");
    setText("leFlashDrive", "/Backup");
    // From here isMounted() says no while volumes() still lists the stick: the moment between the
    // pull and the table's notice.
    drive->pulled = true;
    // What a mount-table change does meanwhile: the drive stays chosen.
    USB::instance()->refreshDrives();
    QVERIFY(get<QPushButton>("btnFlashDrive")->isEnabled());
    QVERIFY(nextEnabled());

    {
        // The inner block ends this answerer before clickNext() makes its own; otherwise two
        // timers would be answering the same boxes.
        BoxAnswerer answerer(QMessageBox::Ok);
        get<QPushButton>("btnFlashDrive")->click();
        QCOMPARE(answerer.texts.size(), 1);
    }
    // The refused choice must leave the folder as it was typed.
    QCOMPARE(get<QLineEdit>("leFlashDrive")->text(), QStringLiteral("/Backup"));

    QStringList texts;
    // Yes also covers the question about the missing source folder; the last box has to be the one
    // about the drive.
    clickNext(QMessageBox::Yes, &texts);
    QCOMPARE(page(), 0);
    QVERIFY(!texts.isEmpty());
    QVERIFY(texts.last().contains("flash drive"));
}

// The field holds the folder on the drive with a leading "/"; the drive root
// is "/". A folder elsewhere is refused, as on the job page, and changes
// nothing; nor does a cancelled chooser.
void TestWizard::flashFolderChooser_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("boxes");

    QTest::newRow("the drive root") << "stick"
                                    << "/" << 0;
    QTest::newRow("a folder on the drive") << "stick/Backup"
                                           << "/Backup" << 0;
    // "stick2" starts with the text of the mount point's folder, yet lies beside it. It must be
    // refused with one box, and the field stays "/old".
    QTest::newRow("a folder beside the drive whose name starts alike") << "stick2"
                                                                       << "/old" << 1;
    QTest::newRow("cancelled") << ""
                               << "/old" << 0;
}

void TestWizard::flashFolderChooser()
{
    QFETCH(QString, chosen);
    QFETCH(QString, field);
    QFETCH(int, boxes);

    QVERIFY(QDir().mkpath(path("stick/Backup")));
    QVERIFY(QDir().mkpath(path("stick/old")));
    QVERIFY(QDir().mkpath(path("stick2")));
    volumes->setVolumes({stick(path("stick/"), "S1")});
    USB::instance()->refreshDrives();
    wizard = makeWizard();
    chooseDestination("Flash drive");
    // The starting value, which refused and cancelled rows must keep; its folder exists on the
    // stick, so the chooser can open in it.
    setText("leFlashDrive", "/old");
    // The chooser is answered by its folder alone, with nothing typed; a box
    // it might open is answered too, so the test cannot hang on it.
    QString startedIn;
    // Declared before the timer, as startedIn is, so both outlive the lambda that refers to them.
    QStringList shown;
    QTimer poll;
    // click() on the folder button does not return while the chooser is open, so the chooser is
    // answered from a timer, as BoxAnswerer does for message boxes.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        // Looked for first: the box that refuses a folder may open on top, and it has to be closed
        // before the button's click can return.
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            shown << box->text();
            box->buttons().value(0)->click();
            return;
        }
        auto *chooser = qobject_cast<QFileDialog *>(modal);
        // startedIn also marks the chooser as answered. Without that test a later tick could
        // answer the same chooser a second time.
        if (!chooser || !chooser->isVisible() || !startedIn.isEmpty())
            return;
        startedIn = chooser->directory().absolutePath();
        if (chosen.isEmpty()) {
            chooser->reject();
            return;
        }
        chooser->setDirectory(path(chosen));
        // The name of the text field in Qt's own file dialog. Emptied, it leaves the directory set
        // above as the choice; text in it would be taken as a name below that directory.
        if (auto *typed = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            typed->clear();
        // accept() is protected in QFileDialog and public in QDialog. The cast only opens the way:
        // the call is virtual, so the file dialog's own version still runs.
        static_cast<QDialog *>(chooser)->accept();
    });
    poll.start(10);
    get<QPushButton>("btnFlashDrive")->click();
    // The chooser opens at the folder already in the field, "/old" below the mount point, not at
    // the top of the drive.
    QCOMPARE(startedIn, path("stick/old"));
    QCOMPARE(shown.size(), boxes);
    if (boxes)
        QCOMPARE(shown[0], JobRecord::chooseOnTheDrive());
    QCOMPARE(get<QLineEdit>("leFlashDrive")->text(), field);
    QCOMPARE(wizard->record().destinationPath, field);
}

// A change of language retranslates the form but keeps what the user chose
// or typed in translated fields.
void TestWizard::languageChangeKeepsInput()
{
    wizard = makeWizard();
    setText("leExcludePatherns", "*.bak");
    get<QComboBox>("cbAMPM_2")->setCurrentIndex(1);
    // sendEvent() delivers the event directly, so the form has its new texts when the call
    // returns. No translation is installed, so "PM" stays "PM".
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(wizard.get(), &change);
    QCOMPARE(get<QLineEdit>("leExcludePatherns")->text(), QStringLiteral("*.bak"));
    QCOMPARE(get<QComboBox>("cbAMPM_2")->currentIndex(), 1);
    // Only cbAMPM_2 was set by the test. The list that mirrors it must keep the choice as well,
    // since setting the texts again could reset either one.
    QCOMPARE(get<QComboBox>("cbAMPM_3")->currentIndex(), 1);
    QCOMPARE(get<QComboBox>("cbAMPM_3")->itemText(1), QStringLiteral("PM"));
    QCOMPARE(wizard->record().amPm, 1);
}

// The application's icons are not part of the wizard's library, so here the
// help button has no icon: it must still show something, also after the
// form's texts were set again.
void TestWizard::helpButtonShowsWithoutIcon()
{
    wizard = makeWizard();
    auto *help = get<QPushButton>("btnHelp");
    // With an icon present the question mark would not be needed, and the check would say nothing
    // about this case.
    if (!help->icon().pixmap(help->iconSize()).isNull())
        QSKIP("the application's icons are loaded in this test");
    // The first round looks at the form as built, the second at the form after the language event
    // sent at the end of the first.
    for (int round = 0; round < 2; ++round) {
        QVERIFY(help->isVisible());
        QCOMPARE(help->text(), QStringLiteral("?"));
        QVERIFY(!help->toolTip().isEmpty());
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(wizard.get(), &change);
    }
}

// Done stores the tree's marks only while the fine-grained selection is on,
// as the job page does, and splits the patterns at every "|".
void TestWizard::doneFollowsSelectionSwitch()
{
    // Both rounds use the same folders: mkpath() succeeds on a folder that exists, and the wizard
    // is built anew.
    for (bool selection : {false, true}) {
        QVERIFY(QDir().mkpath(path("src/a")));
        QVERIFY(QDir().mkpath(path("src/b")));
        wizard = makeWizard();
        setText("leName", "Job");
        setText("leSource", path("src"));
        setText("leDestination", path("dst"));
        clickNext(QMessageBox::Yes);
        QCOMPARE(page(), 1);
        auto *tree = get<SelectableTreeView>("tvFilesAndFolders");
        QCOMPARE(tree->rootPath(), path("src"));
        QVERIFY(!tree->isEnabled());
        if (selection)
            get<QCheckBox>("cbExcludeFilesAndFolders")->setChecked(true);
        QCOMPARE(tree->isEnabled(), selection);
        // Set from code, so the mark is there even while the tree is disabled. That makes the
        // round with the switch off meaningful: the mark exists and must still stay out of the
        // record.
        tree->setUncheckedPaths({"a"});
        setText("leExcludePatherns", "a||b");
        clickNext(QMessageBox::Ok);
        const SyncEntry e = finish();
        QCOMPARE(e.excludeFilesAndFolders, selection);
        QCOMPARE(e.excludeList, selection ? QStringList{"a"} : QStringList{});
        QCOMPARE(e.includeList, QStringList{});
        // "a||b" gives three entries with an empty one in the middle. The patterns are stored in
        // both rounds, whatever the switch says.
        QCOMPARE(e.excludePatternList, (QStringList{"a", "", "b"}));
    }
}

// Leaving the exclusions page and coming back keeps the marks made there,
// also after the source field was entered and left unchanged; a new source
// folder starts afresh.
void TestWizard::backAndNextKeepTheMarks()
{
    QVERIFY(QDir().mkpath(path("src/a")));
    QVERIFY(QDir().mkpath(path("src/b")));
    QVERIFY(QDir().mkpath(path("other")));
    QVERIFY(QDir().mkpath(path("dst")));
    wizard = makeWizard();
    setText("leName", "Job");
    setText("leSource", path("src"));
    setText("leDestination", path("dst"));
    clickNext(QMessageBox::Yes);
    get<QCheckBox>("cbExcludeFilesAndFolders")->setChecked(true);
    auto *tree = get<SelectableTreeView>("tvFilesAndFolders");
    tree->setUncheckedPaths({"a"});

    get<QPushButton>("btnBack")->click();
    QCOMPARE(page(), 0);
    // Sent by hand, as when the user enters the field and leaves it without a change. Setting the
    // same root again would drop the marks, so the wizard must leave the tree alone here.
    emit get<QLineEdit>("leSource")->editingFinished();
    clickNext(QMessageBox::Yes);
    QCOMPARE(page(), 1);
    QCOMPARE(tree->uncheckedPaths(), QStringList{"a"});
    // On to the trigger page, back and forward again: the marks have to survive that way as well
    // before Done stores them.
    clickNext(QMessageBox::Ok);
    get<QPushButton>("btnBack")->click();
    clickNext(QMessageBox::Ok);
    QCOMPARE(finish().excludeList, QStringList{"a"});

    // A second wizard, since the first has finished. The selection switch stays off here, so the
    // marks are read from the tree and not from a record.
    wizard = makeWizard();
    setText("leName", "Job");
    setText("leSource", path("src"));
    setText("leDestination", path("dst"));
    clickNext(QMessageBox::Yes);
    tree = get<SelectableTreeView>("tvFilesAndFolders");
    tree->setUncheckedPaths({"a"});
    get<QPushButton>("btnBack")->click();
    // Now the folder really differs. The mark "a" belongs to src and must not be carried over to a
    // folder of another job source.
    setText("leSource", path("other"));
    clickNext(QMessageBox::Yes);
    QCOMPARE(tree->rootPath(), path("other"));
    QCOMPARE(tree->uncheckedPaths(), QStringList());
}

// The exclusions page names the source folder: a long path is cut in its
// middle, whole in the tooltip. Set whole, it made the wizard 1177 px wide on
// a 1024 px screen, Next beyond the edge.
void TestWizard::longSourcePathKeepsTheWizardsWidth()
{
    const QString segment = QStringLiteral("walking diaries of the long northern summer kept for later");
    // The segment is used four times, once per level, with a different ending each. The last level
    // ends in " four", which the shortened text must still show.
    const QString deep = QStringLiteral("src/%1/%1 two/%1 three/%1 four").arg(segment);
    QVERIFY(QDir().mkpath(path("src")));
    QVERIFY(QDir().mkpath(path(deep)));
    QVERIFY(QDir().mkpath(path("dst")));
    int shortWidth = 0;
    // The short path has to come first: its width is the measure for the long one.
    for (const QString &source : {path("src"), path(deep)}) {
        wizard = makeWizard();
        setText("leName", "Job");
        setText("leSource", source);
        setText("leDestination", path("dst"));
        clickNext(QMessageBox::Yes);
        QCOMPARE(page(), 1);
        // Lets pending layout work finish before the width is read.
        QCoreApplication::processEvents();
        auto *label = get<QLabel>("lbRootPath");
        QCOMPARE(label->toolTip(), source);
        if (source == path("src")) {
            shortWidth = wizard->minimumSizeHint().width();
            continue;
        }
        // Compares the smallest width the wizard asks for, since that is what keeps a window from
        // fitting a narrow screen.
        QVERIFY2(wizard->minimumSizeHint().width() <= shortWidth,
                 qPrintable(QString::number(wizard->minimumSizeHint().width())));
        // The ellipsis shows that the text was cut, and the intact ending below shows that the cut
        // is not at the end. The label may need another turn of the event loop to cut its text,
        // hence the wait.
        QTRY_VERIFY(label->text().contains(QChar(0x2026)));
        QVERIFY(label->text().endsWith(QStringLiteral(" four")));
    }
}

// Return goes forward: Next on the first two pages, Done on the last, never
// Back, wherever the focus is.
void TestWizard::enterGoesForward()
{
    QVERIFY(QDir().mkpath(path("src")));
    QVERIFY(QDir().mkpath(path("dst")));
    wizard = makeWizard();
    // Focus, and with it the path of the Return key, works as for a user only in an active window.
    QVERIFY(QTest::qWaitForWindowActive(wizard.get()));
    QSignalSpy done(wizard.get(), &NewEngineWizard::newEntry);
    setText("leName", "Job");
    setText("leSource", path("src"));
    setText("leDestination", path("dst"));
    // Source and destination exist, so no question opens. Nothing here would answer a box, and the
    // key click would not return.
    QTest::keyClick(get<QLineEdit>("leDestination"), Qt::Key_Return);
    QCOMPARE(page(), 1);
    auto *tree = get<SelectableTreeView>("tvFilesAndFolders");
    // A disabled tree cannot take the focus, so the switch has to be on first.
    get<QCheckBox>("cbExcludeFilesAndFolders")->setChecked(true);
    tree->setFocus();
    // Item views handle Return themselves to activate a row; the wizard has to go forward all the
    // same.
    QTest::keyClick(tree, Qt::Key_Return);
    QCOMPARE(page(), 2);
    QTest::keyClick(get<QRadioButton>("rbManual"), Qt::Key_Return);
    QCOMPARE(done.count(), 1);
}

// The flash drive's own keep-versions controls reach the record, and every
// page shows the one choice the record holds.
void TestWizard::flashPageKeepsVersions()
{
    QVERIFY(QDir().mkpath(path("stick/Backup")));
    volumes->setVolumes({stick(path("stick/"), "S1")});
    USB::instance()->refreshDrives();
    wizard = makeWizard();
    setText("leName", "Job");
    chooseDestination("Flash drive");
    setText("leFlashDrive", "/Backup");
    auto *keep = get<QCheckBox>("cbKeepVersionsOnDestination_2");
    auto *count = get<QSpinBox>("sbDestinationVersions_2");
    QVERIFY(keep->isEnabled());
    keep->setChecked(true);
    count->setValue(9);
    // The controls without a suffix belong to another destination's page. They must follow,
    // because the record has one setting for both.
    QVERIFY(get<QCheckBox>("cbKeepVersionsOnDestination")->isChecked());
    QCOMPARE(get<QSpinBox>("sbDestinationVersions")->value(), 9);

    clickNext(QMessageBox::Yes);
    clickNext(QMessageBox::Ok);
    const SyncEntry e = finish();
    QCOMPARE(e.destinationKind, int(DestinationKind::FlashDrive));
    QVERIFY(e.keepVersionsOnDestination);
    QCOMPARE(e.destinationVersions, 9);
}

void TestWizard::deletionBoxesStayInStep()
{
    wizard = makeWizard();
    // One box for each destination that has such a switch. They stand for the same field of the
    // record, so changing any of them must show in the other three.
    const char *boxes[] = {"cbAllowDeletionsOnDestination", "cbAllowDeletionsOnDestination_SMB",
                           "cbAllowDeletionsOnDestination_2", "cbAllowDeletionsOnDestination_3"};
    for (const char *changed : boxes) {
        // Off comes first because the switch is on in a new wizard. Each box ends its turn on, so
        // every setChecked() here is a real change and sends its signal.
        for (bool on : {false, true}) {
            get<QCheckBox>(changed)->setChecked(on);
            for (const char *shown : boxes)
                QVERIFY2(get<QCheckBox>(shown)->isChecked() == on, shown);
            QCOMPARE(wizard->record().allowDeletionsOnDestination, on);
        }
    }
}

// A destination folder that does not exist is offered for creation, as the
// source is: on the disk and on a flash drive.
void TestWizard::missingDestinationFolder_data()
{
    QTest::addColumn<bool>("flash");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("created");

    QTest::newRow("local, yes") << false << int(QMessageBox::Yes) << true;
    QTest::newRow("local, no: goes on without it") << false << int(QMessageBox::No) << false;
    QTest::newRow("flash drive, yes") << true << int(QMessageBox::Yes) << true;
}

void TestWizard::missingDestinationFolder()
{
    QFETCH(bool, flash);
    QFETCH(int, answer);
    QFETCH(bool, created);

    QVERIFY(QDir().mkpath(path("src")));
    QVERIFY(QDir().mkpath(path("stick")));
    volumes->setVolumes({stick(path("stick/"), "S1")});
    USB::instance()->refreshDrives();
    wizard = makeWizard();
    setText("leName", "Job");
    setText("leSource", path("src"));
    QString folder;
    if (flash) {
        chooseDestination("Flash drive");
        // Neither Backup nor 2024 exists, so the wizard has to make two levels below the mount
        // point.
        setText("leFlashDrive", "/Backup/2024");
        folder = path("stick/Backup/2024");
    } else {
        folder = path("dst/new");
        setText("leDestination", folder);
    }
    QStringList texts;
    clickNext(QMessageBox::StandardButton(answer), &texts);
    // One box exactly: the source exists, so the question can only be about the destination.
    QCOMPARE(texts.size(), 1);
    // The question names the place on the disk: for the drive the mount point and the folder
    // together, not just "/Backup/2024".
    QVERIFY2(texts[0].contains(folder), qPrintable(texts[0]));
    QCOMPARE(page(), 1);
    QCOMPARE(QFileInfo(folder).isDir(), created);
}

// A path typed for a flash drive is the folder on the drive, kept with its
// leading "/"; a full path below the drive's mount point becomes that, one
// outside the drive is refused in the words of the record's rules (the job
// page uses the same).
void TestWizard::typedFlashPath_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("page");

    QTest::newRow("on the drive") << "/Backup"
                                  << "/Backup" << 1;
    QTest::newRow("without its slash") << "Backup"
                                       << "/Backup" << 1;
    // Below the mount point the leading part is cut off: <temporary folder>/stick/Backup becomes
    // "/Backup".
    QTest::newRow("full path below the mount point") << "@stick/Backup"
                                                     << "/Backup" << 1;
    // Typed without the slash that ends the mount point in the table; it must still count as the
    // drive's root and become "/".
    QTest::newRow("the mount point itself") << "@stick"
                                            << "/" << 1;
    // Refused, and the text stays as typed, so the user can correct it.
    QTest::newRow("a folder elsewhere on the computer") << "@elsewhere"
                                                        << "@elsewhere" << 0;
}

void TestWizard::typedFlashPath()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    QFETCH(int, page);

    auto resolve = [this](QString text) { return text.replace("@", dir->path() + "/"); };
    QVERIFY(QDir().mkpath(path("src")));
    QVERIFY(QDir().mkpath(path("stick/Backup")));
    QVERIFY(QDir().mkpath(path("elsewhere")));
    volumes->setVolumes({stick(path("stick/"), "S1")});
    USB::instance()->refreshDrives();
    wizard = makeWizard();
    setText("leName", "Job");
    setText("leSource", path("src"));
    chooseDestination("Flash drive");
    setText("leFlashDrive", resolve(typed));
    QStringList texts;
    // The job's folders exist in each row, so No should never be needed. The box count confirms
    // it: none when the path is accepted, one for the refusal.
    clickNext(QMessageBox::No, &texts);
    QCOMPARE(this->page(), page);
    QCOMPARE(get<QLineEdit>("leFlashDrive")->text(), resolve(stored));
    QCOMPARE(wizard->record().destinationPath, resolve(stored));
    QCOMPARE(texts.size(), page == 0 ? 1 : 0);
    if (page == 0)
        QCOMPARE(texts[0], JobRecord::readDriveFolder(path("stick/"), resolve(typed)).problem);
}

// The wizard as the main window runs it: exec() until Done, typing and
// clicking as a user would, with the folder question answered Yes.
void TestWizard::wholeRunEndsWithNewEntry()
{
    // A local wizard and not the member, because exec() blocks and the helpers look only at the
    // member.
    NewEngineWizard run;
    QSignalSpy spy(&run, &NewEngineWizard::newEntry);
    QSignalSpy help(&run, &NewEngineWizard::displayHelp);
    BoxAnswerer answerer(QMessageBox::Yes);
    const QString destination = path("backup");
    // A guard against hanging: if a step below gets stuck, the dialog is rejected after 20
    // seconds, and the comparison of exec() with Accepted fails.
    QTimer::singleShot(20000, &run, &QDialog::reject);
    // Queued now and run when the event loop of exec() starts, so the wizard is already on screen
    // when the keys arrive.
    QTimer::singleShot(0, &run, [&] {
        QTest::keyClicks(run.findChild<QLineEdit *>("leName"), "Holiday");
        QTest::keyClicks(run.findChild<QLineEdit *>("leDestination"), destination);
        // Help is pressed in the middle of the run to show that it sends its signal and neither
        // closes the wizard nor loses the input.
        run.findChild<QPushButton *>("btnHelp")->click();
        QTest::mouseClick(run.findChild<QPushButton *>("btnNext"), Qt::LeftButton);
        // Started after Next has returned, with its two questions answered. The pause lets the new
        // page settle before it gets mouse clicks, which need visible widgets.
        QTimer::singleShot(50, &run, [&] {
            QTest::mouseClick(run.findChild<QPushButton *>("btnNext"), Qt::LeftButton);
            QTest::mouseClick(run.findChild<QRadioButton *>("rbStartup"), Qt::LeftButton);
            QTest::mouseClick(run.findChild<QPushButton *>("btnDone"), Qt::LeftButton);
        });
    });
    QCOMPARE(run.exec(), int(QDialog::Accepted));
    QCOMPARE(help.count(), 1);
    QCOMPARE(help.at(0).at(0).toString(), QStringLiteral("new"));
    // The source and the destination folder were offered for creation.
    QCOMPARE(answerer.texts.size(), 2);
    QVERIFY(QFileInfo(destination).isDir());
    QCOMPARE(spy.count(), 1);
    const SyncEntry e = spy.at(0).at(0).value<SyncEntry>();
    QVERIFY(!e.id.isNull());
    QCOMPARE(e.name, QStringLiteral("Holiday"));
    QCOMPARE(e.sourcePath, StandardFolders::jobsFolder() + "/Holiday");
    QVERIFY(QFileInfo(e.sourcePath).isDir());
    QCOMPARE(e.locationKind, int(LocationKind::LocalFolder));
    QCOMPARE(e.destinationKind, int(DestinationKind::LocalFolder));
    QCOMPARE(e.destinationPath, destination);
    QVERIFY(e.destinationOptions.isEmpty());
    QCOMPARE(e.trigger, int(SyncTrigger::Startup));
    // From here on the record must hold the wizard's defaults, as the run touched nothing but the
    // name, the destination and the trigger.
    QVERIFY(e.allowChangesBackToSource);
    QVERIFY(e.allowDeletionsOnDestination);
    QVERIFY(!e.keepVersionsOnSource);
    QVERIFY(!e.keepVersionsOnDestination);
    QCOMPARE(e.sourceVersions, 5);
    QCOMPARE(e.destinationVersions, 5);
    QVERIFY(e.excludePatterns);
    QVERIFY(!e.excludeFilesAndFolders);
    QCOMPARE(e.excludePatternList.join('|'),
             QStringLiteral(".SYNC|.TRASHBIN|._.*|.DS_Store|thumbs.db|desktop.ini|*.tmp|*.temp|~*"));
    QCOMPARE(e.intervalMinutes, 1);
}

// The keyboard goes through the first page as the eye does: the name, the
// source's kind, its path, browse button and switches, then the destination's
// kind and fields. Tab went from the source's kind through every destination
// field first, and never reached "Allow changes from destination back to
// source", nor the vault's select button and password.
void TestWizard::tabFollowsTheScreen_data()
{
    // The four kinds are chosen without setting the offered list, so the default list has to
    // contain each of them.
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QStringList>("fields"); // after the destination's kind, in this order
    QTest::newRow("local folder") << "Local folder"
                                  << QStringList{"leDestination", "btnDestination",
                                                 "cbAllowDeletionsOnDestination"};
    QTest::newRow("share") << "NAS Server"
                           << QStringList{"leServername", "leSharename", "leUsername", "lePassword",
                                          "cbAllowDeletionsOnDestination_SMB"};
    QTest::newRow("flash drive") << "Flash drive"
                                 << QStringList{"cbFlashDrive", "leFlashDrive", "btnFlashDrive",
                                                "cbAllowDeletionsOnDestination_2"};
    QTest::newRow("vault") << "Coffrex"
                           << QStringList{"leVaultPath", "btnVaultSelect", "leVaultPassword",
                                          "cbAllowDeletionsOnDestination_3"};
}

void TestWizard::tabFollowsTheScreen()
{
    QFETCH(QString, destination);
    QFETCH(QStringList, fields);
    // Gives the flash drive row a stick, so that its folder button is enabled; a disabled widget
    // is no Tab stop.
    volumes->setVolumes({stick(path("stick/"), "S1")});
    USB::instance()->refreshDrives();
    wizard = makeWizard();
    QVERIFY(QTest::qWaitForWindowActive(wizard.get()));
    chooseDestination(destination);
    // Follows Tab from the name field; names() turns the widgets into object names for comparison.
    const QList<QWidget *> chain = TabOrder::chain(get<QLineEdit>("leName"));
    const QStringList names = TabOrder::names(chain);
    const QStringList expected = QStringList{"leName",
                                             "cbSource",
                                             "leSource",
                                             "btnSource",
                                             "cbAllowChangesBackToSource",
                                             "cbKeepVersionsOnSource",
                                             "sbSourceVersions",
                                             "cbDestination"} +
                                 fields;
    // Only the start of the chain is compared. What comes after the destination's fields is
    // covered by the two checks below.
    QVERIFY2(names.mid(0, expected.size()) == expected, qPrintable(names.join(' ')));
    // Empty when no step of the chain goes back on the screen; otherwise it describes the first
    // one that does.
    const QString back = TabOrder::firstStepBack(chain);
    QVERIFY2(back.isEmpty(), qPrintable(back + " in " + names.join(' ')));
    QCOMPARE(names.last(), QStringLiteral("btnHelp")); // Next and Done wait for a complete page
}

void TestWizard::tabFollowsTheScreenOnTheLaterPages()
{
    QVERIFY(QDir().mkpath(path("src")));
    wizard = makeWizard();
    QVERIFY(QTest::qWaitForWindowActive(wizard.get()));
    setText("leSource", path("src"));
    get<QLineEdit>("leSource")->setFocus();
    // Leaving the field with Tab finishes the edit, as for a user. Without it the tree would have
    // no root and would stay disabled.
    QTest::keyClick(get<QLineEdit>("leSource"), Qt::Key_Tab); // roots the tree
    auto *pages = get<QStackedWidget>("mainWidget");
    // The page is switched directly, past the checks of Next, so neither a name nor a destination
    // is needed.
    pages->setCurrentIndex(1);
    get<QCheckBox>("cbExcludeFilesAndFolders")->setChecked(true);
    QVERIFY(get<SelectableTreeView>("tvFilesAndFolders")->isEnabled());
    QList<QWidget *> chain = TabOrder::chain(get<QCheckBox>("cbExcludePaterns"));
    QStringList names = TabOrder::names(chain);
    const QStringList exclusions{"cbExcludePaterns", "leExcludePatherns", "cbExcludeFilesAndFolders",
                                 "tvFilesAndFolders"};
    QVERIFY2(names.mid(0, exclusions.size()) == exclusions, qPrintable(names.join(' ')));
    QString back = TabOrder::firstStepBack(chain);
    QVERIFY2(back.isEmpty(), qPrintable(back + " in " + names.join(' ')));

    pages->setCurrentIndex(2);
    // Both buttons are checked, so the weekly widgets are the ones on screen and take part in the
    // Tab chain.
    get<QRadioButton>("rbScheduled")->setChecked(true);
    get<QRadioButton>("rbWeekly")->setChecked(true);
    chain = TabOrder::chain(get<QRadioButton>("rbManual"));
    names = TabOrder::names(chain);
    // Each group of trigger buttons is one stop; the arrow keys choose within it.
    QVERIFY2(names.mid(0, 2) == (QStringList{"rbManual", "rbInterval"}), qPrintable(names.join(' ')));
    // Time first, then the days from Monday to Sunday, as they stand on the page. The comparison
    // starts at the hour box, wherever it comes in the chain.
    const QStringList weekly{"sbHours_3",     "sbMinutes_3",  "cbAMPM_3",   "cbMonday_3",   "cbTuesday_3",
                             "cbWednesday_3", "cbThursday_3", "cbFriday_3", "cbSaterday_3", "cbSunday_3"};
    QVERIFY2(names.mid(names.indexOf("sbHours_3"), weekly.size()) == weekly, qPrintable(names.join(' ')));
    back = TabOrder::firstStepBack(chain);
    QVERIFY2(back.isEmpty(), qPrintable(back + " in " + names.join(' ')));
}

// Supplies main() with a QApplication, which the widgets need. The test class is declared in this
// source file, so its moc output has to be included below.
QTEST_MAIN(TestWizard)
#include "tst_wizard.moc"
