/*
 * Keeps the single knob set, built on the first call, for all callers.
 */
#include "engine/EngineTestKnobs.h"

EngineTestKnobs &engineTestKnobs()
{
    static EngineTestKnobs knobs;
    return knobs;
}
