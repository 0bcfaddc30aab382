#pragma once
// A vector of floats with element-wise arithmetic.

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
