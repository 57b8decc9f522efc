/*
 * Starts threads that only speed work up: a refused start is reported as false or a lower count,
 * and runShared runs the same work on the caller too, so it gets done regardless.
 */
#include "core/HelperThreads.h"

#include "core/CoreTestKnobs.h"
#include "core/LogDevice.h"

#include <atomic>
#include <system_error>

namespace {

// Said once a process: the work goes on, more slowly.
std::atomic<bool> told{false};

} // namespace

bool HelperThreads::start(std::function<void()> work)
{
    if (!coreTestKnobs().refuseHelperThreads.load()) {
        try {
            // Room is made first, so a failed allocation for the list surfaces before a thread
            // exists.
            threads.reserve(threads.size() + 1);
            threads.emplace_back(std::move(work));
            return true;
        } catch (const std::system_error &error) {
            if (!told.exchange(true))
                LOG_WARNING << "a helper thread could not be started (" << error.what()
                            << "); the work goes on without it";
        } catch (const std::bad_alloc &) {
            if (!told.exchange(true))
                LOG_WARNING
                    << "a helper thread could not be started (no memory); the work goes on without it";
        }
    }
    return false;
}

int HelperThreads::start(int count, const std::function<void()> &work)
{
    int started = 0;
    // The first refusal ends the loop: with count 4 and the third start refused, the result is 2.
    for (int i = 0; i < count && start(work); ++i)
        ++started;
    return started;
}

void HelperThreads::join()
{
    for (std::thread &thread : threads) {
        if (thread.joinable())
            thread.join();
    }
    threads.clear();
}

void HelperThreads::runShared(int helpers, const std::function<void()> &work)
{
    HelperThreads pool;
    pool.start(helpers, work);
    // Should this throw, pool's destructor still joins the helpers.
    work();
    pool.join();
}
