#pragma once
// The requests to end that come as process signals: SIGTERM (a logout, a
// service manager), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal
// went away). The handler only writes a byte into a socket pair; the GUI
// thread reads it and reports it as a signal, so the program ends the same
// way as through Exit. One instance per process, created by the main window
// on the GUI thread; it restores the default handling when it goes.

#include <QObject>

class QSocketNotifier;

class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    bool isInstalled() const { return notifier != nullptr; }

signals:
    // Emitted on the GUI thread once per signal received.
    void terminationRequested();

private:
    void onReadable();

    QSocketNotifier *notifier = nullptr;
};
