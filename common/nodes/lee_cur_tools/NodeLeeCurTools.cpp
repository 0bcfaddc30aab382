/*
 * Derives leeway, course, speed through the water and current from the instrument values last
 * stored, each computation on its own output. The constructor declares the outputs and reads the
 * settings; connect() then creates the adjustable controls that the switched-on computations read.
 * A message first refreshes the stored values of its input. Heading, ground track and two-axis
 * messages then also start computations, which combine the new values with whatever the other
 * inputs last left. NaN marks an unknown value, and a computation lacking one it needs sends
 * nothing. evaluateState() runs last and rebuilds the state from the same stored values.
 */
#include "nodes/lee_cur_tools/NodeLeeCurTools.h"

#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/lee_cur_tools/LeewayLimit.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

CORVANE_NODE_KIND(NodeLeeCurTools, "lee_cur_tools");

namespace {

constexpr float D2R = WindStage::D2R;
constexpr float R2D = WindStage::R2D;
// The two-axis sensor's angle has always been turned into degrees with this one.
constexpr float R2D_TWO_AXIS = 57.2958f;
// A knot is 1852 m per hour, so 1 m/s is 3600 / 1852 knots; km/h become m/s by dividing by 3.6.
constexpr float KNOTS_PER_MPS = 1.9438444f;
constexpr float MPS_PER_KMH = 0.2777778f;
// The largest leeway limit the dashboard offers, and the limit without a setting.
constexpr float MAX_LEEWAY_LIMIT = 30.0f;

const char* const INPUT_ERROR = " input error. ";

// The values are the output numbers the header describes and also the indices into m_nodeData, so
// reordering them would move results to other outputs.
enum Output : uint8_t {
    OUT_COURSE = 0,
    OUT_GROUND_TRACK = 1,
    OUT_HULL_SHAPE = 2,
    OUT_TWO_AXIS = 3,
    OUT_BOAT_SPEED = 4,
    OUT_CURRENT = 5,
};

struct OutputValue {
    uint8_t output;
    const char* name;
    float initial;
    PhysicalUnit::UNIT unit;
};

// A name may stand under several outputs ("Leeway" under four), so only the output number tells
// such entries apart. Leeway and the current start at 0, the other values at NaN until they are
// computed.
const OutputValue OUTPUTS[] = {
    {OUT_COURSE, "Leeway", 0, PhysicalUnit::ANGULAR_DEGREES_180},
    {OUT_COURSE, "Course", NAN, PhysicalUnit::ANGULAR_DEGREES_360},
    {OUT_COURSE, "SpeedOverWater", NAN, PhysicalUnit::NAUTICAL_KNOTS},
    {OUT_GROUND_TRACK, "Leeway", 0, PhysicalUnit::ANGULAR_DEGREES_180},
    {OUT_GROUND_TRACK, "Course", NAN, PhysicalUnit::ANGULAR_DEGREES_360},
    {OUT_GROUND_TRACK, "BoatSpeed", NAN, PhysicalUnit::NAUTICAL_KNOTS},
    {OUT_GROUND_TRACK, "SpeedOverWater", NAN, PhysicalUnit::NAUTICAL_KNOTS},
    {OUT_GROUND_TRACK, "Leeway_orig", 0, PhysicalUnit::ANGULAR_DEGREES_180},
    {OUT_GROUND_TRACK, "BoatSpeed_orig", NAN, PhysicalUnit::NAUTICAL_KNOTS},
    {OUT_HULL_SHAPE, "Leeway", 0, PhysicalUnit::ANGULAR_DEGREES_180},
    {OUT_TWO_AXIS, "Leeway", 0, PhysicalUnit::ANGULAR_DEGREES_180},
    {OUT_TWO_AXIS, "BoatSpeed", NAN, PhysicalUnit::NAUTICAL_KNOTS},
    {OUT_TWO_AXIS, "SpeedOverWater", NAN, PhysicalUnit::NAUTICAL_KNOTS},
    {OUT_BOAT_SPEED, "BoatSpeed", NAN, PhysicalUnit::NAUTICAL_KNOTS},
    {OUT_BOAT_SPEED, "SpeedOverWater", NAN, PhysicalUnit::NAUTICAL_KNOTS},
    {OUT_CURRENT, "CURD", 0, PhysicalUnit::ANGULAR_DEGREES_360},
    {OUT_CURRENT, "CURS", 0, PhysicalUnit::NAUTICAL_KNOTS},
};

// Only NaN counts as missing; an infinite value passes.
bool valid(float v) { return !std::isnan(v); }

// A velocity component in knots, from the unit its value carries.
float knots(const NodeDataValue& v, float value)
{
    switch (v.getUnit()) {
    case PhysicalUnit::METERS_PER_SECOND: return value * KNOTS_PER_MPS;
    // Goes by way of m/s: 10 km/h is 2.78 m/s and so 5.40 knots. Any unit not listed is taken as
    // knots already.
    case PhysicalUnit::KILOMETERS_PER_HOUR: return value * MPS_PER_KMH * KNOTS_PER_MPS;
    default: return value;
    }
}

} // namespace

