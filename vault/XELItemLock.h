#pragma once
// The read-write lock of one vault item, tried without waiting (the callers
// wait between tries themselves). Any number of read holds, from any
// threads and taken again by the same one, or one thread's write hold; the
// thread that holds the write lock may take it again and may take read
// holds on the same item (owner re-entry), so a writer can call the item's
// read-locked queries. A thread that holds only read holds cannot take the
// write lock. A hold is one atomic step, with no allocation: the walks down
// deep paths take a read hold per folder passed, on every thread at once.
// Created and destroyed with its item; must be free when the item goes.

#include <QtGlobal>
#include <qnamespace.h>

#include <atomic>

namespace Coffrex {

class XELItemLock
{
public:
    XELItemLock() = default;
    XELItemLock(const XELItemLock &) = delete;
    XELItemLock &operator=(const XELItemLock &) = delete;

    // A time-out above 0 keeps trying for that many milliseconds.
    bool tryLockForRead(int timeoutMs);
    bool tryLockForWrite(int timeoutMs);
    void unlock();

    // Holds taken and not yet released; 0 when the lock is free.
    int holdCount() const;

private:
    bool tryRead();
    bool tryWrite();

    // Above 0: that many read holds; WriteHeld: held for writing.
    static constexpr int WriteHeld = -1;
    std::atomic<int> state{0};
    // The writer while the lock is held for writing, and its holds (the
    // write holds and the read holds it took again).
    std::atomic<Qt::HANDLE> owner{nullptr};
    std::atomic<int> ownerHolds{0};
};

} // namespace Coffrex
