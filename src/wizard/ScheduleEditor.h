#pragma once
// The trigger and schedule controls of a job record, for both editors of
// it: the wizard and the job page carry the same controls under the same
// names (the trigger buttons, the four schedule kinds, the interval, the
// mirrored minute, hour and AM/PM fields and the weekdays). The editor writes
// every change into the record it is given and keeps the mirrored fields and
// the schedule pages in step; the form hears of each change through its
// callback. GUI thread; owned by the form, whose widgets and record outlive
// it.

#include "core/SyncEntry.h"

#include <QObject>

#include <functional>

class QCheckBox;
class QComboBox;
class QRadioButton;
class QSpinBox;
class QStackedWidget;

class ScheduleEditor : public QObject
{
    Q_OBJECT

public:
    struct Widgets
    {
        QRadioButton *manual, *startup, *automatic, *scheduled;
        QRadioButton *interval, *hourly, *daily, *weekly;
        QSpinBox *intervalMinutes;
        QSpinBox *minutes[3];
        QSpinBox *hours[2];
        QComboBox *amPm[2];
        QCheckBox *weekdays[7]; // Monday first, as the record's bits
        QStackedWidget *kindPages, *schedulePages;
    };

    // The controls of a form built from either editor's form file.
    template <typename Form> static Widgets of(Form *ui)
    {
        return {ui->rbManual,
                ui->rbStartup,
                ui->rbAutomatic,
                ui->rbScheduled,
                ui->rbInterval,
                ui->rbHourly,
                ui->rbDaily,
                ui->rbWeekly,
                ui->sbInterval,
                {ui->sbMinutes_1, ui->sbMinutes_2, ui->sbMinutes_3},
                {ui->sbHours_2, ui->sbHours_3},
                {ui->cbAMPM_2, ui->cbAMPM_3},
                {ui->cbMonday_3, ui->cbTuesday_3, ui->cbWednesday_3, ui->cbThursday_3, ui->cbFriday_3,
                 ui->cbSaterday_3, ui->cbSunday_3},
                ui->intervalWidget,
                ui->scheduleWidget};
    }

    ScheduleEditor(const Widgets &widgets, SyncEntry *entry, std::function<void()> changed,
                   QObject *parent = nullptr);

    // Shows a record's trigger and schedule; the controls write the shown
    // values back into the edited record.
    void show(const SyncEntry &e);

private:
    void setTrigger(int trigger, bool on);
    void setScheduled(bool on);
    void setScheduleKind(bool on);
    void setMinute(int value);
    void setHour(int value);
    void setAmPm(int index);
    void setWeekday(int bit, bool on);
    void showKindPage();

    Widgets w;
    SyncEntry *entry;
    std::function<void()> changed;
};