NodeLeeCurTools::NodeLeeCurTools(const Json::Value& object) : WindNode(object)
{
    // Checked before anything is declared or read: with another revision the node has neither
    // outputs nor settings, and m_configured keeps onInput() and the time-outs from working on it.
    if (!WindSettings::revisionMatches(object, 3)) {
        m_configured = false;
        setState(ERROR, WindSettings::REVISION_MISMATCH, true);
        return;
    }
    for (const OutputValue& o : OUTPUTS)
        declareOutput(o.name, o.unit, o.initial, o.output);
    if (!readSettings(object)) {
        m_configured = false;
        return;
    }
}

NodeLeeCurTools::~NodeLeeCurTools()
{
    // The controls belong to this node. Those that connect() had no reason to create are still
    // null, which delete accepts.
    delete m_ucHullShapeFactor;
    delete m_ucMaxLeeway;
    delete m_ucCurrentCorrection;
}

bool NodeLeeCurTools::readSettings(const Json::Value& object)
{
    m_Leeway_str = TopologyFile::member(object, "Leeway");
    m_Heel_str = TopologyFile::member(object, "Heel");
    m_Heading_str = TopologyFile::member(object, "Heading");
    m_BoatSpeed_str = TopologyFile::member(object, "BoatSpeed");
    m_COG_str = TopologyFile::member(object, "CourseOverGround");
    m_SOG_str = TopologyFile::member(object, "SpeedOverGround");
    m_VelocityNorth_str = TopologyFile::member(object, "VelocityNorth");
    m_VelocityEast_str = TopologyFile::member(object, "VelocityEast");
    m_LongitudinalSpeed_str = TopologyFile::member(object, "LongitudinalSpeedWaterReferenced");
    m_TransverseSpeed_str = TopologyFile::member(object, "TransverseSpeedWaterReferenced");
    m_CURD_str = TopologyFile::member(object, "CURD");
    m_CURS_str = TopologyFile::member(object, "CURS");

    // The chain below stops at the first setting that fails, so the error comes from that one and
    // the settings after it keep the defaults given in the class.
    std::string error;
    // Without "MaxLeeway" the leeway is not limited below what the dashboard allows.
    bool ok = NodeSettings::number(object, "HullShapeFactor", 0, m_HullShapeFactor_init, error) &&
              NodeSettings::number(object, "MaxLeeway", MAX_LEEWAY_LIMIT, m_MaxLeeway_init, error) &&
              NodeSettings::number(object, "MinSOG", 0, m_MinSOG, error) &&
              WindSettings::flag(object, "UseVelocityNorthEast", false, m_bUseVelocityNorthEast, error) &&
              WindSettings::flag(object, "CalcCourse", false, m_bCalcCourse, error) &&
              WindSettings::flag(object, "CalcLeeway", false, m_bCalcLeeway, error) &&
              WindSettings::flag(object, "HSFleeway", false, m_bHSFleeway, error) &&
              WindSettings::flag(object, "CalcBoatspeed", false, m_bCalBoatSpeed, error) &&
              WindSettings::flag(object, "CalcCurrent", false, m_bCalcCurrent, error);
    if (!ok)
        setState(ERROR, error, true);
    return ok;
}

