#include "vault/XELItemLock.h"

#include <QThread>

namespace Coffrex {

XELItemLock::XELItemLock() : lock(QReadWriteLock::Recursive) {}

bool XELItemLock::tryLockForRead(int timeoutMs)
{
    {
        QMutexLocker g(&guard);
        if (owner && owner == QThread::currentThreadId()) {
            ++count;
            ++readReentries;
            return true;
        }
    }
    if (!lock.tryLockForRead(timeoutMs))
        return false;
    QMutexLocker g(&guard);
    ++count;
    return true;
}

bool XELItemLock::tryLockForWrite(int timeoutMs)
{
    const bool ok = lock.tryLockForWrite(timeoutMs);
    if (ok) {
        QMutexLocker g(&guard);
        ++count;
        owner = QThread::currentThreadId();
    }
    return ok;
}

void XELItemLock::unlock()
{
    bool skip = false;
    {
        QMutexLocker g(&guard);
        if (readReentries > 0) {
            --readReentries;
            skip = true;
        }
        if (--count <= 0) {
            count = 0;
            owner = nullptr;
        }
    }
    if (!skip)
        lock.unlock();
}

int XELItemLock::holdCount() const
{
    QMutexLocker g(&guard);
    return count;
}

} // namespace Coffrex
