#pragma once
// Scoped lock of one vault item. The constructor tries the item's lock in
// 5 ms steps, checks that no folder above it (and, when asked, no item below
// it) is held by another thread, and gives up with code 13 after the time-out.
// Every attempt and every release runs under one process-wide recursive mutex.
// Used on the job threads and the GUI thread; lives on the caller's stack.

#include <QRecursiveMutex>
#include <QString>

#include <atomic>

namespace Coffrex {

class XELItem;
class XELItemLock;

class XELItemTryLocker
{
public:
    // The time-out every locked operation of the library uses unless it says
    // otherwise; lowered by tests through setDefaultTimeout.
    static constexpr int DefaultTimeoutMs = 20000;
    // Passed as the time-out: take the current default.
    static constexpr int UseDefault = -2;
    // Passed as the time-out: retry until the lock is free.
    static constexpr int NoTimeout = -1;

    static int defaultTimeout();
    static void setDefaultTimeout(int ms);
    static QRecursiveMutex &globalMutex();

    XELItemTryLocker(XELItem *item, bool write, int timeoutMs = UseDefault, bool checkDescendants = false,
                     const QString &lockName = QStringLiteral("N\\A"));
    ~XELItemTryLocker();
    XELItemTryLocker(const XELItemTryLocker &) = delete;
    XELItemTryLocker &operator=(const XELItemTryLocker &) = delete;

    bool isLocked() const { return locked && probesPassed; }
    void release();

private:
    void probeAncestors();

    XELItem *item;
    XELItemLock *lock = nullptr;
    bool locked = false;
    bool probesPassed = false;
    static std::atomic<int> timeoutSetting;
};

} // namespace Coffrex
