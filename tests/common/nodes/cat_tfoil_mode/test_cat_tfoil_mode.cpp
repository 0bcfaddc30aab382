// The one-button foil mode model, stepped through tables of (time, inputs)
// whose modes were worked out by hand, and over 30 days of step clock.
#include "nodes/cat_tfoil_mode/CatTFoilMode.h"
#include "ClockRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using aUtilities::foilMode;

namespace {

constexpr foilMode OFF = foilMode::off, ON = foilMode::on, DROP = foilMode::droping, RISE = foilMode::rising;

struct Row {
    double t;
    int pd, pb, sd, sb; // port sensor, port button, starboard sensor, starboard button
    foilMode port, stbd;
};

struct Durations {
    double droping, rising, downDelay;
};

// Steps a fresh model through `rows`, each time `offset` later.
void run(const Durations& d, const std::vector<Row>& rows, double offset = 0)
{
    CatTFoilMode m;
    ASSERT_TRUE(m.Init(d.droping, d.rising, d.downDelay));
    EXPECT_EQ(m.GetFoilModes(), (std::vector<foilMode>{foilMode::undefined, foilMode::undefined}));
    for (const Row& r : rows) {
        ASSERT_TRUE(m.Process(r.pd, r.pb, r.sd, r.sb, offset + r.t));
        const std::vector<foilMode> modes = m.GetFoilModes();
        ASSERT_EQ(modes.size(), 2u);
        EXPECT_EQ(modes[0], r.port) << "port at " << r.t;
        EXPECT_EQ(modes[1], r.stbd) << "stbd at " << r.t;
    }
}

} // namespace

// Raisings: a press with the foil down, whatever the sensor reads after.
// Port raises with the sensor staying down and ends on; starboard raises,
// reads up meanwhile and ends off. A held button restarts the raising, and
// elapsed equal to the duration keeps it for one more step.
TEST(CatTFoilMode, RaisingLastsItsTimeThenFollowsTheSensor)
{
    run({2, 1.3, 1.5}, {
                           {0.0, 1, 0, 1, 0, ON, ON},       // no timer: the sensors
                           {0.2, 1, 1, 1, 1, RISE, RISE},   // both pressed down: raisings
                           {0.5, 1, 1, 0, 0, RISE, RISE},   // port held: restarts at 0.5
                           {1.0, 1, 0, 0, 0, RISE, RISE},   // stbd reads up: still rising
                           {1.5, 1, 0, 0, 0, RISE, RISE},   // stbd 1.3 s: equal, kept
                           {1.52, 1, 0, 0, 0, RISE, OFF},   // stbd over, by its sensor
                           {1.8, 1, 0, 0, 0, RISE, OFF},    // port 1.3 s since 0.5: kept
                           {1.82, 1, 0, 0, 0, ON, OFF},     // port over, by its sensor
                           {2.5, 0, 0, 1, 0, OFF, ON},      // no timer: the sensors again
                       });
}

// Lowerings: a press with the foil up. Port stays up and ends off at the
// time-out; starboard reads down and ends on after the down delay.
TEST(CatTFoilMode, LoweringEndsOffAtTheTimeOutOrOnAfterTheDownDelay)
{
    run({0.7, 1, 0.46}, {
                            {0.0, 0, 0, 0, 0, OFF, OFF},
                            {0.1, 0, 1, 0, 1, DROP, DROP},
                            {0.3, 0, 0, 1, 0, DROP, DROP},  // stbd down: delay starts at 0.3
                            {0.76, 0, 0, 1, 0, DROP, DROP}, // delay 0.46: equal, kept
                            {0.8, 0, 0, 1, 0, DROP, ON},    // delay over
                            {0.8, 0, 0, 1, 0, DROP, ON},
                            {0.82, 0, 0, 1, 0, OFF, ON},    // lowering 0.72 > 0.7 (0.8 was equal)
                        });
}

// A sensor bounce does not restart the down delay, and the lowering time-out
// counts only while the sensor reads up.
TEST(CatTFoilMode, SensorBounceKeepsTheDownDelayAndDownPausesTheTimeOut)
{
    run({10, 1, 1.5}, {
                          {0.0, 0, 1, 0, 0, DROP, OFF},
                          {0.5, 0, 0, 0, 0, DROP, OFF},
                          {1.0, 1, 0, 0, 0, DROP, OFF}, // delay starts at 1.0
                          {1.5, 0, 0, 0, 0, DROP, OFF}, // up: the delay is not reset
                          {2.5, 1, 0, 0, 0, DROP, OFF}, // 1.5 since 1.0: equal, kept
                          {3.0, 1, 0, 0, 0, ON, OFF},
                      });
    run({2, 1, 5}, {
                       {0.0, 0, 1, 0, 0, DROP, OFF},
                       {1.0, 1, 0, 0, 0, DROP, OFF}, // down: delay from 1.0
                       {3.0, 1, 0, 0, 0, DROP, OFF}, // lowering 3 s > 2, but the sensor reads down
                       {3.5, 0, 0, 0, 0, OFF, OFF},  // up: the time-out applies
                   });
}

// Each press clears the other kind of timer: a lowering press during a
// raising, and a raising press during a lowering.
TEST(CatTFoilMode, APressReplacesTheOtherTimer)
{
    run({1, 1, 2}, {
                       {0.0, 1, 1, 0, 0, RISE, OFF},
                       {0.2, 0, 1, 0, 0, DROP, OFF}, // lowering press: the raising is cleared
                       {0.4, 1, 0, 0, 0, DROP, OFF}, // down delay from 0.4
                       {1.1, 1, 0, 0, 0, DROP, OFF}, // a raising left running would end on here
                       {1.2, 1, 1, 0, 0, RISE, OFF}, // raising press: the lowering is cleared
                       {1.4, 0, 0, 0, 0, RISE, OFF}, // a lowering left running would time out here
                       {2.22, 0, 0, 0, 0, OFF, OFF},
                   });
}

// Steps every 20 ms from a clock that has run 30 days give the same modes as
// the same steps from a clock just started.
TEST(CatTFoilMode, ThirtyDaysOfClockChangeNothing)
{
    auto sequence = [](uint64_t runningMs) {
        CatTFoilMode m;
        m.Init(0.7, 0.3, 0.46);
        int pd = 0, sd = 1;
        return foiltest::clockRun(runningMs, [&](double t, uint32_t r) {
            pd ^= r < 8;
            sd ^= r > 191;
            m.Process(pd, r % 41 == 0, sd, r % 37 == 0, t);
            std::string modes;
            for (foilMode f : m.GetFoilModes())
                modes += char('0' + int(f));
            return modes;
        });
    };
    const std::string fromZero = sequence(0);
    for (char mode : {'0', '1', '2', '3'})
        EXPECT_NE(fromZero.find(mode), std::string::npos) << mode;
    EXPECT_EQ(sequence(foiltest::THIRTY_DAYS_MS), fromZero);
}