bool NodeLeeCurTools::connect()
{
    // A node refused by the constructor gets no controls but still goes through Node::connect().
    if (!disabled() && getState() != ERROR) {
        // Each control is created only when a switched-on computation reads it and stays null
        // otherwise, so its readers check the pointer first. The configured value is the control's
        // starting value.
        if (m_bHSFleeway)
            m_ucHullShapeFactor = declareScalarUcDataValue("HullShapeFactor", true, 1, m_HullShapeFactor_init, 0, 50,
                                                           0.1f, PredefValues());
        if (m_bHSFleeway || m_bCalcLeeway)
            m_ucMaxLeeway = declareScalarUcDataValue("MaxLeeway", true, 1, m_MaxLeeway_init, 0, MAX_LEEWAY_LIMIT, 0.5f,
                                                     PredefValues());
        if (m_bCalcLeeway || m_bCalBoatSpeed)
            m_ucCurrentCorrection = declareBooleanUcDataValue("CurrentCorrection", true, true);
    }
    return Node::connect();
}

// Stores the values of one input, runs the computations that input starts and then renews the
// state. The other inputs' values are used as they are, so a result can mix readings of different
// age.
void NodeLeeCurTools::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_configured)
        return;
    switch (input) {
    case 0:
        m_Leeway = MathUtils::modulo180(readFloat(msg, m_Leeway_str));
        // Cleared on every leeway message, so the first valid one ends the warning.
        m_leewayMissing = false;
        if (std::isnan(m_Leeway) && (m_bCalcCourse || m_bCalBoatSpeed || m_bCalcCurrent)) {
            // The computations go on as if there were no leeway, under a warning.
            m_Leeway = 0;
            m_leewayMissing = true;
        }
        break;
    case 1:
        m_Heading = MathUtils::modulo360(readFloat(msg, m_Heading_str));
        m_Heel = MathUtils::modulo180(readFloat(msg, m_Heel_str));
        // These four do not wait for fresh leeway, boat speed or ground track: the heading message
        // sets their pace, even for the boat speed, which uses no heading.
        if (m_bCalcCourse)
            computeCourse();
        if (m_bHSFleeway)
            computeHullShapeLeeway();
        if (m_bCalBoatSpeed)
            computeBoatSpeed();
        if (m_bCalcCurrent)
            computeCurrent();
        break;
    case 2:
        m_BoatSpeed = readFloat(msg, m_BoatSpeed_str);
        break;
    case 3:
        // The ground track is stored even with "CalcLeeway" off, because the boat speed and the
        // current read it on the next heading message.
        readGroundTrack(msg);
        if (m_bCalcLeeway)
            computeGroundTrackLeeway();
        break;
    case 4:
        m_LongitudinalSpeed = readFloat(msg, m_LongitudinalSpeed_str);
        m_TransverseSpeed = readFloat(msg, m_TransverseSpeed_str);
        computeTwoAxisLeeway();
        break;
    case 5:
        m_CURD = MathUtils::modulo360(readFloat(msg, m_CURD_str));
        m_CURS = readFloat(msg, m_CURS_str);
        break;
    default:
        break;
    }
    // Comes after the computations, so the state describes the values they have just worked with.
    evaluateState(input);
    handled();
}

void NodeLeeCurTools::onTimeoutTriggerCb(bool input, uint16_t port)
{
    // The cycle thread: the stored values are the input thread's, so under
    // the node mutex. The state follows on the next message.
    if (!input || !m_configured)
        return;
    MutexLock lock(m_nodeMutex);
    switch (port) {
    // This NaN is not turned into 0 as one arriving in a message is, so the computations that need
    // a leeway pause until input 0 delivers again.
    case 0: m_Leeway = NAN; break;
    case 1: m_Heel = m_Heading = NAN; break;
    case 2: m_BoatSpeed = NAN; break;
    case 3: m_COG = m_SOG = NAN; break;
    case 4: m_LongitudinalSpeed = m_TransverseSpeed = NAN; break;
    case 5: m_CURD = m_CURS = NAN; break;
    default: break;
    }
}

