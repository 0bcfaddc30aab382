#pragma once
// The timers of one T-foil (lowering, down delay, raising, helping) and what
// a step without a button press does with them; the one-button and the
// two-button foil mode models differ only in how a press starts them. Times
// are seconds on the node's step clock.

#include "utils/math/aUtilities.h"

namespace FoilTimers {

// The start time of a timer that is not running.
constexpr double NOT_RUNNING = -1.0;

struct Durations {
    double droping = 0;   // longest lowering while the sensor reads up
    double rising = 0;    // a raising, whatever the sensor reads
    double downDelay = 0; // the sensor down this long into a lowering: on
    double helping = 0;   // a helping period
};

struct Foil {
    double dropingStart = NOT_RUNNING;
    double risingStart = NOT_RUNNING;
    double downDelayStart = NOT_RUNNING;
    double helpingStart = NOT_RUNNING;
    aUtilities::foilMode mode = aUtilities::foilMode::undefined;
};

inline bool running(double start) { return start != NOT_RUNNING; }

// A step with no button pressed, `down` the foil-down sensor. Each running
// timer that is over (strictly longer than its duration) ends and sets the
// mode by the sensor; a helping period still running shows `helping`; with
// no timer left the mode follows the sensor. While the sensor reads down a
// lowering waits for the down delay, which starts at the first such step and
// is not restarted when the sensor reads up again; the lowering time-out
// counts only while the sensor reads up.
void settle(Foil& foil, bool down, double now, const Durations& d);

} // namespace FoilTimers
