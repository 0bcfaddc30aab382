/*
 * Turns the texts of a node's settings into values for the statistics code: a search through one
 * constant table maps a word to its Kind, and a percent text becomes a fraction held within 0 to
 * 1.
 */
#include "utils/math/Statistic.h"

#include <cstdlib>

namespace Statistic {

namespace {

struct Word {
    const char* text;
    Kind kind;
};

const Word WORDS[] = {{"Average", AVERAGE},     {"Variance", VARIANCE}, {"Standard Deviation", STD_DEVIATION},
                      {"Mean Deviation", MEAN_DEVIATION}, {"Minimum", MINIMUM}, {"Maximum", MAXIMUM},
                      {"Median", MEDIAN},       {"Percentile", CENTILE}, {"Range", RANGE},
                      {"Max of abs", MAX_OF_ABS}, {"Sum", SUM}};

} // namespace

bool fromWord(const std::string& word, Kind& kind)
{
    // The match is exact, case included; without one, `kind` keeps its old value.
    for (const Word& w : WORDS) {
        if (word == w.text) {
            kind = w.kind;
            return true;
        }
    }
    return false;
}

double percentFraction(const std::string& text, long& percent, bool& clamped)
{
    // Reading stops at the first character that is no digit: "95abc" gives 95, hence 0.95, and
    // "abc" gives 0.
    percent = strtol(text.c_str(), nullptr, 10);
    clamped = percent < 0 || percent > 100;
    if (percent < 0)
        percent = 0;
    else if (percent > 100)
        percent = 100;
    return double(percent) / 100.0;
}

} // namespace Statistic
