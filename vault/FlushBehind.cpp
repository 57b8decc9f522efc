#include "vault/FlushBehind.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace Coffrex {

void FlushBehind::wrote(qint64 end)
{
    if (end - askedAt < Step || fd < 0)
        return;
    askedAt = end;
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (stopping)
            return;
        asked = true;
    }
    if (thread.joinable()) {
        wake.notify_one();
        return;
    }
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // No thread to be had: the flush at the file's end does it all.
        std::lock_guard<std::mutex> hold(mutex);
        asked = false;
    }
}

bool FlushBehind::finish()
{
    {
        std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> hold(mutex);
    return !failed;
}

void FlushBehind::run()
{
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
        wake.wait(hold, [this] { return asked || stopping; });
        // A flush asked for before the end is still made: the file's last
        // flush then finds that much less to do.
        if (!asked)
            return;
        asked = false;
        hold.unlock();
        int rc;
        do
            rc = ::fdatasync(fd);
        while (rc != 0 && errno == EINTR);
        hold.lock();
        if (rc != 0)
            failed = true;
    }
}

} // namespace Coffrex
