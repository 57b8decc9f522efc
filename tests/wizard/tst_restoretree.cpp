// The version browser on real folders: the rows of folders, files and kept
// versions with their cells, exclusions, the watcher's refresh, and recovering
// a version through the dialog's context menu.

#include "wizard/RestoreItem.h"
#include "wizard/RestoreTreeView.h"
#include "wizard/RestoreTreeViewModel.h"
#include "wizard/VersionControlDialog.h"

#include "core/SyncEntry.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <ctime>

namespace {

// Creates missing parent folders, so a version can be written without preparing its numbered
// folder. A failed check returns from this helper only: the running test is marked as failed but
// goes on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// The marker text keeps a file that can't be opened apart from an empty one in a comparison.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Gives null when the cell is absent or is not a RestoreItem.
RestoreItem *nameItem(QStandardItem *parent, int row)
{
    return dynamic_cast<RestoreItem *>(parent->child(row, RestoreTreeViewModel::NameColumn));
}

// Keeps the row order, so comparing the list checks sorting as well as content. A placeholder row
// would be listed too, so expand the parent first.
QStringList childNames(QStandardItem *parent)
{
    QStringList names;
    for (int row = 0; row < parent->rowCount(); ++row)
        names.append(parent->child(row, 0)->text());
    return names;
}

// Returns the first match or null. The pointer belongs to the model and must be looked up again
// once the parent's rows have been rebuilt.
QStandardItem *childNamed(QStandardItem *parent, const QString &name)
{
    for (int row = 0; row < parent->rowCount(); ++row) {
        if (parent->child(row, 0)->text() == name)
            return parent->child(row, 0);
    }
    return nullptr;
}

} // namespace

// Runs the tree against real files in a temporary folder. Live files lie below root, and their
// kept versions lie under .TRASHBIN in numbered folders that repeat the relative path. Some tests
// drive the view and its model directly, others go through the dialog, which sets up the tree
// itself.
class TestRestoreTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls init before and cleanup after each test function, and for each data row, so
    // changes on disk never carry over.
    void init();
    void cleanup();
    void sizeText_data();
    void sizeText();
    void dateText_data();
    void dateText();
    void topLevelRows_data();
    void topLevelRows();
    void versionRowsStopAtGap();
    void versionRowsAreDroppedOnRefresh();
    void excludedFolders_data();
    void excludedFolders();
    void watcherRefreshesExpandedFolder();
    void dialogRefusesRootsThatAreNotAbsolute_data();
    void dialogRefusesRootsThatAreNotAbsolute();
    void recoverThroughContextMenu();
    void failedRecoveryIsShown_data();
    void failedRecoveryIsShown();

private:
    QString path(const QString &relative) const { return root + QLatin1Char('/') + relative; }
    // For example, version(1, "a/doc.txt") is .TRASHBIN/1/a/doc.txt below root.
    QString version(int n, const QString &relative) const
    {
        return path(QStringLiteral(".TRASHBIN/%1/").arg(n) + relative);
    }
    // Goes through the view because version and folder rows are listed on expansion. The tests
    // count children right after this call, so the listing has to be done when it returns.
    void expand(RestoreTreeView &view, QStandardItem *item) { view.expand(item->index()); }
    // Opens the context menu on the row and picks its only action, if any;
    // returns whether a menu came up.
    bool pickRecover(RestoreTreeView &view, QStandardItem *item);

    // Created in init and deleted in cleanup; the destructor also removes the folder from the
    // disk.
    QTemporaryDir *dir = nullptr;
    QString root;
};

void TestRestoreTree::initTestCase()
{
    // Every date below is written and read in UTC.
    qputenv("TZ", "UTC");
    // Makes the C library read the changed TZ, so it must follow qputenv.
    tzset();
}

void TestRestoreTree::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    // One level below the temporary folder, so that "root" is also a valid relative path when that
    // folder is the current one.
    root = dir->path() + QStringLiteral("/root");
    QVERIFY(QDir().mkpath(path("a/b")));
    QVERIFY(QDir().mkpath(path("b")));
    writeFile(path("x.txt"), "live");
    // Gives x.txt one live file and one version, the starting point for the recovery tests.
    writeFile(version(1, "x.txt"), "v1");
}

void TestRestoreTree::cleanup()
{
    delete dir;
}

