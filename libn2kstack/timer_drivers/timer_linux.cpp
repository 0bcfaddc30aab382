/*
 * Runs a periodic callback on a thread of its own. Opening creates the thread, which waits on a
 * semaphore until start posts it and then sleeps to successive absolute deadlines. Stop only mutes
 * the callback while the deadlines go on, so a later start resumes on the same grid. Close raises
 * the end flag and joins the thread. The flags and the callback pointer cross threads through
 * atomic loads and stores.
 */
#include "libn2kstack/timer_drivers/timer_linux.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

struct timespec addMs(const struct timespec& t, uint32_t ms)
{
    // Summing in nanoseconds carries into the seconds: 1 s 999000000 ns plus 5 ms gives 2 s
    // 4000000 ns.
    int64_t ns = static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec + static_cast<int64_t>(ms) * 1000000LL;
    struct timespec r;
    r.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    r.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return r;
}

timer_linux_dev_t* priv(timer_dev_t* dev) { return dev ? static_cast<timer_linux_dev_t*>(dev->priv) : nullptr; }

bool flag(volatile bool& f) { return __atomic_load_n(&f, __ATOMIC_ACQUIRE); }
void setFlag(volatile bool& f, bool v) { __atomic_store_n(&f, v, __ATOMIC_RELEASE); }

void* start_helper(void* arg)
{
    auto* p = static_cast<timer_linux_dev_t*>(arg);
    while (sem_wait(&p->startSem) != 0) {
    }
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        // Each deadline builds on the previous one, not on the current time, so the callback's own
        // duration does not add up as drift. After an overrun, past deadlines return at once and
        // the late ticks catch up.
        next = addMs(next, p->timer_dev->periodMS);
        if (flag(p->end))
            break;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        timer_callback_t cb = __atomic_load_n(&p->timer_dev->callback, __ATOMIC_ACQUIRE);
        if (cb && !flag(p->stop))
            cb();
    }
    return nullptr;
}

int timer_linux_open(timer_dev_t* dev, uint32_t periodMS)
{
    if (!dev)
        return -1;
    auto* p = static_cast<timer_linux_dev_t*>(calloc(1, sizeof(timer_linux_dev_t)));
    if (!p)
        return -1;
    if (sem_init(&p->startSem, 0, 0) != 0) {
        free(p);
        return -1;
    }
    p->timer_dev = dev;
    dev->periodMS = periodMS;
    // Opening clears the callback, so it has to be set afterwards.
    dev->callback = nullptr;
    dev->priv = p;
    if (pthread_create(&p->thread, nullptr, start_helper, p) != 0) {
        sem_destroy(&p->startSem);
        free(p);
        dev->priv = nullptr;
        return -1;
    }
    pthread_setname_np(p->thread, "n2kTimer");
    return 0;
}

int timer_linux_start(timer_dev_t* dev)
{
    timer_linux_dev_t* p = priv(dev);
    if (!p)
        return -1;
    setFlag(p->stop, false);
    sem_post(&p->startSem);
    return 0;
}

int timer_linux_stop(timer_dev_t* dev)
{
    timer_linux_dev_t* p = priv(dev);
    if (!p)
        return -1;
    setFlag(p->stop, true);
    return 0;
}

int timer_linux_set_callback(timer_dev_t* dev, timer_callback_t cb)
{
    if (!dev)
        return -1;
    __atomic_store_n(&dev->callback, cb, __ATOMIC_RELEASE);
    return 0;
}

int timer_linux_close(timer_dev_t* dev)
{
    timer_linux_dev_t* p = priv(dev);
    if (!p)
        return -1;
    setFlag(p->end, true);
    sem_post(&p->startSem); // a thread never started must still see the end
    // The join waits out a sleep in progress, so close can take about a period, and it must not be
    // called from the callback.
    pthread_join(p->thread, nullptr);
    sem_destroy(&p->startSem);
    free(p);
    dev->priv = nullptr;
    return 0;
}

} // namespace

extern "C" const timer_driver_t timer_linux_driver = {"timer_linux",    timer_linux_open, timer_linux_close,
                                                      timer_linux_start, timer_linux_stop, timer_linux_set_callback};
