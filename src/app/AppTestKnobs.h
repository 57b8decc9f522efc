#pragma once
// The process-wide knobs of the application shell that tests turn to
// shorten waits and to see what would end the process. Only the shell's
// sources that read a knob and the tests include this; every knob is off
// until a test sets it. GUI thread only.

#include <QStringList>

#include <functional>

struct AppTestKnobs
{
    // How long the window waits for the job threads when the program ends
    // (0 or less: MainWindow::ShutdownBoundMs).
    int shutdownBoundMs = 0;
    // What happens at that bound instead of ending the process, given the
    // names of the jobs still running.
    std::function<void(const QStringList &running)> atShutdownBound;
};

AppTestKnobs &appTestKnobs();