void TestRestoreTree::sizeText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << qint64(-5) << "-5 B";
    QTest::newRow("zero") << qint64(0) << "0 B";
    // The unit changes only above 1024 of the smaller one, so exactly 1024 stays in bytes, while
    // 1025 / 1024 is shown as 1 KB. The KB and MB limits below work the same way.
    QTest::newRow("1024 stays bytes") << qint64(1024) << "1024 B";
    QTest::newRow("1025 is 1 KB") << qint64(1025) << "1 KB";
    QTest::newRow("2^20 stays KB") << qint64(1048576) << "1024 KB";
    QTest::newRow("2^20+1 is 1 MB") << qint64(1048577) << "1 MB";
    QTest::newRow("2^30 stays MB") << qint64(1073741824) << "1024 MB";
    QTest::newRow("2^30+1 is 1 GB") << qint64(1073741825) << "1 GB";
    // This is 5 * 2^30, more than an unsigned 32-bit number can hold.
    QTest::newRow("5 GB needs 64 bits") << qint64(5368709120) << "5 GB";
}

void TestRestoreTree::sizeText()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(RestoreTreeViewModel::sizeText(bytes), text);
}

void TestRestoreTree::dateText_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("text");
    QTest::newRow("afternoon") << QDateTime(QDate(2021, 3, 3), QTime(14, 5, 9), Qt::UTC)
                               << "03/03/2021 02:05:09 PM";
    // Day 31 can't be a month, so this row also fixes the order as day before month.
    QTest::newRow("after midnight is 12 AM")
        << QDateTime(QDate(2021, 12, 31), QTime(0, 30, 0), Qt::UTC) << "31/12/2021 12:30:00 AM";
    QTest::newRow("noon is 12 PM") << QDateTime(QDate(2020, 1, 2), QTime(12, 0, 1), Qt::UTC)
                                   << "02/01/2020 12:00:01 PM";
}

void TestRestoreTree::dateText()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, text);
    // The user's language must not change the markers.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(RestoreTreeViewModel::dateText(time), text);
    // The default locale is shared by the whole process, so it is set back for the tests that
    // follow.
    QLocale::setDefault(QLocale::c());
}

void TestRestoreTree::topLevelRows_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("root as is") << QString();
    QTest::newRow("root with a trailing slash gives the same paths") << QStringLiteral("/");
}

