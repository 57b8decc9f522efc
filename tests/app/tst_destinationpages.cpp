// The table both editors read to show a destination kind, against the real
// forms: every kind of the record's table has one row, and each row's pages
// and fields are the ones the wizard and the job page really show and read.

#include "app/TabContentWidget.h"
#include "core/JobRecord.h"
#include "core/SyncEntry.h"
#include "wizard/DestinationPages.h"
#include "wizard/NewEngineWizard.h"

#include <QComboBox>
#include <QLineEdit>
#include <QStackedWidget>
#include <QtTest>

namespace {

// The page of the stack that holds the widget; -1 for none.
int pageHolding(const QStackedWidget *stack, const QWidget *widget)
{
    for (int i = 0; i < stack->count(); ++i)
        if (stack->widget(i)->isAncestorOf(widget))
            return i;
    return -1;
}

// The names of the row's fields that the form lacks (a row naming one would
// leave the form reading a field that is not there).
QStringList missingFields(const QWidget &form, const DestinationPages::Row &row, const char *path)
{
    QStringList missing;
    QList<const char *> names;
    if (path)
        names << path;
    for (const DestinationPages::OptionField *option = row.options; option->key; ++option)
        names << option->field;
    for (const char *name : names)
        if (!form.findChild<QLineEdit *>(QLatin1String(name)))
            missing << QLatin1String(name);
    return missing;
}

QList<int> kindsOf(const QList<int> &values)
{
    QList<int> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

} // namespace

class TestDestinationPages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerSyncTypes(); }

    // A kind with a record row but no form row could be stored but never
    // shown; one the other way round could be chosen but not kept.
    void everyKindHasOneRowInEachTable()
    {
        QList<int> record;
        for (const JobRecord::DestinationKindRow &row : JobRecord::destinationKinds())
            record << row.kind;
        QList<int> forms;
        for (const DestinationPages::Row &row : DestinationPages::rows())
            forms << row.kind;
        QCOMPARE(kindsOf(forms), kindsOf(record));
        QCOMPARE(QSet<int>(forms.begin(), forms.end()).size(), forms.size());
        QVERIFY(!DestinationPages::of(99));
    }

    // The wizard lists the offered kinds in the table's order, and choosing
    // each one shows its page, with the fields the record is read from.
    void wizardShowsEachRow()
    {
        const QList<int> standard = NewEngineWizard::offeredDestinations();
        QList<int> offered;
        QList<int> all;
        for (const DestinationPages::Row &row : DestinationPages::rows()) {
            const int locationKind = JobRecord::destinationKind(row.kind)->locationKind;
            all << locationKind;
            if (row.offered())
                offered << locationKind;
        }
        QCOMPARE(standard, offered);

        NewEngineWizard::setOfferedDestinations(all);
        NewEngineWizard wizard;
        NewEngineWizard::setOfferedDestinations(standard);
        auto *list = wizard.findChild<QComboBox *>(QStringLiteral("cbDestination"));
        auto *stack = wizard.findChild<QStackedWidget *>(QStringLiteral("destWidget"));
        QVERIFY(list && stack);
        QCOMPARE(list->count(), all.size());
        for (int i = 0; i < list->count(); ++i) {
            const DestinationPages::Row &row = DestinationPages::rows().at(i);
            QCOMPARE(list->itemData(i).toInt(), all.at(i));
            QCOMPARE(list->itemText(i), QString::fromLatin1(row.text));
            const QStringList absent = missingFields(wizard, row, row.wizardPath);
            QVERIFY2(absent.isEmpty(), qPrintable(absent.join(QLatin1Char(' '))));
            list->setCurrentIndex(i);
            QCOMPARE(stack->currentIndex(), row.wizardPage);
            QCOMPARE(wizard.record().destinationKind, row.kind);
            if (row.wizardPath) {
                auto *path = wizard.findChild<QLineEdit *>(QLatin1String(row.wizardPath));
                QVERIFY2(path, row.wizardPath);
                QCOMPARE(pageHolding(stack, path), row.wizardPage);
                path->setText(QStringLiteral("/typed/%1").arg(i));
                QCOMPARE(wizard.record().destinationPath, path->text());
            }
            for (const DestinationPages::OptionField *option = row.options; option->key; ++option) {
                auto *field = wizard.findChild<QLineEdit *>(QLatin1String(option->field));
                QVERIFY2(field, option->field);
                QCOMPARE(pageHolding(stack, field), row.wizardPage);
                field->setText(QStringLiteral("typed %1").arg(option->key));
                QCOMPARE(wizard.record().destinationOption(option->key).toString(), field->text());
            }
        }
    }

    // The job page shows each kind's page with its path and options.
    void jobPageShowsEachRow()
    {
        for (const DestinationPages::Row &row : DestinationPages::rows()) {
            SyncEntry e;
            e.id = QUuid::createUuid();
            e.name = QStringLiteral("Job");
            e.sourcePath = QStringLiteral("/nonexistent/src");
            e.destinationKind = row.kind;
            e.locationKind = JobRecord::destinationKind(row.kind)->locationKind;
            e.destinationPath = QStringLiteral("/nonexistent/dst");
            e.trigger = SyncTrigger::Manual;
            for (const DestinationPages::OptionField *option = row.options; option->key; ++option)
                e.destinationOptions.insert(option->key, QStringLiteral("value %1").arg(option->key));
            TabContentWidget page;
            const QStringList absent = missingFields(page, row, row.jobPath);
            QVERIFY2(absent.isEmpty(), qPrintable(absent.join(QLatin1Char(' '))));
            page.setEntry(e);
            auto *stack = page.findChild<QStackedWidget *>(QStringLiteral("destWidget"));
            QVERIFY(stack);
            QCOMPARE(stack->currentIndex(), row.jobPage);
            if (row.jobPath) {
                auto *path = page.findChild<QLineEdit *>(QLatin1String(row.jobPath));
                QVERIFY2(path, row.jobPath);
                QCOMPARE(pageHolding(stack, path), row.jobPage);
                QCOMPARE(path->text(), e.destinationPath);
            }
            for (const DestinationPages::OptionField *option = row.options; option->key; ++option) {
                auto *field = page.findChild<QLineEdit *>(QLatin1String(option->field));
                QVERIFY2(field, option->field);
                QCOMPARE(pageHolding(stack, field), row.jobPage);
                QCOMPARE(field->text(), e.destinationOption(option->key).toString());
            }
            QCOMPARE(page.currentEntry().destinationOptions, e.destinationOptions);
            QCOMPARE(page.currentEntry().destinationPath, e.destinationPath);
        }
    }
};

QTEST_MAIN(TestDestinationPages)
#include "tst_destinationpages.moc"
