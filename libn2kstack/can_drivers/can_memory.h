/* CAN driver over in-process frame queues, for benchmarks and input fuzzing:
 * port "mem:<name>"; frames pushed with memcan_push are read by the device of
 * that name, frames it writes are kept for memcan_pop_written. */
#ifndef CAN_MEMORY_H
#define CAN_MEMORY_H

#include <stdbool.h>
#include <stddef.h>

#include "libn2kstack/can_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const can_driver_t memory_driver;

void memcan_push(const char* name, const klvRawCanMsg* frame);
bool memcan_pop_written(const char* name, klvRawCanMsg* frame);
size_t memcan_pending(const char* name);

#ifdef __cplusplus
}
#endif

#endif
