#include "app/AdvancedPowerManagement.h"

#include "platform/PowerEvents.h"

AdvancedPowerManagement::AdvancedPowerManagement(QObject *parent)
    : QObject(parent), events(new PowerEvents(QDBusConnection::systemBus(), this))
{
    connect(events, &PowerEvents::suspending, this, &AdvancedPowerManagement::emitSuspend);
    connect(events, &PowerEvents::resumed, this, &AdvancedPowerManagement::emitResume);
}

bool AdvancedPowerManagement::isListening() const
{
    return events->isListening();
}

// Every event gives one signal: no filtering and no memory of the last state,
// so a resume without a suspend before it still reaches the engines.
void AdvancedPowerManagement::emitSuspend()
{
    emit powerChanged(APMState::Suspend);
}

void AdvancedPowerManagement::emitResume()
{
    emit powerChanged(APMState::Resume);
}
