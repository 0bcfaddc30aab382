/*
 * The latest wind, leeway, course and boat speed are kept in members, and a wind message turns
 * them into true wind by subtracting the boat's motion as a vector. The constructor reads names
 * and settings and declares the outputs as NaN. onInput() folds timeouts into m_status, stores the
 * readings and calls compute() only for input 0; other inputs just refresh their values and the
 * node state.
 */
#include "nodes/wind/NodeWindTrue.h"

#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"

#include <cmath>

CORVANE_NODE_KIND(NodeWindTrue, "wind_true");

namespace {

// Texts as the unit has always shown them (the angle is named after the
// uncorrected masthead value).
const WindStatus::Value ANGLE{0x01, "Nan Received as MW_angle data", 0x01, "No MW_angle data in input",
                              "No MW_angle data received yet"};
const WindStatus::Value SPEED{0x02, "Nan Received as CMW_speed data", 0x02, "No CMW_speed data in input",
                              "No CMW_speed data received yet"};
const WindStatus::Value LEEWAY{0x04, "Nan Received as Leeway data", 0x04, "No Leeway data in input",
                               "No Leeway data received yet"};
const WindStatus::Value COURSE{0x08, "Nan Received as Course data", 0x08, "No Course data in input",
                               "No Course data received yet"};
const WindStatus::Value BOAT_SPEED{0x10, "Nan Received as BoatSpeed data", 0x10, "No BoatSpeed data in input",
                                   "No BoatSpeed data received yet"};
const WindStatus::Timeout TIMEOUTS[] = {
    {0, 0x20, "Time out : No wind data in input 0"},
    {1, 0x40, "Time out : No leeway data in input 1"},
    {2, 0x80, "Time out : No bsp data in input 2"},
};
// Shares its number with the timeout bit of input 0 without clashing: this one goes into the error
// bits, that one into the warning bits.
constexpr uint16_t OTHER_INPUT = 0x20;

} // namespace

NodeWindTrue::NodeWindTrue(const Json::Value& object) : WindStage(object, 1)
{
    if (!configured())
        return;
    declareOutput("TWA_orig", PhysicalUnit::ANGULAR_DEGREES_180);
    declareOutput("TWS_orig", PhysicalUnit::NAUTICAL_KNOTS);
    declareOutput("TWD_orig", PhysicalUnit::ANGULAR_DEGREES_360);
    m_windAngleName = TopologyFile::member(object, "CMW_angle");
    m_windSpeedName = TopologyFile::member(object, "CMW_speed");
    m_leewayName = TopologyFile::member(object, "Leeway");
    m_courseName = TopologyFile::member(object, "Course");
    m_boatSpeedName = TopologyFile::member(object, "BoatSpeed");
    std::string error;
    if (!WindSettings::flag(object, "RefToCourse", true, m_refToCourse, error)) {
        refuse(error);
        return;
    }
    m_status.reset();
    // The five members start as NaN, so the node cannot become OPERATIONAL before each has been
    // read once.
    for (const WindStatus::Value* v : {&ANGLE, &SPEED, &LEEWAY, &COURSE, &BOAT_SPEED})
        m_status.expect(*v);
}

NodeWindTrue::~NodeWindTrue() = default;

void NodeWindTrue::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!configured())
        return;
    m_status.begin(input, TIMEOUTS);
    switch (input) {
    case 0:
        m_status.read(msg, m_windAngleName, m_windAngle, ANGLE);
        // An error left by an earlier leeway, course or boat speed message blocks the result too,
        // as it lasts until a finite reading of that value.
        if (m_status.read(msg, m_windSpeedName, m_windSpeed, SPEED) && !m_status.errors())
            compute();
        break;
    case 1:
        m_status.read(msg, m_leewayName, m_leeway, LEEWAY);
        m_status.read(msg, m_courseName, m_course, COURSE);
        break;
    case 2:
        m_status.read(msg, m_boatSpeedName, m_boatSpeed, BOAT_SPEED);
        break;
    default:
        m_status.fail(OTHER_INPUT, "!!! Under construction, select other settings !!!");
        break;
    }
    conclude();
}

void NodeWindTrue::compute()
{
    NodeData& out = m_nodeData[0];
    // Reached for a NaN reading, and also while leeway or boat speed is timed out.
    if (m_status.warnings()) {
        out["TWA_orig"] = NAN;
        out["TWS_orig"] = NAN;
        out["TWD_orig"] = NAN;
    } else {
        // In the frame of the course through water: the boat speed, measured
        // along the bow, becomes the speed along that course.
        const float a = (m_windAngle - m_leeway) * D2R;
        const float y = m_windSpeed * std::sin(a);
        // Without leeway, wind at 90 degrees and 10 knots with a boat speed of 10 gives y = 10, x
        // = -10, so t = 135 degrees and a speed of about 14.1.
        const float x = m_windSpeed * std::cos(a) - m_boatSpeed / std::cos(m_leeway * D2R);
        const float t = std::atan2(y, x) * R2D;
        const float twa = MathUtils::modulo180(m_refToCourse ? t : m_leeway + t);
        out["TWA_orig"] = twa;
        out["TWS_orig"] = std::sqrt(x * x + y * y);
        // Both forms come to m_course + t, as the second takes off the leeway that twa includes.
        // Before a first course the output keeps its initial NaN.
        if (!std::isnan(m_course))
            out["TWD_orig"] = MathUtils::modulo360(m_refToCourse ? m_course + twa : twa - m_leeway + m_course);
    }
    sendWithStatus();
}
