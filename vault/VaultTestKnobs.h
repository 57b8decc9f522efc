#pragma once
// The process-wide knobs of the vault library that tests turn to inject
// faults, shorten waits and count what the library did. Only the library's
// sources that read a knob and the tests include this; every knob is off
// until a test sets it.

#include "vault/XELItemTryLocker.h"

#include <QtGlobal>

#include <atomic>

namespace Coffrex {

struct VaultTestKnobs
{
    // Index writes fail as a full disk would.
    std::atomic<bool> failIndexWrites{false};
    // The volume query (statfs) of FileUtils::getFileSystemType fails.
    std::atomic<bool> failVolumeQueries{false};
    // The time-out of every locked operation that names none.
    std::atomic<int> lockTimeoutMs{XELItemTryLocker::DefaultTimeoutMs};
    // Holds taken on folders above by the lock's probes so far, in all
    // threads (for tests that pin the cost of a walk).
    std::atomic<quint64> ancestorProbes{0};
};

VaultTestKnobs &vaultTestKnobs();

} // namespace Coffrex
