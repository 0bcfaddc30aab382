/*
 * Keeps one process-wide atomic count that set and advance change and manual_read returns whatever
 * the device; advancing past 32 bits wraps.
 */
#include "libn2kstack/clock_drivers/clock_manual.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_now{0};
uint32_t manual_read(clock_dev_t*) { return g_now.load(); }
} // namespace

extern "C" const clock_driver_t manualclock_driver = {"manualclock", manual_read, nullptr};

extern "C" void clock_manual_set(uint32_t us) { g_now = us; }
extern "C" void clock_manual_advance(uint32_t us) { g_now += us; }
