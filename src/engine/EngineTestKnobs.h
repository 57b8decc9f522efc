#pragma once
// The process-wide knobs of the engine that tests turn to inject faults.
// Only the engine's sources that read a knob and the tests include this;
// every knob is off until a test sets it. Set them before the engines run.

#include <QString>

#include <functional>

struct EngineTestKnobs
{
    // Called on the worker with the folder (relative to the root) just
    // before LocalSide::removeFilesIfSynced looks at its files and removes
    // them.
    std::function<void(const QString &relFolder)> beforeFolderRemovals;
};

EngineTestKnobs &engineTestKnobs();
