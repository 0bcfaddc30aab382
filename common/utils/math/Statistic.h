#pragma once
// What the statistics node kinds ("moving_mean" over a time window, "stats"
// across the values of one message) have in common: the list of statistics
// with the words that name them in a node's "items", the reading of a
// percentile setting and the percentile of ranked values.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Statistic {

enum Kind : uint8_t {
    AVERAGE = 0,
    STD_DEVIATION = 1,
    MEAN_DEVIATION = 2,
    VARIANCE = 3,
    MINIMUM = 4,
    MAXIMUM = 5,
    MEDIAN = 6,
    CENTILE = 7,
    RANGE = 8,
    MAX_OF_ABS = 9,
    SUM = 10,
};

// The "type" word of a list entry ("Standard Deviation", "Max of abs", "Sum"
// ...); false for any other word.
bool fromWord(const std::string& word, Kind& kind);

// A percentile setting: a decimal integer text in percent. A number outside
// 0 to 100 would rank past the ends of the values; it is clamped, and
// `clamped` tells so. `percent` gets the number used.
double percentFraction(const std::string& text, long& percent, bool& clamped);

// The value at `fraction` (0 to 1) of m ascending values, `at(i)` giving the
// i-th (0-based): linear interpolation between the two values around
// (m - 1) x fraction. NaN without values.
template <typename At>
double percentile(size_t m, double fraction, At at)
{
    if (m < 1)
        return NAN;
    const double pos = double(m - 1) * fraction;
    const size_t i = size_t(pos);
    double r = at(i);
    // Only between two values: a zero step must not turn an infinite value
    // into NaN (inf - inf).
    if (i + 1 < m && pos > double(i))
        r += (at(i + 1) - r) * (pos - double(i));
    return r;
}

// Whether a sample dated `dateMs` has left a window of `windowMs` at `nowMs`
// (times in milliseconds): a sample exactly as old as the window stays.
inline bool leftWindow(uint64_t dateMs, uint64_t nowMs, uint64_t windowMs)
{
    return nowMs > dateMs && nowMs - dateMs > windowMs;
}

} // namespace Statistic
