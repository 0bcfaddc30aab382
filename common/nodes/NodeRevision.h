#pragma once
// The "revision" setting of node kinds whose behaviour changed with the
// editor's box version: present, low byte not 0, and in the decade the kind
// was written for (10 to 19 for tens digit 1).

#include "nodes/TopologyFile.h"

#include <cstdlib>
#include <json/value.h>
#include <string>

namespace NodeRevision {

constexpr const char* MISMATCH = "Node revision mismatch, please replace this box";

inline bool matches(const Json::Value& object, unsigned tens)
{
    if (TopologyFile::at(object, "revision").isNull())
        return false;
    unsigned long low = strtoul(TopologyFile::member(object, "revision").c_str(), nullptr, 10) & 0xFF;
    return low != 0 && low / 10 == tens;
}

} // namespace NodeRevision
