// The cloud folder chooser: the tree model built from a flat listing (nesting,
// folders named only by deeper entries, refused paths, icons, editing), and
// the dialog against the loopback Dropbox stand-in: the delayed listing, the
// chosen path, folder creation, and listings that fail without ever showing
// as an empty account. No token may appear in any message.

#include "remote/cloud/CloudFactories.h"
#include "remote/cloud/CloudSettings.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "support/DropboxStandIn.h"
#include "wizard/CloudPathDialog.h"
#include "wizard/CloudTreeItem.h"
#include "wizard/CloudTreeModel.h"
#include "wizard/CreateFolderDialog.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileIconProvider>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <functional>
#include <memory>

// Lets QVariant carry the type, which addColumn() and QFETCH in the tree tests need to store and
// fetch a listing.
Q_DECLARE_METATYPE(CloudStorageEntryList)

namespace {

const QString Token = QStringLiteral("chooser-token-5d21");
const QString ListFolder = QStringLiteral("/2/files/list_folder");
const QString CreateFolder = QStringLiteral("/2/files/create_folder_v2");

// Filled by keepMessage() from every part of the program, emptied by init(), and read by cleanup()
// and by tests that expect a certain line.
QStringList messages;
QtMessageHandler previousHandler = nullptr;

// Records the message and then hands it on, so the test log still shows it.
void keepMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    messages << text;
    if (previousHandler)
        previousHandler(type, context, text);
}

// The name is the last part of the path, so "/a/b" is named "b", while "/" and the empty path give
// an empty name.
CloudStorageEntry folder(const QString &path)
{
    return CloudStorageEntry(path.section(QLatin1Char('/'), -1), path, CloudStorageEntryType::Directory);
}

CloudStorageEntry file(const QString &path)
{
    return CloudStorageEntry(path.section(QLatin1Char('/'), -1), path, CloudStorageEntryType::File);
}

// "name{child child}" per node in model order, and "path:type" per node.
QString render(const CloudTreeModel &model, const QModelIndex &parent = QModelIndex())
{
    QStringList parts;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        const QString children = render(model, index);
        // Braces appear only around children, so a leaf is its bare name: /Docs/Work/2024 beside
        // /Photos gives "Docs{Work{2024}} Photos".
        parts << index.data().toString() + (children.isEmpty() ? QString() : '{' + children + '}');
    }
    return parts.join(' ');
}

// Lists a parent before its children. It shows the path and type stored in the nodes, which
// render() leaves out, so a folder that was first named by a deeper entry can be checked for its
// own path.
QStringList paths(const CloudTreeModel &model, const QModelIndex &parent = QModelIndex())
{
    QStringList result;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        const CloudTreeItem *node = model.itemAt(index);
        result << node->entryPath() + ':' + node->entryType();
        result << paths(model, index);
    }
    return result;
}

// Searches depth first and compares whole paths, since two folders may share a name. An invalid
// index means that the path is not in the tree.
QModelIndex findPath(const CloudTreeModel *model, const QString &path,
                     const QModelIndex &parent = QModelIndex())
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (model->itemAt(index)->entryPath() == path)
            return index;
        const QModelIndex below = findPath(model, path, index);
        if (below.isValid())
            return below;
    }
    return QModelIndex();
}

// QIcon has no comparison of its own, so icons are compared by the pixels they draw at one size.
QImage iconImage(const QVariant &icon)
{
    return icon.value<QIcon>().pixmap(16).toImage();
}

