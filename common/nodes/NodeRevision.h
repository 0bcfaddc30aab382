#pragma once
// The "revision" setting of node kinds whose behaviour changed with the
// editor's box version: present, low byte not 0, and in the decade the kind
// was written for (10 to 19 for tens digit 1); or, for a few kinds, exactly
// one version.

#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <climits>
#include <json/value.h>
#include <string>

namespace NodeRevision {

constexpr const char* MISMATCH = "Node revision mismatch, please replace this box";

// The low 8 bits of "revision" into `low`: a whole number, 0 or more,
// written as text or as a JSON number. False when absent or not such a
// number: a negative one (strtoul would wrap "-236" onto 20), a fraction
// ("10.5"), other text, or one beyond 64 bits.
inline bool low8(const Json::Value& object, unsigned& low)
{
    long long n = 0;
    std::string error;
    if (TopologyFile::at(object, "revision").isNull() ||
        !NodeSettings::integer(object, "revision", 0, LLONG_MAX, 0, n, error))
        return false;
    low = unsigned(n & 0xFF);
    return true;
}

inline bool matches(const Json::Value& object, unsigned tens)
{
    unsigned low = 0;
    return low8(object, low) && low != 0 && low / 10 == tens;
}

// Kinds that need one exact revision take it as a JSON unsigned whole number
// whose low 8 bits equal `expected`. `low` receives those low 8 bits; text,
// a negative, fractional or boolean value, or no "revision" at all give 0.
inline bool exactly(const Json::Value& object, unsigned expected, unsigned& low)
{
    const Json::Value& revision = TopologyFile::at(object, "revision");
    // isUInt64 holds for integral doubles in range too, so asUInt64 cannot throw.
    low = !revision.isBool() && revision.isUInt64() ? unsigned(revision.asUInt64() & 0xFFu) : 0;
    return !revision.isNull() && low == expected;
}

// The reason of the permanent ERROR of a kind that needs an exact revision.
inline std::string exactMismatch(unsigned low, unsigned expected)
{
    return "Node revision mismatch (current: " + std::to_string(low) + ", should be: " + std::to_string(expected) +
           "), please replace this box";
}

} // namespace NodeRevision
