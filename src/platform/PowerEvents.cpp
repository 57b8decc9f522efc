#include "platform/PowerEvents.h"

#include "core/LogDevice.h"

#include <QDBusError>

PowerEvents::PowerEvents(const QDBusConnection &bus, QObject *parent) : QObject(parent)
{
    if (!bus.isConnected()) {
        LOG_DEBUG << "no system bus, power events are not followed";
        return;
    }
    // Naming the service restricts delivery to signals from its owner, so no
    // other client of the bus can make the jobs believe the computer sleeps.
    QDBusConnection connection(bus);
    listening = connection.connect(QStringLiteral("org.freedesktop.login1"),
                                   QStringLiteral("/org/freedesktop/login1"),
                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                   QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    if (!listening)
        LOG_WARNING << "cannot subscribe to logind's sleep signal:" << connection.lastError().message();
}

void PowerEvents::onPrepareForSleep(bool start)
{
    if (start)
        emit suspending();
    else
        emit resumed();
}