// Handles every modal dialog that opens while it lives: message boxes are
// answered with their first button and their texts kept; a folder-name
// dialog gets the name typed and is then accepted, or cancelled when the
// name is null.
class ModalDriver
{
public:
    explicit ModalDriver(const QString &name = QString()) : name(name)
    {
        // A modal dialog blocks the code that opened it but runs an event loop, so this timer
        // still fires and can answer it. The timer is a member, so the polling ends with the
        // driver and the lambda cannot outlive it.
        QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
        timer.start(10);
    }
    QStringList boxTexts;
    int folderDialogs = 0;

private:
    void poll()
    {
        // Most ticks find no dialog and end here; the next one looks again 10 ms later.
        QWidget *widget = QApplication::activeModalWidget();
        if (!widget || !widget->isVisible())
            return;
        if (auto *box = qobject_cast<QMessageBox *>(widget)) {
            boxTexts << box->text();
            box->buttons().value(0)->click();
        } else if (auto *dialog = qobject_cast<CreateFolderDialog *>(widget)) {
            ++folderDialogs;
            auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
            // Null and empty mean different things here: QString() cancels, while "" goes on,
            // types nothing and presses Ok.
            if (name.isNull()) {
                buttons->button(QDialogButtonBox::Cancel)->click();
                return;
            }
            // As text events, since key clicks take ASCII only.
            auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("lineEditFolderName"));
            for (const QChar c : name) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
                QApplication::sendEvent(field, &press);
            }
            // Ok has to be enabled at this point. click() does nothing on a disabled button, so
            // the dialog would stay open and be filled in and counted again at the next tick.
            buttons->button(QDialogButtonBox::Ok)->click();
        }
    }

    QString name;
    QTimer timer;
};

} // namespace

class TestCloudPathDialog : public QObject
{
    Q_OBJECT

private:
    DropboxStandIn standIn;
    std::unique_ptr<CloudStorageConnection> connection;

    // The struct owns the dialog, and the other pointers lead to objects found through it, so they
    // are of no use once it is gone. The dialog itself lives on the heap, so moving the struct
    // leaves them valid. The model stays null until listed() sets it.
    struct Open
    {
        std::unique_ptr<CloudPathDialog> dialog;
        QTreeView *tree = nullptr;
        CloudTreeModel *model = nullptr;
        QDialogButtonBox *buttons = nullptr;
        QStackedWidget *pages = nullptr;
        QPushButton *button(QDialogButtonBox::StandardButton which) const { return buttons->button(which); }
    };

    // Uses show() rather than exec(), so the test keeps control while the dialog is open. It
    // returns while the busy page is up and before anything was requested.
    Open open()
    {
        Open o;
        o.dialog = std::make_unique<CloudPathDialog>(CloudProvider::Dropbox, connection.get());
        o.tree = o.dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        o.buttons = o.dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        o.pages = o.dialog->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
        o.dialog->show();
        return o;
    }

    // Waits for the first listing to finish and takes the model the tree got.
    static bool listed(Open &o)
    {
        // A failed listing closes the dialog, and that ends the wait as well. A true result
        // therefore means finished, not successful; only running out of the ten seconds gives
        // false.
        if (!QTest::qWaitFor([&] { return o.pages->currentIndex() == 1 || !o.dialog->isVisible(); }, 10000))
            return false;
        // Null when the tree has no model, as can happen after a failed first listing.
        o.model = qobject_cast<CloudTreeModel *>(o.tree->model());
        return true;
    }

    // Chooses a folder with a real mouse click, so the selection handling of the view and the
    // dialog takes part. A failed check in here returns only from this helper: the calling test is
    // marked as failed but runs on.
    static void click(Open &o, const QString &path)
    {
        const QModelIndex index = findPath(o.model, path);
        QVERIFY2(index.isValid(), qPrintable(path));
        // An item below a closed folder has no rectangle, and one scrolled out of sight cannot be
        // hit, so both steps must come before visualRect() is asked.
        o.tree->expandAll();
        o.tree->scrollTo(index);
        QTest::mouseClick(o.tree->viewport(), Qt::LeftButton, {}, o.tree->visualRect(index).center());
        QCOMPARE(o.tree->currentIndex(), index);
    }

