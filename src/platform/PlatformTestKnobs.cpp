/*
 * Hands out one shared instance, built on the first call.
 */
#include "platform/PlatformTestKnobs.h"

PlatformTestKnobs &platformTestKnobs()
{
    static PlatformTestKnobs knobs;
    return knobs;
}
