#pragma once
// A counting semaphore over std::mutex and std::condition_variable, for test
// threads that are std::threads. The toolkit's QSemaphore, QWaitCondition
// and QThread::wait synchronise through futexes that ThreadSanitizer does not
// see, so a test built with it would report races that are none; these
// primitives it follows. Any thread.

#include <condition_variable>
#include <mutex>

class TestSemaphore
{
public:
    void release(int n = 1)
    {
        {
            std::lock_guard<std::mutex> g(mutex);
            count += n;
        }
        changed.notify_all();
    }
    void acquire(int n = 1)
    {
        std::unique_lock<std::mutex> g(mutex);
        changed.wait(g, [&] { return count >= n; });
        count -= n;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};
