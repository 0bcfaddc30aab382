/*
 * Element-wise arithmetic on float vectors: the operators take their first operand by value,
 * change that copy and return it, so the caller's vectors stay untouched.
 */
#include "utils/math/FloatVector.h"

#include <algorithm>

FloatVector operator-(FloatVector v1, const FloatVector& v2)
{
    const size_t n = std::min(v1.size(), v2.size());
    for (size_t i = 0; i < n; ++i)
        v1[i] -= v2[i];
    return v1;
}

FloatVector operator+(FloatVector v1, const FloatVector& v2)
{
    const size_t n = std::min(v1.size(), v2.size());
    for (size_t i = 0; i < n; ++i)
        v1[i] += v2[i];
    return v1;
}

FloatVector operator/(FloatVector v1, float f)
{
    if (f != 0.0f)
        for (float& x : v1)
            x /= f;
    return v1;
}