void NodeLeeCurTools::readGroundTrack(const NodeData* msg)
{
    if (!m_bUseVelocityNorthEast) {
        m_COG = MathUtils::modulo360(readFloat(msg, m_COG_str));
        m_SOG = readFloat(msg, m_SOG_str);
        return;
    }
    // Both components are brought to knots first, since each may carry its own unit and they are
    // combined below.
    const float n = knots(msg->get(m_VelocityNorth_str), readFloat(msg, m_VelocityNorth_str));
    const float e = knots(msg->get(m_VelocityEast_str), readFloat(msg, m_VelocityEast_str));
    // East is the first argument, which gives a bearing clockwise from north: 3 knots north and 4
    // east make 53.1 degrees at 5 knots.
    m_COG = MathUtils::modulo360(std::atan2(e, n) * R2D);
    m_SOG = std::sqrt(n * n + e * e);
}

float NodeLeeCurTools::maxLeeway() const
{
    // Once the control exists its present value counts, so a changed limit applies from the next
    // computation on.
    return m_ucMaxLeeway ? m_ucMaxLeeway->asFloat() : m_MaxLeeway_init;
}

bool NodeLeeCurTools::currentCorrection() const
{
    // Without the control, thus with neither "CalcLeeway" nor "CalcBoatspeed" on, there is no
    // correction.
    return m_ucCurrentCorrection && m_ucCurrentCorrection->asBoolean();
}

bool NodeLeeCurTools::correctsForCurrent() const
{
    return valid(m_CURS) && m_CURS != 0 && valid(m_CURD) && currentCorrection();
}

void NodeLeeCurTools::computeCourse()
{
    if (!valid(m_Heading) || !valid(m_Leeway))
        return;
    NodeData& out = m_nodeData[OUT_COURSE];
    out["Leeway"] = m_Leeway;
    // Positive leeway turns the course clockwise from the bow; heading 350 with leeway 15 wraps to
    // 5.
    m_Course = MathUtils::modulo360(m_Heading + m_Leeway);
    out["Course"] = m_Course;
    if (valid(m_BoatSpeed)) {
        // The measured boat speed is the part of the water motion along the bow, so the full speed
        // is larger: 6 knots at 10 degrees of leeway make 6.09. Without a boat speed the course is
        // still sent.
        m_SpeedOverWater = m_BoatSpeed / std::cos(m_Leeway * D2R);
        out["SpeedOverWater"] = m_SpeedOverWater;
    }
    sendResults(OUT_COURSE);
}

void NodeLeeCurTools::computeHullShapeLeeway()
{
    if (!valid(m_Heel) || !valid(m_BoatSpeed))
        return;
    // Speeds below 1 count as 1, which keeps the division finite for a boat at rest.
    const float b = m_BoatSpeed < 1 ? 1.0f : m_BoatSpeed;
    const float factor = m_ucHullShapeFactor ? m_ucHullShapeFactor->asFloat() : m_HullShapeFactor_init;
    // Leeway grows with heel and falls with the square of the speed: factor 10, heel 20 and 5
    // knots give 200 / 25 = 8 degrees.
    const float leeway = MathUtils::modulo180(factor * m_Heel / (b * b));
    m_nodeData[OUT_HULL_SHAPE]["Leeway"] = LeewayLimit::apply(leeway, maxLeeway());
    sendResults(OUT_HULL_SHAPE);
}

