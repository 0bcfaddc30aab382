#pragma once
// Input values of the motion and foil node kinds, read as floats.

#include "nodes/NodeData.h"

#include <cmath>
#include <limits>
#include <string>

namespace ScalarInput {

// The value `name` of `msg` as a float, an Integer converted: NaN when the
// message lacks it; another type is logged as "<name> is not scalar" and
// reads NaN.
inline float read(const NodeData& msg, const std::string& name)
{
    if (!msg.has(name))
        return std::numeric_limits<float>::quiet_NaN();
    return msg.get(name).asFloat();
}

// The same, NaN also for an infinity: for values that a filter keeps in its
// history, where one would stay for good.
inline float reading(const NodeData& msg, const std::string& name)
{
    const float v = read(msg, name);
    return std::isfinite(v) ? v : std::numeric_limits<float>::quiet_NaN();
}

// Values that must have one type, for inputs whose sender is fixed: false
// (`out` untouched) when `msg` lacks `name` or holds it with another type.
inline bool integerOf(const NodeData& msg, const std::string& name, int32_t& out)
{
    if (!msg.has(name))
        return false;
    const NodeDataValue& v = msg.get(name);
    if (!v.isInteger())
        return false;
    out = v.asInteger();
    return true;
}
inline bool floatOf(const NodeData& msg, const std::string& name, double& out)
{
    if (!msg.has(name))
        return false;
    const NodeDataValue& v = msg.get(name);
    if (!v.isFloat())
        return false;
    out = v.asFloat();
    return true;
}

} // namespace ScalarInput
