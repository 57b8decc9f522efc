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

// The items of noteChainHeld in the order they were noted; a walk down adds
// at the end and gives back from the end.
thread_local std::vector<const XELItem *> heldChain;
} // namespace

std::atomic<int> XELItemTryLocker::timeoutSetting{XELItemTryLocker::DefaultTimeoutMs};
std::atomic<quint64> XELItemTryLocker::probeCount{0};

quint64 XELItemTryLocker::ancestorProbes()
{
    return probeCount.load(std::memory_order_relaxed);
}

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
    // The waits are spent outside the process-wide mutex: a try that waited
    // inside it kept every other thread from taking or giving back any lock
    // meanwhile, the holder of the lock it waited for too, so each meeting
    // of two threads on one folder cost a whole step. A busy lock is tried
    // again soon at first, then at most every step.
    int pauseUs = 20;
    for (;;) {
        {
            QMutexLocker g(&globalMutex());
            try {
                locked = write ? lock->tryLockForWrite(0) : lock->tryLockForRead(0);
                probesPassed = false;
                if (locked) {
                    probeAncestors();
                    if (checkDescendants)
                        item->isLocked(true, 0);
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
        if (locked && probesPassed) {
            noteChainHeld();
            return;
        }
        if (timeoutMs != NoTimeout && timer.elapsed() >= timeoutMs)
            break;
        QThread::usleep(unsigned(pauseUs));
        pauseUs = qMin(pauseUs * 2, StepMs * 1000);
    }
    LOG_DEBUG << QThread::currentThreadId() << "Lock timeout  on " << QString();
    release();
    throw XELException(XEL_ITEM_LOCKED);
}

void XELItemTryLocker::probeAncestors()
{
    // Each ancestor's read hold is kept until the whole chain is checked, so
    // no writer can slip in above while the probe moves upward. An ancestor
    // held by this thread with all of its own ancestors cannot be held by a
    // writer elsewhere, nor can anything above it.
    std::vector<std::unique_ptr<RWTryLocker>> held;
    for (XELItem *up = item->parentItem(); up && !chainHeld(up); up = up->parentItem()) {
        probeCount.fetch_add(1, std::memory_order_relaxed);
        held.push_back(std::make_unique<RWTryLocker>(&up->itemLock(), false, 0));
    }
}

bool XELItemTryLocker::chainHeld(const XELItem *item)
{
    // The few last entries are the ones a walk down asks about.
    for (auto it = heldChain.crbegin(); it != heldChain.crend(); ++it)
        if (*it == item)
            return true;
    return false;
}

void XELItemTryLocker::noteChainHeld()
{
    const XELItem *parent = item->parentItem();
    if (parent && !chainHeld(parent))
        return;
    heldChain.push_back(item);
    inChain = true;
}

void XELItemTryLocker::dropChainHeld()
{
    if (!inChain)
        return;
    inChain = false;
    // What was noted after this hold may rest on it: it leaves the chain
    // too, and its probes look upward again (only slower, never less safe).
    for (auto it = heldChain.end(); it != heldChain.begin();) {
        --it;
        if (*it == item) {
            heldChain.erase(it, heldChain.end());
            return;
        }
    }
}

XELItemTryLocker::~XELItemTryLocker()
{
    release();
}

void XELItemTryLocker::release()
{
    QMutexLocker g(&globalMutex());
    dropChainHeld();
    if (locked) {
        lock->unlock();
        locked = false;
    }
}

LockedPath::~LockedPath()
{
    while (!held.empty())
        held.pop_back();
}

void LockedPath::hold(XELItem *folder)
{
    held.push_back(std::make_unique<XELItemTryLocker>(folder, false));
}

} // namespace Coffrex
