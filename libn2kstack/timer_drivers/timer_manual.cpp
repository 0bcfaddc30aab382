/*
 * Lets the caller drive time: each step advances the manual clock by one period, then runs the
 * callback on the calling thread. Only the last opened device is remembered, and the running flag
 * is shared rather than kept per device.
 */
#include "libn2kstack/timer_drivers/timer_manual.h"

#include <atomic>

#include "libn2kstack/clock_drivers/clock_manual.h"

namespace {

std::atomic<timer_dev_t*> g_dev{nullptr};
std::atomic<bool> g_running{false};

int manual_open(timer_dev_t* dev, uint32_t periodMS)
{
    if (!dev)
        return -1;
    dev->periodMS = periodMS;
    dev->callback = nullptr;
    dev->priv = nullptr;
    g_dev = dev;
    return 0;
}

int manual_close(timer_dev_t* dev)
{
    // Closing a device that a later open has replaced leaves the newer one in place.
    if (g_dev.load() == dev)
        g_dev = nullptr;
    return 0;
}

int manual_start(timer_dev_t*)
{
    g_running = true;
    return 0;
}

int manual_stop(timer_dev_t*)
{
    g_running = false;
    return 0;
}

int manual_set_callback(timer_dev_t* dev, timer_callback_t cb)
{
    if (!dev)
        return -1;
    dev->callback = cb;
    return 0;
}

} // namespace

extern "C" const timer_driver_t timer_manual_driver = {"timer_manual", manual_open,  manual_close,
                                                       manual_start,   manual_stop, manual_set_callback};

extern "C" void timer_manual_step(uint32_t ticks)
{
    timer_dev_t* dev = g_dev.load();
    for (uint32_t i = 0; i < ticks; ++i) {
        // The clock moves before the callback, which therefore sees the new time, and it moves
        // even while stopped.
        if (dev)
            clock_manual_advance(dev->periodMS * 1000u);
        if (dev && dev->callback && g_running)
            dev->callback();
    }
}
