#pragma once
// Scoped lock of one vault item. The constructor tries the item's lock
// without waiting, sleeping between tries until another hold is given back (at most 5 ms), checks that no
// folder above it (and, when asked, no item below it) is held by another thread, and gives up with code 13
// after the time-out. The check of the folders above ends at the first one that this thread holds together
// with all of its own ancestors, so a walk down a path that keeps what it passed costs one step per folder,
// not one per folder above. Every attempt and every release runs under one process-wide mutex, but for the
// read holds of such a walk below what the thread already holds. Used on the job threads and the GUI thread;
// lives on the caller's stack.

#include <QString>

#include <memory>
#include <vector>

namespace Coffrex {

class XELItem;
class XELItemLock;

class XELItemTryLocker
{
public:
    // The time-out every locked operation of the library uses unless it says
    // otherwise; tests lower it (VaultTestKnobs).
    static constexpr int DefaultTimeoutMs = 20000;
    // Passed as the time-out: take the current default.
    static constexpr int UseDefault = -2;
    // Passed as the time-out: retry until the lock is free.
    static constexpr int NoTimeout = -1;

    XELItemTryLocker(XELItem *item, bool write, int timeoutMs = UseDefault, bool checkDescendants = false,
                     const QString &lockName = QStringLiteral("N\\A"));
    ~XELItemTryLocker();
    XELItemTryLocker(const XELItemTryLocker &) = delete;
    XELItemTryLocker &operator=(const XELItemTryLocker &) = delete;

    bool isLocked() const { return locked && probesPassed; }
    void release();

private:
    // Whether no folder above is held for writing by another thread.
    bool probeAncestors();
    // This thread's holds whose whole chain of ancestors it holds too (a walk
    // down a path that keeps each folder it passed): no other thread can
    // hold any of those items for writing, so a probe from below stops at
    // the first one it meets.
    void noteChainHeld();
    void dropChainHeld();
    static bool chainHeld(const XELItem *item);

    XELItem *item;
    XELItemLock *lock = nullptr;
    bool locked = false;
    bool probesPassed = false;
    bool inChain = false;
    bool outsideTree = false;
};

// The holds of a walk down a path, one per folder passed (for reading, the
// last one as the walker asks), given back deepest first when the walk ends.
// Each hold is taken on a child of the one before, so a thread that walks
// keeps a chain from the root down and never waits for a folder above what
// it holds: a delete above waits for the walk to end, and the walk never
// for the delete. What the walk found stays in the tree until its holds go,
// as no thread deletes an item of a folder another thread holds.
class LockedPath
{
public:
    LockedPath() = default;
    ~LockedPath();
    LockedPath(const LockedPath &) = delete;
    LockedPath &operator=(const LockedPath &) = delete;

    void hold(XELItem *folder, bool write = false);
    void releaseAll();

private:
    std::vector<std::unique_ptr<XELItemTryLocker>> held;
};

} // namespace Coffrex
