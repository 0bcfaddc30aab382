/*
 * Supplies the default clock driver from CLOCK_MONOTONIC, without a probe.
 */
#include "libn2kstack/clock_drivers/clock_driver_linux.h"

#include <time.h>

#include <cstdint>

extern "C" uint32_t linuxclock_driver_read(clock_dev_t*)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The product needs 64 bits; the cast below then wraps about every 71.6 minutes.
    uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    return static_cast<uint32_t>(us);
}

extern "C" const clock_driver_t linuxclock_driver = {"linuxclock", linuxclock_driver_read, nullptr};
