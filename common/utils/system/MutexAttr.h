#pragma once
// The one attribute shared by the program's mutexes: error-checking (a relock
// or a foreign unlock is refused instead of deadlocking) with priority
// inheritance (a real-time thread waiting on a lock lends its priority).

#include <pthread.h>

class MutexAttr
{
public:
    // Initialises `mutex` with the shared attribute: 0, or -1 (logged).
    static int pthread_mutex_robust_init(pthread_mutex_t* mutex);

private:
    static pthread_mutexattr_t m_attr;
    static bool m_initialized;
    static pthread_mutex_t m_initMutex;
};

// Holds a pthread mutex for a scope. The unlock also runs when a cancelled
// thread unwinds out of a condition wait (which re-takes the mutex).
class MutexLock
{
public:
    explicit MutexLock(pthread_mutex_t& m) : m_m(m) { pthread_mutex_lock(&m_m); }
    ~MutexLock() { pthread_mutex_unlock(&m_m); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t& m_m;
};
