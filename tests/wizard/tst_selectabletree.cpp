// The include/exclude tree on a real folder: derived check states, the marks
// that a sequence of clicks leaves, the relative lists, the root handling and
// the change notifications an attached view relies on.

#include "wizard/SelectableTreeView.h"
#include "wizard/SelectableTreeViewModel.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestSelectableTree : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void markSequence();
    void loadedListsShowPartialStates();
    void rootForms_data();
    void rootForms();
    void marksOutsideRootStayInside();
    void dataChangedKeepsOneParentPerRange();
    void hiddenEntriesCanBeUnticked();

private:
    QString path(const QString &relative) const { return root + QLatin1Char('/') + relative; }
    int state(const QString &absolute) const { return model->checkStateOf(absolute); }
    void mark(const QString &absolute, int value);
    void waitForRows(const QString &folder, int rows);

    QTemporaryDir *dir = nullptr;
    QString root;
    SelectableTreeView *view = nullptr;
    SelectableTreeViewModel *model = nullptr;
};

void TestSelectableTree::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    root = dir->path() + QStringLiteral("/src");
    QVERIFY(QDir().mkpath(path("a/b")));
    QVERIFY(QDir().mkpath(path("c")));
    QFile file(path("a/x.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    view = new SelectableTreeView;
    model = qobject_cast<SelectableTreeViewModel *>(view->model());
    QVERIFY(model);
}

void TestSelectableTree::cleanup()
{
    delete view;
    delete dir;
}

void TestSelectableTree::mark(const QString &absolute, int value)
{
    const QModelIndex index = model->index(absolute);
    QVERIFY2(index.isValid(), qPrintable(absolute));
    QVERIFY(model->setData(index, value, Qt::CheckStateRole));
}

void TestSelectableTree::waitForRows(const QString &folder, int rows)
{
    const QModelIndex index = model->index(folder);
    if (model->canFetchMore(index))
        model->fetchMore(index);
    QTRY_COMPARE(model->rowCount(index), rows);
}

void TestSelectableTree::markSequence()
{
    view->setRoot(root);
    QVERIFY(view->isEnabled());
    QCOMPARE(state(path("a/x.txt")), int(Qt::Checked));
    QCOMPARE(view->checkedPaths(), QStringList());
    QCOMPARE(view->uncheckedPaths(), QStringList());

    mark(path("a"), Qt::Unchecked);
    QCOMPARE(state(path("a")), int(Qt::Unchecked));
    QCOMPARE(state(path("a/x.txt")), int(Qt::Unchecked));
    QCOMPARE(state(root), int(Qt::PartiallyChecked));
    QCOMPARE(state(path("c")), int(Qt::Checked));
    QCOMPARE(view->uncheckedPaths(), QStringList{"a"});

    mark(path("a/b"), Qt::Checked);
    QCOMPARE(model->checkedSet().contains(path("a/b")), true);
    QCOMPARE(state(path("a")), int(Qt::PartiallyChecked));
    QCOMPARE(state(path("a/b")), int(Qt::Checked));
    QCOMPARE(state(path("a/x.txt")), int(Qt::Unchecked));
    QCOMPARE(view->checkedPaths(), QStringList{"a/b"});

    // Checking the partly checked folder clears every mark below it and, as
    // the root's check reaches it, stores nothing.
    mark(path("a"), Qt::Checked);
    QCOMPARE(state(path("a")), int(Qt::Checked));
    QCOMPARE(view->checkedPaths(), QStringList());
    QCOMPARE(view->uncheckedPaths(), QStringList());
    QCOMPARE(model->checkedSet(), QSet<QString>{root});

    // A checked mark below a checked folder is never stored.
    mark(path("a/b"), Qt::Checked);
    QCOMPARE(view->checkedPaths(), QStringList());

    // The partial value unchecks.
    mark(path("c"), Qt::PartiallyChecked);
    QCOMPARE(state(path("c")), int(Qt::Unchecked));
    QCOMPARE(view->uncheckedPaths(), QStringList{"c"});

    // Unchecking below an unchecked folder stores nothing more.
    mark(path("a"), Qt::Unchecked);
    mark(path("a/b"), Qt::Unchecked);
    QCOMPARE(view->uncheckedPaths(), (QStringList{"a", "c"}));
    QVERIFY(model->checkedSet().intersects(model->uncheckedSet()) == false);

    // A new root drops every mark.
    view->setRoot(root);
    QCOMPARE(view->uncheckedPaths(), QStringList());
    QCOMPARE(state(path("c")), int(Qt::Checked));
}

void TestSelectableTree::loadedListsShowPartialStates()
{
    view->setRoot(root);
    view->setCheckedPaths({"a/b", "../outside", "/abs", "a//b"});
    view->setUncheckedPaths({"c"});
    // Loaded lists are kept as stored, so a/b's own mark makes its folder
    // partial although everything below a is included. Entries that are not
    // plain relative paths are dropped.
    QCOMPARE(model->checkedSet(), (QSet<QString>{root, path("a/b")}));
    QCOMPARE(state(path("a/b")), int(Qt::Checked));
    QCOMPARE(state(path("a")), int(Qt::PartiallyChecked));
    QCOMPARE(state(path("c")), int(Qt::Unchecked));
    QCOMPARE(view->checkedPaths(), QStringList{"a/b"});
    QCOMPARE(view->uncheckedPaths(), QStringList{"c"});
}

void TestSelectableTree::rootForms_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<bool>("keepsLists");
    QTest::newRow("plain") << QString() << true << true;
    QTest::newRow("trailing slash: rows must still inherit the root's check")
        << QStringLiteral("/") << true << true;
    QTest::newRow("doubled slash") << QStringLiteral("//") << true << true;
    QTest::newRow("empty: no root, not the file system's top") << QStringLiteral("<empty>") << false << false;
    QTest::newRow("relative: would be the working folder") << QStringLiteral("<relative>") << false << false;
    // An unplugged source must not lose the job's lists on the next Apply.
    QTest::newRow("missing folder: disabled, lists kept") << QStringLiteral("<missing>") << false << true;
}

