#pragma once
// Sleep and wake-up of the computer as logind reports them: its
// PrepareForSleep(true) signal comes just before a suspend, PrepareForSleep(false)
// after the resume. Only signals sent by the owner of org.freedesktop.login1
// are taken. Without a reachable bus the object reports nothing and fails
// nothing. Lives on the GUI thread, owned by AdvancedPowerManagement.

#include <QDBusConnection>
#include <QObject>

class PowerEvents : public QObject
{
    Q_OBJECT

public:
    explicit PowerEvents(const QDBusConnection &bus, QObject *parent = nullptr);

    // False when the bus could not be reached or refused the subscription.
    bool isListening() const { return listening; }

signals:
    void suspending();
    void resumed();

private slots:
    void onPrepareForSleep(bool start);

private:
    bool listening = false;
};
