/*
 * Ends the timers of a foil that have run out and picks its mode on a step without a button press.
 * The raising and lowering timers are handled first by sensor state, then helping, then the case
 * with no timer left, and a later stage overrides the mode set by an earlier one.
 */
#include "nodes/cat_tfoil_mode/FoilTimers.h"

#include "utils/system/StepClock.h"

namespace FoilTimers {

namespace {

bool over(double now, double start, double limit)
{
    // The running test must come first: with a start of -1, a time of 5 would look like 6 seconds
    // elapsed.
    return running(start) && StepClock::exceeds(now - start, limit);
}

} // namespace

void settle(Foil& f, bool down, double now, const Durations& d)
{
    using aUtilities::foilMode;
    const foilMode bySensor = down ? foilMode::on : foilMode::off;
    if (down) {
        if (over(now, f.risingStart, d.rising)) {
            f.mode = foilMode::on;
            f.risingStart = NOT_RUNNING;
        }
        if (running(f.dropingStart)) {
            // With a delay of 2, a first down reading at 10 starts it; at 12 it is not yet over,
            // and the first later step with the sensor down sets `on`.
            if (!running(f.downDelayStart)) {
                f.downDelayStart = now;
            } else if (over(now, f.downDelayStart, d.downDelay)) {
                f.mode = foilMode::on;
                f.downDelayStart = NOT_RUNNING;
                f.dropingStart = NOT_RUNNING;
            }
        }
    } else {
        if (over(now, f.dropingStart, d.droping)) {
            f.mode = foilMode::off;
            f.dropingStart = NOT_RUNNING;
        }
        if (over(now, f.risingStart, d.rising)) {
            f.mode = foilMode::off;
            f.risingStart = NOT_RUNNING;
        }
    }
    if (running(f.helpingStart)) {
        if (over(now, f.helpingStart, d.helping)) {
            f.mode = bySensor;
            f.helpingStart = NOT_RUNNING;
        } else {
            f.mode = foilMode::helping;
        }
    }
    // The down delay is not tested because it only matters during a lowering. This is also how a
    // foil leaves `undefined` when no button is pressed.
    if (!running(f.risingStart) && !running(f.dropingStart) && !running(f.helpingStart))
        f.mode = bySensor;
}

} // namespace FoilTimers
