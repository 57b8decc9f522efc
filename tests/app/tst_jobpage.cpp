// The job page's reports and deletion questions on a real page: notices,
// detail log, labels, the prompt queue and the answers it sends.

#include "app/TabContentWidget.h"
#include "core/SyncEntry.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextEdit>
#include <QtTest>

namespace {
// Builds a deletion question as the page receives it. skip starts at 1, the mark of a denial, so a
// 0 in an answer shows that the page allowed it. onDestination 1 gives the "on the destination"
// wording, 0 the "on the source" one. The generation keeps its default, which
// waitingQuestionsAreBounded expects to be 0.
DeleteRequest request(const QString &path, int onDestination = 1)
{
    DeleteRequest r;
    r.path = path;
    r.onDestination = onDestination;
    r.skip = 1;
    return r;
}

// Every answer the page sends, in order, whether alone or in a run, and how
// many calls carried them.
struct SentAnswers
{
    // Both lambdas hold this, and their connections last as long as the page, not the recorder.
    // The recorder must therefore stay where it was built, uncopied, while the page can still
    // send.
    explicit SentAnswers(TabContentWidget &page)
    {
        QObject::connect(&page, &TabContentWidget::answerDelete, &page, [this](const DeleteRequest &r) {
            sent << r;
            ++calls;
        });
        QObject::connect(&page, &TabContentWidget::answerDeletes, &page,
                         [this](const QList<DeleteRequest> &run) {
                             // A run is appended answer by answer but counts as one call: "All" on
                             // three questions gives size() 3 and calls 1. The tests use the
                             // difference to tell a batch from single sends.
                             sent << run;
                             ++calls;
                         });
    }
    int size() const { return sent.size(); }
    bool isEmpty() const { return sent.isEmpty(); }
    const DeleteRequest &at(int i) const { return sent.at(i); }
    const DeleteRequest &last() const { return sent.last(); }
    QList<DeleteRequest> sent;
    int calls = 0;
};

// A manual job with two folders that do not exist, so the page has texts to show but no real files
// behind them. The tooltip checks below build on these two paths: a question about "s.txt" on the
// source must name "/nonexistent/src/s.txt".
SyncEntry localJob()
{
    SyncEntry e;
    e.id = QUuid::createUuid();
    e.name = QStringLiteral("Docs");
    e.locationKind = LocationKind::Documents;
    e.sourcePath = QStringLiteral("/nonexistent/src");
    e.destinationPath = QStringLiteral("/nonexistent/dst");
    e.trigger = SyncTrigger::Manual;
    return e;
}
} // namespace

// Reports and questions go in through the page's slots, answers come out as signals, and what the
// user would see is read from the form's widgets by object name. No page outlives its test, so
// queued questions and a given "All" do not carry over.
class TestJobPage : public QObject
{
    Q_OBJECT

    template <typename T> static T *child(QWidget &page, const char *name)
    {
        // Searches by type and object name at any depth. A renamed widget in the form ends the run
        // through qFatal, so callers need no null check.
        T *w = page.findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }

    static bool questionVisible(TabContentWidget &page)
    {
        // isHidden() reads the widget's own flag, so this works on a page that was not shown,
        // where isVisible() would be false for its children. True needs all four widgets; false
        // says that at least one is hidden, not that the whole area is.
        return !child<QPushButton>(page, "btnAllow")->isHidden() &&
               !child<QPushButton>(page, "btnDeny")->isHidden() &&
               !child<QPushButton>(page, "btnAll")->isHidden() && !child<QLabel>(page, "lblIcon")->isHidden();
    }

    // Gives the text as it was fitted to the label, so a long one may hold line feeds and an
    // ellipsis. Tests of long texts strip the line feeds before they compare.
    static QString noticeText(TabContentWidget &page) { return child<QLabel>(page, "lblText")->text(); }

private slots:
    void initTestCase() { registerSyncTypes(); }