    // Holds a folder three levels deep, a second one at the root, and two files. The files are
    // there to show that the chooser leaves them out.
    void fillAccount()
    {
        standIn.putFolder(QStringLiteral("/Docs/Work/2024"));
        standIn.putFile(QStringLiteral("/Docs/a.txt"), "a", QDateTime::currentDateTimeUtc());
        standIn.putFolder(QStringLiteral("/Photos"));
        standIn.putFile(QStringLiteral("/top.txt"), "t", QDateTime::currentDateTimeUtc());
    }

private slots:
    void initTestCase()
    {
        previousHandler = qInstallMessageHandler(keepMessage);
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        QString error;
        QVERIFY2(standIn.start(&error), qPrintable(error));
        standIn.serveClients({CloudSettings::DropboxApiUrl, CloudSettings::DropboxContentUrl}, 3000, 2000);
        // The factory hands over a plain pointer, which the member takes into its ownership.
        connection.reset(createCloudConnection(CloudProvider::Dropbox));
        connection->setToken(Token);
    }

    // QtTest runs this before each data row too, so a folder made in one row is gone in the next
    // and the request counts start from zero.
    void init()
    {
        standIn.reset();
        standIn.clearRequests();
        // Must be set again each time, because refusedTokenIsAFailure() leaves another token
        // behind.
        standIn.setAccessToken(Token);
        // Several pages, so later pages of the recursive listing arrive too.
        standIn.setPageSize(2);
        messages.clear();
    }

    // Runs after each row, also after a failed one, and so covers the messages of all the tests
    // without their asking for it.
    void cleanup()
    {
        for (const QString &message : qAsConst(messages))
            QVERIFY2(!message.contains(Token), qPrintable(message));
    }

    // The tree built from a flat listing, in listing order.
    void buildsTree_data()
    {
        // "tree" is written as render() prints it and "nodes" as paths() does. In the second row
        // /a/b has no entry of its own, yet a Directory node is expected for it, and the later
        // entry for /a must not add a second "a".
        QTest::addColumn<CloudStorageEntryList>("listing");
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QStringList>("nodes");
        QTest::newRow("nested folders and a file")
            << CloudStorageEntryList{folder("/a"), folder("/a/b"), file("/c")} << "a{b} c"
            << QStringList{"/a:Directory", "/a/b:Directory", "/c:File"};
        // Choosing "a" must choose /a, not the deeper entry that named it.
        QTest::newRow("a deeper entry before its folder")
            << CloudStorageEntryList{file("/a/b/f.txt"), folder("/a")} << "a{b{f.txt}}"
            << QStringList{"/a:Directory", "/a/b:Directory", "/a/b/f.txt:File"};
        QTest::newRow("root and empty paths add nothing")
            << CloudStorageEntryList{folder("/"), folder(""), folder("/x")} << "x"
            << QStringList{"/x:Directory"};
        // Paths are compared by exact case, so /A and /a become two nodes rather than one.
        QTest::newRow("case kept apart") << CloudStorageEntryList{folder("/A"), folder("/a")} << "A a"
                                         << QStringList{"/A:Directory", "/a:Directory"};
        // Such names would leave the account's folder once used as a path.
        QTest::newRow("unusable paths left out")
            << CloudStorageEntryList{folder("/.."),   folder("/a/../b"), folder("/a//b"),
                                     folder("/a\\b"), folder("/ok"),     folder("/ok/.")}
            << "ok" << QStringList{"/ok:Directory"};
    }
    void buildsTree()
    {
        QFETCH(CloudStorageEntryList, listing);
        QFETCH(QString, tree);
        QFETCH(QStringList, nodes);
        CloudTreeModel model;
        // Attached before the listing is set, so it also watches the signals sent while the model
        // is filled. With this reporting mode a broken model rule fails the test.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setListing({"Name"}, listing);
        QCOMPARE(render(model), tree);
        QCOMPARE(paths(model), nodes);
        QCOMPARE(model.columnCount(), 1);
        QCOMPARE(model.headerData(0, Qt::Horizontal), QVariant("Name"));

        // A second listing replaces the first one whole.
        model.setListing({"Name"}, {folder("/z")});
        QCOMPARE(render(model), QStringLiteral("z"));
    }

