#pragma once
// Reading the values of the autopilot nodes' messages: a value of the wrong
// type is logged by the value itself and counts as missing.

#include "nodes/NodeData.h"

#include <cmath>
#include <string>

namespace pilotmsg {

// The text of `name`; empty when absent or not a text.
inline std::string text(const NodeData* msg, const std::string& name)
{
    return msg->has(name) ? msg->get(name).asString() : std::string();
}

// `name` as a float (Integer or Float); NaN when absent or of another type.
inline float scalar(const NodeData* msg, const std::string& name)
{
    return msg->has(name) ? msg->get(name).asFloat() : NAN;
}

// The first value of a message, null when it has none.
inline const NodeDataValue* firstValue(const NodeData* msg)
{
    auto it = msg->begin();
    return it == msg->end() ? nullptr : it->second;
}

} // namespace pilotmsg
