#pragma once
// Turns the computer's sleep and wake-up into one signal, powerChanged, that
// the main window connects to every job engine (queued: the engines live on
// their own threads; APMState is registered by registerSyncTypes). Member of
// MainWindow, GUI thread only. The events come from logind on the system bus;
// the emit functions are also the way to drive it by hand.

#include "core/APMState.h"

#include <QObject>

class PowerEvents;

class AdvancedPowerManagement : public QObject
{
    Q_OBJECT

public:
    explicit AdvancedPowerManagement(QObject *parent = nullptr);

    // Whether events from the system are followed (false without a system bus).
    bool isListening() const;

public slots:
    void emitSuspend();
    void emitResume();

signals:
    void powerChanged(APMState state);

private:
    PowerEvents *events;
};
