/*
 * Connects one set of schedule widgets to one record. A user's change arrives as a widget signal,
 * a setter writes it to the record, and the changed callback then tells the form. show() works
 * through the same path: it sets the widgets, and their signals carry the values into the record.
 * Minute, hour and AM/PM each have several widgets for a single record field, so their setters
 * also copy the new value to the sibling widgets.
 */
#include "wizard/ScheduleEditor.h"

#include "core/JobRecord.h"

#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>

#include <utility>

ScheduleEditor::ScheduleEditor(const Widgets &widgets, SyncEntry *entry, std::function<void()> changed,
                               QObject *parent)
    : QObject(parent), w(widgets), entry(entry), changed(std::move(changed))
{
    // Both editors offer the values a stored record is held to when loaded.
    w.intervalMinutes->setRange(JobRecord::MinIntervalMinutes, JobRecord::MaxIntervalMinutes);
    // Ranges are set before any signal is connected, so a value clamped here does not reach the
    // record or the callback.
    for (QSpinBox *box : w.minutes)
        box->setRange(0, JobRecord::MaxMinute);
    for (QSpinBox *box : w.hours)
        box->setRange(JobRecord::MinHour, JobRecord::MaxHour);
    const std::pair<QRadioButton *, int> triggers[] = {{w.manual, SyncTrigger::Manual},
                                                       {w.startup, SyncTrigger::Startup},
                                                       {w.automatic, SyncTrigger::Automatic}};
    for (const auto &button : triggers) {
        const int trigger = button.second;
        connect(button.first, &QRadioButton::toggled, this,
                [this, trigger](bool on) { setTrigger(trigger, on); });
    }
    connect(w.scheduled, &QRadioButton::toggled, this, &ScheduleEditor::setScheduled);
    for (QRadioButton *kind : {w.interval, w.hourly, w.daily, w.weekly})
        connect(kind, &QRadioButton::toggled, this, &ScheduleEditor::setScheduleKind);
    connect(w.intervalMinutes, QOverload<int>::of(&QSpinBox::valueChanged), this, [this](int value) {
        // this-> is required: inside the constructor the bare names mean the parameters, and
        // changed has already been moved from.
        this->entry->intervalMinutes = value;
        this->changed();
    });
    for (QSpinBox *box : w.minutes)
        connect(box, QOverload<int>::of(&QSpinBox::valueChanged), this, &ScheduleEditor::setMinute);
    for (QSpinBox *box : w.hours)
        connect(box, QOverload<int>::of(&QSpinBox::valueChanged), this, &ScheduleEditor::setHour);
    for (QComboBox *box : w.amPm)
        connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &ScheduleEditor::setAmPm);
    for (int day = 0; day < 7; ++day) {
        // Monday is bit 0 (value 1) and Sunday bit 6 (value 64), so Monday and Wednesday together
        // are stored as 5.
        const int bit = 1 << day;
        connect(w.weekdays[day], &QCheckBox::stateChanged, this,
                [this, bit](int state) { setWeekday(bit, state != Qt::Unchecked); });
    }
}

void ScheduleEditor::show(const SyncEntry &e)
{
    // Buttons first: the schedule kind is read from them when "Scheduled"
    // is checked. A button already checked in its group stays checked when
    // asked to uncheck; the button the record names takes over.
    w.manual->setChecked(e.trigger & SyncTrigger::Manual);
    w.startup->setChecked(e.trigger & SyncTrigger::Startup);
    w.automatic->setChecked(e.trigger & SyncTrigger::Automatic);
    w.interval->setChecked(e.trigger & SyncTrigger::Interval);
    w.hourly->setChecked(e.trigger & SyncTrigger::Hourly);
    w.daily->setChecked(e.trigger & SyncTrigger::Daily);
    w.weekly->setChecked(e.trigger & SyncTrigger::Weekly);
    w.scheduled->setChecked(JobRecord::schedulePage(e.trigger) != 0);
    for (int day = 0; day < 7; ++day)
        w.weekdays[day]->setChecked(e.weekdays & (1 << day));
    w.intervalMinutes->setValue(e.intervalMinutes);
    for (QSpinBox *box : w.minutes)
        box->setValue(e.minute);
    for (QSpinBox *box : w.hours)
        box->setValue(e.hour);
    for (QComboBox *box : w.amPm)
        box->setCurrentIndex(e.amPm);
    // The pages are set directly as well, because a button that already had the right state sends
    // no signal and its slot would not turn them.
    const int page = JobRecord::schedulePage(e.trigger);
    w.kindPages->setCurrentIndex(page);
    w.schedulePages->setCurrentIndex(page != 0 ? 1 : 0);
}

void ScheduleEditor::setTrigger(int trigger, bool on)
{
    // Switching buttons sends two toggles. The one going off leaves the record alone, and the one
    // coming on writes its trigger; the callback runs for both.
    if (on)
        entry->trigger = trigger;
    changed();
}

// The schedule kind follows the first checked of the kind buttons.
void ScheduleEditor::showKindPage()
{
    // Weekly is not tested, so it also applies when no kind button is checked.
    entry->trigger = w.interval->isChecked() ? SyncTrigger::Interval
                     : w.hourly->isChecked() ? SyncTrigger::Hourly
                     : w.daily->isChecked()  ? SyncTrigger::Daily
                                             : SyncTrigger::Weekly;
    w.kindPages->setCurrentIndex(JobRecord::schedulePage(entry->trigger));
}

void ScheduleEditor::setScheduled(bool on)
{
    // Switching off does not touch the trigger; the button that takes over writes its own through
    // setTrigger(). Page 0 is the one for a trigger without a schedule kind.
    if (on)
        showKindPage();
    else
        w.kindPages->setCurrentIndex(0);
    w.schedulePages->setCurrentIndex(on ? 1 : 0);
    changed();
}

// The kind buttons are shown only while "Scheduled" is checked and change
// the trigger only then, so the record never disagrees with the checked
// trigger button.
void ScheduleEditor::setScheduleKind(bool on)
{
    if (on && w.scheduled->isChecked())
        showKindPage();
    changed();
}

void ScheduleEditor::setMinute(int value)
{
    entry->minute = value;
    // Setting a sibling calls this slot again, but setValue() sends no signal for an unchanged
    // value, so the nesting ends once all three boxes agree. Changing one box to 15 therefore runs
    // the callback three times, each time with 15 already in the record.
    for (QSpinBox *box : w.minutes)
        box->setValue(value);
    changed();
}

void ScheduleEditor::setHour(int value)
{
    entry->hour = value;
    for (QSpinBox *box : w.hours)
        box->setValue(value);
    changed();
}

void ScheduleEditor::setAmPm(int index)
{
    entry->amPm = index;
    // Ends the same way as setMinute(): an index that is already current sends no signal.
    for (QComboBox *box : w.amPm)
        box->setCurrentIndex(index);
    changed();
}

void ScheduleEditor::setWeekday(int bit, bool on)
{
    // Only the given day's bit changes: adding Friday (16) to 5 gives 21, and then removing Monday
    // (1) gives 20.
    if (on)
        entry->weekdays |= bit;
    else
        entry->weekdays &= ~bit;
    changed();
}
