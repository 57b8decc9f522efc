#pragma once
// The read-write lock of one vault item. A thread that holds the write lock
// may take read holds on the same item without touching the QReadWriteLock
// (owner re-entry), so a writer can call the item's read-locked queries.
// Created and destroyed with its item; must be free when the item goes.

#include <QMutex>
#include <QReadWriteLock>
#include <QtGlobal>
#include <qnamespace.h>

namespace Coffrex {

class XELItemLock
{
public:
    XELItemLock();
    XELItemLock(const XELItemLock &) = delete;
    XELItemLock &operator=(const XELItemLock &) = delete;

    bool tryLockForRead(int timeoutMs);
    bool tryLockForWrite(int timeoutMs);
    void unlock();

    // Holds taken and not yet released; 0 when the lock is free.
    int holdCount() const;

private:
    QReadWriteLock lock;
    mutable QMutex guard;
    Qt::HANDLE owner = nullptr;
    int count = 0;
    int readReentries = 0;
};

} // namespace Coffrex
