#include "vault/XELItemTryLocker.h"

#include "core/LogDevice.h"
#include "vault/RWTryLocker.h"
#include "vault/XELException.h"
#include "vault/XELItem.h"

#include <QElapsedTimer>
#include <QThread>

#include <memory>
#include <vector>

namespace Coffrex {

namespace {
constexpr int StepMs = 5;
}

std::atomic<int> XELItemTryLocker::timeoutSetting{XELItemTryLocker::DefaultTimeoutMs};

int XELItemTryLocker::defaultTimeout()
{
    return timeoutSetting.load();
}

void XELItemTryLocker::setDefaultTimeout(int ms)
{
    timeoutSetting.store(ms);
}

QRecursiveMutex &XELItemTryLocker::globalMutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}

XELItemTryLocker::XELItemTryLocker(XELItem *item, bool write, int timeoutMs, bool checkDescendants,
                                   const QString &)
    : item(item)
{
    if (!item)
        throw XELException(XEL_INVALID_POINTER);
    lock = &item->itemLock();
    if (timeoutMs == UseDefault)
        timeoutMs = defaultTimeout();
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        {
            QMutexLocker g(&globalMutex());
            try {
                locked = write ? lock->tryLockForWrite(StepMs) : lock->tryLockForRead(StepMs);
                probesPassed = false;
                if (locked) {
                    probeAncestors();
                    if (checkDescendants)
                        item->isLocked(true, StepMs);
                    probesPassed = true;
                }
            } catch (const XELException &e) {
                if (locked) {
                    lock->unlock();
                    locked = false;
                }
                LOG_DEBUG << "Waiting for XELItem to unlock.";
                if (e.code() != XEL_ITEM_LOCKED)
                    throw XELException(e);
            }
        }
        if (locked && probesPassed)
            return;
        QThread::msleep(StepMs);
        if (timeoutMs != NoTimeout && timer.elapsed() >= timeoutMs)
            break;
    }
    LOG_DEBUG << QThread::currentThreadId() << "Lock timeout  on " << QString();
    release();
    throw XELException(XEL_ITEM_LOCKED);
}

void XELItemTryLocker::probeAncestors()
{
    // Each ancestor's read hold is kept until the whole chain is checked, so
    // no writer can slip in above while the probe moves upward.
    std::vector<std::unique_ptr<RWTryLocker>> held;
    for (XELItem *up = item->parentItem(); up; up = up->parentItem())
        held.push_back(std::make_unique<RWTryLocker>(&up->itemLock(), false, StepMs));
}

XELItemTryLocker::~XELItemTryLocker()
{
    release();
}

void XELItemTryLocker::release()
{
    QMutexLocker g(&globalMutex());
    if (locked) {
        lock->unlock();
        locked = false;
    }
}

} // namespace Coffrex
