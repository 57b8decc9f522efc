/*
 * Turns a timed lock attempt into a scope: construction either acquires the lock or throws, and
 * destruction gives it back.
 */
#include "vault/RWTryLocker.h"

#include "core/LogDevice.h"
#include "vault/XELException.h"
#include "vault/XELItemLock.h"

#include <QThread>

namespace Coffrex {

RWTryLocker::RWTryLocker(XELItemLock *lock, bool write, int timeoutMs) : lock(lock)
{
    locked = write ? lock->tryLockForWrite(timeoutMs) : lock->tryLockForRead(timeoutMs);
    if (!locked) {
        LOG_DEBUG << QThread::currentThreadId() << "failed to get " << (write ? "WRITE" : "READ")
                  << " lock on " << QString();
        throw XELException(XEL_ITEM_LOCKED);
    }
}

RWTryLocker::~RWTryLocker()
{
    release();
}

void RWTryLocker::release()
{
    // Clearing the flag lets the destructor follow an early release without unlocking twice.
    if (locked) {
        lock->unlock();
        locked = false;
    }
}

} // namespace Coffrex
