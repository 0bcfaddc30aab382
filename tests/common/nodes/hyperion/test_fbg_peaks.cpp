// Peak assignment of grating sensors: the rule written out plainly here is
// the oracle of the indexed search, on hand-made cases and on random scans
// of windows that overlap, with the index and with the walk that replaces
// it for heavily overlapping windows.

#include "nodes/hyperion/fbg_peaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using Window = FbgPeakAssigner::Window;

// Each peak in order to the first free window (file order) holding it.
std::vector<int32_t> plainRule(const std::vector<Window>& windows, const std::vector<double>& peaks)
{
    // Indexed by window, holding the index of the peak it took; NONE also marks the window as
    // still free.
    std::vector<int32_t> taken(windows.size(), FbgPeakAssigner::NONE);
    // Bounds are inclusive, and a comparison with NaN is false, so NaN peaks, NaN bounds and
    // reversed windows never match without a special case.
    for (size_t k = 0; k < peaks.size(); ++k)
        for (size_t w = 0; w < windows.size(); ++w)
            if (taken[w] == FbgPeakAssigner::NONE && windows[w].min <= peaks[k] && peaks[k] <= windows[w].max) {
                taken[w] = int32_t(k);
                // One peak fills one window; without this it would also take every later free
                // window holding it.
                break;
            }
    return taken;
}

// Runs a fresh assigner, so no state carries over between scans, and returns the peak index per
// window, the same form as plainRule.
std::vector<int32_t> assigned(const std::vector<Window>& windows, const std::vector<double>& peaks)
{
    FbgPeakAssigner a;
    a.setWindows(windows);
    a.assign(peaks.data(), peaks.size());
    // Both views agree.
    for (size_t w = 0; w < windows.size(); ++w) {
        if (a.windowPeak()[w] != FbgPeakAssigner::NONE) {
            EXPECT_EQ(a.peakWindow()[size_t(a.windowPeak()[w])], int32_t(w));
        }
    }
    return a.windowPeak();
}

} // namespace

TEST(FbgPeaks, HandMadeScans)
{
    const int32_t N = FbgPeakAssigner::NONE;
    struct Case {
        const char* what;
        std::vector<Window> windows;
        std::vector<double> peaks;
        // One entry per window, not per peak: the index into `peaks`, or N.
        std::vector<int32_t> expected;
    };
    // In the infinite bounds case 1500 lies in both windows and goes to the first, 1e9 takes the
    // second, and -1e9 is dropped because its only window is taken.
    const Case cases[] = {
        {"bounds are inside", {{1540, 1542}, {1545, 1547}}, {1542, 1545}, {0, 1}},
        {"just outside", {{1540, 1542}, {1545, 1547}}, {1539.999, 1547.001}, {N, N}},
        {"two peaks in one window: the second to the next free window holding it",
         {{1540, 1550}, {1545, 1555}}, {1546, 1547}, {0, 1}},
        {"the second peak is dropped when no free window holds it", {{1540, 1550}, {1551, 1555}}, {1546, 1547},
         {0, N}},
        {"overlapping windows are served in file order", {{1545, 1555}, {1540, 1550}}, {1548, 1542}, {0, 1}},
        {"falling peaks", {{1540, 1542}, {1543, 1545}, {1546, 1548}}, {1547, 1544, 1541}, {2, 1, 0}},
        {"NaN peaks and NaN or reversed windows take nothing", {{NAN, 1550}, {1550, 1540}, {1530, 1560}},
         {NAN, 1545}, {N, N, 1}},
        {"infinite bounds", {{-INFINITY, 1500}, {1500, INFINITY}}, {1500, 1e9, -1e9}, {0, 1}},
        {"no peaks", {{1540, 1542}}, {}, {N}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(assigned(c.windows, c.peaks), c.expected) << c.what;
}

TEST(FbgPeaks, RandomScansFollowThePlainRule)
{
    std::mt19937 rng(20240611);
    // `width` is the half width: windows span c - w to c + w.
    std::uniform_real_distribution<double> centre(1520, 1580), width(0.2, 8);
    for (int round = 0; round < 300; ++round) {
        std::vector<Window> windows;
        // At least one window, since the peaks below draw an index modulo windows.size().
        const int n = 1 + int(rng() % 40);
        for (int i = 0; i < n; ++i) {
            const double c = centre(rng), w = width(rng);
            // Some windows share their bounds exactly, some peaks sit on them.
            windows.push_back(rng() % 5 == 0 && i > 0 ? windows[size_t(i - 1)] : Window{c - w, c + w});
        }
        std::vector<double> peaks;
        // May be 0, which covers the empty scan.
        const int p = int(rng() % 50);
        for (int i = 0; i < p; ++i)
            peaks.push_back(rng() % 6 == 0 ? windows[rng() % windows.size()].max : centre(rng));
        // Odd rounds give rising peaks, even rounds keep the random order.
        if (round % 2)
            std::sort(peaks.begin(), peaks.end());
        ASSERT_EQ(assigned(windows, peaks), plainRule(windows, peaks)) << "round " << round;
    }
}

TEST(FbgPeaks, HeavilyOverlappingWindowsAreWalkedWithTheSameResult)
{
    std::vector<Window> windows;
    // Nested windows, from [1500, 1600] down to [1505.99, 1594.01], so all 600 overlap.
    for (int i = 0; i < 600; ++i)
        windows.push_back({1500.0 + i * 0.01, 1600.0 - i * 0.01});
    FbgPeakAssigner a;
    a.setWindows(windows);
    EXPECT_FALSE(a.indexed());
    // The first 1550 takes window 0 and the second window 1; 1500.005 and 1599.999 fit only window
    // 0, already taken, and 1700 fits none.
    std::vector<double> peaks{1550, 1500.005, 1599.999, 1550, 1700};
    EXPECT_EQ(assigned(windows, peaks), plainRule(windows, peaks));

    // The first 100 are still nested, yet the same object must return to the index: setWindows
    // decides anew on each call.
    windows.resize(100);
    a.setWindows(windows);
    EXPECT_TRUE(a.indexed());
}
