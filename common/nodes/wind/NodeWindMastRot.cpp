/*
 * Turns the wind angle measured on a rotating mast into one relative to the boat, by adding the
 * mast's rotation and, if wanted, its twist. Messages on inputs 1 and 2 only update the stored
 * mast values; a masthead message reads angle and speed and then computes with them. m_status
 * links the inputs: its errors stop the computation, its warnings blank the outputs with NAN, and
 * its timeout for the twist input decides whether the twist still counts.
 */
#include "nodes/wind/NodeWindMastRot.h"

#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"

#include <cmath>

CORVANE_NODE_KIND(NodeWindMastRot, "wind_mastrot");

namespace {

const WindStatus::Value ANGLE{0x01, "Nan Received as MHU_angle data", 0x01, "No MHU_angle data in input",
                              "No MHU_angle data received yet"};
const WindStatus::Value SPEED{0x02, "Nan Received as MHU speed data", 0x02, "No MHU speed data in input",
                              "No MHU speed data received yet"};
// The mast angle and twist start at 0: nothing to wait for.
const WindStatus::Value MAST_ANGLE{0x04, "Nan Received as Mast Angle data", 0x04, "No Mast Angle data in input",
                                   nullptr};
const WindStatus::Value MAST_TWIST{0x08, "Nan Received as Mast Twist data", 0x08, "No Mast Twist data in input",
                                   nullptr};
// A timed-out twist input only drops the twist from the sum.
const WindStatus::Timeout TIMEOUTS[] = {
    {0, 0x10, "Time out : No MHU data in input 0"},
    {1, 0x20, "Time out : No Mast angle data in input 1"},
};
constexpr uint16_t OTHER_INPUT = 0x80;
constexpr uint8_t TWIST_INPUT = 2;

} // namespace

NodeWindMastRot::NodeWindMastRot(const Json::Value& object) : WindStage(object, 1)
{
    if (!configured())
        return;
    declareOutput("MW_angle", PhysicalUnit::ANGULAR_DEGREES_180);
    declareOutput("MW_speed", PhysicalUnit::NAUTICAL_KNOTS);
    m_angleName = TopologyFile::member(object, "MHU_angle");
    m_speedName = TopologyFile::member(object, "MHU_speed");
    m_mastAngleName = TopologyFile::member(object, "RotatingMastAngle");
    m_mastTwistName = TopologyFile::member(object, "MastTwist");
    std::string error;
    if (!WindSettings::flag(object, "Bypass", false, m_bypass, error) ||
        !WindSettings::flag(object, "UseTwist", false, m_useTwist, error)) {
        refuse(error);
        return;
    }
    m_status.reset();
    // Only the masthead values are registered; the node can send before any mast message has come,
    // with a rotation of 0.
    m_status.expect(ANGLE);
    m_status.expect(SPEED);
}

NodeWindMastRot::~NodeWindMastRot() = default;

void NodeWindMastRot::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!configured())
        return;
    m_status.begin(input, TIMEOUTS);
    switch (input) {
    case 0:
        // The angle must be stored before the speed's reading starts compute(), or the old angle
        // would go out with the new speed.
        m_status.read(msg, m_angleName, m_angle, ANGLE);
        if (m_status.read(msg, m_speedName, m_speed, SPEED) && !m_status.errors())
            compute();
        break;
    case 1:
        // Read in bypass mode too: its absence is still an error there.
        m_status.read(msg, m_mastAngleName, m_mastAngle, MAST_ANGLE);
        break;
    case TWIST_INPUT:
        // A twist that does not enter the sum is not read, so a bad one cannot raise an error or a
        // warning.
        if (!m_bypass && m_useTwist)
            m_status.read(msg, m_mastTwistName, m_mastTwist, MAST_TWIST);
        break;
    default:
        m_status.fail(OTHER_INPUT, "Under construction, select other settings");
        break;
    }
    conclude();
}

void NodeWindMastRot::compute()
{
    NodeData& out = m_nodeData[0];
    // Tested ahead of the bypass, so a warning blanks a bypassed angle too.
    if (m_status.warnings()) {
        out["MW_speed"] = NAN;
        out["MW_angle"] = NAN;
    } else {
        out["MW_speed"] = m_speed;
        // The bypassed angle is not even wrapped. Otherwise 170 with a mast angle of 15 gives 185,
        // wrapped to -175, and a twist of 3 makes it 188, wrapped to -172. m_mastTwist keeps its
        // last reading when input 2 falls silent, so without the timeout test an old twist would
        // stay in the sum.
        if (m_bypass)
            out["MW_angle"] = m_angle;
        else if (!m_useTwist || m_status.timedOut(TWIST_INPUT))
            out["MW_angle"] = MathUtils::modulo180(m_angle + m_mastAngle);
        else
            out["MW_angle"] = MathUtils::modulo180(m_angle + m_mastAngle + m_mastTwist);
    }
    sendWithStatus();
}
