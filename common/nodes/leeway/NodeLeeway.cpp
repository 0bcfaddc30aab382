/*
 * Computes one leeway per heading message by the method "Source" selects, then offsets, limits and
 * damps it and derives a course. The other inputs merely store values, and only those the selected
 * source uses, so they must have arrived before the heading that is to use them. A value still at
 * NaN makes the heading message end without a result. The filter state in DampedLeeway carries
 * over from one heading to the next, whereas the course is built from the undamped value.
 */
#include "nodes/leeway/NodeLeeway.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/lee_cur_tools/LeewayLimit.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"

CORVANE_NODE_KIND(NodeLeeway, "leeway");

namespace {

const char* const UNDER_CONSTRUCTION = "Under construction, source other settings";

struct SourceName {
    const char* text;
    NodeLeeway::Selection source;
};
// The hull-shape factor has no entry: a text that matches none of these exactly leaves Source at
// its default, which is that method.
const SourceName SOURCES[] = {
    {"LUT 2D", NodeLeeway::sel_LUT},           {"No Current", NodeLeeway::sel_NoCurrent},
    {"Current", NodeLeeway::sel_Current},       {"2D Sensor", NodeLeeway::sel_2D_Sensor},
    {"1D Sensor", NodeLeeway::sel_1D_Sensor},
};

} // namespace

NodeLeeway::NodeLeeway(const Json::Value& object) : WindNode(object)
{
    setState(WARNING, "DEPRECATED, replaced by LeeCurTools", true);
    // "revision" is read and ignored.
    declareOutput("Leeway", PhysicalUnit::ANGULAR_DEGREES_180, 0);
    declareOutput("Course", PhysicalUnit::ANGULAR_DEGREES_360);
    Heel_str = TopologyFile::member(object, "Heel");
    Heading_str = TopologyFile::member(object, "Heading");
    BoatSpeed_str = TopologyFile::member(object, "BoatSpeed");
    TransverseSpeed_str = TopologyFile::member(object, "TransverseSpeed");
    COG_str = TopologyFile::member(object, "COG");
    SOG_str = TopologyFile::member(object, "SOG");
    TideSet_str = TopologyFile::member(object, "TideSet");
    TideRate_str = TopologyFile::member(object, "TideRate");
    RawLeeway_str = TopologyFile::member(object, "Leeway");
    const std::string source = TopologyFile::member(object, "Source");
    for (const SourceName& s : SOURCES)
        if (source == s.text)
            Source = s.source;

    // Frozen in its notice, the node cannot show a refused setting: it is
    // logged and the default used. Without "Maximum" nothing is limited.
    const std::string name = getName();
    HullShapeFactor = WindSettings::numberOrDefault(object, "HullShapeFactor", 0, name);
    // A negative limit is taken by its size, like in LeewayLimit::apply().
    Maximum = std::fabs(WindSettings::numberOrDefault(object, "Maximum", INFINITY, name));
    Offset = WindSettings::numberOrDefault(object, "Offset", 0, name);
    float damping = std::fabs(WindSettings::numberOrDefault(object, "Damping", 0, name));
    // The cap also keeps the conversion to an unsigned integer below within range, which an
    // infinite or huge number would not be.
    if (damping > MAX_DAMPING) {
        Log << "WARNING, " << name << ": \"Damping\" above " << int(MAX_DAMPING) << ", limited to it" << std::endl;
        damping = MAX_DAMPING;
    }
    // The fraction is cut off: 0.05 gives 2, 100 gives 5000, and anything below 0.02 gives 0,
    // which switches the filter off.
    CoefDamping = uint32_t(damping * 50);
}

NodeLeeway::~NodeLeeway() = default;