void TestSelectableTree::rootForms()
{
    QFETCH(QString, given);
    QFETCH(bool, usable);
    QFETCH(bool, keepsLists);
    QString rootText = root + given;
    if (given == "<empty>")
        rootText.clear();
    else if (given == "<relative>")
        rootText = QStringLiteral("src");
    else if (given == "<missing>")
        rootText = root + QStringLiteral("/gone");

    view->setRoot(rootText);
    QCOMPARE(view->isEnabled(), usable);
    if (usable) {
        QCOMPARE(view->rootPath(), root);
        QCOMPARE(view->rootIndex(), model->index(root));
        QCOMPARE(state(path("a/x.txt")), int(Qt::Checked));
        mark(path("a/b"), Qt::Unchecked);
        QCOMPARE(view->uncheckedPaths(), QStringList{"a/b"});
    }
    view->setCheckedPaths({"a"});
    view->setUncheckedPaths({"c"});
    QCOMPARE(view->checkedPaths(), keepsLists ? QStringList{"a"} : QStringList());
    QCOMPARE(view->uncheckedPaths(), keepsLists ? QStringList{"c"} : QStringList());
}

void TestSelectableTree::marksOutsideRootStayInside()
{
    // A sibling whose name begins with the root's name, and the root's parent:
    // marks on them have no relative form and must not leave the view.
    QVERIFY(QDir().mkpath(root + QStringLiteral("2/f")));
    view->setRoot(root);
    mark(root + QStringLiteral("2/f"), Qt::Unchecked);
    mark(dir->path(), Qt::Checked);
    mark(root, Qt::Unchecked);
    QCOMPARE(view->checkedPaths(), QStringList());
    QCOMPARE(view->uncheckedPaths(), QStringList());
}

void TestSelectableTree::dataChangedKeepsOneParentPerRange()
{
    view->setRoot(root);
    waitForRows(root, 2);
    waitForRows(path("a"), 2);
    QSignalSpy spy(model, &QAbstractItemModel::dataChanged);
    mark(path("a"), Qt::Unchecked);

    QSet<QString> repainted;
    for (const QList<QVariant> &args : qAsConst(spy)) {
        const QModelIndex topLeft = args.at(0).toModelIndex();
        const QModelIndex bottomRight = args.at(1).toModelIndex();
        QVERIFY(topLeft.isValid() && bottomRight.isValid());
        QCOMPARE(topLeft.parent(), bottomRight.parent());
        QVERIFY(topLeft.row() <= bottomRight.row() && topLeft.column() <= bottomRight.column());
        for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
            repainted.insert(model->filePath(model->index(row, 0, topLeft.parent())));
    }
    // The folder, the root that turned partial, and the rows below the folder.
    for (const QString &expected : {path("a"), root, path("a/b"), path("a/x.txt")})
        QVERIFY2(repainted.contains(expected), qPrintable(expected));
}

// The engine syncs dot-files and dot-folders, so the tree lists them and they
// can be left out like any other row.
void TestSelectableTree::hiddenEntriesCanBeUnticked()
{
    QVERIFY(QDir().mkpath(path(".git/objects")));
    QFile env(path(".env"));
    QVERIFY(env.open(QIODevice::WriteOnly));
    env.close();
    view->setRoot(root);
    waitForRows(root, 4);
    mark(path(".git"), Qt::Unchecked);
    mark(path(".env"), Qt::Unchecked);
    QCOMPARE(state(path(".git/objects")), int(Qt::Unchecked));
    QCOMPARE(view->uncheckedPaths(), (QStringList{".env", ".git"}));
}

QTEST_MAIN(TestSelectableTree)
#include "tst_selectabletree.moc"
