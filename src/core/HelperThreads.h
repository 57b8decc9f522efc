#pragma once
// Threads that help the thread that starts them with a piece of work (the
// copy workers, the scan's walkers, the removals of a run of deletion
// answers). A thread the system refuses (a task limit, no memory for its
// stack) is done without: the caller does the work the thread would have
// done, never an abort. Every pool of the engine, the local side and the
// scan starts its threads here.
//
// Belongs to the thread that made it; joins what it started when it ends.

#include <functional>
#include <thread>
#include <vector>

class HelperThreads
{
public:
    HelperThreads() = default;
    ~HelperThreads() { join(); }
    HelperThreads(const HelperThreads &) = delete;
    HelperThreads &operator=(const HelperThreads &) = delete;

    // Starts one thread running work; false (work not run) when none can be
    // had.
    bool start(std::function<void()> work);
    // Starts up to count threads, each running work; how many started.
    int start(int count, const std::function<void()> &work);
    int size() const { return int(threads.size()); }
    bool empty() const { return threads.empty(); }
    // Waits for every thread started.
    void join();

    // Runs work on the calling thread and on up to helpers threads beside
    // it, and waits for all of them: work takes its share of a common pool
    // until the pool is empty, so the calling thread alone finishes it when
    // no thread can be had.
    static void runShared(int helpers, const std::function<void()> &work);

private:
    std::vector<std::thread> threads;
};