// Turns the ground track into a track through the water by removing the current, then takes leeway
// as that track's angle from the bow. The "_orig" results are the same quantities without the
// current correction. With heading 0, 6 knots over ground on course 0 and a current of 1 knot
// toward 90, the water motion is 6 north and -1 east: leeway -9.5, water speed 6.08 and boat speed
// 6, while "Leeway_orig" is 0.
void NodeLeeCurTools::computeGroundTrackLeeway()
{
    if (!valid(m_SOG))
        return;
    // These starting values are what goes out when the heading is unknown: no leeway, all speeds
    // equal to the speed over ground and a NaN course.
    float leeway = 0, leewayOrig = 0, course = m_Heading;
    float water = m_SOG, boat = m_SOG, boatOrig = m_SOG;
    if (valid(m_Heading)) {
        // Without a course over ground the boat is taken to move where it points, so any leeway
        // found then comes from the current alone.
        const float track = valid(m_COG) ? m_COG : m_Heading;
        float waterTrack = track;
        if (correctsForCurrent()) {
            // The water's own motion taken off the motion over the ground.
            const float north = std::cos(track * D2R) * m_SOG - std::cos(m_CURD * D2R) * m_CURS;
            const float east = std::sin(track * D2R) * m_SOG - std::sin(m_CURD * D2R) * m_CURS;
            waterTrack = MathUtils::modulo360(std::atan2(east, north) * R2D);
            water = std::sqrt(north * north + east * east);
        }
        // Wrapping to the half circle keeps the angle small across north: track 5 and heading 355
        // differ by -350, which becomes 10.
        leeway = MathUtils::modulo180(waterTrack - m_Heading);
        leewayOrig = MathUtils::modulo180(track - m_Heading);
        // The boat speeds come from the angles before the limit.
        boat = water * std::cos(leeway * D2R);
        boatOrig = m_SOG * std::cos(leewayOrig * D2R);
        const float limit = maxLeeway();
        leeway = LeewayLimit::apply(leeway, limit);
        leewayOrig = LeewayLimit::apply(leewayOrig, limit);
        // Uses the limited leeway, so the course sent always matches the leeway sent with it.
        course = MathUtils::modulo360(leeway + m_Heading);
        // Only the angles and the course are reset; the speeds computed above are sent as they
        // are.
        if (m_SOG < m_MinSOG) {
            // Too slow for the track to tell a leeway.
            leeway = 0;
            leewayOrig = 0;
            course = m_Heading;
        }
    }
    NodeData& out = m_nodeData[OUT_GROUND_TRACK];
    out["Leeway"] = leeway;
    out["BoatSpeed"] = boat;
    out["Course"] = course;
    out["SpeedOverWater"] = water;
    out["Leeway_orig"] = leewayOrig;
    out["BoatSpeed_orig"] = boatOrig;
    sendResults(OUT_GROUND_TRACK);
}

void NodeLeeCurTools::computeTwoAxisLeeway()
{
    // This computation has no switch of its own, so a sensor that delivers nothing usable simply
    // leads to no output.
    if (!valid(m_LongitudinalSpeed) || !valid(m_TransverseSpeed))
        return;
    NodeData& out = m_nodeData[OUT_TWO_AXIS];
    // The sideways speed over the forward speed gives the angle: 0.5 across and 5 ahead make 5.7
    // degrees. The leeway limit is not applied here.
    out["Leeway"] = MathUtils::modulo180(std::atan2(m_TransverseSpeed, m_LongitudinalSpeed) * R2D_TWO_AXIS);
    out["BoatSpeed"] = m_LongitudinalSpeed;
    out["SpeedOverWater"] =
        std::sqrt(m_LongitudinalSpeed * m_LongitudinalSpeed + m_TransverseSpeed * m_TransverseSpeed);
    sendResults(OUT_TWO_AXIS);
}

// Projects the speed through the water onto the bow, using the leeway received on input 0 and not
// the one computed from the ground track. At 6 knots over ground without correction, a leeway of
// 10 gives a boat speed of 5.91.
void NodeLeeCurTools::computeBoatSpeed()
{
    if (!valid(m_COG) || !valid(m_SOG) || !valid(m_Leeway))
        return;
    float water = m_SOG;
    // Same vector difference as in computeGroundTrackLeeway(); only its length is needed here.
    if (correctsForCurrent()) {
        const float north = std::cos(m_COG * D2R) * m_SOG - std::cos(m_CURD * D2R) * m_CURS;
        const float east = std::sin(m_COG * D2R) * m_SOG - std::sin(m_CURD * D2R) * m_CURS;
        water = std::sqrt(north * north + east * east);
    }
    NodeData& out = m_nodeData[OUT_BOAT_SPEED];
    out["BoatSpeed"] = water * std::cos(m_Leeway * D2R);
    out["SpeedOverWater"] = water;
    sendResults(OUT_BOAT_SPEED);
}

