/*
 * Translates messages from two naming schemes into one, driven by a table that holds each output
 * name with its unit, its field name in either scheme and the range its angle is folded into. The
 * constructor sets the values to NaN with their units; onInput() picks the scheme from the group
 * name, overwrites the values in that same output message and sends it.
 */
#include "nodes/wtp_navdata/NodeNavData.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "utils/math/MathUtils.h"

#include <cmath>
#include <string>

CORVANE_NODE_KIND(NodeNavData, "navdata");

namespace {

enum Fold { NONE, FOLD_180, FOLD_360 };

struct Renaming {
    const char* out;
    PhysicalUnit::UNIT unit;
    const char* wtp;
    const char* h5000;
    Fold fold;
};

const Renaming RENAMINGS[] = {
    {"BSP", PhysicalUnit::NAUTICAL_KNOTS, "Boatspeed", "Boat Speed", NONE},
    {"TWA", PhysicalUnit::ANGULAR_DEGREES_180, "TW_angle", "True Wind Angle", FOLD_180},
    {"TWD", PhysicalUnit::ANGULAR_DEGREES_360, "TW_dirn", "True Wind Direction", FOLD_360},
    {"TWS", PhysicalUnit::NAUTICAL_KNOTS, "TW_speed", "True Wind Speed", NONE},
    {"AWS", PhysicalUnit::NAUTICAL_KNOTS, "AW_speed", "Apparent Wind Speed", NONE},
    {"AWA", PhysicalUnit::ANGULAR_DEGREES_180, "AW_angle", "Apparent Wind Angle", FOLD_180},
};

// Wraps angles into the range that goes with their declared unit; speeds pass through unchanged.
float fold(float value, Fold f)
{
    switch (f) {
    case FOLD_180: return MathUtils::modulo180(value);
    case FOLD_360: return MathUtils::modulo360(value);
    case NONE: break;
    }
    return value;
}

} // namespace

NodeNavData::NodeNavData(const Json::Value& object) : Node(object)
{
    // "revision" is read and ignored.
    for (const Renaming& r : RENAMINGS) {
        NodeDataValue& v = m_nodeData[0][r.out];
        v = NAN;
        v.setUnit(r.unit);
    }
}

NodeNavData::~NodeNavData() = default;

void NodeNavData::onInput(const NodeData* data, uint8_t, uint8_t)
{
    const std::string group = data->getName();
    bool wtp = group == SOURCE_WTP;
    if (!wtp && group != SOURCE_H5000) {
        // Nothing is sent for an unknown group and the output keeps its last values. The error is
        // not permanent: the next message of a known source sets OPERATIONAL again.
        setState(ERROR, "Unknown data source:" + group, false);
        return;
    }
    NodeData& out = m_nodeData[0];
    for (const Renaming& r : RENAMINGS) {
        const char* name = wtp ? r.wtp : r.h5000;
        // Integer, Float and Double read as float; any other type reads NaN
        // and is logged as its name + " is not scalar".
        const float v = data->has(name) ? data->get(name).asFloat() : NAN;
        out[r.out] = fold(v, r.fold);
    }
    setState(OPERATIONAL, "", false);
    send(&out, 0);
}
