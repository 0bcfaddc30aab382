#pragma once
// Writing decoded fields into an output's values: the value made on first
// use, its content and its physical unit set at once. Shared by the stream
// decoders.

#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/NodeDataValueAdd.h"
#include "physical_unit_c.h"
#include "utils/math/MathUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace StreamValues {

inline void setFloat(NodeData& out, const char* name, float f, PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    NodeDataValue& v = out[name];
    v = f;
    v.setUnit(unit);
}

// Full precision (altitudes, heights).
inline void setDouble(NodeData& out, const char* name, double d, PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    NodeDataValue& v = out[name];
    v.setDouble(d);
    v.setUnit(unit);
}

inline void setInt(NodeData& out, const char* name, int32_t i, PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    NodeDataValue& v = out[name];
    v = i;
    v.setUnit(unit);
}

inline void setBool(NodeData& out, const char* name, bool b)
{
    out[name] = b;
}

inline void setText(NodeData& out, const char* name, const char* text, PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    NodeDataValue& v = out[name];
    v = text;
    v.setUnit(unit);
}

// One boolean per name, from bit 0 on.
template <size_t N>
void setBits(NodeData& out, uint32_t word, const char* const (&names)[N])
{
    for (size_t i = 0; i < N; ++i)
        out[names[i]] = ((word >> i) & 1u) != 0;
}

// The device's preferred number of decimals, announced when it changes.
inline void setDecimals(NodeData& out, const char* name, int8_t decimals)
{
    NodeDataValueAdd* add = out[name].getAdd();
    if (add && add->getDevicePreferedDecimals() != decimals) {
        add->setDevicePreferedDecimals(decimals);
        add->notifyVarChanged();
    }
}

// A latitude or longitude in degrees, kept in double (a float is 2 m off at
// 71 degrees) and wrapped only when outside [-180, 180), shown with
// `decimals` decimals.
inline void setPosition(NodeData& out, const char* name, double degrees, int8_t decimals)
{
    setDouble(out, name, MathUtils::positionModulo180(degrees), PhysicalUnit::ANGULAR_DEGREES_180);
    setDecimals(out, name, decimals);
}

} // namespace StreamValues
