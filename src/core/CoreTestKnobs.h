#pragma once
// The process-wide knobs of the core that tests turn to inject faults and
// shorten waits. Only the core's sources that read a knob and the tests
// include this; every knob is off until a test sets it.

#include "core/TestKnob.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <functional>

struct CoreTestKnobs
{
    // Listing any of these absolute folder paths fails as if the folder
    // could not be read.
    TestKnob<QSet<QString>> failingListings;
    // The trees under these roots (absolute, with or without a final "/")
    // read as keeping whole seconds only, as on a FAT drive, whatever their
    // file system.
    TestKnob<QSet<QString>> wholeSecondRoots;
    // The clock Folder::currentSecond reads (null: the system's).
    std::atomic<qint64 (*)()> clock{nullptr};
    // No helper thread can be started, as under a task limit.
    std::atomic<bool> refuseHelperThreads{false};
    // Called with the source's path after the last read of every copy, just
    // before the source is looked at again (a test changes the source there,
    // as an edit in the middle of a copy would). Copiers that look at a
    // remote source again call FileUtils::noteLastRead.
    TestKnob<std::function<void(const QString &source)>> afterLastRead;
};

CoreTestKnobs &coreTestKnobs();
