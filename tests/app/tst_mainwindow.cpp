// The main window's job table with real engines on their threads over local
// folders: stored jobs, rows and pages kept aligned, deletion with its
// question and the state file, the settings written afterwards, duplicate
// ids, the wizard's new job, signals that reach each engine once, the source
// folder on a double click, and exit or deletion while a pass is copying.

#include "app/AdvancedPowerManagement.h"
#include "app/AnimatedListItem.h"
#include "app/AppTestKnobs.h"
#include "app/HelpDialog.h"
#include "app/MainWindow.h"
#include "app/SingleInstance.h"
#include "app/TabContentWidget.h"
#include "core/ProtectedStorage.h"
#include "core/Settings.h"
#include "core/USB.h"
#include "engine/SyncEngine.h"
#include "wizard/NewEngineWizard.h"
#include "wizard/RestoreTreeView.h"
#include "wizard/RestoreTreeViewModel.h"
#include "wizard/VersionControlDialog.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStandardItem>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>

namespace {

// Answers the modal dialogs the window opens: message boxes with the chosen
// button (the question's text kept), the wizard through a callback.
class Answerer
{
public:
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // Answer with the Return key instead: the box's default button.
    bool pressReturn = false;
    QStringList boxes;
    std::function<void(NewEngineWizard *)> onWizard;

    Answerer()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { respond(); });
        timer.start(20);
    }

private:
    void respond()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes << box->text();
            if (pressReturn)
                QTest::keyClick(box, Qt::Key_Return);
            else
                box->button(answer)->click();
        } else if (auto *wizard = qobject_cast<NewEngineWizard *>(modal)) {
            if (onWizard)
                onWizard(wizard);
        }
    }
    QTimer timer;
};

// Counts the queued calls an engine receives; lives on the engine's thread.
class QueuedCallCounter : public QObject
{
public:
    std::atomic<int> calls{0};
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++calls;
        return false;
    }
};

// Counts the mouse presses that reach a window or any widget inside it.
class ClickCounter : public QObject
{
public:
    explicit ClickCounter(QWidget *window) : window(window) { qApp->installEventFilter(this); }
    ~ClickCounter() override { qApp->removeEventFilter(this); }
    int clicks = 0;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (event->type() == QEvent::MouseButtonPress && widget && widget->window() == window)
            ++clicks;
        return false;
    }

private:
    QWidget *window;
};

class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

QString dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QString configFile()
{
    return dataFolder() + QStringLiteral("/config.dat");
}

QString stateFile(const QUuid &id)
{
    return dataFolder() + QLatin1Char('/') + id.toString() + QStringLiteral(".sync");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A manual job between two fresh local folders under root, with one file in
// its source.
SyncEntry localJob(const QString &root, const QString &name)
{
    SyncEntry e;
    e.id = QUuid::createUuid();
    e.name = name;
    e.sourcePath = root + QLatin1Char('/') + name + QStringLiteral("/src");
    e.destinationPath = root + QLatin1Char('/') + name + QStringLiteral("/dst");
    e.trigger = SyncTrigger::Manual;
    QDir().mkpath(e.destinationPath);
    writeFile(e.sourcePath + QStringLiteral("/note.txt"), name.toUtf8());
    return e;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

SyncEntry stored(SyncEntry e)
{
    if (!ProtectedStorage::protect(e.sourceOptions, e.sourceProtectedOptions, e.id) ||
        !ProtectedStorage::protect(e.destinationOptions, e.destinationProtectedOptions, e.id))
        qFatal("protect failed");
    return e;
}

void storeJobs(const SyncEntryList &jobs)
{
    QDir().mkpath(dataFolder());
    Settings settings(configFile());
    settings.setValue(QStringLiteral("eulaAccepted"), true);
    settings.setValue(QStringLiteral("checkVersion"), quint32(QDateTime::currentSecsSinceEpoch()));
    SyncEntryList list;
    for (const SyncEntry &e : jobs)
        list << stored(e);
    settings.setValue(QStringLiteral("synclist"), QVariant::fromValue(list));
    if (settings.write() != 0)
        qFatal("settings not written");
}

SyncEntryList savedJobs()
{
    Settings settings(configFile());
    if (settings.read() != 0)
        return {};
    return settings.value(QStringLiteral("synclist")).value<SyncEntryList>();
}

QStringList names(const SyncEntryList &list)
{
    QStringList out;
    for (const SyncEntry &e : list)
        out << e.name;
    return out;
}

// Every file in the folder but the job's first one.
QStringList strayFiles(const QString &folder)
{
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    files.removeAll(QStringLiteral("note.txt"));
    return files;
}

// A job whose pass spends seconds on one large (sparse) file.
void addLargeFile(const SyncEntry &e)
{
    QFile big(e.sourcePath + QStringLiteral("/big.bin"));
    if (!big.open(QIODevice::WriteOnly) || !big.resize(qint64(2) << 30))
        qFatal("cannot make the large file");
}

// Set once the engine reports that it copies the large file.
struct CopyWatch
{
    bool copying = false;
    QObject context;
    explicit CopyWatch(SyncEngine *engine)
    {
        QObject::connect(engine, &SyncEngine::userrequest, &context, [this](int type, const QString &text) {
            if (type == 3 && text.endsWith(QLatin1String("/big.bin")))
                copying = true;
        });
    }
};

// In the version dialog: recovers the newest kept version of a file at the
// top of the tree through the row's context menu, as a user does.
bool recoverNewest(VersionControlDialog *dialog, const QString &name)
{
    RestoreTreeView *view = dialog->treeView();
    QStandardItem *top = view->restoreModel()->invisibleRootItem();
    QStandardItem *file = nullptr;
    for (int row = 0; row < top->rowCount() && !file; ++row) {
        if (top->child(row, 0)->text() == name)
            file = top->child(row, 0);
    }
    if (!file)
        return false;
    view->expand(file->index());
    if (file->rowCount() == 0)
        return false;
    QStandardItem *newest = file->child(0, 0);
    view->scrollTo(newest->index());
    bool picked = false;
    QTimer::singleShot(0, [&picked] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        if (menu->actions().size() == 1 && menu->actions().first()->text() == QStringLiteral("Recover")) {
            menu->actions().first()->trigger();
            picked = true;
        }
        menu->close();
    });
    view->onCustomContextMenu(view->visualRect(newest->index()).center());
    QCoreApplication::processEvents();
    return picked;
}

// A real task limit on this process: a pids group of its own whose limit is
// the tasks it runs now, so the system refuses the next thread (EAGAIN) until
// lift(). Only where the group can be made (root, a pids hierarchy).
class ThreadLimit
{
public:
    ThreadLimit()
    {
        QFile own(QStringLiteral("/proc/self/cgroup"));
        if (!own.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray &line : own.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(':');
            if (fields.size() == 3 && fields.at(1) == "pids")
                parent = QStringLiteral("/sys/fs/cgroup/pids") + QString::fromUtf8(fields.at(2));
        }
        if (parent.isEmpty())
            return;
        pid = QByteArray::number(QCoreApplication::applicationPid());
        group = parent + QStringLiteral("/tandrel-test-") + QString::fromLatin1(pid);
        if (!QDir().mkdir(group))
            return;
        if (!put(group + QStringLiteral("/cgroup.procs"), pid)) {
            QDir().rmdir(group);
            group.clear();
            return;
        }
        // A thread of the process that ends frees a task: the limit holds
        // once a thread of one's own is refused.
        for (int attempt = 0; attempt < 20 && !binding; ++attempt) {
            QFile current(group + QStringLiteral("/pids.current"));
            if (!current.open(QIODevice::ReadOnly) ||
                !put(group + QStringLiteral("/pids.max"), current.readAll().trimmed()))
                return;
            try {
                std::thread([] {}).join();
            } catch (const std::system_error &) {
                binding = true;
            }
        }
    }
    ~ThreadLimit()
    {
        if (group.isEmpty())
            return;
        lift();
        put(parent + QStringLiteral("/cgroup.procs"), pid);
        QDir().rmdir(group);
    }
    bool binds() const { return binding; }
    void lift() { put(group + QStringLiteral("/pids.max"), "max"); }

private:
    static bool put(const QString &path, const QByteArray &value)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(value) == value.size() && file.flush();
    }
    QString parent;
    QString group;
    QByteArray pid;
    bool binding = false;
};

