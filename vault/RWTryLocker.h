#pragma once
// A single scoped try of an item lock: holds it from construction to release
// (or destruction), or throws code 13 when it cannot be had in time. Used for
// the ancestor and descendant probes of XELItemTryLocker.

namespace Coffrex {

class XELItemLock;

class RWTryLocker
{
public:
    RWTryLocker(XELItemLock *lock, bool write, int timeoutMs);
    ~RWTryLocker();
    RWTryLocker(const RWTryLocker &) = delete;
    RWTryLocker &operator=(const RWTryLocker &) = delete;

    void release();

private:
    XELItemLock *lock;
    bool locked = false;
};

} // namespace Coffrex
