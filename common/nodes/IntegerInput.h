#pragma once
// An integer read from a message value, for the inputs that carry a mode, a
// flag or a button as a number: a Boolean gives 0 or 1, an Integer is taken
// as it is, a Float (or Double) is rounded half away from zero. A message
// without the value reads as 0, and so does NaN, a real "no value". An
// infinite value, or one that rounds beyond the int range, has no integer
// (converting it would be undefined and gives INT_MIN on x86): it is Invalid.

#include <string>

class NodeData;
class NodeDataValue;

namespace IntegerInput {

enum class Result {
    Value,     // the integer was stored
    Invalid,   // a number without an integer: infinite or beyond the int range
    NotNumber, // another type (text, time stamp, opaque...): nothing stored
};

// x rounded half away from zero into `out`; NaN gives 0. False, `out`
// untouched, for an infinite x or one that rounds beyond the int range.
bool round(double x, int& out);

// The value `name` of `msg` as an integer into `out` (stored only for Value).
Result read(const NodeData& msg, const std::string& name, int& out);
Result read(const NodeDataValue& value, int& out);

} // namespace IntegerInput
