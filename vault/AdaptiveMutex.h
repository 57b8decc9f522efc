#pragma once
// A plain (not recursive) mutex that spins briefly before it sleeps, as
// glibc's adaptive mutex does. For the library's process-wide tables, whose
// holds last a lookup or two and which the copies on several threads take
// many times per file: there a sleep and its wake-up cost far more than the
// hold they waited for. Usable with std::lock_guard.

#include <pthread.h>

namespace Coffrex {

class AdaptiveMutex
{
public:
    AdaptiveMutex()
    {
        pthread_mutexattr_t kind;
        pthread_mutexattr_init(&kind);
        pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex, &kind);
        pthread_mutexattr_destroy(&kind);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex); }
    AdaptiveMutex(const AdaptiveMutex &) = delete;
    AdaptiveMutex &operator=(const AdaptiveMutex &) = delete;

    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }

private:
    pthread_mutex_t mutex;
};

} // namespace Coffrex
