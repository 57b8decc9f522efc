#pragma once
// The two power events the jobs care about. The shell reports them on the GUI
// thread; every engine receives them queued on its own thread and only peer-link
// jobs act on them. Lives in core because the engine takes it in onPowerChanged.

#include <QMetaType>

enum class APMState : int
{
    Suspend = 0, // the computer is about to suspend
    Resume = 1   // the computer resumed automatically from a suspension
};

Q_DECLARE_METATYPE(APMState)
