#include "vault/XELItemTryLocker.h"

#include "core/LogDevice.h"
#include "vault/AdaptiveMutex.h"
#include "vault/VaultTestKnobs.h"
#include "vault/XELException.h"
#include "vault/XELItem.h"
#include "vault/XELItemLock.h"

#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Coffrex {

namespace {
constexpr int StepMs = 5;

// The items of noteChainHeld in the order they were noted; a walk down adds
// at the end and gives back from the end.
thread_local std::vector<const XELItem *> heldChain;

// Every hold given back is counted, and a try that failed waits until the
// count moves: the holds are short, and a guessed pause left the waiter
// asleep long after the hold it met was gone. It spins a little first,
// since a hold nearly always ends within microseconds and a sleep costs a
// wake-up of the thread. The count is read before each try; a give-back
// after the try moves it, so no waiter misses the one that frees its lock.
// The count and the number of sleepers are sequentially consistent: a
// giver that sees no sleeper was seen by every sleeper's last look.
std::atomic<quint64> givenBackCount{0};
std::atomic<int> sleepers{0};
std::mutex givenBackMutex;
std::condition_variable givenBack;
constexpr int SpinTries = 2048;

// The process-wide mutex of every try and give-back.
AdaptiveMutex treeMutex;

void noteGivenBack()
{
    givenBackCount.fetch_add(1);
    if (sleepers.load() > 0) {
        // Taken so that no sleeper is between its look and its sleep.
        {
            std::lock_guard<std::mutex> hold(givenBackMutex);
        }
        givenBack.notify_all();
    }
}

// Waits until a hold is given back after seen, or for ms at most.
void waitForGiveBack(quint64 seen, int ms)
{
    for (int i = 0; i < SpinTries; ++i) {
        if (givenBackCount.load() != seen)
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::unique_lock<std::mutex> hold(givenBackMutex);
    sleepers.fetch_add(1);
    givenBack.wait_for(hold, std::chrono::milliseconds(ms), [&] { return givenBackCount.load() != seen; });
    sleepers.fetch_sub(1);
}
} // namespace

XELItemTryLocker::XELItemTryLocker(XELItem *item, bool write, int timeoutMs, bool checkDescendants,
                                   const QString &)
    : item(item)
{
    if (!item)
        throw XELException(XEL_INVALID_POINTER);
    lock = &item->itemLock();
    if (timeoutMs == UseDefault)
        timeoutMs = vaultTestKnobs().lockTimeoutMs.load();
    QElapsedTimer timer;
    timer.start();
    // A read hold below a folder that this thread holds with all of its
    // ancestors needs no look upward, and meets no other thread's try half
    // done: no other thread can hold any of those folders for writing, so
    // no write hold that checks the items below it can stand above this
    // one, and the item's own lock decides between this hold and any other
    // on it. Such holds are taken and given back outside the process-wide
    // mutex, on which every thread's walk down a deep path queued at each
    // step.
    outsideTree = !write && !checkDescendants && item->parentItem() && chainHeld(item->parentItem());
    // The waits are spent outside the process-wide mutex: a try that waited
    // inside it kept every other thread from taking or giving back any lock
    // meanwhile, the holder of the lock it waited for too. A wait ends at the
    // next give-back, or after a step at most, when the lock is tried anyway.
    for (;;) {
        const quint64 seen = givenBackCount.load();
        if (outsideTree) {
            locked = probesPassed = lock->tryLockForRead(0);
        } else {
            std::lock_guard<AdaptiveMutex> g(treeMutex);
            try {
                locked = write ? lock->tryLockForWrite(0) : lock->tryLockForRead(0);
                probesPassed = locked && probeAncestors();
                if (probesPassed && checkDescendants)
                    item->isLocked(true, 0);
            } catch (const XELException &e) {
                probesPassed = false;
                if (e.code() != XEL_ITEM_LOCKED) {
                    if (locked) {
                        lock->unlock();
                        locked = false;
                    }
                    throw;
                }
            }
            if (locked && !probesPassed) {
                lock->unlock();
                locked = false;
            }
        }
        if (locked) {
            noteChainHeld();
            return;
        }
        const qint64 waited = timer.elapsed();
        if (timeoutMs != NoTimeout && waited >= timeoutMs)
            break;
        waitForGiveBack(seen,
                        timeoutMs == NoTimeout ? StepMs : int(qMin<qint64>(StepMs, timeoutMs - waited)));
    }
    LOG_DEBUG << QThread::currentThreadId() << "Lock timeout  on " << QString();
    release();
    throw XELException(XEL_ITEM_LOCKED);
}

bool XELItemTryLocker::probeAncestors()
{
    // Each ancestor's read hold is kept until the whole chain is checked, so
    // no writer can slip in above while the probe moves upward. An ancestor
    // held by this thread with all of its own ancestors cannot be held by a
    // writer elsewhere, nor can anything above it. A busy ancestor is an
    // answer, not an exception: under contention the probes fail often.
    std::vector<XELItemLock *> held;
    bool passed = true;
    for (XELItem *up = item->parentItem(); up && !chainHeld(up); up = up->parentItem()) {
        vaultTestKnobs().ancestorProbes.fetch_add(1, std::memory_order_relaxed);
        XELItemLock *above = &up->itemLock();
        if (!above->tryLockForRead(0)) {
            passed = false;
            break;
        }
        held.push_back(above);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        (*it)->unlock();
    return passed;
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
    bool gaveBack = false;
    {
        std::unique_lock<AdaptiveMutex> g(treeMutex, std::defer_lock);
        if (!outsideTree)
            g.lock();
        dropChainHeld();
        if (locked) {
            lock->unlock();
            locked = false;
            gaveBack = true;
        }
    }
    if (gaveBack)
        noteGivenBack();
}

LockedPath::~LockedPath()
{
    releaseAll();
}

void LockedPath::releaseAll()
{
    while (!held.empty())
        held.pop_back();
}

void LockedPath::hold(XELItem *folder, bool write)
{
    held.push_back(std::make_unique<XELItemTryLocker>(folder, write));
}

} // namespace Coffrex