    void modelWithoutListingIsEmpty()
    {
        CloudTreeModel model;
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.columnCount(), 0);
        QVERIFY(!model.index(0, 0).isValid());
        // Position 0 is a valid place to insert, but a model without columns is expected to refuse
        // rows.
        QVERIFY(!model.insertRows(0, 1));
        QVERIFY(!model.removeColumns(0, 1));
    }

    void iconsFollowEntryType()
    {
        CloudTreeModel model;
        model.setListing({"Name", "Path"}, {folder("/d"), file("/f")});
        const QFileIconProvider provider;
        const QImage folderIcon = iconImage(provider.icon(QFileIconProvider::Folder));
        const QImage fileIcon = iconImage(provider.icon(QFileIconProvider::File));
        // If both icons look alike, the comparisons below would pass even with the icons swapped,
        // so the test is skipped instead.
        if (folderIcon == fileIcon)
            QSKIP("the icon theme gives one icon for folders and files");
        QCOMPARE(iconImage(model.index(0, 0).data(Qt::DecorationRole)), folderIcon);
        QCOMPARE(iconImage(model.index(1, 0).data(Qt::DecorationRole)), fileIcon);
        // The icon belongs to the first column; the second holds the path as text only.
        QVERIFY(!model.index(0, 1).data(Qt::DecorationRole).isValid());
        QCOMPARE(model.index(1, 1).data().toString(), QStringLiteral("/f"));
    }

    void editing()
    {
        CloudTreeModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setListing({"Name"}, {folder("/a"), folder("/a/b")});
        const QModelIndex a = model.index(0, 0);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        // Only the edit role may change a text. The single change signal counted below also shows
        // that this refused call sent none.
        QVERIFY(!model.setData(a, "x", Qt::DisplayRole));
        QVERIFY(model.setData(a, "renamed", Qt::EditRole));
        QCOMPARE(a.data().toString(), QStringLiteral("renamed"));
        QCOMPARE(changed.count(), 1);
        // The model has one column, so section 3 is out of range.
        QVERIFY(!model.setHeaderData(3, Qt::Horizontal, "none"));

        // Position 1 equals the column count, so this appends a column.
        QVERIFY(model.insertColumns(1, 1));
        QCOMPARE(model.columnCount(), 2);
        QVERIFY(model.setData(model.index(0, 1, a), "deep", Qt::EditRole));
        // Both new rows go in front of "b", which moves from row 0 to row 2 of three.
        QVERIFY(model.insertRows(0, 2, a));
        QCOMPARE(model.rowCount(a), 3);
        QCOMPARE(model.index(2, 0, a).data().toString(), QStringLiteral("b"));
        // Asks for rows 2 and 3 where only row 2 exists. The call must be refused as a whole and
        // not cut down to what is there, or "b" would be lost.
        QVERIFY(!model.removeRows(2, 2, a));
        QVERIFY(model.removeRows(0, 2, a));

        // Without columns nothing can be shown, so the rows go too.
        QVERIFY(model.removeColumns(0, 2));
        QCOMPARE(model.columnCount(), 0);
        QCOMPARE(model.rowCount(), 0);
    }

    // The listing starts only after the busy page has been up for half a
    // second; it lists folders only, the whole tree at once, and the chosen
    // folder's path is what the dialog answers.
    void choosesFolder()
    {
        fillAccount();
        Open o = open();
        QCOMPARE(o.pages->currentIndex(), 0);
        // Stays well inside the half second, so a request seen now would mean that the listing did
        // not wait.
        QTest::qWait(300);
        QCOMPARE(standIn.count(ListFolder), 0);
        QVERIFY(listed(o));
        QCOMPARE(standIn.count(ListFolder), 1);
        // init() cleared the requests, so the first one is the call that began this listing.
        QCOMPARE(standIn.requests().first().json.value("recursive").toBool(), true);
        // With two entries to a page the account does not fit in one answer, so the dialog must
        // have asked for more.
        QVERIFY(standIn.count(ListFolder + "/continue") > 0);

        QVERIFY(o.model);
        // /Docs/a.txt and /top.txt are in the account but must be missing here.
        QCOMPARE(render(*o.model), QStringLiteral("Docs{Work{2024}} Photos"));
        QVERIFY(!o.button(QDialogButtonBox::Ok)->isEnabled());

        click(o, "/Docs/Work");
        QVERIFY(o.button(QDialogButtonBox::Ok)->isEnabled());
        o.button(QDialogButtonBox::Ok)->click();
        QCOMPARE(o.dialog->result(), int(QDialog::Accepted));
        QCOMPARE(o.dialog->selectedPath(), QStringLiteral("/Docs/Work"));
        // contains() on a list compares whole strings, so the two blanks and the quotation marks
        // are part of what is expected.
        QVERIFY(messages.contains(QStringLiteral("SelectedEntryPath:  \"/Docs/Work\"")));
    }

    void cancelKeepsSelection()
    {
        fillAccount();
        Open o = open();
        QVERIFY(listed(o));
        click(o, "/Photos");
        o.button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(o.dialog->result(), int(QDialog::Rejected));
        // The path is still there after a cancel, so a caller has to look at the result before
        // using it.
        QCOMPARE(o.dialog->selectedPath(), QStringLiteral("/Photos"));
    }

    void emptyAccountShowsEmptyTree()
    {
        Open o = open();
        QVERIFY(listed(o));
        // Tells an empty account from a failed listing: listed() is true for both, but a failure
        // closes the dialog.
        QVERIFY(o.dialog->isVisible());
        QCOMPARE(o.model->rowCount(), 0);
        QVERIFY(!o.button(QDialogButtonBox::Ok)->isEnabled());
    }

    void closedBeforeListingListsNothing()
    {
        Open o = open();
        o.button(QDialogButtonBox::Cancel)->click();
        // Longer than the half second before a listing starts, so a start that was still pending
        // would have shown up by now.
        QTest::qWait(800);
        QCOMPARE(standIn.count(ListFolder), 0);
    }

    // A new folder below the chosen one (or at the root), then a fresh
    // listing that shows it; the old choice is gone with the old tree.
    void createsFolder_data()
    {
        // An empty parent means that no folder is clicked before the new one is made.
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("created");
        QTest::newRow("below the chosen folder") << "/Docs"
                                                 << "New1"
                                                 << "/Docs/New1";
        QTest::newRow("nothing chosen: at the root") << ""
                                                     << "New1"
                                                     << "/New1";
        QTest::newRow("a name with blanks and accents") << "/Docs" << QString::fromUtf8("Été 2024 (copie)")
                                                        << QString::fromUtf8("/Docs/Été 2024 (copie)");
    }
    void createsFolder()
    {
        QFETCH(QString, parent);
        QFETCH(QString, name);
        QFETCH(QString, created);
        fillAccount();
        Open o = open();
        QVERIFY(listed(o));
        if (!parent.isEmpty())
            click(o, parent);

        // Must exist before the click, which opens a modal dialog and does not return until
        // something answers it.
        ModalDriver driver(name);
        // This standard button serves as the one for a new folder. The checks below do not wait,
        // so the naming, the creation and the second listing must all be over when click()
        // returns.
        o.button(QDialogButtonBox::RestoreDefaults)->click();
        QCOMPARE(driver.folderDialogs, 1);
        QVERIFY(driver.boxTexts.isEmpty());
        QVERIFY(standIn.isFolder(created));
        // Uses the model pointer taken before the creation: the second listing has to refill the
        // same model, not put another in its place.
        QVERIFY(findPath(o.model, created).isValid());
        QCOMPARE(o.pages->currentIndex(), 1);
        // The new folder is the chosen one, ready for Ok.
        QCOMPARE(o.dialog->selectedPath(), created);
        QVERIFY(o.button(QDialogButtonBox::Ok)->isEnabled());
        QVERIFY(o.dialog->isVisible());
        QVERIFY(messages.contains(QStringLiteral("Created Folder: TRUE")));
    }

    void folderCreationRefusals_data()
    {
        QTest::addColumn<QString>("name"); // null: the name dialog is cancelled
        QTest::addColumn<bool>("serverFails");
        QTest::addColumn<QString>("box"); // how the one message box begins
        // An empty text in the last column stands for no message box at all.
        QTest::newRow("cancelled") << QString() << false << "";
        QTest::newRow("empty name") << "" << false << "Folder name cannot be empty!";
        QTest::newRow("service refuses")
            << "Late" << true << "Creating the folder failed.\n\nReason: Error transferring";
    }
    void folderCreationRefusals()
    {
        QFETCH(QString, name);
        QFETCH(bool, serverFails);
        QFETCH(QString, box);
        fillAccount();
        Open o = open();
        QVERIFY(listed(o));
        // Kept as text, because the model itself could change under the test.
        const QString before = render(*o.model);
        if (serverFails)
            standIn.failCall(CreateFolder);

        ModalDriver driver(name);
        o.button(QDialogButtonBox::RestoreDefaults)->click();
        QCOMPARE(driver.boxTexts.size(), box.isEmpty() ? 0 : 1);
        if (!box.isEmpty())
            QVERIFY2(driver.boxTexts.first().startsWith(box), qPrintable(driver.boxTexts.first()));
        // A cancelled or empty name must be stopped in the dialog, so just the row where the
        // service refuses may show a request.
        QCOMPARE(standIn.count(CreateFolder), serverFails ? 1 : 0);
        QCOMPARE(render(*o.model), before);
        QVERIFY(o.dialog->isVisible());
        // The button must be usable again after a refusal, so that another name can be tried.
        QVERIFY(o.button(QDialogButtonBox::RestoreDefaults)->isEnabled());
    }

    // A listing that fails is reported with its reason and ends the dialog;
    // a tree already shown stays as it was, never emptied.
    void failedListing_data()
    {
        QTest::addColumn<bool>("afterCreation");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("first listing") << false << ListFolder;
        // The first page arrives intact here. The folders it brought must not be shown as if they
        // were the whole account.
        QTest::newRow("a later page of the first listing") << false << ListFolder + "/continue";
        QTest::newRow("listing after a new folder") << true << ListFolder;
    }
    void failedListing()
    {
        QFETCH(bool, afterCreation);
        QFETCH(QString, endpoint);
        fillAccount();
        // Created before the dialog because the failure box can open while listed() is still
        // waiting. The name is used only in the row that makes a folder.
        ModalDriver driver(QStringLiteral("Fresh"));
        Open o = open();
        QString before;
        if (afterCreation) {
            QVERIFY(listed(o));
            before = render(*o.model);
            // Set after the first listing has succeeded, so the failure strikes the one that
            // follows the creation.
            standIn.failCall(endpoint);
            o.button(QDialogButtonBox::RestoreDefaults)->click();
            // The folder does exist by now; what fails is showing it.
            QVERIFY(standIn.isFolder("/Fresh"));
        } else {
            // Early enough although the dialog is already open, because its listing waits half a
            // second.
            standIn.failCall(endpoint);
            QVERIFY(listed(o));
        }
        QTRY_VERIFY(!o.dialog->isVisible());
        QCOMPARE(o.dialog->result(), int(QDialog::Rejected));
        QCOMPARE(driver.boxTexts.size(), 1);
        QVERIFY2(driver.boxTexts.first().startsWith("Fetching cloud storage directories failed.\n\nReason: "),
                 qPrintable(driver.boxTexts.first()));
        // Longer than the fixed beginning, so a reason really follows it.
        QVERIFY(driver.boxTexts.first().size() >
                QString("Fetching cloud storage directories failed.\n\nReason: ").size());
        QVERIFY(!driver.boxTexts.first().contains(Token));
        if (afterCreation)
            QCOMPARE(render(*o.model), before);
        else
            QVERIFY(!o.tree->model() || o.tree->model()->rowCount() == 0);
        QCOMPARE(o.dialog->selectedPath(), QString());
    }

    void refusedTokenIsAFailure()
    {
        fillAccount();
        standIn.setAccessToken(QStringLiteral("rotated"));
        ModalDriver driver;
        Open o = open();
        QVERIFY(listed(o));
        QTRY_VERIFY(!o.dialog->isVisible());
        QCOMPARE(driver.boxTexts.size(), 1);
        QVERIFY(!driver.boxTexts.first().contains(Token));
    }

    // The name field takes one name of ASCII letters and digits; Ok follows
    // what was typed, though it starts enabled so that an empty answer can be
    // told apart from a cancel.
    void folderNameField_data()
    {
        // "kept" equals "typed" in all rows: the field drops and shortens nothing, and an unusable
        // name is turned down through the state of Ok alone.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<bool>("ok");
        QTest::newRow("letters and digits") << "Backup2024"
                                            << "Backup2024" << true;
        QTest::newRow("blanks and punctuation") << "My Photos (2024), old"
                                                << "My Photos (2024), old" << true;
        QTest::newRow("any letter") << QString::fromUtf8("Bär€2") << QString::fromUtf8("Bär€2") << true;
        QTest::newRow("longer than 32") << QString(40, 'x') << QString(40, 'x') << true;
        QTest::newRow("dots inside a name") << "a..b"
                                            << "a..b" << true;
        QTest::newRow("a separator") << "a/b"
                                     << "a/b" << false;
        QTest::newRow("a backslash") << "a\\b"
                                     << "a\\b" << false;
        QTest::newRow("dot dot") << ".."
                                 << ".." << false;
        QTest::newRow("erased") << ""
                                << "" << false;
    }
    void folderNameField()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        QFETCH(bool, ok);
        CreateFolderDialog dialog;
        auto *field = dialog.findChild<QLineEdit *>(QStringLiteral("lineEditFolderName"));
        QPushButton *okButton = dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        dialog.show();
        QVERIFY(okButton->isEnabled());
        // Typed as text events, since key clicks take ASCII only.
        for (const QChar c : typed) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(field, &press);
        }
        // In this row nothing was typed, so the text has not changed and Ok would still be enabled
        // as at the start. Typing a letter and erasing it makes the field empty by editing, which
        // must disable Ok.
        if (kept.isEmpty()) {
            QTest::keyClicks(field, "q");
            QTest::keyClick(field, Qt::Key_Backspace);
        }
        QCOMPARE(dialog.folderName(), kept);
        QCOMPARE(okButton->isEnabled(), ok);
    }

    void plainNames_data()
    {
        // The rule is tested without a dialog. "." and ".." are refused as whole names, while dots
        // within a longer name such as "v1.2..3" are fine.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("plain");
        QTest::newRow("word") << "Docs" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("two levels") << "a/b" << false;
        QTest::newRow("absolute") << "/a" << false;
        QTest::newRow("backslash") << "a\\b" << false;
        QTest::newRow("blanks") << "My Photos" << true;
        QTest::newRow("dots inside") << "v1.2..3" << true;
    }
    void plainNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, plain);
        QCOMPARE(CreateFolderDialog::isPlainName(name), plain);
    }
};

// Creates a QApplication, which the widgets in these tests need.
QTEST_MAIN(TestCloudPathDialog)
#include "tst_cloudpathdialog.moc"
