// The two-button foil mode model, stepped through tables of (time, inputs)
// whose modes and active foils were worked out by hand, and over 30 days of
// step clock.
#include "nodes/cat_tfoil_mode_2B/CatTFoilMode2B.h"
#include "../cat_tfoil_mode/ClockRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using aUtilities::activeFoil;
using aUtilities::foilMode;

namespace {

constexpr foilMode OFF = foilMode::off, ON = foilMode::on, DROP = foilMode::droping, RISE = foilMode::rising,
                   HELP = foilMode::helping, UNDEF = foilMode::undefined;
constexpr activeFoil NONE = activeFoil::none, PORT = activeFoil::port, STBD = activeFoil::stbd,
                     BOTH = activeFoil::both;

struct Row {
    double t;
    int pd, pbd, pbu; // port sensor, down button, up button
    int sd, sbd, sbu; // the same for starboard
    foilMode port, stbd;
    activeFoil active;
};

struct Durations {
    double droping, rising, downDelay, helping;
};

void run(const Durations& d, const std::vector<Row>& rows)
{
    CatTFoilMode2B m;
    ASSERT_TRUE(m.Init(d.droping, d.rising, d.downDelay, d.helping));
    EXPECT_EQ(m.GetFoilModes(), (std::vector<foilMode>{UNDEF, UNDEF}));
    EXPECT_EQ(m.GetActiveFoil(), NONE);
    for (const Row& r : rows) {
        ASSERT_TRUE(m.Process(r.pd, r.pbd, r.pbu, r.sd, r.sbd, r.sbu, r.t));
        const std::vector<foilMode> modes = m.GetFoilModes();
        ASSERT_EQ(modes.size(), 2u);
        EXPECT_EQ(modes[0], r.port) << "port at " << r.t;
        EXPECT_EQ(modes[1], r.stbd) << "stbd at " << r.t;
        EXPECT_EQ(m.GetActiveFoil(), r.active) << "active at " << r.t;
    }
}

} // namespace

// Both buttons give on or off by the sensor and leave the running timers:
// port's helping period and starboard's lowering go on afterwards.
TEST(CatTFoilMode2B, BothButtonsLeaveTheTimersAlone)
{
    run({2, 1, 1.5, 2}, {
                            {0.0, 1, 0, 0, 1, 0, 0, ON, ON, BOTH},
                            {0.2, 1, 1, 0, 0, 1, 0, HELP, DROP, PORT},
                            {0.4, 0, 1, 1, 1, 1, 1, OFF, ON, STBD},
                            // The lowering still runs: stbd keeps the mode of the press
                            // although its sensor reads up.
                            {0.6, 1, 0, 0, 0, 0, 0, HELP, ON, BOTH},
                            {2.2, 1, 0, 0, 0, 0, 0, HELP, ON, BOTH}, // both 2.0 s: equal, kept
                            {2.22, 0, 0, 0, 0, 0, 0, OFF, OFF, NONE},
                        });
}

// An up press during helping: rising for that step, helping again until its
// time is over, then on by the sensor while the raising still runs, and the
// raising's end by the sensor. Starboard: a lowering ended on by the down
// delay, then an up press with the foil down.
TEST(CatTFoilMode2B, UpPressDuringHelpingAndTheLowering)
{
    run({2, 3, 1.5, 2}, {
                            {0.0, 1, 0, 0, 0, 0, 0, ON, OFF, PORT},
                            {0.1, 1, 1, 0, 0, 1, 0, HELP, DROP, PORT},
                            {0.2, 1, 0, 1, 1, 0, 0, RISE, DROP, NONE}, // stbd delay from 0.2
                            {0.3, 1, 0, 0, 0, 0, 0, HELP, DROP, PORT}, // bounce: no reset
                            {2.1, 1, 0, 0, 1, 0, 0, HELP, ON, BOTH},   // helping equal; delay 1.9
                            {2.12, 1, 0, 0, 1, 0, 0, ON, ON, BOTH},
                            {3.0, 0, 0, 0, 1, 0, 1, ON, RISE, PORT},   // port: the raising runs on
                            {3.2, 0, 0, 0, 0, 0, 0, ON, RISE, PORT},   // raising 3.0 s: equal
                            {3.22, 0, 0, 0, 0, 0, 0, OFF, RISE, NONE},
                        });
}

