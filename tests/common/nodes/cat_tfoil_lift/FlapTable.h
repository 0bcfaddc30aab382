#pragma once
// The flap table of the foil lift tests: x the lift coefficient (0.1 to 1.2),
// y the angle of attack (-2 to 5 deg), flap angles in degrees. Coefficients
// of 1.5 and angles of attack beyond the axes fall outside it.

#include <json/json.h>

#include <string>

namespace flaptest {

// The table file's text, a comment included.
inline const char* text()
{
    return R"(// flap angles of the T-foils
{
    "lookUp2D_ID": {"flap": {"axes_id": "clAoa", "interpolation_type": "bilinear",
                             "x_count": 4, "y_count": 3, "x_name": "CL", "y_name": "AoA"}},
    "lookUp2D_axis": {"clAoa": [[0.1, 0.4, 0.8, 1.2], [-2, 1, 5]]},
    "lookUp2D_definition": {"flap": [[-3.0, 0.5, 4.0, 9.5],
                                     [-4.5, -1.0, 2.5, 7.0],
                                     [-7.0, -3.5, 0.0, 3.0]]}
})";
}

inline Json::Value document()
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    const std::string t = text();
    r->parse(t.data(), t.data() + t.size(), &v, &errors);
    return v;
}

} // namespace flaptest