// Subtracts the boat's motion through the water from its motion over the ground; what remains is
// the current. Heading 90 at 5 knots without leeway, against a ground track of 90 at 6 knots,
// leaves 1 knot toward 90. Both speeds must be in the same unit.
void NodeLeeCurTools::computeCurrent()
{
    if (!valid(m_Heading) || !valid(m_BoatSpeed) || !valid(m_COG) || !valid(m_SOG) || !valid(m_Leeway))
        return;
    // The same two formulas as in computeCourse(), repeated because "CalcCourse" may be off.
    m_SpeedOverWater = m_BoatSpeed / std::cos(m_Leeway * D2R);
    m_Course = MathUtils::modulo360(m_Heading + m_Leeway);
    const float north = std::cos(m_COG * D2R) * m_SOG - std::cos(m_Course * D2R) * m_SpeedOverWater;
    const float east = std::sin(m_COG * D2R) * m_SOG - std::sin(m_Course * D2R) * m_SpeedOverWater;
    NodeData& out = m_nodeData[OUT_CURRENT];
    // The bearing the current sets toward, as input 5 and the ground wind take it.
    out["CURD"] = MathUtils::modulo360(std::atan2(east, north) * R2D);
    out["CURS"] = std::sqrt(north * north + east * east);
    sendResults(OUT_CURRENT);
}

void NodeLeeCurTools::evaluateState(uint8_t input)
{
    // Both texts are built anew for every message, so a complaint disappears once its value is
    // back. Several missing values are strung together in one text.
    std::string error, warning;
    // The name is the configured one of the value, which points the user to the source that has to
    // deliver it.
    auto blame = [](std::string& text, const std::string& name) { text += name + INPUT_ERROR; };
    if (std::isnan(m_Heading) && (m_bCalcLeeway || m_bCalcCourse || m_bCalcCurrent))
        blame(error, m_Heading_str);
    if (std::isnan(m_Heel) && m_bHSFleeway)
        blame(error, m_Heel_str);
    if (std::isnan(m_BoatSpeed) && (m_bCalcCourse || m_bHSFleeway || m_bCalcCurrent))
        blame(error, m_BoatSpeed_str);
    // With velocity components the speed is derived, so a NaN cannot be pinned on one of the two.
    if (std::isnan(m_SOG) && (m_bCalcLeeway || m_bCalcCurrent || m_bCalBoatSpeed)) {
        if (m_bUseVelocityNorthEast)
            error += "VelocityNorth or VelocityEast input error. ";
        else
            blame(error, m_SOG_str);
    }
    // Nothing configured tells whether a two-axis sensor is in use, so its values are judged only
    // when its own input has just delivered.
    if (input == 4) {
        if (std::isnan(m_LongitudinalSpeed))
            blame(error, m_LongitudinalSpeed_str);
        if (std::isnan(m_TransverseSpeed))
            blame(error, m_TransverseSpeed_str);
    }

    // The flag is needed because a NaN leeway was already replaced by 0 and no longer shows in
    // m_Leeway.
    if ((std::isnan(m_Leeway) || m_leewayMissing) && (m_bCalcCourse || m_bCalBoatSpeed || m_bCalcCurrent))
        blame(warning, m_Leeway_str);
    if (std::isnan(m_COG) && (m_bCalcLeeway || m_bCalcCurrent || m_bCalBoatSpeed))
        blame(warning, m_COG_str);
    // A missing current matters only where it would be subtracted; the computations then go on
    // uncorrected, hence a warning.
    const bool correcting = (m_bCalcLeeway || m_bCalBoatSpeed) && currentCorrection();
    if (std::isnan(m_CURD) && correcting)
        blame(warning, m_CURD_str);
    if (std::isnan(m_CURS) && correcting)
        blame(warning, m_CURS_str);

    // Errors hide warnings: while anything is in error, the warning text is not shown.
    if (!error.empty())
        setState(ERROR, error, false);
    else if (!warning.empty())
        setState(WARNING, warning, false);
    else
        setState(OPERATIONAL, "", false);
}
