/*
 * Produces a velocity at each timed step, either the measured one unchanged or one that
 * m_virtualSpeedSensorIMU computes from velocity, rotation rates and, in mode 1, pitch and rake.
 * Settings are fixed in the constructor; onInput stores readings as they arrive, and step works on
 * the latest of each, so inputs may come at different rates. NaN means missing, and step sends
 * nothing unless the quantities its branch tests are present.
 */
#include "nodes/virtual_speed_sensor/NodeVirtualSpeedSensorIMU.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/ScalarInput.h"
#include "nodes/TopologyFile.h"

#include <cmath>
#include <limits>

CORVANE_NODE_KIND(NodeVirtualSpeedSensorIMU, "virtual_speed_sensor_IMU");

namespace {
const float NaN = std::numeric_limits<float>::quiet_NaN();
} // namespace

// Pitch and rake start as NaN so that the mode 1 computation cannot run before both have arrived.
NodeVirtualSpeedSensorIMU::NodeVirtualSpeedSensorIMU(const Json::Value& object)
    : TimedStepNode(object), m_foilRake(NaN), m_pitch(NaN)
{
    using TopologyFile::member;
    const Json::Value& through = TopologyFile::at(object, "through");
    m_passThrough = through.isBool() && through.asBool();
    // Numbers that single precision cannot hold, and a "procsType" that is
    // no whole number, are refused naming the key (the first one kept).
    std::string refused;
    long long procsType = 0;
    NodeSettings::integer(object, "procsType", procsType, refused);
    // Whole numbers other than 1 all fall back to mode 0, which has no angle output.
    m_procsType = procsType == 1 ? 1 : 0;
    m_signConvention = member(object, "signConvention");
    m_xVelName = member(object, "mappingXVel");
    m_yVelName = member(object, "mappingYVel");
    m_zVelName = member(object, "mappingZVel");
    m_xRotVelName = member(object, "mappingXRotVel");
    m_yRotVelName = member(object, "mappingYRotVel");
    m_zRotVelName = member(object, "mappingZRotVel");
    // Mode 0 uses neither angle: onInput skips inputs 1 and 2, and step does not ask for them.
    if (m_procsType == 1) {
        m_pitchName = member(object, "mappingPitch");
        m_rakeName = member(object, "mappingRake");
    }
    // The same `refused` string serves here, so the test below has to come after speedSwitch.
    auto number = [&](const char* key) { return NodeSettings::lenientNumber(object, key, refused); };
    const std::vector<float> arm = {number("xArmVect"), number("yArmVect"), number("zArmVect")};
    const float speedSwitch = number("speedSwitch");
    // Joins six definitions in a fixed order, velocities before rotation rates, each in its own
    // braces so that an empty one still holds its place as {}.
    std::string filters;
    for (const char* key :
         {"XVelFiltDef", "YVelFiltDef", "ZVelFiltDef", "XRotVelFiltDef", "YRotVelFiltDef", "ZRotVelFiltDef"})
        filters += "{" + member(object, key) + "}";
    m_xNewVelName = member(object, "mappingOutXVel");
    m_yNewVelName = member(object, "mappingOutYVel");
    m_zNewVelName = member(object, "mappingOutZVel");
    m_aoaName = member(object, "mappingOutAoA");

    if (!refused.empty()) {
        // Permanent: no timer is made and the node never steps.
        Log << getName() << ": " << refused << std::endl;
        setState(ERROR, refused, true);
    }

    std::string message;
    if (!m_virtualSpeedSensorIMU.Init(arm, {1, 1, 1}, speedSwitch, filters, message))
        Log << getName() << ": " << message << std::endl;

    NodeData& out = m_nodeData[0];
    // Values and units are set up front; step later assigns values alone.
    for (const std::string* name : {&m_xNewVelName, &m_yNewVelName, &m_zNewVelName}) {
        out[*name] = 0.0f;
        out[*name].setUnit(PhysicalUnit::METERS_PER_SECOND);
    }
    if (m_procsType == 1) {
        out[m_aoaName] = 0.0f;
        out[m_aoaName].setUnit(PhysicalUnit::ANGULAR_DEGREES);
    }
}

// Stores each reading as it is, so a NaN replaces an earlier good value and step finds it missing.
// `msg` must not be null.
void NodeVirtualSpeedSensorIMU::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    switch (input) {
    case 0:
        m_input.velX = ScalarInput::reading(*msg, m_xVelName);
        m_input.velY = ScalarInput::reading(*msg, m_yVelName);
        m_input.velZ = ScalarInput::reading(*msg, m_zVelName);
        break;
    case 1:
        if (m_procsType == 1)
            m_pitch = ScalarInput::reading(*msg, m_pitchName);
        break;
    case 2:
        if (m_procsType == 1)
            m_foilRake = ScalarInput::reading(*msg, m_rakeName);
        break;
    case 3:
        m_input.rollVel = ScalarInput::reading(*msg, m_xRotVelName);
        m_input.pitchVel = ScalarInput::reading(*msg, m_yRotVelName);
        m_input.yawVel = ScalarInput::reading(*msg, m_zRotVelName);
        break;
    default:
        break;
    }
}

bool NodeVirtualSpeedSensorIMU::step()
{
    const aUtilities::VirtSpeedSensorInIMU& in = m_input;
    const bool velocities = !std::isnan(in.velX) && !std::isnan(in.velY) && !std::isnan(in.velZ);
    // A NaN rate fed to a filter would stay in its history for good: a step
    // without all six quantities leaves the filters untouched.
    const bool rates = !std::isnan(in.rollVel) && !std::isnan(in.pitchVel) && !std::isnan(in.yawVel);
    // Mode 1 widens what the computed branch requires from six quantities to eight, adding pitch
    // and rake.
    const bool aoa = m_procsType == 1;
    NodeData& out = m_nodeData[0];
    bool written = false;
    // Passing through needs the three velocities alone; missing rates do not hold it back. The
    // angle is plain rake plus pitch, so 2 and 3 give 5, and it is NaN while either is missing.
    if (m_passThrough) {
        if (velocities) {
            out[m_xNewVelName] = in.velX;
            out[m_yNewVelName] = in.velY;
            out[m_zNewVelName] = in.velZ;
            if (aoa)
                out[m_aoaName] = m_foilRake + m_pitch;
            written = true;
        }
    } else if (velocities && rates && (!aoa || (!std::isnan(m_pitch) && !std::isnan(m_foilRake)))) {
        std::string message;
        if (aoa)
            m_virtualSpeedSensorIMU.Process(in, m_pitch, m_foilRake, message);
        else
            m_virtualSpeedSensorIMU.Process(in, message);
        const aUtilities::VelocitiesIMU v = m_virtualSpeedSensorIMU.GetNewVel();
        out[m_xNewVelName] = v.x;
        out[m_yNewVelName] = v.y;
        out[m_zNewVelName] = v.z;
        if (aoa)
            out[m_aoaName] = m_virtualSpeedSensorIMU.GetAoa();
        written = true;
    }
    // Returning here leaves `out` as the last successful step wrote it, and nothing is sent.
    if (!written) {
        setState(WARNING, "Missing Input", false);
        return false;
    }
    setState(OPERATIONAL, "", false);
    send(&out, 0);
    return true;
}
