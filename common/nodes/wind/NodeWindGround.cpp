/*
 * Turns the wind over the water into the wind over the ground by taking off the tidal stream as a
 * vector. Tide messages only store set and rate; a wind message reads direction and speed, then
 * computes with the tide stored last, so the output follows the rhythm of input 0. Errors in
 * m_status hold the computation back, and warnings make both outputs NAN.
 */
#include "nodes/wind/NodeWindGround.h"

#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "utils/math/MathUtils.h"

#include <cmath>

CORVANE_NODE_KIND(NodeWindGround, "wind_ground");

namespace {

const WindStatus::Value DIRECTION{0x01, "Nan Received as TWD data", 0x01, "No TWD data in input",
                                  "No TWD data received yet"};
const WindStatus::Value SPEED{0x02, "Nan Received as TWS data", 0x02, "No TWS data in input",
                              "No TWS data received yet"};
const WindStatus::Value TIDE_SET{0x04, "Nan Received as TideSet data", 0x04, "No TideSet data in input",
                                 "No TideSet data received yet"};
const WindStatus::Value TIDE_RATE{0x08, "Nan Received as TideRate data", 0x08, "No TideRate data in input",
                                  "No TideRate data received yet"};
const WindStatus::Timeout TIMEOUTS[] = {
    {0, 0x10, "Time out : No wind data in input 0"},
    {1, 0x20, "Time out : No tide data in input 1"},
};
constexpr uint16_t OTHER_INPUT = 0x10;

} // namespace

NodeWindGround::NodeWindGround(const Json::Value& object) : WindStage(object, 1)
{
    if (!configured())
        return;
    declareOutput("GW_direction", PhysicalUnit::ANGULAR_DEGREES_360);
    declareOutput("GW_speed", PhysicalUnit::NAUTICAL_KNOTS);
    m_windDirectionName = TopologyFile::member(object, "TWD_disp");
    m_windSpeedName = TopologyFile::member(object, "TWS_disp");
    m_tideSetName = TopologyFile::member(object, "TideSet");
    m_tideRateName = TopologyFile::member(object, "TideRate");
    m_status.reset();
    // The tide is waited for as well as the wind: its members start at NAN, not at 0, so slack
    // water has to be received as a rate of 0 and is not assumed.
    for (const WindStatus::Value* v : {&DIRECTION, &SPEED, &TIDE_SET, &TIDE_RATE})
        m_status.expect(*v);
}

NodeWindGround::~NodeWindGround() = default;

void NodeWindGround::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!configured())
        return;
    m_status.begin(input, TIMEOUTS);
    switch (input) {
    case 0:
        // Direction first, then speed: the speed's reading triggers compute(), which needs both
        // from the same message.
        m_status.read(msg, m_windDirectionName, m_windDirection, DIRECTION);
        if (m_status.read(msg, m_windSpeedName, m_windSpeed, SPEED) && !m_status.errors())
            compute();
        break;
    case 1:
        // No result is sent from here. A new tide shows in the outputs with the next wind message.
        m_status.read(msg, m_tideSetName, m_tideSet, TIDE_SET);
        m_status.read(msg, m_tideRateName, m_tideRate, TIDE_RATE);
        break;
    default:
        m_status.fail(OTHER_INPUT, "!!! Under construction, select other settings !!!");
        break;
    }
    conclude();
}

void NodeWindGround::compute()
{
    NodeData& out = m_nodeData[0];
    if (m_status.warnings()) {
        out["GW_direction"] = NAN;
        out["GW_speed"] = NAN;
    } else {
        // The wind comes from its direction; the stream sets towards its own:
        // over the ground, the stream's vector is taken off the wind's.
        const float wind = m_windDirection * D2R;
        const float set = m_tideSet * D2R;
        // Sine gives the east part and cosine the north part, since directions count clockwise
        // from north. Wind 10 from 0 with a stream of 2 setting to 90 gives y = -2 and x = 10:
        // atan2 yields -11.3, wrapped to 348.7, at 10.2 knots. A stream of 2 setting to 0, against
        // the wind's blow, leaves 8 knots.
        const float y = m_windSpeed * std::sin(wind) - m_tideRate * std::sin(set);
        const float x = m_windSpeed * std::cos(wind) - m_tideRate * std::cos(set);
        out["GW_direction"] = MathUtils::modulo360(std::atan2(y, x) * R2D);
        out["GW_speed"] = std::sqrt(x * x + y * y);
    }
    sendWithStatus();
}
