#pragma once
// A test checked against an independent oracle (numpy, scipy, crcmod,
// pyproj, python3-nmea2, canboat) skips where the oracle is not installed.
// Under CI (the environment variable CI set) setup has installed every one,
// so a missing oracle is a broken install: the test fails instead of hiding
// it behind a skip.

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

inline bool underCi()
{
    const char* ci = getenv("CI");
    return ci && *ci;
}

} // namespace testsupport

// Ends the test: skipped locally, failed under CI; `why` names the oracle.
#define SKIP_WITHOUT_ORACLE(why)                                                                     \
    do {                                                                                             \
        if (testsupport::underCi())                                                                  \
            GTEST_FAIL() << why << " (CI is set: setup installs it, so the install is broken)";     \
        else                                                                                         \
            GTEST_SKIP() << why;                                                                     \
    } while (0)
