#pragma once
// The lock of a thread singleton whose static calls may come from any thread,
// before the instance exists and after it is gone: every call that uses the
// instance holds it shared across the instance check and its use, create()
// and destroy() hold it exclusively while they change the instance. Writers
// go first, so a stream of sends cannot keep destroy() waiting.

#include <pthread.h>

class InstanceLock
{
public:
    InstanceLock()
    {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&m_lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    class Shared
    {
    public:
        explicit Shared(InstanceLock& l) : m_l(l) { pthread_rwlock_rdlock(&m_l.m_lock); }
        ~Shared() { pthread_rwlock_unlock(&m_l.m_lock); }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        InstanceLock& m_l;
    };

    class Exclusive
    {
    public:
        explicit Exclusive(InstanceLock& l) : m_l(l) { pthread_rwlock_wrlock(&m_l.m_lock); }
        ~Exclusive() { pthread_rwlock_unlock(&m_l.m_lock); }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        InstanceLock& m_l;
    };

private:
    // Never destroyed: static calls may still come while the process ends.
    pthread_rwlock_t m_lock;
};
