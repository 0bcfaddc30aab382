#pragma once
// A vector of floats with element-wise arithmetic.

#include <string>
#include <vector>

class NodeData;

typedef std::vector<float> FloatVector;

// v1[i] - v2[i] for every i below the shorter length; further elements of v1 unchanged.
FloatVector operator-(FloatVector v1, const FloatVector& v2);
FloatVector operator+(FloatVector v1, const FloatVector& v2);
// Every element divided by f; unchanged when f is 0.
FloatVector operator/(FloatVector v1, float f);

// Message <-> vector, walking the message's values in its iteration order
// (defined with the value types, in corvane_values).
// Fills the pre-sized v, one element per value, until either ends: a Float
// value as it is, an Integer converted to float, any other type 0.
void vectorize(const NodeData* data, FloatVector* v);
// Assigns each element to the Integer or Float value at the same place (the
// value's float assignment); other values are skipped but use up their element.
void updateNodeData(NodeData* data, const FloatVector* v);

// The same by name, for messages whose values come in no fixed order:
// names[i] stands for element i.
// The names of the message's values, in its iteration order.
std::vector<std::string> valueNames(const NodeData* data);
// v becomes one element per name: the value of that name as a float (Float
// as it is, Integer converted, any other type 0); `absent` for a name the
// message does not hold.
void vectorize(const NodeData* data, const std::vector<std::string>& names, FloatVector* v, float absent);
// Assigns each element to the Integer or Float value of its name; other
// values and missing names are skipped.
void updateNodeData(NodeData* data, const std::vector<std::string>& names, const FloatVector* v);
