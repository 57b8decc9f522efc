/*
 * Hands out the one knobs object, made on the first call.
 */
#include "app/AppTestKnobs.h"

AppTestKnobs &appTestKnobs()
{
    static AppTestKnobs knobs;
    return knobs;
}
