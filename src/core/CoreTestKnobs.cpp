/*
 * Hands every caller the same knobs, built at the first call.
 */
#include "core/CoreTestKnobs.h"

CoreTestKnobs &coreTestKnobs()
{
    static CoreTestKnobs knobs;
    return knobs;
}
