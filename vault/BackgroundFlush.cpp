#include "vault/BackgroundFlush.h"

#include <system_error>

namespace Coffrex {

bool BackgroundFlush::ask()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (holds > 0 || finished)
        return false;
    asked = true;
    if (running)
        return true;
    // A thread that ended left its last flush under this mutex: the join
    // waits for its return alone.
    if (thread.joinable())
        thread.join();
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        asked = false;
        return false;
    }
    running = true;
    return true;
}

bool BackgroundFlush::busy() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

void BackgroundFlush::hold()
{
    std::unique_lock<std::mutex> lock(mutex);
    ++holds;
    waitForEnd(lock);
}

void BackgroundFlush::release()
{
    std::lock_guard<std::mutex> lock(mutex);
    --holds;
}

bool BackgroundFlush::finish()
{
    std::unique_lock<std::mutex> lock(mutex);
    finished = true;
    waitForEnd(lock);
    return !failed;
}

void BackgroundFlush::waitForEnd(std::unique_lock<std::mutex> &lock)
{
    ended.wait(lock, [this] { return !running; });
    if (thread.joinable())
        thread.join();
}

void BackgroundFlush::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    // An ask made during a flush is still made: the writer's own flush at
    // its end then finds that much less to do.
    while (asked) {
        asked = false;
        lock.unlock();
        const bool ok = flush();
        lock.lock();
        if (!ok)
            failed = true;
    }
    running = false;
    ended.notify_all();
}

} // namespace Coffrex