void TestRestoreTree::topLevelRows()
{
    QFETCH(QString, suffix);
    // 2048 bytes give the "2 KB" checked below. The file has no kept version, unlike x.txt.
    writeFile(path("big.bin"), QByteArray(2048, 'x'));
    writeFile(path(".hidden"), "h");
    RestoreTreeView view;
    QVERIFY(view.setRoot(root + suffix));
    view.reload();
    RestoreTreeViewModel *model = view.restoreModel();
    // The hidden root is the parent of the top-level rows, which lets the child helpers work at
    // this level too.
    QStandardItem *top = model->invisibleRootItem();

    // Dot-names are listed, the trash folder first among the folders.
    QCOMPARE(childNames(top), (QStringList{".TRASHBIN", "a", "b", ".hidden", "big.bin", "x.txt"}));
    QCOMPARE(model->columnCount(), 5);
    QCOMPARE(model->headerData(3, Qt::Horizontal).toString(), QStringLiteral("Size"));

    // Row numbers follow the list compared above: 1 is "a", 4 is "big.bin" and 5 is "x.txt".
    RestoreItem *folder = nameItem(top, 1);
    QCOMPARE(folder->path(), path("a"));
    QCOMPARE(folder->rowCount(), 1); // the placeholder of an expandable folder
    QCOMPARE(model->item(1, RestoreTreeViewModel::SizeColumn)->text(), QString());

    RestoreItem *big = nameItem(top, 4);
    QCOMPARE(big->hasVersions(), false);
    // Without versions there is no placeholder, so the row can't be expanded.
    QCOMPARE(big->rowCount(), 0);
    QCOMPARE(model->item(4, RestoreTreeViewModel::SizeColumn)->text(), QStringLiteral("2 KB"));

    RestoreItem *file = nameItem(top, 5);
    QCOMPARE(file->path(), path("x.txt"));
    QCOMPARE(file->hasVersions(), true);
    QCOMPARE(file->rowCount(), 1);

    // The -1 is never read; it fills the slot of column 0 so that the index equals the column
    // number.
    const QList<int> alignments{-1, Qt::AlignHCenter, Qt::AlignLeft, Qt::AlignRight};
    for (int column = 1; column < 4; ++column) {
        QStandardItem *cell = model->item(5, column);
        QCOMPARE(cell->data(Qt::TextAlignmentRole).toInt(), alignments.at(column));
        // The exact flags rule out editing and dragging as well.
        QCOMPARE(cell->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }
    QCOMPARE(file->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    QCOMPARE(model->item(5, RestoreTreeViewModel::ModifiedColumn)->text(),
             RestoreTreeViewModel::dateText(QFileInfo(path("x.txt")).lastModified()));

    expand(view, file);
    // The count is 1 before and after: first the placeholder, now version 1. The path and version
    // checks below tell the two apart.
    QCOMPARE(file->rowCount(), 1);
    // A version row holds the path below the root with a leading slash, while the file row above
    // holds the absolute path.
    QCOMPARE(nameItem(file, 0)->path(), QStringLiteral("/x.txt"));
    QCOMPARE(nameItem(file, 0)->version(), 1);
}

void TestRestoreTree::versionRowsStopAtGap()
{
    writeFile(path("a/doc.txt"), "live");
    writeFile(version(1, "a/doc.txt"), "one");
    writeFile(version(2, "a/doc.txt"), "two!");
    // Version 3 is left out on purpose, so version 4 lies behind a gap.
    writeFile(version(4, "a/doc.txt"), "four");
    QVERIFY(QDir().mkpath(version(1, "a/folder-version.txt")));
    writeFile(path("a/folder-version.txt"), "live");

    RestoreTreeView view;
    QVERIFY(view.setRoot(root));
    view.reload();
    QStandardItem *folder = childNamed(view.restoreModel()->invisibleRootItem(), "a");
    expand(view, folder);
    QCOMPARE(childNames(folder), (QStringList{"b", "doc.txt", "folder-version.txt"}));
    // A folder where version 1 should be is no version.
    QCOMPARE(childNamed(folder, "folder-version.txt")->rowCount(), 0);

    auto *file = static_cast<RestoreItem *>(childNamed(folder, "doc.txt"));
    expand(view, file);
    // The search counts up from 1 and ends at the first missing number, so versions 1 and 2 are
    // listed and 4 is not.
    QCOMPARE(file->rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        QCOMPARE(nameItem(file, row)->version(), row + 1);
        QCOMPARE(nameItem(file, row)->path(), QStringLiteral("/a/doc.txt"));
        QCOMPARE(file->child(row, RestoreTreeViewModel::VersionColumn)->text(), QString::number(row + 1));
    }
    // The content "two!" is 4 bytes long, so the size is that of the version; the live file
    // happens to have 4 bytes too.
    QCOMPARE(file->child(1, RestoreTreeViewModel::SizeColumn)->text(), QStringLiteral("4 B"));

    // Collapsing keeps one row so that the file stays expandable; expanding
    // again lists every version anew.
    writeFile(version(3, "a/doc.txt"), "three");
    view.collapse(file->index());
    QCOMPARE(file->rowCount(), 1);
    expand(view, file);
    // Version 3 closes the gap, so version 4 is now reached as well: rows 1 to 4.
    QCOMPARE(file->rowCount(), 4);
}

void TestRestoreTree::versionRowsAreDroppedOnRefresh()
{
    // A file whose "/"-led path below the root names an existing absolute
    // folder: its version rows must still go when the file's rows are rebuilt.
    writeFile(path("tmp"), "live");
    writeFile(version(1, "tmp"), "old");
    // The test proves something only where this folder exists, because the version row's path is
    // then "/tmp" and could be mistaken for it.
    QVERIFY(QFileInfo(QStringLiteral("/tmp")).isDir());

    RestoreTreeView view;
    QVERIFY(view.setRoot(root));
    view.reload();
    QStandardItem *file = childNamed(view.restoreModel()->invisibleRootItem(), "tmp");
    expand(view, file);
    QCOMPARE(file->rowCount(), 1);
    QVERIFY(QFile::remove(path("tmp")));
    // The path no longer exists, so nothing is listed in place of the old version row. A count of
    // 0 shows that the row itself was removed.
    view.restoreModel()->refreshFiles(file, path("tmp"));
    QCOMPARE(file->rowCount(), 0);
}

void TestRestoreTree::excludedFolders_data()
{
    QTest::addColumn<QString>("rootSuffix");
    QTest::addColumn<QString>("excluded");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("exact") << QString() << "a/b" << true;
    QTest::newRow("root with trailing slash still matches") << QStringLiteral("/") << "a/b" << true;
    QTest::newRow("other letter case is another folder") << QString() << "a/B" << false;
    QTest::newRow("trailing slash is no match") << QString() << "a/b/" << false;
    // The path leads back to the same folder a/b, yet it must not hide it: entries are not
    // resolved before matching.
    QTest::newRow("a path leaving the root is ignored") << QString() << "../root/a/b" << false;
}

void TestRestoreTree::excludedFolders()
{
    QFETCH(QString, rootSuffix);
    QFETCH(QString, excluded);
    QFETCH(bool, hidden);
    writeFile(path("a/c.txt"), "c");
    SyncEntry entry;
    // The second entry names a file and is present in all rows, which is how the test sees that
    // exclusion leaves files alone.
    entry.excludeList = QStringList{excluded, QStringLiteral("a/c.txt")};
    // The dialog gets a pointer to the entry, which is declared first and so outlives it. The tree
    // is already filled after construction, with no reload here.
    VersionControlDialog dialog(root + rootSuffix, &entry);
    RestoreTreeView *view = dialog.treeView();
    QStandardItem *folder = childNamed(view->restoreModel()->invisibleRootItem(), "a");
    QVERIFY(folder);
    expand(*view, folder);
    // Files are never hidden.
    QCOMPARE(childNames(folder), hidden ? QStringList{"c.txt"} : (QStringList{"b", "c.txt"}));
}

void TestRestoreTree::watcherRefreshesExpandedFolder()
{
    // Made before the first listing, so that its later removal is a change the watcher has to
    // notice.
    QVERIFY(QDir().mkpath(path("a/gone")));
    RestoreTreeView view;
    QVERIFY(view.setRoot(root));
    view.reload();
    QStandardItem *folder = childNamed(view.restoreModel()->invisibleRootItem(), "a");
    expand(view, folder);
    QCOMPARE(childNames(folder), (QStringList{"b", "gone"}));

    writeFile(path("a/new.txt"), "n");
    // Change notices arrive through the event loop. QTRY_COMPARE keeps it running until the lists
    // match or the time is up, where a plain compare would look too early.
    QTRY_COMPARE(childNames(folder), (QStringList{"b", "gone", "new.txt"}));
    QVERIFY(QFile::remove(path("a/new.txt")));
    QVERIFY(QDir(path("a/gone")).removeRecursively());
    // The folder's own item must survive the refresh, since the same pointer is read throughout;
    // its children alone are replaced.
    QTRY_COMPARE(childNames(folder), QStringList{"b"});
}

void TestRestoreTree::dialogRefusesRootsThatAreNotAbsolute_data()
{
    QTest::addColumn<QString>("rootPath");
    QTest::newRow("empty") << QString();
    QTest::newRow("relative") << QStringLiteral("root");
}

void TestRestoreTree::dialogRefusesRootsThatAreNotAbsolute()
{
    QFETCH(QString, rootPath);
    // The working folder holds the root: reading "" or "root" as a folder
    // would list it.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
    SyncEntry entry;
    VersionControlDialog dialog(rootPath, &entry);
    // Set back before the checks, because a failing one returns at once and would leave the
    // process in a folder that cleanup deletes.
    QDir::setCurrent(previous);
    QCOMPARE(dialog.treeView()->restoreModel()->rowCount(), 0);
    // A refused root leaves the tree disabled as well as empty.
    QVERIFY(!dialog.treeView()->isEnabled());
}

bool TestRestoreTree::pickRecover(RestoreTreeView &view, QStandardItem *item)
{
    // visualRect gives a usable position only for a row that is laid out and in view, so the row
    // is scrolled to first.
    view.scrollTo(item->index());
    const QPoint pos = view.visualRect(item->index()).center();
    bool shown = false;
    // Queued before the menu is asked for, since showing it may block this function. The timer
    // then fires inside the menu's own event loop, or in processEvents below if no loop was
    // started.
    QTimer::singleShot(0, [&shown] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        shown = true;
        // Any other set of actions triggers nothing, yet the function still returns true because a
        // menu did appear. Callers check the files or message boxes to see the effect.
        if (menu->actions().size() == 1 && menu->actions().first()->text() == QStringLiteral("Recover"))
            menu->actions().first()->trigger();
        // An open menu would keep its event loop running and the call below from returning.
        menu->close();
    });
    view.onCustomContextMenu(pos);
    // Lets the timer fire when no menu came up. It must not stay pending, because its lambda
    // refers to the local variable shown.
    QCoreApplication::processEvents();
    return shown;
}

void TestRestoreTree::recoverThroughContextMenu()
{
    writeFile(version(2, "x.txt"), "v2");
    SyncEntry entry;
    VersionControlDialog dialog(root, &entry);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    RestoreTreeView *view = dialog.treeView();
    QStandardItem *file = childNamed(view->restoreModel()->invisibleRootItem(), "x.txt");
    QVERIFY(!pickRecover(*view, file)); // no menu on a file row
    expand(*view, file);
    QCOMPARE(file->rowCount(), 2);

    // Child 1 is version 2, since rows count from 0 and versions from 1.
    QVERIFY(pickRecover(*view, file->child(1)));
    // Recovery shifts the contents: v2 becomes the live file, the former live file becomes version
    // 1, and v1 moves up into the slot that v2 left. Nothing is lost.
    QCOMPARE(readFile(path("x.txt")), QByteArray("v2"));
    QCOMPARE(readFile(version(1, "x.txt")), QByteArray("live"));
    QCOMPARE(readFile(version(2, "x.txt")), QByteArray("v1"));
    // The rows were rebuilt from the disk.
    file = childNamed(view->restoreModel()->invisibleRootItem(), "x.txt");
    // Looked up anew because rebuilding the rows may have deleted the item behind the old pointer.
    QVERIFY(file);
    expand(*view, file);
    // Still two versions, as the replaced live file took the place of the one recovered.
    QCOMPARE(file->rowCount(), 2);
}

void TestRestoreTree::failedRecoveryIsShown_data()
{
    QTest::addColumn<bool>("versionGone");
    QTest::addColumn<QString>("reason");
    // The texts are fragments of the expected message, so its remaining wording, such as the path,
    // is free.
    QTest::newRow("the version went away behind the tree's back") << true << "is no longer there";
    QTest::newRow("a folder stands at the live path") << false << "A folder stands at";
}

void TestRestoreTree::failedRecoveryIsShown()
{
    QFETCH(bool, versionGone);
    QFETCH(QString, reason);
    SyncEntry entry;
    VersionControlDialog dialog(root, &entry);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    RestoreTreeView *view = dialog.treeView();
    QStandardItem *file = childNamed(view->restoreModel()->invisibleRootItem(), "x.txt");
    expand(*view, file);
    // The version row must be listed before the disk is changed below; the tree then offers a
    // version that can't be recovered.
    QCOMPARE(file->rowCount(), 1);

    if (versionGone) {
        QVERIFY(QFile::remove(version(1, "x.txt")));
    } else {
        QVERIFY(QFile::remove(path("x.txt")));
        // The subfolder makes x.txt a folder with content, whose survival is checked at the end.
        QVERIFY(QDir().mkpath(path("x.txt/inside")));
    }
    QStringList boxes;
    QTimer closer;
    // A modal box can hold up the recovery call until it is closed, so a repeating timer looks for
    // one, notes its text and accepts it. It has to run before pickRecover is called.
    connect(&closer, &QTimer::timeout, [&boxes] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxes << box->text();
            box->accept();
        }
    });
    closer.start(10);
    QVERIFY(pickRecover(*view, file->child(0)));
    closer.stop();
    // One failure must give exactly one message.
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(reason), qPrintable(boxes.first()));
    if (versionGone) {
        // The live file is untouched, and the rows are read again even after a failure, so x.txt
        // no longer claims a version.
        QCOMPARE(readFile(path("x.txt")), QByteArray("live"));
        file = childNamed(view->restoreModel()->invisibleRootItem(), "x.txt");
        QVERIFY(file);
        QCOMPARE(static_cast<RestoreItem *>(file)->hasVersions(), false);
    } else {
        // When the live path is blocked, both sides stay as they were: the version in its slot and
        // the folder with its content.
        QCOMPARE(readFile(version(1, "x.txt")), QByteArray("v1"));
        QVERIFY(QFileInfo(path("x.txt/inside")).isDir());
    }
}

// Supplies main with a QApplication, needed for the views, menus and message boxes used above.
QTEST_MAIN(TestRestoreTree)
#include "tst_restoretree.moc"
