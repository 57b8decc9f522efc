#pragma once
// One flush at a time behind the writes, on a thread of its own while the
// writer goes on: the flushes of a large file every so many bytes
// (FlushBehind) and the vault's flush of its file system every so many
// files closed. Nothing counts on such a flush but for the failure it
// reports: the writer's own flush at its end still makes the data durable,
// so a thread the system refuses (a task limit) is done without, and the
// ask that wanted it is dropped.
//
// A flush asked for while one runs is made when that one ends, however many
// asks came meanwhile. The thread ends when no flush is left, and the next
// ask starts another, so no idle thread waits beside a writer that pauses.
// Any thread may ask, hold and release.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Coffrex {

class BackgroundFlush
{
public:
    // flush: one flush, true when it succeeded.
    explicit BackgroundFlush(std::function<bool()> flush) : flush(std::move(flush)) {}
    ~BackgroundFlush() { finish(); }
    BackgroundFlush(const BackgroundFlush &) = delete;
    BackgroundFlush &operator=(const BackgroundFlush &) = delete;

    // Asks for one flush; false, and nothing asked, while held, after
    // finish(), or when no thread can be had.
    bool ask();
    // A flush is asked for or under way.
    bool busy() const;
    // Waits for the flush asked for or under way, and refuses every ask
    // until as many releases came: for a writer about to flush by itself,
    // who must know what the last flush behind it met and wants none
    // beside its own.
    void hold();
    void release();
    // Waits for the flush asked for or under way and refuses every later
    // ask; false when any flush failed.
    bool finish();

    // hold() for a scope.
    class Held
    {
    public:
        explicit Held(BackgroundFlush &flush) : flush(flush) { flush.hold(); }
        ~Held() { flush.release(); }
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;

    private:
        BackgroundFlush &flush;
    };

private:
    void run();
    // With mutex held: until the thread has left its last flush, then joined.
    void waitForEnd(std::unique_lock<std::mutex> &lock);

    const std::function<bool()> flush;
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::thread thread;
    bool asked = false;
    bool running = false;
    int holds = 0;
    bool finished = false;
    bool failed = false;
};

} // namespace Coffrex
