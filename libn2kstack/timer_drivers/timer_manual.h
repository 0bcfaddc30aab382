/* Timer driver for tests: no thread; the test steps the tick with
 * timer_manual_step, which also moves the manual clock by the period. */
#ifndef TIMER_MANUAL_H
#define TIMER_MANUAL_H

#include <stdint.h>

#include "libn2kstack/timer_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const timer_driver_t timer_manual_driver;

/* Runs `ticks` ticks on the calling thread (callbacks only while started). */
void timer_manual_step(uint32_t ticks);

#ifdef __cplusplus
}
#endif

#endif
