/*
 * Shifts the masthead angle by a fixed offset and reports that offset as the mast twist. Input 0
 * drives the output through onWind(); inputs 1 and 2 pass through readItems(), which stores the
 * attitudes and reports the first bad one, but no result is computed from them. With either sensor
 * source selected, wind messages end in an ERROR and nothing is sent. Whatever the outcome, a
 * configured node calls handled() once per message.
 */
#include "nodes/wind/NodeWindMastTwist.h"

#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/NodeSettings.h"
#include "utils/math/MathUtils.h"

#include <cmath>

CORVANE_NODE_KIND(NodeWindMastTwist, "wind_masttwist");

namespace {

const char* const UNDER_CONSTRUCTION = "!!! Under construction, select other settings !!!";

} // namespace

NodeWindMastTwist::NodeWindMastTwist(const Json::Value& object) : WindNode(object)
{
    // "revision" is read and ignored.
    m_angleName = TopologyFile::member(object, "Angle");
    m_speedName = TopologyFile::member(object, "Speed");
    m_headingName = TopologyFile::member(object, "Heading");
    m_heelName = TopologyFile::member(object, "Heel");
    m_trimName = TopologyFile::member(object, "Trim");
    m_mastHeadingName = TopologyFile::member(object, "MastHeading");
    m_mastHeelName = TopologyFile::member(object, "MastHeel");
    m_mastTrimName = TopologyFile::member(object, "MastTrim");
    // The texts must match exactly; any other one leaves m_source at twist_NoSensor, the one
    // source for which onWind() sends.
    const std::string source = TopologyFile::member(object, "Source");
    if (source == "Top of mast FOG INS")
        m_source = twist_DualINS;
    else if (source == "Fiber optic sensing")
        m_source = twist_FO;
    std::string error;
    m_configured = NodeSettings::number(object, "Offset", 0.0f, m_offset, error);
    // A refused setting outranks the notice: either state is for good, so
    // only one of them can be shown.
    if (!m_configured) {
        setState(ERROR, error, true);
        return;
    }
    // Set for good, and before the outputs are declared. A node whose offset was refused has
    // returned by now and declares none.
    setState(WARNING, "DEPRECATED, replaced by WindMastRot", true);
    declareOutput("Angle", PhysicalUnit::ANGULAR_DEGREES_180);
    declareOutput("Speed", PhysicalUnit::NAUTICAL_KNOTS);
    declareOutput("MastTwist", PhysicalUnit::ANGULAR_DEGREES_180);
}

NodeWindMastTwist::~NodeWindMastTwist() = default;

// The destination is written before it is checked, so a failed item overwrites the member with the
// bad value, while the items after it keep their older ones. Item holds references and the callers
// pass a temporary array, so the items must not be kept beyond the call.
bool NodeWindMastTwist::readItems(const NodeData* msg, const Item (&items)[3])
{
    for (const Item& it : items) {
        it.dst = readFloat(msg, it.name);
        if (!std::isfinite(it.dst)) {
            setState(ERROR, it.reason, false);
            return false;
        }
    }
    return true;
}

void NodeWindMastTwist::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_configured)
        return;
    switch (input) {
    case 0:
        onWind(msg);
        break;
    case 1:
        // With another source the message is accepted unread, and missing attitude values raise no
        // error.
        if (m_source == twist_DualINS)
            readItems(msg, {{m_headingName, m_heading, "!!! No Heading data !!!"},
                            {m_heelName, m_heel, "!!! No Heel data !!!"},
                            {m_trimName, m_trim, "!!! No Trim data !!!"}});
        break;
    case 2:
        if (m_source == twist_DualINS)
            readItems(msg, {{m_mastHeadingName, m_mastHeading, "!!! No Mast Heading data !!!"},
                            {m_mastHeelName, m_mastHeel, "!!! No Mast Heel data !!!"},
                            {m_mastTrimName, m_mastTrim, "!!! No Mast Trim data !!!"}});
        break;
    default:
        setState(ERROR, UNDER_CONSTRUCTION, false);
        break;
    }
    handled();
}

void NodeWindMastTwist::onWind(const NodeData* msg)
{
    m_angle = readFloat(msg, m_angleName);
    if (!std::isfinite(m_angle)) {
        setState(ERROR, "!!! No Angle data !!!", false);
        return;
    }
    m_speed = readFloat(msg, m_speedName);
    if (!std::isfinite(m_speed)) {
        setState(ERROR, "!!! No Speed data !!!", false);
        return;
    }
    // Checked after the readings, so missing wind data is reported ahead of the unsupported
    // source.
    if (m_source != twist_NoSensor) {
        setState(ERROR, UNDER_CONSTRUCTION, false);
        return;
    }
    NodeData& out = m_nodeData[0];
    out["Angle"] = MathUtils::modulo180(m_offset + m_angle);
    out["Speed"] = m_speed;
    // No measurement enters here. With an offset of 5, an angle of 178 goes out as -177 and the
    // twist as 5.
    out["MastTwist"] = MathUtils::modulo180(m_offset);
    // The state first: whoever sees the outputs sees it.
    setState(OPERATIONAL, "", false);
    sendResults();
}
