// Paths cut to a width in pixels, as the deletion question and the Summary
// tab show them: what stays readable at each width.

#include "wizard/ElidedLabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QtTest>

class TestElidedLabel : public QObject
{
    Q_OBJECT

private slots:
    // Widths are given as what the row's texts need, so the rows hold for
    // any font: "name" is the file name's width, "path" the whole path's.
    void elidePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("room");   // "path", "name+80", "name/2"
        QTest::addColumn<QString>("starts"); // what the shown text starts with
        QTest::addColumn<QString>("ends");   // and ends with
        const QString deep = QStringLiteral("holiday 2024/day 03/originals/IMG_0042.jpg");
        const QString longName = QStringLiteral(
            "holiday 2024/originals/day 03 - the long walk around the lake and over the hills 2.jpg");
        QTest::newRow("fits whole") << deep << "path" << deep << deep;
        QTest::newRow("folders cut from the middle")
            << deep << "name+80" << QStringLiteral("holi") << QStringLiteral("/IMG_0042.jpg");
        // The question showed "day 03 - the long…r the hills 2.jpg": nothing
        // said that the file lies in a folder.
        QTest::newRow("a name longer than the room")
            << longName << "name/2" << QStringLiteral("\u2026/day") << QStringLiteral("hills 2.jpg");
        QTest::newRow("no folder at all") << QStringLiteral("day 03 - the long walk around the lake.jpg")
                                          << "name/2" << QStringLiteral("day") << QStringLiteral("lake.jpg");
    }

    void elidePath()
    {
        QFETCH(QString, path);
        QFETCH(QString, room);
        QFETCH(QString, starts);
        QFETCH(QString, ends);
        const QFontMetrics metrics(QApplication::font());
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        const int nameWidth = metrics.horizontalAdvance(name);
        const int width = room == QLatin1String("path")      ? metrics.horizontalAdvance(path)
                          : room == QLatin1String("name+80") ? nameWidth + 80
                                                             : nameWidth / 2;
        const QString shown = ElidedLabel::elidePath(path, metrics, width);
        QVERIFY2(metrics.horizontalAdvance(shown) <= width, qPrintable(shown));
        QVERIFY2(shown.startsWith(starts), qPrintable(shown));
        QVERIFY2(shown.endsWith(ends), qPrintable(shown));
        QCOMPARE(shown == path, room == QLatin1String("path"));
    }

    // A wrapped text loses nothing and keeps to the width; a label squeezed
    // to a sliver gets no line per character.
    void wrappedText()
    {
        const QString text = QStringLiteral("Could not delete /home/user/Backups of everything I ever wrote/"
                                            "walking-diaries-of-the-long-northern-summer/day 03.txt");
        QLabel label;
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        const QFontMetrics metrics(label.font());
        for (int width : {metrics.horizontalAdvance(text) / 3, 2}) {
            label.resize(width, 200);
            ElidedLabel::setWrapped(&label, text);
            QTRY_COMPARE(label.width(), width);
            const QStringList lines = label.text().split(QLatin1Char('\n'));
            QCOMPARE(lines.join(QString()), text);
            if (width == 2) {
                QCOMPARE(lines.size(), 1);
                continue;
            }
            QVERIFY2(lines.size() >= 3 && lines.size() <= 6, qPrintable(label.text()));
            for (const QString &line : lines)
                QVERIFY2(metrics.horizontalAdvance(line) <= label.contentsRect().width(), qPrintable(line));
        }
    }
};

QTEST_MAIN(TestElidedLabel)
#include "tst_elidedlabel.moc"