// Helping ends on by the sensor; the down button with the sensor up then
// starts a lowering and clears the helping period.
TEST(CatTFoilMode2B, HelpingEndsAndALoweringClearsIt)
{
    run({1, 1, 0.5, 0.46}, {
                               {0.0, 1, 0, 0, 1, 0, 0, ON, ON, BOTH},
                               {0.1, 1, 1, 0, 1, 0, 0, HELP, ON, BOTH},
                               {0.56, 1, 0, 0, 1, 0, 0, HELP, ON, BOTH}, // equal
                               {0.58, 1, 0, 0, 1, 0, 0, ON, ON, BOTH},
                               {0.6, 1, 1, 0, 1, 0, 0, HELP, ON, BOTH},
                               {0.7, 0, 1, 0, 1, 0, 0, DROP, ON, STBD},
                               {0.8, 0, 0, 0, 1, 0, 0, DROP, ON, STBD}, // no helping left
                               {1.72, 0, 0, 0, 1, 0, 0, OFF, ON, STBD},
                           });
}

// The timers each press clears, seen through what a timer left running would
// do afterwards. Port: a helping press during a lowering clears it (a
// lowering left would start its down delay at 0.8 and hold off). Starboard:
// an up press during a lowering clears it and its down delay (a lowering left
// would keep the foil on once the sensor reads up).
TEST(CatTFoilMode2B, EachPressClearsTheTimersItReplaces)
{
    run({10, 0.3, 5, 0.5}, {
                               {0.0, 0, 0, 0, 0, 0, 0, OFF, OFF, NONE},
                               {0.1, 0, 1, 0, 0, 1, 0, DROP, DROP, NONE},
                               {0.2, 1, 1, 0, 1, 0, 0, HELP, DROP, PORT}, // stbd delay from 0.2
                               {0.3, 1, 0, 0, 1, 0, 1, HELP, RISE, PORT},
                               {0.72, 0, 0, 0, 1, 0, 0, OFF, ON, STBD},   // helping and raising over
                               {0.8, 1, 0, 0, 0, 0, 0, ON, OFF, PORT},
                           });
}

TEST(CatTFoilMode2B, ActiveFoils)
{
    struct Case {
        foilMode port, stbd;
        activeFoil active;
    };
    const Case cases[] = {
        {HELP, DROP, PORT}, {ON, RISE, PORT},    {ON, HELP, BOTH},    {HELP, HELP, BOTH},
        {OFF, ON, STBD},    {RISE, HELP, STBD},  {OFF, DROP, NONE},   {RISE, OFF, NONE},
        {UNDEF, ON, NONE},  {ON, UNDEF, NONE},   {UNDEF, OFF, NONE},  {UNDEF, UNDEF, NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CatTFoilMode2B::activeFoils(c.port, c.stbd), c.active) << int(c.port) << " " << int(c.stbd);
}

TEST(CatTFoilMode2B, ThirtyDaysOfClockChangeNothing)
{
    auto sequence = [](uint64_t runningMs) {
        CatTFoilMode2B m;
        m.Init(0.7, 0.3, 0.46, 0.9);
        int pd = 1, sd = 0;
        return foiltest::clockRun(runningMs, [&](double t, uint32_t r) {
            pd ^= r < 6;
            sd ^= r > 193;
            m.Process(pd, r % 53 == 0, r % 47 == 1, sd, r % 43 == 2, r % 41 == 3, t);
            std::string modes;
            for (foilMode f : m.GetFoilModes())
                modes += char('0' + int(f));
            return modes + char('a' + int(m.GetActiveFoil()));
        });
    };
    const std::string fromZero = sequence(0);
    for (char mode : {'0', '1', '2', '3', '4'})
        EXPECT_NE(fromZero.find(mode), std::string::npos) << mode;
    EXPECT_EQ(sequence(foiltest::THIRTY_DAYS_MS), fromZero);
}
