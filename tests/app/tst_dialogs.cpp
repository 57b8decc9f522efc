// The about, agreement, help and options dialogs as real widgets: what they
// show, what their controls do and what they report.

#include "app/AboutDialog.h"
#include "app/EulaDialog.h"
#include "app/HelpDialog.h"
#include "app/OptionsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTranslator>
#include <QtTest>

// The lookup goes by type and object name through the whole widget tree. qFatal ends the run when
// nothing matches, so callers use the result without a null check; the widget stays owned by its
// parent.
template <typename T> T *child(QWidget &parent, const char *name)
{
    T *widget = parent.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

// No dialog outlives the slot that builds it; what the tests share is the application's names and
// version, set in initTestCase.
class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before the first test, so the about dialog finds the organisation and
    // version its labels are compared with.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
        QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.349"));
    }

    void agreementAcceptsOnlyThroughNext()
    {
        EulaDialog dialog;
        auto *box = child<QCheckBox>(dialog, "checkBox");
        auto *next = child<QPushButton>(dialog, "btnNext");
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Tandrel - End User License Agreement"));
        QVERIFY(!child<QTextBrowser>(dialog, "textBrowser")->toPlainText().isEmpty());

        dialog.open();
        QVERIFY(!next->isEnabled());
        next->click();
        QVERIFY(dialog.isVisible());
        box->click();
        QVERIFY(next->isEnabled());
        // The box goes on, off and on again; the middle step shows that the button follows it
        // back, not just its first tick.
        box->click();
        QVERIFY(!next->isEnabled());
        box->click();
        next->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }

    void closingTheAgreementRefuses()
    {
        EulaDialog dialog;
        dialog.open();
        // The box is ticked, so the agreement could have been accepted; closing must still give
        // Rejected.
        child<QCheckBox>(dialog, "checkBox")->click();
        QSignalSpy finished(&dialog, &QDialog::finished);
        QVERIFY(dialog.close());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toInt(), int(QDialog::Rejected));
    }

    void aboutShowsVersionAndDetails()
    {
        AboutDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About XEL Tandrel"));
        QCOMPARE(child<QLabel>(dialog, "lblVersion")->text(), QStringLiteral("Version 1.0.349"));
        QVERIFY(child<QLabel>(dialog, "lblOrganisation")->text().contains(QStringLiteral("XEL Security")));
        // The checks below address the lines by index: 1 and 4 are the blank separators, 2 holds
        // the version, 3 the build date, 5, 7 and 8 the libraries. A line added to the details
        // shifts them.
        const QStringList lines = child<QLabel>(dialog, "lblDetails")->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 9);
        QVERIFY(lines[1].isEmpty() && lines[4].isEmpty());
        QCOMPARE(lines[2], QStringLiteral("Application Version 1.0.349"));
        QVERIFY(lines[5].startsWith(QStringLiteral("OpenSSL ")));
        QVERIFY(lines[7].startsWith(QStringLiteral("qrencoding library v")));
        QCOMPARE(lines[8], QStringLiteral("coffrex library v38"));

        // "Thu Apr  4 09:07:11 2019": 24 characters, the day padded with a blank.
        const QString date = AboutDialog::buildDate();
        QCOMPARE(date.size(), 24);
        // simplified() folds the double blank before a one-digit day into one, as the pattern has
        // a single blank there.
        QVERIFY(
            QDateTime::fromString(date.simplified(), QStringLiteral("ddd MMM d hh:mm:ss yyyy")).isValid());
        QCOMPARE(lines[3], QStringLiteral("builddate: ") + date);

        QSignalSpy help(&dialog, &AboutDialog::displayHelp);
        child<QPushButton>(dialog, "btnHelp")->click();
        QCOMPARE(help.size(), 1);
        QCOMPARE(help[0][0].toString(), QStringLiteral("about"));

        // A language change translates the form again but keeps the title and details.
        QEvent languageChange(QEvent::LanguageChange);
        // sendEvent delivers before it returns and leaves the event to its owner, so a stack
        // object will do.
        QCoreApplication::sendEvent(&dialog, &languageChange);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About XEL Tandrel"));
        QCOMPARE(child<QLabel>(dialog, "lblApplicationTitle")->text(), QStringLiteral("XEL Tandrel"));
        QCOMPARE(child<QLabel>(dialog, "lblDetails")->text().split(QLatin1Char('\n')).size(), 9);
        QCOMPARE(child<QLabel>(dialog, "lblVersion")->text(), QStringLiteral("Version 1.0.349"));
    }

    void helpJumpsToSections()
    {
        QFile page(QStringLiteral(":/help/help.html"));
        HelpDialog dialog;
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QByteArray html = page.readAll();
        for (const char *anchor : {"about", "options", "settings", "new"})
            QVERIFY2(html.contains(QByteArray("name=\"") + anchor + '"'), anchor);

        auto *browser = child<QTextBrowser>(dialog, "textHelp");
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Tandrel - Help"));
        QVERIFY(browser->toPlainText().contains(QStringLiteral("sync job")));

        // An unknown section shows the page where it starts.
        dialog.onDisplayHelp(QStringLiteral("nosuchsection"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(browser->verticalScrollBar()->value(), 0);

        dialog.onDisplayHelp(QStringLiteral("about"));
        QCOMPARE(browser->source().fragment(), QStringLiteral("about"));
        // This position is the yardstick for the jump to "new" below: the checks hold while the
        // page is taller than the browser and "new" stands above "about" in it.
        const int atAbout = browser->verticalScrollBar()->value();
        QVERIFY(atAbout > 0);
        dialog.onDisplayHelp(QStringLiteral("new"));
        QVERIFY(browser->verticalScrollBar()->value() < atAbout);
    }

    void optionsLanguage()
    {
        OptionsDialog dialog;
        auto *combo = child<QComboBox>(dialog, "cbLanguage");
        QSignalSpy changed(&dialog, &OptionsDialog::languageChanged);
        QCOMPARE(combo->count(), 2);
        QCOMPARE(combo->itemText(0), QStringLiteral("System Language"));
        QCOMPARE(combo->itemData(1).toString(), QStringLiteral("en_US"));

        // Restoring a stored choice is not reported back.
        dialog.setLanguage(QStringLiteral("en_US"));
        QCOMPARE(combo->currentIndex(), 1);
        dialog.setLanguage(QString());
        dialog.setLanguage(QStringLiteral("de_DE"));
        // The run of four calls ends with "en_us", which must leave the "en_US" entry at index 1
        // chosen in spite of its case.
        dialog.setLanguage(QStringLiteral("en_us"));
        QCOMPARE(combo->currentIndex(), 1);
        QVERIFY(changed.isEmpty());

        combo->setCurrentIndex(0);
        // A combo box reports a change of index, not a call: 1 to 0 counts, 0 to 0 does not, so
        // one report is expected, with the empty text that stands for the system language.
        combo->setCurrentIndex(0);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed[0][0].toString(), QString());
        combo->setCurrentIndex(1);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed[1][0].toString(), QStringLiteral("en_US"));

        QSignalSpy help(&dialog, &OptionsDialog::displayHelp);
        child<QPushButton>(dialog, "btnHelp")->click();
        QCOMPARE(help.size(), 1);
        QCOMPARE(help[0][0].toString(), QStringLiteral("options"));
    }

    void optionsUpnpSwitch()
    {
        OptionsDialog dialog;
        // Shown first because a child of a hidden window gives isVisible() false whatever its own
        // state, and the group box check would then prove nothing.
        dialog.show();
        QVERIFY(!child<QGroupBox>(dialog, "gbUPnP")->isVisible());
        auto *status = child<QLabel>(dialog, "lblUPnPStatus");
        QSignalSpy map(&dialog, &OptionsDialog::setPortMap);
        QSignalSpy unmap(&dialog, &OptionsDialog::delPortMap);
        QSignalSpy changed(&dialog, &OptionsDialog::upnpChanged);

        dialog.setUpnpEnabled(true);
        QCOMPARE(map.size(), 1);
        QCOMPARE(map[0][0].toString(), QStringLiteral("5536"));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed[0][0].toBool(), true);
        dialog.setUpnpEnabled(true);
        QCOMPARE(changed.size(), 1);

        dialog.on_portMapperProgress(3, QStringLiteral("mapped"));
        QCOMPARE(status->text(), QStringLiteral("Status: mapped"));
        dialog.setUpnpEnabled(false);
        QCOMPARE(unmap.size(), 1);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed[1][0].toBool(), false);
        QCOMPARE(status->text(), QStringLiteral("Status: disabled"));

        // A late progress report and a retranslation both arrive while the switch is off; neither
        // may put anything but "disabled" in the status line.
        dialog.on_portMapperProgress(1, QStringLiteral("searching"));
        QEvent languageChange(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&dialog, &languageChange);
        QCOMPARE(status->text(), QStringLiteral("Status: disabled"));
        QCOMPARE(child<QComboBox>(dialog, "cbLanguage")->count(), 2);
    }

    void translationsArePresentAndEmpty()
    {
        // Qt asks for this call when a resource file sits in a static library, whose resources are
        // not registered by themselves; the load below depends on them.
        Q_INIT_RESOURCE(languages);
        for (const char *language : {"de", "fr", "nl"}) {
            QTranslator translator;
            QVERIFY2(
                translator.load(QStringLiteral(":/languages/tandrel_%1.qm").arg(QLatin1String(language))),
                language);
            // The files load but hold no texts, so a translator made from them changes no wording.
            // Adding a translation to one of them makes this check fail and calls for a new
            // expectation.
            QVERIFY(translator.isEmpty());
        }
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
