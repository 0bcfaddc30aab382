#pragma once
// The leeway limit shared by the leeway node kinds.

#include <cmath>

namespace LeewayLimit {

// The leeway kept within ±|max|, its sign kept; NaN passes unchanged. A
// negative limit is taken by its size, so it never turns a leeway over.
inline float apply(float leeway, float max)
{
    const float m = std::fabs(max);
    if (std::fabs(leeway) > m)
        return leeway > 0 ? m : -m;
    return leeway;
}

} // namespace LeewayLimit
