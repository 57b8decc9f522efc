// The job list's rows, their delegate, the location icon table and the icon
// provider, on real widgets and pixmaps.

#include "app/AnimatedItemDelegate.h"
#include "app/AnimatedListItem.h"
#include "app/IconProvider.h"
#include "core/LocationIcons.h"
#include "core/SyncEntry.h"

#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QPixmapCache>
#include <QTemporaryDir>
#include <QtTest>

// Tests the rows without showing a window: paintRow lets the delegate draw into a plain image, and
// the layout tests then probe single pixels or compare whole images. The item tests call the row's
// slots directly and read the roles, text and icon back. The icon tests use the compiled-in
// resources and the process-wide QPixmapCache, so the cache test clears it before each data row.
// Methods ending in _data supply the rows for the test of the same name.
class TestListItems : public QObject
{
    Q_OBJECT

    // Paints one row the delegate's way into a white image larger than the
    // row, so that a bar drawn below the row still shows.
    QImage paintRow(const QSize &rowSize, const QVariant &progress, bool selected,
                    const QString &kindIcon = QString(), const QString &name = QString())
    {
        // The list is never shown. It owns the item and provides the model index that the delegate
        // paints from.
        QListWidget list;
        auto *item = new QListWidgetItem(name, &list);
        // An invalid variant leaves the role unset, which is a different case from a progress of
        // 0. delegateProgressIsClamped compares the two.
        if (progress.isValid())
            item->setData(JobListRole::ProgressRole, progress);
        if (!kindIcon.isEmpty())
            item->setData(Qt::DecorationRole, IconProvider::icon(kindIcon));

        // With a row 64 high the image reaches down to y 103, so the narrow layout's bar at y 66
        // is still caught.
        QImage image(rowSize.width() + 10, rowSize.height() + 40, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        // The row starts at the origin, so row coordinates are also image coordinates in every
        // pixel probe.
        option.rect = QRect(QPoint(0, 0), rowSize);
        option.state = QStyle::State_Enabled;
        if (selected)
            option.state |= QStyle::State_Selected;
        AnimatedItemDelegate delegate;
        delegate.paint(&painter, option, list.model()->index(0, 0));
        painter.end();
        return image;
    }

    // The match is exact: a pixel that smoothing has tinted only slightly counts as drawn.
    static bool isWhite(const QImage &image, int x, int y)
    {
        return image.pixel(x, y) == qRgb(255, 255, 255);
    }

private slots:
    void initTestCase() { registerSyncTypes(); }

    void tableCoversEveryKind()
    {
        // The size, the loop's bound and the first invalid kind, 15, belong together, so a new
        // kind changes all three.
        QCOMPARE(locationIcons().size(), 15);
        for (int kind = 0; kind <= 14; ++kind) {
            const QString path = locationIcon(kind);
            QVERIFY2(path.startsWith(QLatin1String(":/res/")) && path.endsWith(QLatin1String("_64.png")),
                     qPrintable(path));
            // A missing file fails here too, since a null pixmap has the size 0 x 0.
            QCOMPARE(IconProvider::pixmap(path).size(), QSize(64, 64));
        }
        QCOMPARE(locationIcon(LocationKind::FlashDrive), QStringLiteral(":/res/memorystick_64.png"));
        QVERIFY(locationIcon(15).isEmpty());
        QVERIFY(locationIcon(-1).isEmpty());
    }

    // Every image the forms and dialogs name must be in the resources.
    void namedResourcesExist()
    {
        IconProvider::instance();
        const char *names[] = {"information_32",  "information_64",   "warning_32",     "warning_64",
                               "questionmark_20", "cloud_refresh_64", "file_restore_2", "gear_32",
                               "sync_32",         "add_32",           "delete_32",      "refresh_128",
                               "tandrel",         "folder_add_32",    "folder_ok_32",   "newenginewizard"};
        // Loading decodes each image, so a damaged file fails as well as a missing one.
        for (const char *name : names)
            QVERIFY2(!QImage(QStringLiteral(":/res/%1.png").arg(QLatin1String(name))).isNull(), name);
        QVERIFY(QFile::exists(QStringLiteral(":/res/circle_spinner.gif")));
    }

    void itemSlotsKeepIdAndProgress()
    {
        AnimatedListItem item;
        const QUuid id = QUuid::createUuid();
        // Id and progress are set before the settings arrive, so that a slot which reset them
        // would be noticed.
        item.setData(JobListRole::JobIdRole, id);
        item.onProgress_changed(40);

        SyncEntry entry;
        entry.name = QStringLiteral("Photos");
        entry.locationKind = LocationKind::Pictures;
        item.onSettings_changed(entry);
        QCOMPARE(item.text(), QStringLiteral("Photos"));
        QVERIFY(!item.icon().isNull());
        QCOMPARE(item.data(JobListRole::JobIdRole).toUuid(), id);
        QCOMPARE(item.data(JobListRole::ProgressRole).toInt(), 40);

        QCOMPARE(item.toolTip(), QStringLiteral("Photos"));

        // 99 lies outside the table's 0 to 14. The icon of the earlier kind has to go, not linger.
        entry.locationKind = 99;
        item.onSettings_changed(entry);
        QVERIFY(item.icon().isNull());
    }

    // A name longer than the row ends in "…" (the whole name is the row's
    // tooltip); a short one is drawn as it is.
    void longNamesAreElided()
    {
        const QSize row(200, 64);
        // The row's last pixel is 199, so a bar ending 5 pixels before it stops at 194. Starting
        // at 70, it is 194 - 70 + 1 = 125 pixels wide.
        const int textWidth = 200 - 1 - 5 - 70 + 1; // the bar's width in the wide layout
        const QString longName = QStringLiteral("Photographs of the family holidays 2019 to 2023");
        const QString shown = QFontMetrics(QFont()).elidedText(longName, Qt::ElideRight, textWidth);
        QVERIFY(shown.endsWith(QChar(0x2026)));
        // The shortened text already fits and is not shortened again, so both images match only if
        // the delegate elides to the same width with the same font.
        QCOMPARE(paintRow(row, 0, false, QString(), longName), paintRow(row, 0, false, QString(), shown));
        // Without this check the comparison above would also pass if no name were drawn at all.
        QVERIFY(paintRow(row, 0, false, QString(), longName) !=
                paintRow(row, 0, false, QString(), QString()));
        const QString shortName = QStringLiteral("Music");
        QCOMPARE(QFontMetrics(QFont()).elidedText(shortName, Qt::ElideRight, textWidth), shortName);
    }

    void overlayAndItsRemoval()
    {
        AnimatedListItem item;
        const QString folder = QStringLiteral(":/res/folder_64.png");
        const QString warning = QStringLiteral(":/res/warning_32.png");
        item.onSetIconWithOverLay(folder, warning);
        // Both sides are brought to one format, because a pixmap may hand back premultiplied
        // pixels that differ in value from the file's.
        const QImage marked = item.icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(marked.size(), QSize(64, 64));
        const QImage base = QImage(folder).convertToFormat(QImage::Format_ARGB32);
        // The mark starts at (32, 32) in the icon, so icon pixel (48, 50) is mark pixel (48 - 32,
        // 50 - 32) = (16, 18).
        const QImage mark = QImage(warning).convertToFormat(QImage::Format_ARGB32);
        // Opaque overlay pixels replace the icon's bottom-right quarter; the
        // rest of the icon is untouched.
        QCOMPARE(marked.pixel(48, 50), mark.pixel(16, 18));
        QCOMPARE(marked.pixel(10, 30), base.pixel(10, 30));
        // Shows that the probe sits where icon and mark differ. Otherwise the first comparison
        // would hold with no mark drawn.
        QVERIFY(marked.pixel(48, 50) != base.pixel(48, 50));

        item.onSetIconWithOverLay(folder, QString());
        QCOMPARE(item.icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32).pixel(48, 50),
                 base.pixel(48, 50));
    }

