#pragma once
// Latitudes and longitudes that a position decoder receives and the doubles
// it must show: south and west (where a single-precision wrap near 360 cost
// up to 2 m), next to the poles and the antimeridian, and longitudes beyond
// [-180, 180) that wrap.

#include <cstdio>
#include <string>
#include <vector>

namespace inertialtest {

struct PositionCase {
    double lat, lon;         // received, degrees
    double wantLat, wantLon; // shown
};

inline const std::vector<PositionCase>& positionTable()
{
    static const std::vector<PositionCase> cases = {
        {-1.3214066, -71.5834217, -1.3214066, -71.5834217},
        {-71.5834217, -1.3214066, -71.5834217, -1.3214066},
        {-89.9999999, -179.9999999, -89.9999999, -179.9999999},
        {-33.8688197, 151.2092955, -33.8688197, 151.2092955},
        {-12.3456789, 190.25, -12.3456789, -169.75},
        {-0.0000001, -190.25, -0.0000001, 169.75},
        {47.027689, 180.0, 47.027689, -180.0},
    };
    return cases;
}

// A number of the table as a sentence writes it: 7 decimals, which read
// back to the same double.
inline std::string degreesText(double degrees)
{
    char text[32];
    snprintf(text, sizeof text, "%.7f", degrees);
    return text;
}

} // namespace inertialtest
