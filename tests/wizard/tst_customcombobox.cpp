// The wizard's location combo box on real windows (offscreen): it follows
// its window's activation, and draws its frame with the widget's state only
// while the window is active; the entry's text is drawn either way.

#include "wizard/CustomComboBox.h"

#include <QApplication>
#include <QImage>
#include <QVBoxLayout>
#include <QtTest>

class TestCustomComboBox : public QObject
{
    Q_OBJECT

    static QImage picture(CustomComboBox &box)
    {
        return box.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

private slots:
    void followsItsWindow()
    {
        QWidget window;
        auto *box = new CustomComboBox(&window);
        box->addItem(QStringLiteral("Local folder"));
        box->setFixedSize(260, 70);
        (new QVBoxLayout(&window))->addWidget(box);
        QWidget other;
        other.resize(100, 100);
        QVERIFY(box->isActive()); // before any window was activated

        window.show();
        other.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QVERIFY(box->isActive());
        const QImage active = picture(*box);

        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QTRY_VERIFY(!box->isActive());
        const QImage inactive = picture(*box);
        QVERIFY(active != inactive);
        // The text is still drawn while the window is inactive.
        box->setItemText(0, QString());
        QVERIFY(picture(*box) != inactive);
        box->setItemText(0, QStringLiteral("Local folder"));

        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTRY_VERIFY(box->isActive());
        QCOMPARE(picture(*box), active);
    }
};

QTEST_MAIN(TestCustomComboBox)
#include "tst_customcombobox.moc"
