/*
 * Chooses the active timer driver by the exact name found in the environment; timer_driver stays
 * null until timer_driver_init has run.
 */
#include "libn2kstack/timer_driver.h"

#include <cstdlib>
#include <cstring>

#include "libn2kstack/timer_drivers/timer_linux.h"
#include "libn2kstack/timer_drivers/timer_manual.h"

namespace {
const timer_driver_t* const kTimerDrivers[] = {&timer_linux_driver, &timer_manual_driver};
}

extern "C" {

const timer_driver_t* timer_driver = nullptr;

const timer_driver_t* timer_driver_find(const char* name)
{
    if (!name)
        return nullptr;
    for (const timer_driver_t* d : kTimerDrivers)
        if (strcmp(d->name, name) == 0)
            return d;
    return nullptr;
}

int timer_driver_init(void)
{
    const char* wanted = getenv("CORVANE_N2K_TIMER");
    const timer_driver_t* d = wanted && *wanted ? timer_driver_find(wanted) : nullptr;
    timer_driver = d ? d : &timer_linux_driver;
    // An unknown name returns -1 although the Linux driver is then selected, which lets the caller
    // tell a fallback from the default.
    return d || !wanted || !*wanted ? 0 : -1;
}

} // extern "C"
