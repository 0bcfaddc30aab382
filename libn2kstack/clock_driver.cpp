/*
 * Picks a clock driver by name from a fixed table and publishes it through one global pointer,
 * which stays null until clock_driver_init has run.
 */
#include "libn2kstack/clock_driver.h"

#include <cstdlib>
#include <cstring>

#include "libn2kstack/clock_drivers/clock_driver_linux.h"
#include "libn2kstack/clock_drivers/clock_manual.h"

namespace {
const clock_driver_t* const kClockDrivers[] = {&linuxclock_driver, &manualclock_driver};
}

extern "C" {

const clock_driver_t* clock_driver = nullptr;

const clock_driver_t* clock_driver_find(const char* name)
{
    if (!name)
        return nullptr;
    for (const clock_driver_t* d : kClockDrivers)
        if (strcmp(d->name, name) == 0)
            return d;
    return nullptr;
}

int clock_driver_init(void)
{
    const char* wanted = getenv("CORVANE_N2K_CLOCK");
    const clock_driver_t* d = wanted && *wanted ? clock_driver_find(wanted) : nullptr;
    clock_driver = d ? d : &linuxclock_driver;
    if (clock_driver->probe)
        clock_driver->probe();
    // An unset or empty variable counts as success; an unknown name still installs linuxclock but
    // returns -1.
    return d || !wanted || !*wanted ? 0 : -1;
}

} // extern "C"
