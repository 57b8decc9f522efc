#pragma once
// The process-wide knobs of the platform layer that tests turn to inject
// faults. Only the platform's sources that read a knob and the tests
// include this; every knob is off until a test sets it.

#include <atomic>

struct PlatformTestKnobs
{
    // The watches of all tree watchers of this process together reach the
    // limit at this many, as the system's limit would stop them (-1: the
    // system's limit only).
    std::atomic<int> watchLimit{-1};
};

PlatformTestKnobs &platformTestKnobs();
