/* Clock driver: the monotonic clock in microseconds, wrapping at 32 bits. */
#ifndef CLOCK_DRIVER_LINUX_H
#define CLOCK_DRIVER_LINUX_H

#include "libn2kstack/clock_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const clock_driver_t linuxclock_driver;
uint32_t linuxclock_driver_read(clock_dev_t* dev);

#ifdef __cplusplus
}
#endif

#endif
