/*
 * Adds the boat's own motion to the true wind to get back the wind felt on board. Leeway and boat
 * speed messages only refresh members; a true wind message reads its angle, then its speed, and
 * runs the vector sum over whatever the other two inputs left last. m_status gathers the state of
 * the three inputs for compute(): errors hold it back, warnings turn both outputs into NAN. While
 * configured() is false, onInput() drops its messages.
 */
#include "nodes/wind/NodeWindApparent.h"

#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"

#include <cmath>

CORVANE_NODE_KIND(NodeWindApparent, "wind_apparent");

namespace {

// The four values have separate single bits, so several can be set together without one hiding
// another; a further value needs a bit of its own.
const WindStatus::Value TRUE_ANGLE{0x01, "Nan Received as TWA undamp data", 0x01, "No TWA undamp data in input",
                                   "No TWA undamp data received yet"};
const WindStatus::Value TRUE_SPEED{0x02, "Nan Received as TWS undamp data", 0x02, "No TWS undamp data in input",
                                   "No TWS undamp data received yet"};
const WindStatus::Value LEEWAY{0x04, "Nan Received as Leeway data", 0x04, "No Leeway data in input",
                               "No Leeway data received yet"};
const WindStatus::Value BOAT_SPEED{0x08, "Nan Received as BoatSpeed data", 0x08, "No BoatSpeed data in input",
                                   "No BoatSpeed data received yet"};
const WindStatus::Timeout TIMEOUTS[] = {
    {0, 0x10, "Time out : No wind data in input 0"},
    {1, 0x20, "Time out : No leeway data in input 1"},
    {2, 0x40, "Time out : No bsp data in input 2"},
};
constexpr uint16_t OTHER_INPUT = 0x10;

} // namespace

NodeWindApparent::NodeWindApparent(const Json::Value& object) : WindStage(object, 1)
{
    if (!configured())
        return;
    declareOutput("AWA_undamp", PhysicalUnit::ANGULAR_DEGREES_180);
    declareOutput("AWS_undamp", PhysicalUnit::NAUTICAL_KNOTS);
    m_trueAngleName = TopologyFile::member(object, "TWA_undamp");
    m_trueSpeedName = TopologyFile::member(object, "TWS_undamp");
    m_leewayName = TopologyFile::member(object, "Leeway");
    m_boatSpeedName = TopologyFile::member(object, "BoatSpeed");
    std::string error;
    // The first setting refused ends the test, so error holds the text of that one and no value
    // gets registered with expect().
    if (!WindSettings::flag(object, "WTPlike", false, m_wtpLike, error) ||
        !WindSettings::flag(object, "TwRefToCourse", true, m_twRefToCourse, error)) {
        refuse(error);
        return;
    }
    m_status.reset();
    for (const WindStatus::Value* v : {&TRUE_ANGLE, &TRUE_SPEED, &LEEWAY, &BOAT_SPEED})
        m_status.expect(*v);
}

NodeWindApparent::~NodeWindApparent() = default;

void NodeWindApparent::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!configured())
        return;
    m_status.begin(input, TIMEOUTS);
    switch (input) {
    case 0:
        // The angle has to be read before the speed: compute() runs straight after the speed, and
        // would otherwise pair it with the previous message's angle.
        m_status.read(msg, m_trueAngleName, m_trueAngle, TRUE_ANGLE);
        if (m_status.read(msg, m_trueSpeedName, m_trueSpeed, TRUE_SPEED) && !m_status.errors())
            compute();
        break;
    case 1:
        m_status.read(msg, m_leewayName, m_leeway, LEEWAY);
        break;
    case 2:
        m_status.read(msg, m_boatSpeedName, m_boatSpeed, BOAT_SPEED);
        break;
    default:
        m_status.fail(OTHER_INPUT, "Under construction, select other settings");
        break;
    }
    conclude();
}

void NodeWindApparent::compute()
{
    NodeData& out = m_nodeData[0];
    if (m_status.warnings()) {
        out["AWA_undamp"] = NAN;
        out["AWS_undamp"] = NAN;
    } else {
        // In the frame of the course through water, the boat's own motion
        // adds its speed along that course to the true wind.
        const float a = (m_twRefToCourse ? m_trueAngle : m_trueAngle - m_leeway) * D2R;
        // With angle 90, wind 10, boat speed 10, leeway 5 and default settings, y is 10 and x is
        // 10 / cos 5 = 10.04, so t is 44.9. Adding the leeway turns it from the course to the bow:
        // 49.9 degrees at 14.2 knots.
        const float y = m_trueSpeed * std::sin(a);
        const float x = m_boatSpeed / std::cos(m_leeway * D2R) + m_trueSpeed * std::cos(a);
        const float t = std::atan2(y, x) * R2D;
        out["AWA_undamp"] = MathUtils::modulo180(m_wtpLike ? t : m_leeway + t);
        out["AWS_undamp"] = std::sqrt(x * x + y * y);
    }
    sendWithStatus();
}