void NodeLeeway::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    switch (input) {
    case 0:
        onHeading(msg);
        break;
    case 1:
        if (Source == sel_HullShapeFactor || Source == sel_2D_Sensor) {
            // The result is not checked: nothing is computed here, and onHeading() tests the
            // stored value for NaN before using it.
            readOrFail(msg, BoatSpeed_str, BoatSpeed, "No BoatSpeed data");
            if (Source == sel_2D_Sensor)
                readOrFail(msg, TransverseSpeed_str, TransverseSpeed, "No TransverseSpeed data");
        }
        break;
    case 2:
        if (Source == sel_NoCurrent || Source == sel_Current) {
            readOrFail(msg, COG_str, COG, "No COG data");
            if (Source == sel_Current)
                readOrFail(msg, SOG_str, SOG, "No SOG data");
        }
        break;
    case 3:
        if (Source == sel_Current && readOrFail(msg, TideSet_str, TideSet, "No TideSet data") &&
            readOrFail(msg, TideRate_str, TideRate, "No TideRate data"))
            setState(ERROR, "Under construction, source other settings 3", false);
        break;
    case 4:
        if (Source == sel_1D_Sensor)
            readOrFail(msg, RawLeeway_str, RawLeeway, "No Raw Leeway data");
        break;
    default:
        setState(ERROR, "Under construction, select other settings 5", false);
        break;
    }
    handled();
}

// Picks the raw leeway by source and, if there is one, passes it through the common steps at the
// end. Returning from within the switch means that no output is sent for this heading.
void NodeLeeway::onHeading(const NodeData* msg)
{
    if (!readOrFail(msg, Heading_str, Heading, "No Heading data"))
        return;
    float leeway = 0;
    switch (Source) {
    case sel_HullShapeFactor: {
        if (!readOrFail(msg, Heel_str, Heel, "No Heel data"))
            return;
        // True until input 1 has delivered a boat speed, so a heading that comes first only causes
        // a warning.
        if (std::isnan(BoatSpeed)) {
            setState(WARNING, "No BoatSpeed data", false);
            return;
        }
        float divisor = BoatSpeed * BoatSpeed;
        // Below 1 the divisor is held at 1, so a boat at rest does not divide by zero. Factor 10
        // and heel 20 give 8 degrees at speed 5 (200 / 25).
        if (BoatSpeed < 1) {
            BoatSpeed = 1;
            divisor = 1;
        }
        leeway = Heel * HullShapeFactor / divisor;
        break;
    }
    case sel_LUT:
        if (readOrFail(msg, Heel_str, Heel, "No Heel data"))
            setState(std::isnan(BoatSpeed) ? WARNING : ERROR,
                     std::isnan(BoatSpeed) ? "No BoatSpeed data" : UNDER_CONSTRUCTION, false);
        return;
    case sel_NoCurrent:
        if (std::isnan(COG)) {
            setState(WARNING, "No COG data", false);
            return;
        }
        // Without current the ground track is the water track, and its angle from the bow is the
        // leeway. Course 5 with heading 355 wraps from -350 to 10.
        leeway = MathUtils::modulo180(COG - Heading);
        break;
    case sel_Current:
        if (!std::isnan(TideSet) && !std::isnan(TideRate))
            setState(ERROR, UNDER_CONSTRUCTION, false);
        return;
    case sel_2D_Sensor:
        if (std::isnan(BoatSpeed) || std::isnan(TransverseSpeed))
            return;
        // Sideways over forward speed, turned into degrees in double precision before rounding to
        // float.
        leeway = float(double(std::atan2(TransverseSpeed, BoatSpeed)) * 57.2958);
        break;
    case sel_1D_Sensor:
        if (std::isnan(RawLeeway))
            return;
        leeway = RawLeeway;
        break;
    case sel_Error:
        return;
    }
    // The offset is added before the limit, so the sum stays within Maximum: 8 plus an offset of 3
    // under a limit of 10 gives 10.
    Leeway = LeewayLimit::apply(MathUtils::modulo180(leeway + Offset), Maximum);
    NodeData& out = m_nodeData[0];
    if (std::isnan(Leeway)) {
        // Beyond any angle (an infinite heel, say): shown, but kept out of
        // the filter, which would never recover from it.
        out["Leeway"] = Leeway;
    } else {
        // With a zero coefficient the value is taken over directly, and the filter is not called.
        // Otherwise the filter starts from 0, so the first outputs approach the leeway gradually.
        DampedLeeway = CoefDamping ? MathUtils::lowPassFilterFloat(DampedLeeway, Leeway, CoefDamping) : Leeway;
        out["Leeway"] = MathUtils::modulo180(DampedLeeway);
    }
    // The course through the water: the bow turned by the (undamped) leeway,
    // as the leeway is the track's angle from the bow.
    out["Course"] = MathUtils::modulo360(Heading + Leeway);
    // The state first: whoever sees the outputs sees it.
    setState(OPERATIONAL, "", false);
    sendResults();
}