    void missingResourcesGiveNullResults()
    {
        QVERIFY(IconProvider::pixmap(QStringLiteral(":/res/none_64.png")).isNull());
        QVERIFY(IconProvider::iconWithOverlay(QStringLiteral(":/res/none_64.png"),
                                              QStringLiteral(":/res/warning_32.png"))
                    .isNull());
        const QIcon plain = IconProvider::iconWithOverlay(QStringLiteral(":/res/folder_64.png"),
                                                          QStringLiteral(":/res/none_32.png"));
        // value(0) gives an invalid size for an empty list, so a null icon fails the comparison
        // and does not crash.
        QCOMPARE(plain.availableSizes().value(0), QSize(64, 64));
    }

    void fileIconsAreCachedPerSuffix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("create");
        QTest::addColumn<QString>("cacheKey"); // empty-marked "-" when the file shows its own icon
        QTest::newRow("pdf by suffix") << "a.pdf" << false << "pdf";
        QTest::newRow("missing file without suffix uses the empty key") << "noext" << false << "";
        QTest::newRow("existing file without suffix shows its own icon") << "tool" << true << "-";
        QTest::newRow("existing exe shows its own icon") << "setup.exe" << true << "-";
        // The test for exe is case-sensitive, and the cache key keeps the case of the suffix.
        QTest::newRow("upper-case EXE goes by suffix") << "SETUP.EXE" << true << "EXE";
    }

    void fileIconsAreCachedPerSuffix()
    {
        QFETCH(QString, name);
        QFETCH(bool, create);
        QFETCH(QString, cacheKey);
        // The cache outlives a data row, so an entry left by an earlier one could satisfy the
        // lookups below.
        QPixmapCache::clear();
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        if (create) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(!IconProvider::fileIcon(path).isNull());
        QPixmap cached;
        if (cacheKey == QLatin1String("-")) {
            // An icon of one particular file must not be stored under the shared suffix, or the
            // next file with that suffix would show it.
            QVERIFY(!QPixmapCache::find(QFileInfo(path).suffix(), &cached));
            return;
        }
        QVERIFY(QPixmapCache::find(cacheKey, &cached));
        // The second file of the suffix is served from the cache: a marker
        // put there comes back.
        QPixmap marker(5, 5);
        marker.fill(Qt::red);
        QPixmapCache::insert(cacheKey, marker);
        // The second file is never created, since the suffix alone decides. With the empty key the
        // name is "b.", whose suffix is empty too, so it finds the same entry.
        QCOMPARE(
            IconProvider::fileIcon(dir.filePath(QStringLiteral("b.") + cacheKey)).availableSizes().value(0),
            QSize(5, 5));
    }

    void delegateLayout_data()
    {
        QTest::addColumn<QSize>("row");
        QTest::addColumn<QPoint>("barPixel");   // on the bar's top edge
        QTest::addColumn<QPoint>("clearPixel"); // where the other layout's bar would be
        // The limit is width = 2 x height: 128 x 64 still puts the bar below the row at y 66,
        // while 129 x 64 puts it inside at y 42.
        QTest::newRow("twice as wide as high is narrow")
            << QSize(128, 64) << QPoint(100, 66) << QPoint(100, 42);
        QTest::newRow("one pixel wider is wide") << QSize(129, 64) << QPoint(100, 42) << QPoint(100, 66);
    }

    void delegateLayout()
    {
        QFETCH(QSize, row);
        QFETCH(QPoint, barPixel);
        QFETCH(QPoint, clearPixel);
        // Progress is left unset, so the bar's outline has to be drawn even for a job that has
        // reported none.
        const QImage image = paintRow(row, QVariant(), false);
        QVERIFY(!isWhite(image, barPixel.x(), barPixel.y()));
        QVERIFY(isWhite(image, clearPixel.x(), clearPixel.y()));
        // The bar ends 5 pixels inside the right edge.
        QVERIFY(isWhite(image, row.width() - 4, barPixel.y() + 8));
    }

    void delegateProgressIsClamped()
    {
        const QSize row(300, 64);
        const QImage none = paintRow(row, QVariant(), false);
        QCOMPARE(paintRow(row, 0, false), none);
        QCOMPARE(paintRow(row, -5, false), none);
        // In a row 300 wide the bar ends at 300 - 1 - 5 = 294. The probe at (290, 51) is therefore
        // just inside its right end and 9 pixels below its top edge at 42.
        const QImage full = paintRow(row, 100, false);
        QVERIFY(full != none);
        // A full bar is filled up to its right end.
        QVERIFY(full.pixel(row.width() - 10, 51) != none.pixel(row.width() - 10, 51));
    }

    void selectionDrawsOnlyAFrame()
    {
        const QSize row(300, 64);
        const QImage plain = paintRow(row, 50, false, locationIcon(0));
        const QImage selected = paintRow(row, 50, true, locationIcon(0));
        // The same pixel is white without selection, so the black found next comes from the frame.
        // The four frame probes lie one pixel in from each edge.
        QVERIFY(isWhite(plain, 150, 1));
        QCOMPARE(selected.pixel(150, 1), qRgb(0, 0, 0));
        QCOMPARE(selected.pixel(1, 32), qRgb(0, 0, 0));
        QCOMPARE(selected.pixel(298, 32), qRgb(0, 0, 0));
        QCOMPARE(selected.pixel(150, 62), qRgb(0, 0, 0));
        // No highlight behind the row, and the icon is drawn either way.
        QVERIFY(isWhite(selected, 150, 20));
        QCOMPARE(selected.pixel(30, 40), plain.pixel(30, 40));
        QVERIFY(!isWhite(plain, 30, 40));
    }
};

// Creates the QApplication that widgets, fonts and pixmaps need before any test runs.
QTEST_MAIN(TestListItems)
#include "tst_listitems.moc"
