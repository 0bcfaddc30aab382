/*
 * Hands the wind angle and speed of an incoming message on to output 0 in three separate nodes.
 * Each constructor takes from the settings the names under which the values are looked up, plus
 * the mode, and prepares output 0. onInput then reads by those names, writes the output, sets
 * OPERATIONAL and sends, in that order. When the mode does not allow this, the node sets ERROR and
 * sends nothing, so output 0 keeps its earlier content.
 */
#include "nodes/wind/NodeWindPassThrough.h"

#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"

#include <cmath>

CORVANE_NODE_KIND(NodeWindDensity, "wind_density");
CORVANE_NODE_KIND(NodeWindMMHUprediction, "wind_mmhu_prediction");
CORVANE_NODE_KIND(NodeWindFailSafe, "wind_failsafe");

namespace {

const char* const NO_ANGLE = "!!! No Angle data !!!";
const char* const NO_SPEED = "!!! No Speed data !!!";

} // namespace

// ---- wind_density ----

NodeWindDensity::NodeWindDensity(const Json::Value& object) : WindNode(object)
{
    // "revision" is read and ignored.
    declareOutput("Angle", PhysicalUnit::ANGULAR_DEGREES_180);
    declareOutput("Speed", PhysicalUnit::NAUTICAL_KNOTS);
    declareOutput("AirDensity", PhysicalUnit::KILOGRAMS_PER_CUBIC_METER);
    // A constant, so output 0 already holds the density before the first wind message.
    m_nodeData[0]["AirDensity"] = STANDARD_AIR_DENSITY;
    m_angleName = TopologyFile::member(object, "Angle");
    m_speedName = TopologyFile::member(object, "Speed");
    m_barometricPressureName = TopologyFile::member(object, "BarometricPressure");
    m_airTemperatureName = TopologyFile::member(object, "AirTemperature");
    m_hygrometerName = TopologyFile::member(object, "Hygrometer");
    std::string error;
    // A "Bypass" that cannot be read leaves m_configured false; onInput then drops every message
    // and the permanent ERROR set here stays the node's last word.
    m_configured = WindSettings::flag(object, "Bypass", false, m_bypass, error);
    if (!m_configured)
        setState(ERROR, error, true);
}

NodeWindDensity::~NodeWindDensity() = default;

void NodeWindDensity::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_configured)
        return;
    switch (input) {
    case 0:
        onWind(msg);
        break;
    // The reads are chained: the first one that fails ends the chain, so with no pressure the
    // temperature and the hygrometer are not looked at. Success sets no state here; in this class
    // OPERATIONAL comes from onWind alone.
    case 1:
        // Present is all they need to be: no density model uses them yet.
        if (readOrFail(msg, m_barometricPressureName, m_barometricPressure, "!!! No BarometricPressure data !!!") &&
            readOrFail(msg, m_airTemperatureName, m_airTemperature, "!!! No AirTemperature data !!!"))
            readOrFail(msg, m_hygrometerName, m_hygrometer, "!!! No Hygrometer data !!!");
        break;
    default:
        setState(ERROR, "!!! Under construction, select other settings !!!", false);
        break;
    }
    handled();
}

void NodeWindDensity::onWind(const NodeData* msg)
{
    // Both values must come from the same message before output 0 is touched, so a new angle is
    // never sent with an old speed.
    if (!readOrFail(msg, m_angleName, m_angle, NO_ANGLE) || !readOrFail(msg, m_speedName, m_speed, NO_SPEED))
        return;
    // Tested after the reads, so a message without angle or speed returns before the mode matters.
    if (!m_bypass) {
        setState(ERROR, "!!! In construction, Select another setting !!!", false);
        return;
    }
    NodeData& out = m_nodeData[0];
    // Wrapped to [-180, 180): 190 becomes -170, and 180 becomes -180.
    out["Angle"] = MathUtils::modulo180(m_angle);
    out["Speed"] = m_speed;
    out["AirDensity"] = STANDARD_AIR_DENSITY;
    // The state first: whoever sees the outputs sees it.
    setState(OPERATIONAL, "", false);
    sendResults();
}

// ---- wind_mmhu_prediction ----

