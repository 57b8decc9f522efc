/*
 * Builds the one shared knobs object on first call, even when threads race.
 */
#include "remote/smb/SmbTestKnobs.h"

SmbTestKnobs &smbTestKnobs()
{
    static SmbTestKnobs knobs;
    return knobs;
}
