#pragma once
// A vector of floats with element-wise arithmetic.

#include <vector>

typedef std::vector<float> FloatVector;

// v1[i] - v2[i] for every i below the shorter length; further elements of v1 unchanged.
FloatVector operator-(FloatVector v1, const FloatVector& v2);
FloatVector operator+(FloatVector v1, const FloatVector& v2);
// Every element divided by f; unchanged when f is 0.
FloatVector operator/(FloatVector v1, float f);
