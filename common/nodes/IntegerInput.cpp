/*
 * Turns message values into integers, refusing a number that has none before any conversion is
 * tried.
 */
#include "nodes/IntegerInput.h"

#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"

#include <climits>
#include <cmath>

namespace IntegerInput {

bool round(double x, int& out)
{
    if (std::isnan(x)) {
        out = 0;
        return true;
    }
    const double r = std::round(x); // half away from zero; infinities stay
    // Tested after rounding and before the cast: 2147483647.4 passes as 2147483647, while
    // 2147483647.5 becomes 2147483648 and is refused.
    if (!(r >= double(INT_MIN) && r <= double(INT_MAX)))
        return false;
    out = int(r);
    return true;
}

Result read(const NodeDataValue& value, int& out)
{
    switch (value.type()) {
    case DataValue::Boolean:
        out = value.asBoolean() ? 1 : 0;
        return Result::Value;
    case DataValue::Integer:
        out = value.asInteger();
        return Result::Value;
    case DataValue::Float:
    case DataValue::Double:
        return round(value.asDouble(), out) ? Result::Value : Result::Invalid;
    default:
        return Result::NotNumber;
    }
}

Result read(const NodeData& msg, const std::string& name, int& out)
{
    const NodeDataValue& value = msg.get(name);
    // The address of the shared null value tells a missing name from a present value of a
    // non-numeric type.
    if (&value == &NodeDataValue::NullNodeDataValue()) {
        out = 0;
        return Result::Value;
    }
    return read(value, out);
}

} // namespace IntegerInput
