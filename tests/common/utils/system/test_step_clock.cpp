// The step clock of the timed node kinds: whole milliseconds in 64 bits,
// seconds in double precision, and duration comparisons that do not depend
// on how long the unit has run.
#include "utils/system/StepClock.h"
#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {
constexpr uint64_t DAY_MS = 24ull * 3600 * 1000;
}

// 20 ms steps still count after 30 days (a float clock stops after six days),
// and across the 2^32 ms (49.7 days) wrap of a 32-bit count.
TEST(StepClock, TwentyMillisecondStepsAfterDaysOfRunning)
{
    for (uint64_t start : {uint64_t(0), 30 * DAY_MS, (uint64_t(1) << 32) - 100, 400 * DAY_MS}) {
        StepClock clock(5);
        const double base = clock.advanceTo(5 + start);
        EXPECT_EQ(clock.elapsedMs(), start);
        for (int k = 1; k <= 10; ++k) {
            const double t = clock.advanceTo(5 + start + 20u * uint64_t(k));
            EXPECT_EQ(clock.elapsedMs(), start + 20u * uint64_t(k));
            EXPECT_NEAR(t - base, 0.02 * k, 1e-8) << start;
        }
    }
}

TEST(StepClock, AnEarlierReadingAddsNothing)
{
    StepClock clock(1000);
    EXPECT_EQ(clock.advanceTo(1500), 0.5);
    EXPECT_EQ(clock.advanceTo(1200), 0.5);
    EXPECT_EQ(clock.advanceTo(1520), 0.52);
}

TEST(StepClock, FollowsTheMonotonicClock)
{
    StepClock clock;
    const uint64_t start = StepClock::monotonicMs();
    ASSERT_TRUE(testsupport::waitFor([start] { return StepClock::monotonicMs() >= start + 30; }));
    EXPECT_GE(clock.advance(), 0.03);
}

// Elapsed equal to the limit is not over it, however the two step times
// round: from the clock's start and 30 days later alike.
TEST(StepClock, ExceedsIsStrictAndIgnoresRounding)
{
    for (double offset : {0.0, 30.0 * 86400, 400.0 * 86400}) {
        for (int startMs = 0; startMs < 3000; startMs += 20) {
            for (int limitMs : {300, 460, 700, 1000, 1500}) {
                const double start = offset + startMs / 1000.0;
                const double limit = limitMs / 1000.0;
                const double equal = offset + (startMs + limitMs) / 1000.0;
                const double later = offset + (startMs + limitMs + 20) / 1000.0;
                EXPECT_FALSE(StepClock::exceeds(equal - start, limit)) << offset << " " << startMs << " " << limitMs;
                EXPECT_TRUE(StepClock::exceeds(later - start, limit)) << offset << " " << startMs << " " << limitMs;
            }
        }
    }
    EXPECT_TRUE(StepClock::exceeds(1.001, 1.0));
    EXPECT_FALSE(StepClock::exceeds(NAN, 1.0));
    EXPECT_FALSE(StepClock::exceeds(1.0, NAN));
    EXPECT_TRUE(StepClock::exceeds(0.001, -1.0));
}
