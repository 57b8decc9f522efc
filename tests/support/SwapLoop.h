#pragma once
// A folder that keeps trading places with a link (renameat2 with
// RENAME_EXCHANGE) on a thread of its own while the object lives: swapped
// for `swapped` microseconds, back for `back`, again and again. When it
// stops, the folder stands in its place again. For tests of writes and
// removals that must never be led through a link swapped in under them.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <fcntl.h>
#include <stdio.h>
#include <thread>
#include <unistd.h>

class SwapLoop
{
public:
    SwapLoop(const QString &folder, const QString &link, int swapped = 300, int back = 300)
        : folder(QFile::encodeName(folder)), link(QFile::encodeName(link)), swapped(swapped), back(back),
          thread([this] { run(); })
    {
    }
    ~SwapLoop() { stop(); }
    SwapLoop(const SwapLoop &) = delete;
    SwapLoop &operator=(const SwapLoop &) = delete;

    void stop()
    {
        done = true;
        if (thread.joinable())
            thread.join();
    }
    // How many times the two traded places and back.
    int swaps() const { return count; }

private:
    void run()
    {
        while (!done) {
            if (::renameat2(AT_FDCWD, folder.constData(), AT_FDCWD, link.constData(), RENAME_EXCHANGE) != 0)
                break;
            ::usleep(useconds_t(swapped));
            ::renameat2(AT_FDCWD, folder.constData(), AT_FDCWD, link.constData(), RENAME_EXCHANGE);
            ++count;
            ::usleep(useconds_t(back));
        }
    }

    const QByteArray folder;
    const QByteArray link;
    const int swapped;
    const int back;
    std::atomic<bool> done{false};
    std::atomic<int> count{0};
    std::thread thread;
};
