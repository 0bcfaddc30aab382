/*
 * Builds one mutex attribute on the first call and initialises every mutex passed in from it. The
 * static m_initMutex guards the building, so threads making their first mutexes together set it up
 * once. After that the attribute is only read, which is why pthread_mutex_init() can run outside
 * the lock.
 */
#include "utils/system/MutexAttr.h"

#include "application_logger/ApplicationLogger.h"

#include <cstring>

pthread_mutexattr_t MutexAttr::m_attr;
bool MutexAttr::m_initialized = false;
pthread_mutex_t MutexAttr::m_initMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
int fail(const char* step, int err)
{
    Log << "pthread_mutex_robust_init" << step << strerror(err) << std::endl;
    return -1;
}
} // namespace

int MutexAttr::pthread_mutex_robust_init(pthread_mutex_t* mutex)
{
    pthread_mutex_lock(&m_initMutex);
    if (!m_initialized) {
        int err = pthread_mutexattr_init(&m_attr);
        if (err) {
            pthread_mutex_unlock(&m_initMutex);
            return fail(":pthread_mutexattr_init failed: ", err);
        }
        err = pthread_mutexattr_settype(&m_attr, PTHREAD_MUTEX_ERRORCHECK);
        if (err) {
            // Undoes the init, since m_initialized stays false and the next call starts again from
            // pthread_mutexattr_init().
            pthread_mutexattr_destroy(&m_attr);
            pthread_mutex_unlock(&m_initMutex);
            return fail(":pthread_mutexattr_settype failed: ", err);
        }
        err = pthread_mutexattr_setprotocol(&m_attr, PTHREAD_PRIO_INHERIT);
        if (err) {
            pthread_mutexattr_destroy(&m_attr);
            pthread_mutex_unlock(&m_initMutex);
            return fail(":pthread_mutexattr_setprotocol failed: ", err);
        }
        // Set only once all three steps have succeeded, so a half-built attribute is never used.
        m_initialized = true;
    }
    pthread_mutex_unlock(&m_initMutex);

    int err = pthread_mutex_init(mutex, &m_attr);
    if (err)
        return fail(":pthread_mutex_init failed: ", err);
    return 0;
}
