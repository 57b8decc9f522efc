#pragma once
// Flushes a file that is being written to the disk on a thread of its own,
// every Step bytes, while the writer goes on. A disk that takes a flush in
// time proportional to what it holds unflushed (a virtual disk behind the
// host's cache, a flash drive) then spends that time beside the cipher and
// the copying, and the flush that makes the finished file durable waits for
// the last stretch only. A file shorter than one step starts no thread.
//
// The file must stay open until finish() returned (the destructor calls it).
// A flush that fails makes finish() fail: the error it read from the kernel
// is not reported again to a later flush of the same file.

#include "vault/BackgroundFlush.h"

#include <QtGlobal>

namespace Coffrex {

class FlushBehind
{
public:
    static constexpr qint64 Step = 16 << 20;

    explicit FlushBehind(int fd);
    FlushBehind(const FlushBehind &) = delete;
    FlushBehind &operator=(const FlushBehind &) = delete;

    // The file now holds `end` bytes; every Step past the last flush asked
    // for, one more is asked for.
    void wrote(qint64 end);
    // Waits for the flush under way or asked for and ends the thread; false
    // when any flush of this file failed.
    bool finish() { return behind.finish(); }

private:
    const int fd;
    qint64 askedAt = 0;
    BackgroundFlush behind;
};

} // namespace Coffrex
