/* Clock driver for tests: a microsecond count that only moves when told. */
#ifndef CLOCK_MANUAL_H
#define CLOCK_MANUAL_H

#include <stdint.h>

#include "libn2kstack/clock_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const clock_driver_t manualclock_driver;
void clock_manual_set(uint32_t us);
void clock_manual_advance(uint32_t us);

#ifdef __cplusplus
}
#endif

#endif