NodeWindMMHUprediction::NodeWindMMHUprediction(const Json::Value& object) : WindNode(object)
{
    // "revision" is read and ignored.
    declareOutput("Angle", PhysicalUnit::ANGULAR_DEGREES_180);
    declareOutput("Speed", PhysicalUnit::NAUTICAL_KNOTS);
    m_angleLabel = TopologyFile::member(object, "Angle");
    m_speedLabel = TopologyFile::member(object, "Speed");
    std::string error;
    m_configured = WindSettings::flag(object, "Bypass", false, m_bypass, error);
    if (!m_configured)
        setState(ERROR, error, true);
}

NodeWindMMHUprediction::~NodeWindMMHUprediction() = default;

// The input number is not looked at: a message on any input is treated as wind.
void NodeWindMMHUprediction::onInput(const NodeData* msg, uint8_t, uint8_t)
{
    if (!m_configured)
        return;
    float angle = NAN, speed = NAN;
    NodeData& out = m_nodeData[0];
    if (!m_bypass) {
        setState(ERROR, "!!! Under construction, Select Bypass !!!", false);
    } else if (readOrFail(msg, m_angleLabel, angle, NO_ANGLE)) {
        // Kept even when the speed is missing; sent with the next good message.
        out["Angle"] = MathUtils::modulo180(angle);
        if (readOrFail(msg, m_speedLabel, speed, NO_SPEED)) {
            out["Speed"] = speed;
            setState(OPERATIONAL, "", false);
            sendResults();
        }
    }
    handled();
}

// ---- wind_failsafe ----

uint8_t readPriority(const std::string& text)
{
    // The position gives the number: "MHU 2" at index 1 returns 2, which keeps 0 free for "no
    // unit". The match is exact, so "MHU2" or "mhu 2" also gives 0.
    static const char* const UNITS[] = {"MHU 1", "MHU 2", "MHU 3"};
    for (uint8_t i = 0; i < 3; ++i)
        if (text == UNITS[i])
            return uint8_t(i + 1);
    return 0;
}

NodeWindFailSafe::NodeWindFailSafe(const Json::Value& object) : WindNode(object)
{
    // Permanent: the engine shows this whatever the messages do.
    setState(WARNING, "DEPRECATED, replaced by FailSafe", true);
    // "revision" is read and ignored.
    m_angleLabel = TopologyFile::member(object, "Angle");
    m_speedLabel = TopologyFile::member(object, "Speed");
    m_forcedMHU = readPriority(TopologyFile::member(object, "ForcedMHU"));
    m_highPriority = readPriority(TopologyFile::member(object, "HighPriority"));
    // The forced unit wins: "MHU 3" forced with "MHU 1" as high priority selects 3. With none
    // forced the high priority unit is selected, but that only fills "MHU_selected", since onInput
    // passes no wind without a forced unit.
    m_selected = m_forcedMHU != 0 ? m_forcedMHU : m_highPriority;
    declareOutput("Angle", PhysicalUnit::ANGULAR_DEGREES_180);
    declareOutput("Speed", PhysicalUnit::NAUTICAL_KNOTS);
    NodeDataValue& selected = m_nodeData[0]["MHU_selected"];
    selected = int32_t(m_selected);
    selected.setUnit(PhysicalUnit::UNSET);
}

NodeWindFailSafe::~NodeWindFailSafe() = default;

void NodeWindFailSafe::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    float angle = NAN, speed = NAN;
    NodeData& out = m_nodeData[0];
    // A "ForcedMHU" text that readPriority does not know counts as not forced and ends here too.
    // Past this test m_selected equals m_forcedMHU, so it is 1 to 3; units count from 1 and inputs
    // from 0, so "MHU 3" is read from input 2.
    if (m_forcedMHU == 0) {
        setState(ERROR, "!!! Under construction, Force MHU !!!", false);
    } else if (input == m_selected - 1) {
        // The other units' inputs are ignored.
        out["MHU_selected"] = int32_t(m_selected);
        if (readOrFail(msg, m_angleLabel, angle, NO_ANGLE)) {
            out["Angle"] = MathUtils::modulo180(angle);
            if (readOrFail(msg, m_speedLabel, speed, NO_SPEED)) {
                out["Speed"] = speed;
                setState(OPERATIONAL, "", false);
                sendResults();
            }
        }
    }
    // Reached for the ignored inputs as well, so each message is marked handled whichever unit it
    // came from.
    handled();
}
