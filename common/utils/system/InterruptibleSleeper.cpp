/*
 * Sleeps by waiting on a condition variable with an absolute deadline, the relative sleeps being
 * turned into one first. The mutex guards m_wakePending, which stopSleep() sets before it
 * broadcasts and sleepUntil() consumes, so a stop is seen whether it comes before or during the
 * wait.
 */
#include "utils/system/InterruptibleSleeper.h"

#include "Application.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

InterruptibleSleeper::InterruptibleSleeper(clockid_t clock) : m_clock(clock)
{
    pthread_condattr_init(&m_stopSignalAtt);
    // The condition must measure deadlines on the clock that sleepUs() reads, or its computed time
    // would mean another moment.
    pthread_condattr_setclock(&m_stopSignalAtt, m_clock);
    if (pthread_cond_init(&m_stopSignal, &m_stopSignalAtt) != 0)
        Application::notifyConstructorError("InterruptibleSleeper:InterruptibleSleeper: failed to init m_stopSignal\n");
    if (MutexAttr::pthread_mutex_robust_init(&m_stopSignalMutex) != 0)
        Application::notifyConstructorError(
            "InterruptibleSleeper:InterruptibleSleeper: failed to initialize m_stopSignalMutex\n");
}

InterruptibleSleeper::~InterruptibleSleeper()
{
    stopSleep();
    pthread_cond_destroy(&m_stopSignal);
    pthread_condattr_destroy(&m_stopSignalAtt);
    pthread_mutex_destroy(&m_stopSignalMutex);
}

void InterruptibleSleeper::sleepUntil(const timespec& until)
{
    MutexLock lock(m_stopSignalMutex);
    if (m_wakePending) {
        m_wakePending = false;
        return;
    }
    // Any signal of the condition or spurious wake-up ends the wait; a
    // process signal does not (the condition wait is not interrupted by one).
    pthread_cond_timedwait(&m_stopSignal, &m_stopSignalMutex, &until);
    // Uses up the stop that ended this wait; left set, it would also cut the next sleep short.
    m_wakePending = false;
}

void InterruptibleSleeper::sleepUs(uint64_t us)
{
    timespec until;
    clock_gettime(m_clock, &until);
    Utils::addUsec(&until, us);
    sleepUntil(until);
}

void InterruptibleSleeper::sleepMs(uint32_t ms) { sleepUs(uint64_t(ms) * 1000); }

void InterruptibleSleeper::stopSleep()
{
    MutexLock lock(m_stopSignalMutex);
    m_wakePending = true;
    pthread_cond_broadcast(&m_stopSignal);
}
