#pragma once
// The process-wide knobs of the peer link that tests turn to stand in for
// a volume the machine lacks. Only the peer's sources that read a knob and
// the tests include this; every knob is off until a test sets it.

#include "core/TestKnob.h"

#include <QSet>
#include <QString>

struct PeerTestKnobs
{
    // Roots (with or without a final "/") that ReceivedNames::ignoresCase
    // takes for folders that ignore case, as a FAT drive's would.
    TestKnob<QSet<QString>> caseIgnoringRoots;
};

PeerTestKnobs &peerTestKnobs();
