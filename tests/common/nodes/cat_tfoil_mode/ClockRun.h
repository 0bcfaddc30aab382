#pragma once
// Runs a model for 3000 steps of 20 ms on a step clock that has already run
// `runningMs`, with the same pseudo-random draws (0 to 199) at each step
// whatever `runningMs` is; `step(time, draw)` gives the text of that step's
// results, and the run gives them all in order.

#include "utils/system/StepClock.h"

#include <cstdint>
#include <string>

namespace foiltest {

template <typename Step>
std::string clockRun(uint64_t runningMs, Step step)
{
    StepClock clock(1000);
    clock.advanceTo(1000 + runningMs);
    std::string out;
    uint32_t seed = 12345;
    for (int k = 1; k <= 3000; ++k) {
        seed = seed * 1103515245u + 12345u;
        out += step(clock.advanceTo(1000 + runningMs + 20u * uint64_t(k)), (seed >> 16) % 200);
    }
    return out;
}

constexpr uint64_t THIRTY_DAYS_MS = 30ull * 24 * 3600 * 1000;

} // namespace foiltest
