#include "vault/XELItemLock.h"

#include <QElapsedTimer>
#include <QThread>

namespace Coffrex {

namespace {
// Tries until the time-out, a yield between tries.
template <typename Try> bool within(int timeoutMs, Try attempt)
{
    if (attempt())
        return true;
    if (timeoutMs == 0)
        return false;
    QElapsedTimer timer;
    timer.start();
    while (timeoutMs < 0 || timer.elapsed() < timeoutMs) {
        QThread::yieldCurrentThread();
        if (attempt())
            return true;
    }
    return false;
}
} // namespace

bool XELItemLock::tryRead()
{
    // Only this thread stores itself as the owner, so the look is exact.
    if (owner.load(std::memory_order_relaxed) == QThread::currentThreadId()) {
        ownerHolds.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    int seen = state.load(std::memory_order_relaxed);
    while (seen >= 0)
        if (state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

bool XELItemLock::tryWrite()
{
    const Qt::HANDLE self = QThread::currentThreadId();
    if (owner.load(std::memory_order_relaxed) == self) {
        ownerHolds.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    int expected = 0;
    if (!state.compare_exchange_strong(expected, WriteHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return false;
    ownerHolds.store(1, std::memory_order_relaxed);
    owner.store(self, std::memory_order_relaxed);
    return true;
}

bool XELItemLock::tryLockForRead(int timeoutMs)
{
    return within(timeoutMs, [this] { return tryRead(); });
}

bool XELItemLock::tryLockForWrite(int timeoutMs)
{
    return within(timeoutMs, [this] { return tryWrite(); });
}

void XELItemLock::unlock()
{
    // While this thread is the writer, every hold it gives back is one of
    // the writer's: it could take no read hold before, as none can be held
    // when the write lock is taken.
    if (owner.load(std::memory_order_relaxed) == QThread::currentThreadId()) {
        if (ownerHolds.fetch_sub(1, std::memory_order_relaxed) == 1) {
            owner.store(nullptr, std::memory_order_relaxed);
            state.store(0, std::memory_order_release);
        }
        return;
    }
    int seen = state.load(std::memory_order_relaxed);
    while (seen > 0)
        if (state.compare_exchange_weak(seen, seen - 1, std::memory_order_release, std::memory_order_relaxed))
            return;
}

int XELItemLock::holdCount() const
{
    const int now = state.load(std::memory_order_acquire);
    return now == WriteHeld ? ownerHolds.load(std::memory_order_relaxed) : now;
}

} // namespace Coffrex