    // No entry is set here, so these are the texts and tabs of a page without a job.
    void constructionHidesTheNoticeArea()
    {
        TabContentWidget page;
        QVERIFY(page.isHidden());
        QVERIFY(!questionVisible(page));
        // Checked on its own, since questionVisible() is already false when a single button is
        // hidden.
        QVERIFY(child<QLabel>(page, "lblIcon")->isHidden());
        QVERIFY(noticeText(page).isEmpty());
        QVERIFY(child<QLabel>(page, "lblLastSync")->text().isEmpty());
        QCOMPARE(child<QTabWidget>(page, "mainTab")->currentIndex(), 0);
        QCOMPARE(child<QTabWidget>(page, "settingsTab")->currentIndex(), 0);
    }

    void answers_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QList<int>>("skips");  // skip marks sent, in order
        QTest::addColumn<QString>("nextShown"); // the question shown afterwards
        // The number of skip marks is also the number of answers expected from one click. An empty
        // nextShown stands for an emptied queue and leads answers() into its last part, about
        // requests that come after "All".
        QTest::newRow("allow sends skip 0 and shows the next")
            << "btnAllow" << QList<int>{0} << "Delete on the destination: b.txt ?";
        QTest::newRow("deny sends skip 1 and shows the next")
            << "btnDeny" << QList<int>{1} << "Delete on the destination: b.txt ?";
        QTest::newRow("all sends every queued one with skip 0") << "btnAll" << QList<int>{0, 0, 0} << "";
    }

    void answers()
    {
        QFETCH(QString, button);
        QFETCH(QList<int>, skips);
        QFETCH(QString, nextShown);
        TabContentWidget page;
        page.setEntry(localJob());
        SentAnswers answers(page);
        QSignalSpy icons(&page, &TabContentWidget::changeIcon);

        page.onPromptDelete(request(QStringLiteral("a.txt")));
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: a.txt ?"));
        // Argument 1 of changeIcon names the sign of the notice and is empty when there is none;
        // argument 0 names the job's own icon.
        QCOMPARE(icons.last().at(1).toString(), QStringLiteral(":/res/warning_32.png"));
        page.onPromptDelete(request(QStringLiteral("b.txt")));
        page.onPromptDelete(request(QStringLiteral("c.txt"), 0));
        // Later requests wait behind the shown one.
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: a.txt ?"));
        QVERIFY(answers.isEmpty());

        // The byte array behind qPrintable lives until the end of this statement, which is long
        // enough for the lookup.
        child<QPushButton>(page, qPrintable(button))->click();
        QCOMPARE(answers.size(), skips.size());
        // "All" sends the whole queue in one call.
        QCOMPARE(answers.calls, 1);
        const QStringList order = {"a.txt", "b.txt", "c.txt"};
        for (int i = 0; i < skips.size(); ++i) {
            const DeleteRequest &sent = answers.at(i);
            QCOMPARE(sent.path, order.at(i));
            QCOMPARE(sent.skip, skips.at(i));
        }
        // The third request is the one for the source. With "All" it is answered last and brings
        // 0; with the other two buttons the single answer is a.txt, which has 1.
        QCOMPARE(answers.last().onDestination, skips.size() == 3 ? 0 : 1);
        QCOMPARE(noticeText(page), nextShown);
        QCOMPARE(questionVisible(page), !nextShown.isEmpty());
        if (nextShown.isEmpty()) {
            // The plain job icon is back.
            QCOMPARE(icons.last().at(0).toString(), QStringLiteral(":/res/folder_document_64.png"));
            QVERIFY(icons.last().at(1).toString().isEmpty());
            // Allowed for good: later requests are answered unseen, those
            // that arrive together in one call.
            page.onPromptDelete(request(QStringLiteral("d.txt")));
            page.onPromptDelete(request(QStringLiteral("e.txt")));
            QVERIFY(!questionVisible(page));
            // The two single requests are not answered inside the call but once the event loop
            // turns, which QTRY_COMPARE does while it waits. That gives 3 + 2 = 5 answers in 1 + 1
            // = 2 calls.
            QTRY_COMPARE(answers.size(), 5);
            QCOMPARE(answers.calls, 2);
            QCOMPARE(answers.last().path, QStringLiteral("e.txt"));
            QCOMPARE(answers.last().skip, 0);
            // A pass's proposals, sent together, go back in one call.
            page.onPromptDeletes({request(QStringLiteral("f.txt")), request(QStringLiteral("g.txt"))});
            // A list is answered before onPromptDeletes returns, so a plain comparison will do: 5
            // + 2 = 7 answers, and one more call makes 3.
            QCOMPARE(answers.size(), 7);
            QCOMPARE(answers.calls, 3);
            QCOMPARE(answers.last().skip, 0);
            QVERIFY(!questionVisible(page));
        }
    }

    void lastDenyClearsTheArea()
    {
        TabContentWidget page;
        page.setEntry(localJob());
        QSignalSpy answers(&page, &TabContentWidget::answerDelete);
        page.onPromptDelete(request(QStringLiteral("a.txt")));
        child<QPushButton>(page, "btnDeny")->click();
        QCOMPARE(answers.size(), 1);
        QVERIFY(!questionVisible(page));
        QVERIFY(noticeText(page).isEmpty());
        // An answer button with nothing queued sends nothing.
        QMetaObject::invokeMethod(&page, "on_btnAllow_clicked");
        // invokeMethod reaches the slot by name, without a click and whatever its access. On the
        // same thread it runs directly, so the count can be compared at once and must still be 1.
        QCOMPARE(answers.size(), 1);
    }

    void repeatedRequestIsAskedOnce()
    {
        TabContentWidget page;
        page.setEntry(localJob());
        QSignalSpy answers(&page, &TabContentWidget::answerDelete);
        page.onPromptDelete(request(QStringLiteral("a.txt")));
        page.onPromptDelete(request(QStringLiteral("a.txt")));
        // The same path on the other side is another deletion.
        page.onPromptDelete(request(QStringLiteral("a.txt"), 0));
        // Questions are told apart by path and side together: three requests for a.txt, two of
        // them for the destination, leave two waiting. Two clicks then empty the queue.
        QCOMPARE(page.pendingPrompts().size(), 2);
        child<QPushButton>(page, "btnAllow")->click();
        child<QPushButton>(page, "btnAllow")->click();
        QCOMPARE(answers.size(), 2);
        QVERIFY(page.pendingPrompts().isEmpty());
    }

    // However many deletions a pass or another computer proposes, at most
    // 10,000 questions wait; those beyond are proposed again by a later pass.
    // Answering goes on past the bound, each answer makes room for one, and
    // a repeat of a waiting question still answers for its newest proposal.
    void waitingQuestionsAreBounded()
    {
        const int bound = 10000;
        TabContentWidget page;
        page.setEntry(localJob());
        SentAnswers answers(page);
        // The number in the name is the order of arrival, so a path tells which request was kept,
        // dropped or answered.
        auto numbered = [](int i) { return request(QStringLiteral("f%1.txt").arg(i)); };
        for (int i = 0; i < bound + 500; ++i)
            page.onPromptDelete(numbered(i));
        // Of the 10,500 requests f0 to f10499 the first 10,000 stay. The last one waiting is
        // f9999, which shows that the newest are turned away and the oldest are not pushed out.
        QCOMPARE(page.pendingPrompts().size(), bound);
        QCOMPARE(page.pendingPrompts().last().path, QStringLiteral("f9999.txt"));
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: f0.txt ?"));
        // f3 is waiting already, so this request takes no new place even though the queue is full.
        // Its generation 7 must replace the 0 of the waiting one; the fourth answer below shows
        // that.
        DeleteRequest newer = numbered(3);
        newer.generation = 7;
        page.onPromptDelete(newer);
        QCOMPARE(page.pendingPrompts().size(), bound);

        // Answering f0 leaves 9,999 questions. Of the two requests that follow, f10001 fills the
        // free place and f10002 finds the queue full again.
        child<QPushButton>(page, "btnAllow")->click();
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: f1.txt ?"));
        page.onPromptDelete(numbered(bound + 1));
        page.onPromptDelete(numbered(bound + 2));
        QCOMPARE(page.pendingPrompts().size(), bound);
        QCOMPARE(page.pendingPrompts().last().path, QStringLiteral("f10001.txt"));
        // Together with the first click this answers f0 to f3 as allow, deny, allow, allow, hence
        // the skip marks 0, 1, 0, 0.
        child<QPushButton>(page, "btnDeny")->click();
        child<QPushButton>(page, "btnAllow")->click();
        child<QPushButton>(page, "btnAllow")->click();
        QCOMPARE(answers.size(), 4);
        const QList<int> skips{0, 1, 0, 0};
        for (int i = 0; i < 4; ++i) {
            const DeleteRequest &sent = answers.at(i);
            QCOMPARE(sent.path, QStringLiteral("f%1.txt").arg(i));
            QCOMPARE(sent.skip, skips.at(i));
            // Both sides are given as quint64 because QCOMPARE wants the same type on each.
            QCOMPARE(sent.generation, i == 3 ? quint64(7) : quint64(0));
        }
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: f4.txt ?"));
        QVERIFY(questionVisible(page));

        // "Allow all" answers every waiting question in order, and the ones
        // that come after it at once.
        child<QPushButton>(page, "btnAll")->click();
        // After four answers the queue holds f4 to f9999, which are 9,996, and f10001. So "All"
        // sends 9,997 in one call, and 4 + 9,997 is bound + 1, with 4 + 1 = 5 calls.
        QCOMPARE(answers.size(), bound + 1);
        QCOMPARE(answers.calls, 5);
        QCOMPARE(answers.at(4).path, QStringLiteral("f4.txt"));
        QCOMPARE(answers.last().path, QStringLiteral("f10001.txt"));
        QVERIFY(page.pendingPrompts().isEmpty());
        QVERIFY(!questionVisible(page));
        page.onPromptDelete(numbered(bound + 2));
        // f10002 was turned away earlier; proposed again after "All", it is answered without a
        // question, from the event loop.
        QTRY_COMPARE(answers.size(), bound + 2);
        QCOMPARE(answers.last().skip, 0);
    }

    // A notice took the question's place, a clear followed: the question
    // comes back with its buttons and the next one follows its answer.
    void questionSurvivesANotice()
    {
        TabContentWidget page;
        page.setEntry(localJob());
        QSignalSpy answers(&page, &TabContentWidget::answerDelete);
        page.onPromptDelete(request(QStringLiteral("a.txt")));
        // Kind 1 puts a notice in the shared area and takes the buttons away; kind 0 clears it.
        // Neither touches the queue, so a.txt is still waiting when the area is free again.
        page.onUserRequest(1, QStringLiteral("Source or destination folder not available..."));
        QVERIFY(child<QPushButton>(page, "btnAllow")->isHidden());
        page.onUserRequest(0, QString());
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: a.txt ?"));
        QVERIFY(questionVisible(page));
        page.onPromptDelete(request(QStringLiteral("b.txt")));
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: a.txt ?"));
        child<QPushButton>(page, "btnAllow")->click();
        QCOMPARE(answers.size(), 1);
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: b.txt ?"));
        QVERIFY(questionVisible(page));

        // Without a clear, the next question brings the first one back.
        page.onUserRequest(1, QStringLiteral("notice"));
        // The queue now holds b.txt and c.txt. The arrival of c.txt redraws the front of the
        // queue, so the question shown is about b.txt, not about the newcomer.
        page.onPromptDelete(request(QStringLiteral("c.txt")));
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: b.txt ?"));
        QVERIFY(questionVisible(page));
    }

    // A notice in the question's place stays when the window is resized:
    // the label no longer brings back the question's words then.
    void noticeOverAQuestionStaysOnResize()
    {
        TabContentWidget page;
        page.setEntry(localJob());
        page.resize(800, 600);
        page.show();
        // The label gets its real width from the layout of a shown window, and the texts are
        // fitted to that width, so the test waits for the window first.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.onPromptDelete(request(QStringLiteral("photos/2026/a.txt")));
        const QString notice = QStringLiteral("Source or destination folder not available...");
        page.onUserRequest(1, notice);
        QCOMPARE(noticeText(page), notice);
        auto *label = child<QLabel>(page, "lblText");
        const int narrow = label->width();
        page.resize(900, 600);
        // Waiting for a wider label proves that the resize has reached it; without the wait the
        // next comparison could read the text from before.
        QTRY_VERIFY(label->width() > narrow);
        QCOMPARE(noticeText(page), notice);
        page.onUserRequest(0, QString());
        // The question was covered, not dropped: the clear brings it back, fitted to the new
        // width, where this short path needs no cut.
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the destination: photos/2026/a.txt ?"));
    }

    // A notice set where a question stood was clipped at the label's edge
    // with no sign ("Could not delete /…/Backups of everythin"): it wraps.
    void longNoticeAfterAQuestionIsShownWhole()
    {
        TabContentWidget page;
        page.setEntry(localJob());
        page.resize(800, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.onPromptDelete(request(QStringLiteral("photos/2026/a.txt")));
        // The middle folder name runs for more than 70 characters without a blank, so breaking at
        // blanks alone could not fit the notice to a narrow label.
        const QString notice =
            QStringLiteral("Could not delete /nonexistent/dst/Backups of everything I ever wrote/"
                           "walking-diaries-of-the-long-northern-summer-kept-for-the-grandchildren/"
                           "day 03 - the long walk around the lake.txt: Operation not permitted");
        page.onUserRequest(1, notice);
        auto *label = child<QLabel>(page, "lblText");
        const QFontMetrics metrics(label->font());
        for (int width : {800, 600}) {
            page.resize(width, 700);
            QTRY_VERIFY(label->geometry().right() < page.width());
            const QString shown = noticeText(page);
            // Wrapping may insert line feeds and nothing else. With them removed the text must
            // equal the notice, so a blank swallowed at a break or an ellipsis would show up here.
            QCOMPARE(QString(shown).remove(QLatin1Char('\n')), notice);
            for (const QString &line : shown.split(QLatin1Char('\n')))
                QVERIFY2(metrics.horizontalAdvance(line) <= label->contentsRect().width(), qPrintable(line));
            // The height follows in a later layout pass, so it is waited for. A label lower than
            // its size hint would cut off the last lines even though their widths fit.
            QTRY_VERIFY2(label->height() >= label->sizeHint().height(), "the label is too low for its lines");
        }
    }

    void notices()
    {
        TabContentWidget page;
        page.setEntry(localJob());
        QSignalSpy icons(&page, &TabContentWidget::changeIcon);

        page.onUserRequest(1, QStringLiteral("Connecting to destination ..."));
        QCOMPARE(noticeText(page), QStringLiteral("Connecting to destination ..."));
        QVERIFY(!child<QLabel>(page, "lblIcon")->isHidden());
        QVERIFY(child<QPushButton>(page, "btnAllow")->isHidden());
        QCOMPARE(icons.last().at(1).toString(), QStringLiteral(":/res/information_32.png"));
        // Pixmaps have no comparison of their own, so both are compared as images. The label shows
        // the 64 pixel sign, the signal above names the 32 pixel one.
        QCOMPARE(child<QLabel>(page, "lblIcon")->pixmap(Qt::ReturnByValue).toImage(),
                 QPixmap(QStringLiteral(":/res/information_64.png")).toImage());

        const QString longName = QStringLiteral("/home/user/some/deep/folder/with/a/very-long-file-name.txt");
        page.onUserRequest(3, longName);
        // The limit of 40 characters belongs to the two transfer labels. The expected text comes
        // from elidePath itself, whose results are checked by its own table below.
        QCOMPARE(child<QLabel>(page, "lblSending")->text(), TabContentWidget::elidePath(longName, 40));
        QVERIFY(child<QLabel>(page, "lblReceiving")->text().isEmpty());
        QCOMPARE(noticeText(page), QStringLiteral("Connecting to destination ..."));
        page.onUserRequest(4, QStringLiteral("x.bin"));
        QCOMPARE(child<QLabel>(page, "lblReceiving")->text(), QStringLiteral("x.bin"));
        // Kinds 3 and 4 fill the sending and receiving labels and leave the notice and its icon
        // alone, so the one signal from the first notice is still the only one.
        QCOMPARE(icons.size(), 1);

        page.onUserRequest(0, QString());
        QVERIFY(noticeText(page).isEmpty());
        QVERIFY(child<QLabel>(page, "lblIcon")->isHidden());
        QVERIFY(icons.last().at(1).toString().isEmpty());

        // An unknown kind shows no notice and sends no icon; its text ends up in the tooltip
        // alone. The two signals counted below are the first notice and the clear.
        page.onUserRequest(9, QStringLiteral("odd"));
        QVERIFY(noticeText(page).isEmpty());
        QCOMPARE(child<QLabel>(page, "lblText")->toolTip(), QStringLiteral("odd"));
        QCOMPARE(icons.size(), 2);
    }

    void reportsReachTheirWidgets()
    {
        TabContentWidget page;
        page.setEntry(localJob());
        page.onProgress_changed(30);
        page.onSendProgress_changed(40);
        page.onReceiveProgress_changed(50);
        page.onLastSyncChanged(QStringLiteral("12:00"));
        page.onProcessstepChanged(QStringLiteral("Done"));
        QCOMPARE(child<QProgressBar>(page, "progressBar")->value(), 30);
        QCOMPARE(child<QProgressBar>(page, "pbSending")->value(), 40);
        QCOMPARE(child<QProgressBar>(page, "pbReceiving")->value(), 50);
        QCOMPARE(child<QLabel>(page, "lblLastSync")->text(), QStringLiteral("12:00"));
        QCOMPARE(child<QLabel>(page, "lblProcessStep")->text(), QStringLiteral("Done"));
        // A value outside the bar's range is dropped, not clamped: after 150 the bar still shows
        // 30, not its maximum.
        page.onProgress_changed(150);
        QCOMPARE(child<QProgressBar>(page, "progressBar")->value(), 30);

        // onStart_clicked is a signal of the page in spite of its slot-like name; the button's
        // click is passed on through it.
        QSignalSpy start(&page, &TabContentWidget::onStart_clicked);
        child<QPushButton>(page, "btnStartStop")->click();
        QCOMPARE(start.size(), 1);
    }

    void detailLinesArePlainAndCapped()
    {
        TabContentWidget page;
        auto *log = child<QTextEdit>(page, "textEdit");
        page.onPrintDetail(QStringLiteral("Copy <b>x</b> &amp; <img src=\"y\"> from source to destination"));
        page.onPrintDetail(QStringLiteral("second"));
        // Tags and entities must come out as typed. A log that read lines as rich text would show
        // a bold x and try to load the image.
        QCOMPARE(log->toPlainText(),
                 QStringLiteral("Copy <b>x</b> &amp; <img src=\"y\"> from source to destination\nsecond"));
        for (int i = 0; i < TabContentWidget::MaxDetailLines + 10; ++i)
            page.onPrintDetail(QString::number(i));
        // In all MaxDetailLines + 12 lines were printed, counting the two above, so the 12 oldest
        // are gone: those two and the numbers 0 to 9. The last line is the newest number.
        QCOMPARE(log->document()->blockCount(), TabContentWidget::MaxDetailLines);
        QVERIFY(log->toPlainText().endsWith(QString::number(TabContentWidget::MaxDetailLines + 9)));
    }

    void elidePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short text unchanged") << "docs/a.txt" << 45 << "docs/a.txt";
        QTest::newRow("exactly the limit unchanged") << "abcd/efgh" << 9 << "abcd/efgh";
        // 27 characters against a limit of 20: ccc, ddd and eee give way to one "...", which
        // leaves 19.
        QTest::newRow("middle sections go in turn")
            << "aaa/bbb/ccc/ddd/eee/fff/ggg" << 20 << "aaa/bbb/.../fff/ggg";
        // The two leading sections and the last one stay even when that misses the limit: the
        // result has 15 characters for a limit of 10.
        QTest::newRow("may stay longer than the limit") << "aaa/bbb/ccc/ddd/eee" << 10 << "aaa/bbb/.../eee";
        QTest::newRow("even section count") << "aa/bb/cc/dd" << 10 << "aa/bb/.../dd";
        // With no middle section to drop, the text keeps its end: 3 dots and the last 7 letters
        // make the 10 allowed.
        QTest::newRow("one long name keeps its end") << "abcdefghijklmnopqrstuvwxyz" << 10 << "...tuvwxyz";
        QTest::newRow("two sections keep the end") << "abcdefghij/klmnopqrstuvwxyz" << 10 << "...tuvwxyz";
    }

    void elidePath()
    {
        QFETCH(QString, path);
        QFETCH(int, limit);
        QFETCH(QString, expected);
        QCOMPARE(TabContentWidget::elidePath(path, limit), expected);
    }

    // The label clipped the file's name at 800 px ("... the long walk
    // around the la"): the path is cut in its middle to the label's width.
    void longPathIsShortenedWithFullTooltip_data()
    {
        // The paths are chosen too long for the label at the given width, since the test demands
        // an ellipsis in every row. A new row has to meet that as well.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("width");
        QTest::newRow("deep folders")
            << "projects/2026/customers/northwind/reports/quarterly/and/more/folders/"
               "down/here/summary.pdf"
            << 800;
        QTest::newRow("long file name")
            << "photos/2026/holidays/day 03 - the long walk around the lake and back over the hills.jpg"
            << 800;
        QTest::newRow("narrow window") << "photos/2026/holidays/summer/day 03 - the walk.jpg" << 420;
        // Longer than what the question's words leave of the line, not
        // longer than the line: it goes whole on a line of its own.
        QTest::newRow("name longer than the room after the words")
            << "photos/2026/holidays/summer/family trip to the mountains/"
               "day 03 - the long walk around the lake.jpg"
            << 800;
    }

    void longPathIsShortenedWithFullTooltip()
    {
        QFETCH(QString, path);
        QFETCH(int, width);
        TabContentWidget page;
        page.setEntry(localJob());
        page.resize(width, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.onPromptDelete(request(path));
        auto *label = child<QLabel>(page, "lblText");
        // The name starts after the last slash; for a path without one, lastIndexOf gives -1 and
        // the whole path counts as the name.
        const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        const QString shown = noticeText(page);
        const QFontMetrics metrics(label->font());
        QVERIFY2(shown.startsWith(QStringLiteral("Delete on the destination:")), qPrintable(shown));
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        // Each line is measured by itself, in the label's own font, because the width that matters
        // is that of the longest line, not of the text as a whole.
        for (const QString &line : shown.split(QLatin1Char('\n')))
            QVERIFY2(metrics.horizontalAdvance(line) <= label->contentsRect().width(), qPrintable(shown));
        QVERIFY2(label->geometry().right() < page.width(), "the label runs past the page");
        QTRY_VERIFY2(label->height() >= label->sizeHint().height(), "the label is too low for its lines");
        // The name is kept whole, on the next lines when it is wider than one.
        QVERIFY2(QString(shown).remove(QLatin1Char('\n')).endsWith(fileName + QStringLiteral(" ?")),
                 qPrintable(shown));
        // The tooltip names the whole path, root included.
        QCOMPARE(label->toolTip(), QStringLiteral("/nonexistent/dst/") + path);

        // A wider window shows more of it; a short path stays whole.
        page.resize(width * 2, 700);
        // The text is fitted again after the layout has run, so the longer version is waited for.
        // The path must still be cut at the first width, or there would be nothing to gain.
        QTRY_VERIFY(noticeText(page).size() > shown.size());
        page.onPromptDelete(request(QStringLiteral("s.txt"), 0));
        // s.txt waits behind the long path until that is denied. It was asked for the source, so
        // both the wording and the folder in the tooltip change sides.
        child<QPushButton>(page, "btnDeny")->click();
        QCOMPARE(noticeText(page), QStringLiteral("Delete on the source: s.txt ?"));
        QCOMPARE(label->toolTip(), QStringLiteral("/nonexistent/src/s.txt"));
    }

    // The Summary tab clipped long names and paths with no sign of it.
    void summaryCutsWithAnEllipsis()
    {
        SyncEntry job = localJob();
        // Names longer than the field's limit come from invitations and older versions.
        job.name =
            QStringLiteral("Quarterly reports of every customer of the northern region, kept in two places "
                           "at once, the office and the archive in the basement");
        job.sourcePath = QStringLiteral("/home/user/projects/2026/customers/northwind/reports/quarterly/with/"
                                        "many/more/folders/below/them/archive");
        job.destinationPath =
            QStringLiteral("/media/backup/projects/2026/customers/northwind/reports/quarterly/"
                           "with/many/more/folders/below/them/copy");
        TabContentWidget page;
        page.setEntry(job);
        page.resize(800, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        for (const char *name : {"lbName", "lbSourcePath", "lbDestinationPath"}) {
            auto *label = child<QLabel>(page, name);
            QVERIFY2(label->text().contains(QChar(0x2026)), qPrintable(label->text()));
            QVERIFY2(QFontMetrics(label->font()).horizontalAdvance(label->text()) <=
                         label->contentsRect().width(),
                     name);
            // The labels sit deep inside the tabs, so their right edge is mapped to the page's
            // coordinates before it is compared with the page's width.
            QVERIFY2(label->mapTo(&page, QPoint(label->width(), 0)).x() <= page.width(), name);
        }
        QVERIFY(child<QLabel>(page, "lbName")->text().startsWith(QStringLiteral("Quarterly reports")));
        // A name keeps its beginning, while a path keeps its last folder, the part that tells two
        // long paths apart.
        QVERIFY(child<QLabel>(page, "lbSourcePath")->text().endsWith(QStringLiteral("/archive")));
        QVERIFY(child<QLabel>(page, "lbDestinationPath")->text().endsWith(QStringLiteral("/copy")));
        // The whole texts are in the tooltips.
        QCOMPARE(child<QLabel>(page, "lbName")->toolTip(), job.name);
        QCOMPARE(child<QLabel>(page, "lbSourcePath")->toolTip(), job.sourcePath);
        QCOMPARE(child<QLabel>(page, "lbDestinationPath")->toolTip(), job.destinationPath);
        // The Settings tab names the source above its tree, cut as these
        // are: a long one widens nothing and is whole in the tooltip.
        SyncEntry deep = localJob();
        // Ten folders of 37 characters each, with "/home/user" in front, make a path of 380
        // characters.
        deep.sourcePath = QStringLiteral("/home/user") +
                          QStringLiteral("/a folder with a long name of its own").repeated(10);
        TabContentWidget shortPage, deepPage;
        shortPage.setEntry(localJob());
        deepPage.setEntry(deep);
        // A plain label asks for room for its whole text, which would widen the page's minimum.
        // Equal minimum widths for a short and a long source show that the path has no say in it.
        QCOMPARE(deepPage.minimumSizeHint().width(), shortPage.minimumSizeHint().width());
        QCOMPARE(child<QLabel>(deepPage, "lbRootPath")->toolTip(), deep.sourcePath);
    }

    void languageChangeKeepsWhatThePageShows()
    {
        TabContentWidget page;
        SyncEntry e = localJob();
        // The kind, the trigger and the PM mark are set away from what localJob() gives, so a
        // retranslation that reset the form's choices would be noticed below.
        e.destinationKind = DestinationKind::Dropbox;
        e.trigger = SyncTrigger::Daily;
        e.hour = 7;
        e.amPm = 1;
        e.excludePatternList = QStringList{"*.tmp", "~*"};
        page.setEntry(e);
        page.onLastSyncChanged(QStringLiteral("12:00"));
        QEvent change(QEvent::LanguageChange);
        // Delivered before sendEvent returns, so the widgets can be read at once. Retranslating a
        // form sets its texts anew, and what came from the job or a report has to outlast that.
        QCoreApplication::sendEvent(&page, &change);
        QCOMPARE(child<QComboBox>(page, "cbAMPM_2")->currentText(), QStringLiteral("PM"));
        QCOMPARE(child<QLineEdit>(page, "leName")->text(), QStringLiteral("Docs"));
        // The pattern list is shown as one text joined with "|", so two patterns read "*.tmp|~*".
        QCOMPARE(child<QLineEdit>(page, "leExcludePatherns")->text(), QStringLiteral("*.tmp|~*"));
        QCOMPARE(child<QLabel>(page, "lbRootPath")->text(), e.sourcePath);
        QCOMPARE(child<QLabel>(page, "labelCloudStorageName")->text(), QStringLiteral("DropBox"));
        QCOMPARE(child<QLabel>(page, "lblLastSync")->text(), QStringLiteral("12:00"));
        QCOMPARE(child<QLabel>(page, "lbName")->text(), QStringLiteral("Docs"));
        QCOMPARE(child<QPushButton>(page, "btnAllow")->text(), QStringLiteral("Allow"));
    }
};

QTEST_MAIN(TestJobPage)
#include "tst_jobpage.moc"
