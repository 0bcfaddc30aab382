/*
 * Reads the settings of the ride height model, feeds it live inputs and publishes its results. The
 * constructor sizes everything once: names, readings and output points sit in parallel lists, so
 * one index means the same sensor or point here and in RideHeight. onInput() stores roll, pitch
 * and readings as they come; step() consumes the readings, runs the model and sends when all
 * heights are numbers. NaN stands for a missing value throughout, and a refused setting stops the
 * node for good.
 */
#include "nodes/ride_height/NodeRideHeight.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/ScalarInput.h"
#include "nodes/TopologyFile.h"

#include <algorithm>
#include <cmath>
#include <limits>

CORVANE_NODE_KIND(NodeRideHeight, "ride_height");

using aUtilities::XYZPoint;

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// The numbers are read through this one and the counts through the whole
// number reader: a number that single precision cannot hold, or a count that
// is no whole number, puts the error naming its key in `refused` (the first
// one kept) and reads 0.
float number(const Json::Value& object, const char* key, std::string& refused)
{
    return NodeSettings::lenientNumber(object, key, refused);
}

XYZPoint position(const Json::Value& object, const std::string& prefix, std::string& refused)
{
    return XYZPoint(number(object, (prefix + "X").c_str(), refused), number(object, (prefix + "Y").c_str(), refused),
                    number(object, (prefix + "Z").c_str(), refused));
}

} // namespace

NodeRideHeight::NodeRideHeight(const Json::Value& object) : TimedStepNode(object), m_roll(NaN), m_pitch(NaN)
{
    // One string serves all the reads below, so the settings are checked once, after the last of
    // them.
    std::string refused;
    const float filterDuration = number(object, "filterDuration", refused);
    const float minRange = number(object, "sensorMinRange", refused);
    const float maxRange = number(object, "sensorMaxRange", refused);
    // Any value but 1 counts as 0, so step() and RideHeight::Init() have two cases to tell apart.
    m_coordSystem = NodeSettings::integer(object, "coordSystem", refused) == 1 ? 1 : 0;
    const float lag = number(object, "heightSlopeLagDuration", refused);
    const float deadband = number(object, "heightVariationDeadband", refused);
    // Only sensors 1 to 6 have an input.
    const long long count = NodeSettings::integer(object, "sensorCount", refused);
    // Clamped while still 64 bits wide, then narrowed: 9 gives 6, -2 gives 0, and a count too
    // large for an int gives 6 rather than a cut-off number.
    const int sensorCount = int(std::min<long long>(std::max<long long>(count, 0), MAX_SENSORS));
    m_rollName = TopologyFile::member(object, "mappingRoll");
    m_pitchName = TopologyFile::member(object, "mappingPitch");

    std::vector<XYZPoint> sensors;
    for (int k = 1; k <= sensorCount; ++k) {
        const std::string n = std::to_string(k);
        // Sensor k lands at index k - 1, the index onInput() derives from the input number.
        m_sensorNames.push_back(TopologyFile::member(object, ("mappingSensor_" + n).c_str()));
        sensors.push_back(position(object, "sensor_" + n + "_", refused));
    }
    m_sensorData.assign(sensors.size(), NaN);

    std::vector<XYZPoint> points;
    const Json::Value& out = TopologyFile::at(object, "outHeights");
    if (out.isArray()) {
        for (Json::ArrayIndex i = 0; i < out.size(); ++i) {
            const Json::Value& p = TopologyFile::at(out, i);
            // Both names and the position are added together for each point, so index i of the
            // model's heights belongs to name i in step().
            m_heightNames.push_back(TopologyFile::member(p, "mappingName"));
            m_heightDerivativeSignNames.push_back(TopologyFile::member(p, "mappingNameSlopeSign"));
            points.push_back(
                XYZPoint(number(p, "xPos", refused), number(p, "yPos", refused), number(p, "zPos", refused)));
        }
    }
    if (!refused.empty()) {
        // Permanent: no timer is made and the node never steps.
        Log << getName() << ": " << refused << std::endl;
        setState(ERROR, refused, true);
    }
    m_rideHeight.Init(filterDuration, minRange, maxRange, m_coordSystem, lag, deadband, sensors, points);

    NodeData& data = m_nodeData[0];
    // The outputs exist with their units before the first step; step() then only assigns numbers
    // to them.
    for (size_t i = 0; i < m_heightNames.size(); ++i) {
        data[m_heightNames[i] + ".csys"] = 0.0f;
        data[m_heightNames[i] + ".csys"].setUnit(PhysicalUnit::METERS);
        data[m_heightNames[i] + ".disp"] = 0.0f;
        data[m_heightNames[i] + ".disp"].setUnit(PhysicalUnit::METERS);
        data[m_heightDerivativeSignNames[i]] = 0.0f;
    }
}

// Roll and pitch stay in force until the next message on input 0, while a reading is used up by
// one step.
void NodeRideHeight::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (input == 0) {
        // A message without roll leaves m_roll NaN and the old pitch in place; that NaN alone is
        // enough to hold step() back.
        m_roll = ScalarInput::read(*msg, m_rollName);
        if (std::isnan(m_roll)) {
            setState(WARNING, "No roll data in input", false);
            return;
        }
        m_pitch = ScalarInput::read(*msg, m_pitchName);
        if (std::isnan(m_pitch))
            setState(WARNING, "No pitch data in input", false);
    } else if (input <= m_sensorData.size()) {
        // Input 1 fills index 0. With three sensors, input 4 fails the size test above and is
        // ignored.
        m_sensorData[input - 1u] = ScalarInput::read(*msg, m_sensorNames[input - 1u]);
    }
}

bool NodeRideHeight::step()
{
    // Advanced ahead of the attitude test, so steps that return early still advance the clock.
    const double now = m_clock.advance();
    if (std::isnan(m_roll) || std::isnan(m_pitch)) {
        setState(WARNING, "No pitch or roll", false);
        return false;
    }
    std::vector<float> readings(m_sensorData.size());
    for (size_t j = 0; j < readings.size(); ++j) {
        readings[j] = m_sensorData[j];
        m_sensorData[j] = NaN; // a sensor that sends nothing until the next step reads NaN there
    }
    // Process() must come before the two getters, which return copies of what it computed.
    m_rideHeight.Process(now, m_roll, m_pitch, readings);
    const std::vector<float> heights = m_rideHeight.GetHeight();
    const std::vector<int> signs = m_rideHeight.GetHeightDerivativeSign();
    NodeData& data = m_nodeData[0];
    bool allNumbers = true;
    for (size_t i = 0; i < heights.size(); ++i) {
        // With coordSystem 1 a height of 1.5 gives .csys -1.5 and .disp 1.5.
        data[m_heightNames[i] + ".csys"] = m_coordSystem == 1 ? -heights[i] : heights[i];
        data[m_heightNames[i] + ".disp"] = heights[i];
        data[m_heightDerivativeSignNames[i]] = float(signs[i]);
        // One NaN height holds back the whole output: the values are already written to the node's
        // data, but nothing is sent in this step.
        allNumbers = allNumbers && !std::isnan(heights[i]);
    }
    if (!allNumbers) {
        setState(WARNING, "NaN output values computed", false);
        return false;
    }
    setState(OPERATIONAL, "", false);
    send(&m_nodeData[0], 0);
    return true;
}