struct Window
{
    MainWindow window;
    QListWidget *list = nullptr;
    QStackedWidget *stack = nullptr;

    bool start()
    {
        if (!window.init({QStringLiteral("tandrel")}))
            return false;
        list = window.findChild<QListWidget *>(QStringLiteral("listWidget"));
        stack = window.findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
        return list && stack;
    }
    QAction *action(const char *name) { return window.findChild<QAction *>(QLatin1String(name)); }
    QUuid rowId(int row) const { return list->item(row)->data(JobListRole::JobIdRole).toUuid(); }
    TabContentWidget *page(int index) const { return qobject_cast<TabContentWidget *>(stack->widget(index)); }
};

// Row i shows the job of page i + 1 (page 0 is the hint), and the page on
// view is that of the current row.
void verifyAligned(const Window &w)
{
    QCOMPARE(w.stack->count(), w.list->count() + 1);
    for (int row = 0; row < w.list->count(); ++row) {
        QVERIFY(w.page(row + 1));
        QCOMPARE(w.page(row + 1)->currentEntry().id, w.rowId(row));
    }
    QCOMPARE(w.stack->currentIndex(), w.list->currentRow() + 1);
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir folders;

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        registerSyncTypes();
        QVERIFY(folders.isValid());
    }

    void init() { QDir(dataFolder()).removeRecursively(); }

    void storedJobsRunOnTheirOwnThreads()
    {
        const SyncEntryList jobs = {localJob(folders.path(), QStringLiteral("A")),
                                    localJob(folders.path(), QStringLiteral("B")),
                                    localJob(folders.path(), QStringLiteral("C"))};
        storeJobs(jobs);
        Answerer answers;
        Window w;
        QVERIFY(w.start());

        QCOMPARE(w.list->count(), 3);
        QSet<QThread *> seen;
        for (const SyncEntry &e : jobs) {
            SyncEngine *engine = w.window.engine(e.id);
            QThread *thread = w.window.jobThread(e.id);
            QVERIFY(engine && thread);
            QVERIFY(thread->isRunning());
            QCOMPARE(thread->objectName(), e.name);
            QCOMPARE(engine->thread(), thread);
            seen.insert(thread);
            QCOMPARE(w.list->item(int(seen.size()) - 1)->toolTip(), e.name);
        }
        QCOMPARE(seen.size(), 3);
        QVERIFY(!seen.contains(QThread::currentThread()));
        // The last job is the current row and its page the one on view.
        QCOMPARE(w.list->currentRow(), 2);
        verifyAligned(w);
        w.list->setCurrentRow(0);
        verifyAligned(w);

        // Sync All runs each job's pass.
        w.action("actionSync")->trigger();
        for (const SyncEntry &e : jobs)
            QTRY_VERIFY(QFile::exists(e.destinationPath + QStringLiteral("/note.txt")));
    }

    void deleteAsksAndSavesWhateverTheAnswer_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("pressReturn");
        QTest::newRow("yes removes the middle job") << int(QMessageBox::Yes) << false;
        QTest::newRow("no keeps it, the file is written all the same") << int(QMessageBox::No) << false;
        QTest::newRow("Return means no") << int(QMessageBox::No) << true;
    }

    void deleteAsksAndSavesWhateverTheAnswer()
    {
        QFETCH(int, answer);
        QFETCH(bool, pressReturn);
        const SyncEntryList jobs = {localJob(folders.path(), QStringLiteral("A")),
                                    localJob(folders.path(), QStringLiteral("B")),
                                    localJob(folders.path(), QStringLiteral("C"))};
        storeJobs(jobs);
        Answerer answers;
        answers.answer = QMessageBox::StandardButton(answer);
        answers.pressReturn = pressReturn;
        Window w;
        QVERIFY(w.start());
        w.action("actionSync")->trigger();
        for (const SyncEntry &e : jobs)
            QTRY_VERIFY(QFile::exists(stateFile(e.id)));

        // The row is chosen without a click: the page follows all the same,
        // and Delete acts on the job shown.
        w.list->setCurrentRow(1);
        QCOMPARE(w.stack->currentWidget(), w.page(2));
        const QUuid middle = w.rowId(1);
        QCOMPARE(middle, jobs[1].id);
        QThread *thread = w.window.jobThread(middle);
        std::atomic<int> stateFileAtFinish{-1};
        connect(thread, &QThread::finished, [&] { stateFileAtFinish = QFile::exists(stateFile(middle)); });

        // What the engine keeps beside the state goes with it: the roots'
        // identities, and an account's revisions (planted here).
        QTRY_VERIFY(QFile::exists(stateFile(middle) + ".roots"));
        // The others are planted: an account's revisions, the journal, the
        // source's digests, the peer link's members and transfers, and what
        // was kept aside as damaged.
        const QStringList beside{".revisions", ".journal", ".source-digests",  ".members",
                                 ".transfers", ".damaged", ".members.damaged", ".transfers.damaged"};
        for (const QString &suffix : beside) {
            QFile planted(stateFile(middle) + suffix);
            QVERIFY(planted.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::remove(configFile()));
        w.action("actionDelete")->trigger();
        // The question names the job and says that its files stay.
        QCOMPARE(answers.boxes.size(), 1);
        QVERIFY2(answers.boxes[0].contains(QStringLiteral("\"B\"")), qPrintable(answers.boxes[0]));
        QVERIFY2(answers.boxes[0].contains(QStringLiteral("not touched")), qPrintable(answers.boxes[0]));
        QVERIFY(QFile::exists(configFile()));
        verifyAligned(w);

        if (answer == QMessageBox::Yes) {
            QCOMPARE(w.list->count(), 2);
            QVERIFY(!w.window.engine(middle));
            QCOMPARE(names(savedJobs()).count(QStringLiteral("B")), 0);
            QCOMPARE(savedJobs().size(), 2);
            QTRY_VERIFY(thread->isFinished());
            // The file goes only after the thread, and with it every pass, ended.
            QTRY_VERIFY(!QFile::exists(stateFile(middle)));
            QVERIFY(!QFile::exists(stateFile(middle) + ".roots"));
            for (const QString &suffix : beside)
                QVERIFY2(!QFile::exists(stateFile(middle) + suffix), qPrintable(suffix));
            QCOMPARE(stateFileAtFinish.load(), 1);
            QVERIFY(QFile::exists(stateFile(jobs[0].id)));
            QVERIFY(QFile::exists(stateFile(jobs[0].id) + ".roots"));
            QVERIFY(QFile::exists(stateFile(jobs[2].id)));
        } else {
            QCOMPARE(w.list->count(), 3);
            QVERIFY(w.window.engine(middle));
            QCOMPARE(savedJobs().size(), 3);
            QTest::qWait(100);
            QVERIFY(thread->isRunning());
            QVERIFY(QFile::exists(stateFile(middle)));
        }
        QVERIFY(w.action("actionDelete")->isEnabled());
    }

    void deleteNeedsACurrentRow()
    {
        storeJobs({localJob(folders.path(), QStringLiteral("A"))});
        Answerer answers;
        Window w;
        QVERIFY(w.start());
        w.list->setCurrentRow(-1);
        QCOMPARE(w.stack->currentIndex(), 0);
        w.action("actionDelete")->trigger();
        QTest::qWait(100);
        QVERIFY(answers.boxes.isEmpty());
        QCOMPARE(w.list->count(), 1);
        verifyAligned(w);

        // The last job gone: Delete is disabled and the hint page shows.
        w.list->setCurrentRow(0);
        w.action("actionDelete")->trigger();
        QCOMPARE(w.list->count(), 0);
        QCOMPARE(w.stack->currentIndex(), 0);
        QVERIFY(!w.action("actionDelete")->isEnabled());
        QVERIFY(savedJobs().isEmpty());
    }

    void duplicateIdsMakeOneJob()
    {
        const SyncEntry a = localJob(folders.path(), QStringLiteral("A"));
        SyncEntry copy = localJob(folders.path(), QStringLiteral("A copy"));
        copy.id = a.id;
        storeJobs({a, copy, localJob(folders.path(), QStringLiteral("B"))});
        Answerer answers;
        Window w;
        QVERIFY(w.start());
        QCOMPARE(w.list->count(), 2);
        QCOMPARE(w.window.entries().size(), 2);
        QCOMPARE(w.window.engine(a.id)->entry().name, QStringLiteral("A"));
        verifyAligned(w);
    }

    void wizardJobIsAddedAndRuns()
    {
        storeJobs({localJob(folders.path(), QStringLiteral("A"))});
        const SyncEntry fresh = localJob(folders.path(), QStringLiteral("New"));
        Answerer answers;
        int wizards = 0;
        answers.onWizard = [&](NewEngineWizard *wizard) {
            ++wizards;
            emit wizard->newEntry(fresh);
            wizard->accept();
        };
        Window w;
        QVERIFY(w.start());
        w.list->setCurrentRow(0);
        w.action("actionAdd")->trigger();
        QCOMPARE(wizards, 1);

        QCOMPARE(w.list->count(), 2);
        QCOMPARE(w.list->currentRow(), 1);
        QCOMPARE(w.rowId(1), fresh.id);
        verifyAligned(w);
        QVERIFY(w.window.jobThread(fresh.id)->isRunning());
        QCOMPARE(names(savedJobs()).count(QStringLiteral("New")), 1);

        emit w.page(2)->onStart_clicked();
        QTRY_VERIFY(QFile::exists(fresh.destinationPath + QStringLiteral("/note.txt")));
    }

    // The help that the wizard's button opens takes the user's clicks while
    // the wizard is open; only the window behind the wizard waits.
    void helpWorksWhileTheWizardIsOpen()
    {
        storeJobs({});
        Answerer answers;
        Window w;
        HelpDialog *help = nullptr;
        int helpClicks = -1;
        int mainClicks = -1;
        answers.onWizard = [&](NewEngineWizard *wizard) {
            if (helpClicks >= 0)
                return;
            wizard->findChild<QPushButton *>(QStringLiteral("btnHelp"))->click();
            for (QWidget *top : QApplication::topLevelWidgets())
                if (auto *candidate = qobject_cast<HelpDialog *>(top))
                    help = candidate;
            QVERIFY(help && help->isVisible());
            QVERIFY(QTest::qWaitForWindowExposed(help));
            ClickCounter helpCounter(help);
            ClickCounter mainCounter(&w.window);
            // Through the window system, where a blocked window loses them.
            QTest::mouseClick(help->windowHandle(), Qt::LeftButton, {},
                              QPoint(help->width() / 2, help->height() / 2));
            QTest::mouseClick(w.window.windowHandle(), Qt::LeftButton, {},
                              QPoint(w.window.width() / 2, w.window.height() / 2));
            helpClicks = helpCounter.clicks;
            mainClicks = mainCounter.clicks;
            wizard->reject();
        };
        QVERIFY(w.start());
        w.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        w.action("actionAdd")->trigger();
        QVERIFY(helpClicks > 0);
        QCOMPARE(mainClicks, 0);
        help->close();
    }

    // The pattern switch decides what runs, as the wizard made the job or
    // after the page switched it off; the reserved names (trash folder,
    // temporary copies) stay out whatever it says.
    void patternSwitchDecidesWhatRuns_data()
    {
        QTest::addColumn<bool>("inWizard");
        QTest::addColumn<bool>("onPage");
        QTest::addColumn<bool>("tmpCopied");
        QTest::newRow("on: *.tmp stays behind") << true << true << false;
        QTest::newRow("off in the wizard: every user pattern is ignored") << false << false << true;
        QTest::newRow("switched off on the page and applied") << true << false << true;
    }

    void patternSwitchDecidesWhatRuns()
    {
        QFETCH(bool, inWizard);
        QFETCH(bool, onPage);
        QFETCH(bool, tmpCopied);
        const QString root = folders.path() + QStringLiteral("/patterns-") +
                             QString::fromLatin1(QTest::currentDataTag()).left(3);
        QDir(root).removeRecursively();
        const QString source = root + QStringLiteral("/src");
        const QString destination = root + QStringLiteral("/dst");
        QDir().mkpath(destination);
        writeFile(source + QStringLiteral("/keep.txt"), "keep");
        writeFile(source + QStringLiteral("/draft.tmp"), "draft");
        writeFile(source + QStringLiteral("/.TRASHBIN/1/old.txt"), "old");
        writeFile(source + QStringLiteral("/.~tandrel-part-0123456789abcdef-x.txt"), "half");
        storeJobs({});

        Answerer answers;
        answers.onWizard = [&](NewEngineWizard *wizard) {
            wizard->findChild<QLineEdit *>(QStringLiteral("leName"))->setText(QStringLiteral("Patterns"));
            wizard->findChild<QLineEdit *>(QStringLiteral("leSource"))->setText(source);
            wizard->findChild<QLineEdit *>(QStringLiteral("leDestination"))->setText(destination);
            wizard->findChild<QPushButton *>(QStringLiteral("btnNext"))->click();
            wizard->findChild<QCheckBox *>(QStringLiteral("cbExcludePaterns"))->setChecked(inWizard);
            wizard->findChild<QPushButton *>(QStringLiteral("btnNext"))->click();
            wizard->findChild<QRadioButton *>(QStringLiteral("rbManual"))->setChecked(true);
            wizard->findChild<QPushButton *>(QStringLiteral("btnDone"))->click();
        };
        Window w;
        QVERIFY(w.start());
        w.action("actionAdd")->trigger();
        QCOMPARE(w.list->count(), 1);
        TabContentWidget *page = w.page(1);
        if (onPage != inWizard) {
            page->findChild<QCheckBox *>(QStringLiteral("cbExcludePaterns"))->setChecked(onPage);
            page->findChild<QPushButton *>(QStringLiteral("btnApply"))->click();
            QTRY_COMPARE(w.window.entries().value(0).excludePatterns, onPage);
        }
        // The list stays in the record, so switching back on brings it back.
        QVERIFY(w.window.entries().value(0).excludePatternList.contains(QStringLiteral("*.tmp")));

        emit page->onStart_clicked();
        QTRY_VERIFY(QFile::exists(destination + QStringLiteral("/keep.txt")));
        QTRY_VERIFY(w.window.engine(w.rowId(0))->engineState() == EngineState::Idle);
        QCOMPARE(QFile::exists(destination + QStringLiteral("/draft.tmp")), tmpCopied);
        QVERIFY(!QFile::exists(destination + QStringLiteral("/.TRASHBIN/1/old.txt")));
        const QStringList expected =
            tmpCopied ? QStringList{QStringLiteral("draft.tmp"), QStringLiteral("keep.txt")}
                      : QStringList{QStringLiteral("keep.txt")};
        QCOMPARE(strayFiles(destination), expected);
    }

    void signalsReachEachEngineOnce()
    {
        const SyncEntryList jobs = {localJob(folders.path(), QStringLiteral("A")),
                                    localJob(folders.path(), QStringLiteral("B"))};
        storeJobs(jobs);
        Answerer answers;
        Window w;
        QVERIFY(w.start());

        QList<QueuedCallCounter *> counters;
        QHash<SyncEngine *, int> passes;
        for (const SyncEntry &e : jobs) {
            SyncEngine *engine = w.window.engine(e.id);
            auto *counter = new QueuedCallCounter;
            counter->moveToThread(engine->thread());
            QMetaObject::invokeMethod(
                engine, [engine, counter] { engine->installEventFilter(counter); },
                Qt::BlockingQueuedConnection);
            counters << counter;
            connect(engine, &SyncEngine::passFinished, this, [&passes, engine] { ++passes[engine]; });
        }

        w.window.powerNotifications()->emitSuspend();
        w.window.powerNotifications()->emitResume();
        for (int i = 0; i < jobs.size(); ++i) {
            SyncEngine *engine = w.window.engine(jobs[i].id);
            QueuedCallCounter *counter = counters[i];
            int calls = 0;
            // Queued after the two events, so they have been delivered when it runs.
            QMetaObject::invokeMethod(
                engine,
                [&] {
                    calls = counter->calls;
                    engine->removeEventFilter(counter);
                },
                Qt::BlockingQueuedConnection);
            QCOMPARE(calls, 2 + 1); // suspend, resume and this call
            counter->deleteLater();
        }

        w.action("actionSync")->trigger();
        QTRY_COMPARE(passes.size(), 2);
        QTest::qWait(300);
        for (int n : qAsConst(passes))
            QCOMPARE(n, 1);
    }

    // The versions of a job are restored once its pass has ended, whatever
    // started the pass: the page heard Running when a pass began and nothing
    // when it ended, and refused every restore for as long as it ran.
    void versionsAreRestoredAfterAPass_data()
    {
        QTest::addColumn<int>("trigger");
        QTest::newRow("manual, Sync pressed") << int(SyncTrigger::Manual);
        QTest::newRow("on start-up") << int(SyncTrigger::Startup);
        QTest::newRow("automatic") << int(SyncTrigger::Automatic);
    }

    void versionsAreRestoredAfterAPass()
    {
        QFETCH(int, trigger);
        QTemporaryDir row;
        SyncEntry job = localJob(row.path(), QStringLiteral("Versions"));
        job.trigger = trigger;
        job.keepVersionsOnSource = true;
        job.keepVersionsOnDestination = true;
        job.sourceVersions = 3;
        job.destinationVersions = 3;
        job.excludePatternList = QStringList{QStringLiteral(".TRASHBIN")};
        const QString live = job.destinationPath + QStringLiteral("/note.txt");
        const QString kept = job.destinationPath + QStringLiteral("/.TRASHBIN/1/note.txt");
        writeFile(kept, "older");
        storeJobs({job});
        Window w;
        QVERIFY(w.start());
        TabContentWidget *page = w.page(1);
        auto *step = page->findChild<QLabel *>(QStringLiteral("lblProcessStep"));
        QVERIFY(step);
        if (trigger == SyncTrigger::Manual)
            page->findChild<QPushButton *>(QStringLiteral("btnStartStop"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(step->text(), QStringLiteral("Done"), 20000);
        QCOMPARE(readFile(live), QByteArray("Versions"));

        QStringList refusals;
        QStringList dialogs;
        bool restored = false;
        QTimer answer;
        connect(&answer, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                refusals << box->text();
                box->done(QMessageBox::Ok);
            } else if (auto *dialog = qobject_cast<VersionControlDialog *>(modal)) {
                dialogs << dialog->windowTitle();
                if (dialog->treeView()->restoreModel()->rootPath() == QDir::cleanPath(job.destinationPath))
                    restored = recoverNewest(dialog, QStringLiteral("note.txt"));
                dialog->reject();
            }
        });
        answer.start(20);
        page->findChild<QPushButton *>(QStringLiteral("btnSourceVersionControl"))->click();
        page->findChild<QPushButton *>(QStringLiteral("btnDestVersionControl"))->click();
        answer.stop();
        QCOMPARE(refusals, QStringList());
        QCOMPARE(dialogs,
                 (QStringList{QStringLiteral("Version Control"), QStringLiteral("Version Control")}));
        QVERIFY(restored);
        QCOMPARE(readFile(live), QByteArray("older"));
        QCOMPARE(readFile(kept), QByteArray("Versions"));
    }

    // 200 stored jobs kept the window off the screen for 20-26 s: each job
    // made switched the page on view, and every switch walked every widget
    // of every page made so far. The window now shows with the first
    // screenful of jobs; the others are made while it shows, and a save
    // meanwhile keeps every job.
    void manyJobsShowTheWindowFirst()
    {
        const int count = MainWindow::JobsBeforeShowing + 15;
        SyncEntryList jobs;
        for (int i = 0; i < count; ++i)
            jobs << localJob(folders.path(), QStringLiteral("Many %1").arg(i));
        storeJobs(jobs);
        Answerer answers;
        Window w;
        QVERIFY(w.start());
        QCOMPARE(w.list->count(), MainWindow::JobsBeforeShowing);
        verifyAligned(w);

        w.window.onSaveSettings();
        const SyncEntryList saved = savedJobs();
        QCOMPARE(saved.size(), count);
        for (int i = 1; i < saved.size(); ++i)
            QVERIFY(saved[i - 1].id < saved[i].id);

        QTRY_COMPARE_WITH_TIMEOUT(w.list->count(), count, 60000);
        verifyAligned(w);
        QCOMPARE(w.list->currentRow(), count - 1);
        QSet<QUuid> made;
        for (const SyncEntry &e : w.window.entries())
            made.insert(e.id);
        for (const SyncEntry &e : jobs)
            QVERIFY(made.contains(e.id));
        QVERIFY(answers.boxes.isEmpty());
    }

    // "Sync All" pressed while the list still filled reached only the jobs
    // made by then (84 of 200 ran), without a word. Those made later run as
    // they are made, once each.
    void syncAllReachesTheJobsStillBeingMade()
    {
        const int count = MainWindow::JobsBeforeShowing + 15;
        SyncEntryList jobs;
        for (int i = 0; i < count; ++i)
            jobs << localJob(folders.path(), QStringLiteral("Ordered %1").arg(i));
        storeJobs(jobs);
        Answerer answers;
        Window w;
        QVERIFY(w.start());
        QCOMPARE(w.list->count(), MainWindow::JobsBeforeShowing);
        w.action("actionSync")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(w.list->count(), count, 60000);
        for (const SyncEntry &e : qAsConst(jobs))
            QTRY_COMPARE_WITH_TIMEOUT(readFile(e.destinationPath + QStringLiteral("/note.txt")),
                                      e.name.toUtf8(), 20000);

        // A job made from now on waits to be asked, as before.
        const SyncEntry later = localJob(folders.path(), QStringLiteral("Ordered later"));
        w.window.onNewEntry(later);
        QTest::qWait(500);
        QVERIFY(!QFile::exists(later.destinationPath + QStringLiteral("/note.txt")));
        QVERIFY(answers.boxes.isEmpty());
    }

    // Exit while the list fills: no job is made after it, those made stop,
    // and the settings file keeps every stored job.
    void exitWhileTheListFills()
    {
        SyncEntryList jobs;
        for (int i = 0; i < MainWindow::JobsBeforeShowing + 15; ++i)
            jobs << localJob(folders.path(), QStringLiteral("Leaving %1").arg(i));
        storeJobs(jobs);
        const QByteArray before = readFile(configFile());
        Answerer answers;
        QScopedPointer<Window> w(new Window);
        QVERIFY(w->start());
        QTimer::singleShot(0, w->action("actionExit"), &QAction::trigger);
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(w->list->count() < jobs.size());
        w.reset();
        QCOMPARE(readFile(configFile()), before);
    }

    // A job made, or a change applied, while the data folder was full was
    // told ("left as it was") and stayed on screen, but nothing wrote the
    // settings again: after room was back, Exit left config.dat without the
    // new job, or with the old name. They are saved once there is room, and
    // an Exit that still cannot save them asks before they are lost.
    void unsavedChangesAreKeptOnceThereIsRoom_data()
    {
        QTest::addColumn<bool>("rename"); // else a new job
        QTest::addColumn<bool>("roomAtExit");
        QTest::addColumn<int>("answer"); // to the question at Exit
        QTest::newRow("new job, room back by Exit") << false << true << 0;
        QTest::newRow("rename, room back by Exit") << true << true << 0;
        QTest::newRow("still full at Exit, ended without saving")
            << true << false << int(QMessageBox::Discard);
        QTest::newRow("still full at Exit, kept running until there is room")
            << false << false << int(QMessageBox::Cancel);
    }

    void unsavedChangesAreKeptOnceThereIsRoom()
    {
        QFETCH(bool, rename);
        QFETCH(bool, roomAtExit);
        QFETCH(int, answer);
        QVERIFY(QDir().mkpath(dataFolder()));
        const QByteArray point = QFile::encodeName(dataFolder());
        if (::mount("tandrel-test", point.constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP("cannot mount a tmpfs here");
        struct Unmount
        {
            QByteArray point;
            ~Unmount() { ::umount2(point.constData(), MNT_DETACH); }
        } unmount{point};
        const SyncEntry a = localJob(folders.path(), QStringLiteral("Kept A"));
        storeJobs({a});

        QStringList boxes;
        QStringList questions;
        QTimer answering;
        const QString filler = dataFolder() + QStringLiteral("/filler");
        QScopedPointer<Window> w(new Window);
        connect(&answering, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            if (box->button(QMessageBox::Ok)) {
                boxes << box->text();
                box->button(QMessageBox::Ok)->click();
                return;
            }
            questions << box->text();
            box->button(QMessageBox::StandardButton(answer))->click();
            if (answer == QMessageBox::Cancel) {
                // Room comes back while it runs; the next Exit saves.
                QFile::remove(filler);
                QTimer::singleShot(0, w->action("actionExit"), &QAction::trigger);
            }
        });
        answering.start(20);
        QVERIFY(w->start());

        QFile fill(filler);
        QVERIFY(fill.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (fill.write(block) == block.size() && fill.flush()) {
        }
        fill.close();

        const SyncEntry b = localJob(folders.path(), QStringLiteral("Kept B"));
        const QString renamed = QStringLiteral("Kept A, renamed");
        if (rename) {
            TabContentWidget *page = w->page(1);
            page->findChild<QLineEdit *>(QStringLiteral("leName"))->setText(renamed);
            page->findChild<QPushButton *>(QStringLiteral("btnApply"))->click();
        } else {
            w->window.onNewEntry(b);
        }
        QTRY_COMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].contains(QStringLiteral("saved as soon as the file can be written")),
                 qPrintable(boxes[0]));
        QCOMPARE(names(savedJobs()), QStringList{a.name});

        if (roomAtExit)
            QVERIFY(QFile::remove(filler));
        QTimer::singleShot(0, w->action("actionExit"), &QAction::trigger);
        QCOMPARE(QApplication::exec(), 0);
        w.reset();
        QCOMPARE(questions.size(), roomAtExit ? 0 : 1);
        if (!roomAtExit)
            QVERIFY2(questions[0].contains(QStringLiteral("are lost")), qPrintable(questions[0]));
        QStringList expected{rename ? renamed : a.name};
        if (!rename)
            expected << b.name;
        if (answer == QMessageBox::Discard)
            expected = QStringList{a.name};
        QStringList saved = names(savedJobs());
        saved.sort();
        expected.sort();
        QCOMPARE(saved, expected);
    }

    void doubleClickOpensTheSourceFolder()
    {
        SyncEntry e = localJob(folders.path(), QStringLiteral("A #1 100%"));
        storeJobs({e});
        Answerer answers;
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
        Window w;
        QVERIFY(w.start());
        emit w.list->itemDoubleClicked(w.list->item(0));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(recorder.urls.size(), 1);
        QVERIFY(recorder.urls[0].isLocalFile());
        QCOMPARE(recorder.urls[0].toLocalFile(), e.sourcePath);
    }

    void exitWhileAPassCopiesEndsCleanly()
    {
        const SyncEntry slow = localJob(folders.path(), QStringLiteral("Slow"));
        addLargeFile(slow);
        const SyncEntry idle = localJob(folders.path(), QStringLiteral("Idle"));
        storeJobs({slow, idle});
        Answerer answers;
        QScopedPointer<Window> w(new Window);
        QVERIFY(w->start());
        QPointer<QThread> thread = w->window.jobThread(slow.id);
        QPointer<SyncEngine> engine = w->window.engine(slow.id);
        CopyWatch watch(engine);
        w->window.show();
        QCOMPARE(w->rowId(0), slow.id);
        emit w->page(1)->onStart_clicked();
        QTRY_VERIFY(watch.copying);

        // As the program does: Exit ends the event loop, then the window goes.
        QTimer::singleShot(0, w->action("actionExit"), &QAction::trigger);
        QCOMPARE(QApplication::exec(), 0);
        w.reset();

        // The threads ended and the engines went with them; the copy was cut
        // short and left nothing behind, and no state file was written.
        QVERIFY(thread.isNull());
        QVERIFY(engine.isNull());
        QCOMPARE(strayFiles(slow.destinationPath), QStringList());
        QVERIFY(!QFile::exists(stateFile(slow.id)));
    }

    // Exit hides every window at once and, while a job thread is still busy
    // (here one stuck as a back-end in a network call would be), names it;
    // the program ends as soon as the thread does.
    void exitHidesAtOnceAndNamesWhatItWaits()
    {
        const SyncEntry stuck = localJob(folders.path(), QStringLiteral("Stuck"));
        storeJobs({stuck});
        const QByteArray settingsBefore = readFile(configFile());
        Answerer answers;
        QScopedPointer<Window> w(new Window);
        QVERIFY(w->start());
        w->window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w->window));
        std::atomic<bool> release{false};
        QMetaObject::invokeMethod(w->window.engine(stuck.id), [&release] {
            while (!release)
                QThread::msleep(10);
        });

        bool hiddenAtOnce = false;
        QString notice;
        QStringList shownLater;
        QTimer::singleShot(0, [&] {
            w->action("actionExit")->trigger();
            hiddenAtOnce = !w->window.isVisible();
            // A box asked for once the end has begun stays out of sight.
            QMetaObject::invokeMethod(&w->window, "onIllegalDeleteNotice", Q_ARG(QString, "Problem"),
                                      Q_ARG(QString, "illegal delete"));
        });
        QTimer::singleShot(MainWindow::ShutdownNoticeMs + 500, [&] {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                if (auto *progress = qobject_cast<QProgressDialog *>(top); progress && progress->isVisible())
                    notice = progress->labelText();
                else if (top->isVisible())
                    shownLater << top->windowTitle();
            }
            release = true;
        });
        QElapsedTimer clock;
        clock.start();
        const int exitCode = QApplication::exec();
        release = true;
        QCOMPARE(exitCode, 0);
        QVERIFY(hiddenAtOnce);
        QVERIFY2(notice.contains(QStringLiteral("Stuck")), qPrintable(notice));
        QCOMPARE(shownLater, QStringList());
        QVERIFY(clock.elapsed() < MainWindow::ShutdownBoundMs);
        w.reset();
        QCOMPARE(readFile(configFile()), settingsBefore);
    }

    // A job thread that does not end within the bound does not hold the
    // program: the bound's end comes with the names of the jobs cut off.
    void boundEndsTheWait()
    {
        const SyncEntry stuck = localJob(folders.path(), QStringLiteral("Stuck"));
        const SyncEntry idle = localJob(folders.path(), QStringLiteral("Idle"));
        storeJobs({stuck, idle});
        Answerer answers;
        QStringList cutOff;
        appTestKnobs().shutdownBoundMs = 300;
        appTestKnobs().atShutdownBound = [&](const QStringList &running) { cutOff = running; };
        QScopedPointer<Window> w(new Window);
        QVERIFY(w->start());
        // Renamed since its thread was made: the notice named the old name.
        SyncEngine *engine = w->window.engine(stuck.id);
        SyncEntry renamed = engine->entry();
        renamed.name = QStringLiteral("Stuck, renamed");
        QMetaObject::invokeMethod(engine, [engine, renamed] { engine->onSettings_changed(renamed); });
        QTRY_COMPARE(engine->entry().name, renamed.name);
        std::atomic<bool> release{false};
        QMetaObject::invokeMethod(engine, [&release] {
            while (!release)
                QThread::msleep(10);
        });
        QTimer::singleShot(0, w->action("actionExit"), &QAction::trigger);
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(!cutOff.isEmpty());
            release = true;
        });
        const int exitCode = QApplication::exec();
        release = true;
        appTestKnobs() = AppTestKnobs();
        QCOMPARE(exitCode, 0);
        QCOMPARE(cutOff, QStringList{renamed.name});
    }

    // The program as a user runs it, with a job whose share never answers
    // (its thread stuck in the connection): a second start only brings the
    // first forward, and a logout's SIGTERM ends the program within the
    // bound, its settings file intact and its lock free for the next start,
    // which may come while the first still ends.
    void stuckJobNeitherBlocksTheEndNorASecondStart()
    {
        const QString program = qEnvironmentVariable("TANDREL_BUILD_DIR") + QStringLiteral("/src/tandrel");
        if (!QFileInfo(program).isExecutable())
            QSKIP("the program is not built");
        QTcpServer silent; // takes connections, never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        SyncEntry smb = localJob(folders.path(), QStringLiteral("Share"));
        smb.destinationKind = DestinationKind::SmbShare;
        smb.destinationPath.clear();
        smb.destinationOptions = {{DestinationOption::ServerName, QStringLiteral("127.0.0.1")},
                                  {DestinationOption::ShareName, QStringLiteral("data")},
                                  {DestinationOption::UserName, QStringLiteral("u")},
                                  {DestinationOption::Password, QStringLiteral("p")},
                                  {DestinationOption::SmbPort, int(silent.serverPort())}};
        storeJobs({smb});
        const QByteArray settingsBefore = readFile(configFile());

        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(program, QStringList());
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dataFolder() + QStringLiteral("/tandrel.lock")), 15000);
        // The job's thread is in the share's connection.
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 15000);

        QProcess second;
        second.start(program, QStringList());
        QVERIFY(second.waitForFinished(15000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);

        QTest::qWait(500);
        QElapsedTimer clock;
        clock.start();
        first.terminate();
        // A start while the first waits for its job: it was answered by
        // nobody, ended with 0, and nothing ran afterwards. It waits now.
        QTest::qWait(500);
        QProcess third;
        third.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        third.start(program, QStringList());
        QVERIFY(third.waitForStarted());
        QVERIFY(first.waitForFinished(MainWindow::ShutdownBoundMs + 10000));
        QVERIFY(clock.elapsed() < MainWindow::ShutdownBoundMs + 5000);
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(readFile(configFile()), settingsBefore);
        // It holds the lock once the first has let go of it.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(dataFolder() + QStringLiteral("/tandrel.lock"))
                                     .startsWith(QByteArray::number(third.processId()) + '\n'),
                                 15000);
        QCOMPARE(third.state(), QProcess::Running);
        third.kill();
        QVERIFY(third.waitForFinished(5000));
        SingleInstance next(dataFolder());
        QVERIFY(next.acquire());
    }

    void deletingAJobWhileItsPassCopiesLeavesNoStateFile()
    {
        const SyncEntry job = localJob(folders.path(), QStringLiteral("Deleted"));
        storeJobs({job});
        Answerer answers;
        Window w;
        QVERIFY(w.start());
        // A first pass leaves a state file; the second one copies at length.
        emit w.page(1)->onStart_clicked();
        QTRY_VERIFY(QFile::exists(stateFile(job.id)));
        addLargeFile(job);
        CopyWatch watch(w.window.engine(job.id));
        emit w.page(1)->onStart_clicked();
        QTRY_VERIFY(watch.copying);
        QThread *thread = w.window.jobThread(job.id);

        w.action("actionDelete")->trigger();
        QCOMPARE(w.list->count(), 0);
        QTRY_VERIFY(thread->isFinished());
        QTRY_VERIFY(!QFile::exists(stateFile(job.id)));
        QTest::qWait(200);
        QVERIFY(!QFile::exists(stateFile(job.id)));
        QCOMPARE(strayFiles(job.destinationPath), QStringList());
    }

    // Under a task limit the job's thread cannot be had: the job's page says
    // why, and the job runs once the system allows its thread again, a Start
    // pressed meanwhile included.
    void refusedJobThreadSaysWhyAndRunsOnceAllowed()
    {
        storeJobs({});
        Answerer answers;
        Window w;
        QVERIFY(w.start());
        const SyncEntry job = localJob(folders.path(), QStringLiteral("Limited"));
        ThreadLimit limit;
        if (!limit.binds())
            QSKIP("no task limit can be put on this process (a pids group needs root)");
        w.window.onNewEntry(job);
        QThread *thread = w.window.jobThread(job.id);
        QVERIFY(thread);
        QVERIFY(!thread->isRunning());
        auto *step = w.page(1)->findChild<QLabel *>(QStringLiteral("lblProcessStep"));
        QVERIFY(step);
        QTRY_VERIFY2(step->text().contains(QStringLiteral("allows no more threads")),
                     qPrintable(step->text()));
        emit w.page(1)->onStart_clicked();
        QTest::qWait(MainWindow::JobThreadRetryMs + 500);
        QVERIFY(!thread->isRunning());

        limit.lift();
        // A loaded machine takes its time to start the thread and run the pass.
        QTRY_VERIFY_WITH_TIMEOUT(thread->isRunning(), 20 * MainWindow::JobThreadRetryMs);
        QCOMPARE(w.window.engine(job.id)->thread(), thread);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(job.destinationPath + QStringLiteral("/note.txt")), 120000);
        QVERIFY2(!step->text().contains(QStringLiteral("threads")), qPrintable(step->text()));
    }

    // A job still waiting for its thread is removed, or the program ends:
    // neither waits for a thread that never ran, and the engine goes once.
    void jobWaitingForItsThreadEndsCleanly_data()
    {
        QTest::addColumn<bool>("exitProgram");
        QTest::newRow("job deleted") << false;
        QTest::newRow("program ended") << true;
    }
    void jobWaitingForItsThreadEndsCleanly()
    {
        QFETCH(bool, exitProgram);
        storeJobs({});
        Answerer answers;
        QStringList cutOff;
        appTestKnobs().shutdownBoundMs = 3000;
        appTestKnobs().atShutdownBound = [&](const QStringList &running) {
            cutOff = running;
            QCoreApplication::exit(1);
        };
        QScopedPointer<Window> w(new Window);
        QVERIFY(w->start());
        const SyncEntry job = localJob(folders.path(), QStringLiteral("Waiting"));
        ThreadLimit limit;
        if (!limit.binds()) {
            appTestKnobs() = AppTestKnobs();
            QSKIP("no task limit can be put on this process (a pids group needs root)");
        }
        w->window.onNewEntry(job);
        QPointer<SyncEngine> engine = w->window.engine(job.id);
        QVERIFY(engine);
        QVERIFY(!w->window.jobThread(job.id)->isRunning());

        if (exitProgram) {
            QTimer::singleShot(0, w->action("actionExit"), &QAction::trigger);
            const int exitCode = QApplication::exec();
            appTestKnobs() = AppTestKnobs();
            QCOMPARE(cutOff, QStringList());
            QCOMPARE(exitCode, 0);
            w.reset();
        } else {
            appTestKnobs() = AppTestKnobs();
            w->action("actionDelete")->trigger();
            QCOMPARE(w->list->count(), 0);
            QVERIFY(engine.isNull());
            // Nothing starts it later.
            limit.lift();
            QTest::qWait(MainWindow::JobThreadRetryMs + 500);
            QVERIFY(!w->window.jobThread(job.id) || !w->window.jobThread(job.id)->isRunning());
            QVERIFY(!QFile::exists(stateFile(job.id)));
            w.reset();
        }
        QVERIFY(engine.isNull());
        QVERIFY(!QFile::exists(job.destinationPath + QStringLiteral("/note.txt")));
    }

    // A flash-drive job as the wizard makes it ("/backup"): the engine keeps
    // the folder as "backup", the page still holds "/backup". An Apply of
    // another setting made the engine take the same folder for a new one and
    // drop its last synchronised tree, so a file deleted on the source came
    // back from the drive instead of being proposed for deletion there.
    void applyOfAFlashJobKeepsItsLastTree()
    {
        QTemporaryDir stick;
        QVERIFY(QDir().mkpath(stick.filePath(QStringLiteral("backup"))));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(stick.path()).constData(), &st), 0);
        auto volumes = std::make_shared<FixedVolumeSource>();
        volumes->setVolumes(
            {{stick.path() + QLatin1Char('/'),
              QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev)), QStringLiteral("SER1")}});
        USB::setVolumeSource(volumes);
        struct Restore
        {
            ~Restore() { USB::setVolumeSource(nullptr); }
        } restore;

        SyncEntry job = localJob(folders.path(), QStringLiteral("Stick"));
        job.destinationKind = DestinationKind::FlashDrive;
        job.locationKind = LocationKind::FlashDrive;
        job.destinationPath = QStringLiteral("/backup");
        job.destinationOptions.insert(DestinationOption::DriveSerial, QStringLiteral("SER1"));
        storeJobs({job});
        Answerer answers;
        Window w;
        QVERIFY(w.start());
        USB::instance()->refreshDrives();
        TabContentWidget *page = w.page(1);
        emit page->onStart_clicked();
        QTRY_VERIFY(QFile::exists(stick.filePath(QStringLiteral("backup/note.txt"))));
        QTRY_VERIFY(QFile::exists(stateFile(job.id)));

        page->findChild<QRadioButton *>(QStringLiteral("rbStartup"))->click();
        page->findChild<QPushButton *>(QStringLiteral("btnApply"))->click();
        QTRY_COMPARE(w.window.engine(job.id)->entry().trigger, int(SyncTrigger::Startup));
        QCOMPARE(answers.boxes, QStringList());

        QVERIFY(QFile::remove(job.sourcePath + QStringLiteral("/note.txt")));
        emit page->onStart_clicked();
        QTRY_COMPARE(page->pendingPrompts().size(), 1);
        QCOMPARE(page->pendingPrompts().at(0).path, QStringLiteral("note.txt"));
        QVERIFY(!QFile::exists(job.sourcePath + QStringLiteral("/note.txt")));
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
