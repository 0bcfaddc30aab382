#pragma once
// The running clock of the node kinds that step a timed model: whole
// milliseconds of the monotonic clock counted in 64 bits since the clock's
// start, handed to the model as seconds in double precision.
//
// A single-precision clock advanced by 20 ms steps drifts within a day and a
// half and stops outright after six days (from 2^19 s on, its spacing exceeds
// the step); a double holds whole milliseconds exactly for 285 000 years.
//
// Durations are compared with `exceeds`, which ignores differences below a
// microsecond: a step time such as 2592000.02 s is not exact in binary, so
// "exactly the limit" would otherwise fall on either side depending on how
// long the unit has been running.

#include "utils/Utils.h"

#include <cstdint>
#include <ctime>

class StepClock
{
public:
    // Starts now.
    StepClock() : StepClock(monotonicMs()) {}
    // Starts at a monotonic reading in milliseconds.
    explicit StepClock(uint64_t startMs) : m_lastMs(startMs) {}

    // Reads the monotonic clock; the seconds since the start.
    double advance() { return advanceTo(monotonicMs()); }
    // Takes a reading in milliseconds; one earlier than the last adds nothing.
    double advanceTo(uint64_t nowMs)
    {
        if (nowMs > m_lastMs) {
            m_elapsedMs += nowMs - m_lastMs;
            m_lastMs = nowMs;
        }
        return seconds();
    }

    uint64_t elapsedMs() const { return m_elapsedMs; }
    double seconds() const { return double(m_elapsedMs) / 1000.0; }

    static uint64_t monotonicMs()
    {
        timespec ts;
        Utils::now_monotonic(&ts);
        return Utils::timespec2msec(&ts);
    }

    // elapsed > limit (seconds), by more than a microsecond. False when
    // either is NaN.
    static bool exceeds(double elapsed, double limit) { return elapsed - limit > 1e-6; }

private:
    uint64_t m_lastMs;
    uint64_t m_elapsedMs = 0;
};
