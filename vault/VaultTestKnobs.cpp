/*
 * Builds the process's single set of knobs at the first call.
 */
#include "vault/VaultTestKnobs.h"

namespace Coffrex {

VaultTestKnobs &vaultTestKnobs()
{
    static VaultTestKnobs knobs;
    return knobs;
}

} // namespace Coffrex
