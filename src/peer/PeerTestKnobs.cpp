/*
 * Holds the one set of test knobs the process shares, built on first use.
 */
#include "peer/PeerTestKnobs.h"

PeerTestKnobs &peerTestKnobs()
{
    static PeerTestKnobs knobs;
    return knobs;
}
