/*
 * Feeds OSCAR, radar and AIS reports and the boat's own pose to an obstacle tracker and publishes
 * the tracks it has validated. Inputs are checked, gated by range, converted to metres, metres per
 * second and radians, and handed over as they arrive. A timer at the prediction frequency then
 * drops old tracks, applies the boat's motion, predicts and sends. The node cycle separately
 * copies operator changes into the tracker. The node mutex covers the timer's work and these
 * changes, while a second mutex guards the timer itself and must not be taken in the timer
 * callback.
 */
#include "nodes/obstacle_manager/NodeObstacleManager.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/ScalarInput.h"
#include "nodes/TopologyFile.h"
#include "nodes/obstacle_manager/Geodesy.h"
#include "utils/system/MutexAttr.h"

#include <cmath>

CORVANE_NODE_KIND(NodeObstacleManager, "obstacle_manager");

namespace {

using U = PhysicalUnit::UNIT;

constexpr double KNOTS_TO_MS = 0.5144444704055786;
constexpr double TWO_PI = 6.283185307179586;
// AIS speed code 1023 (102.3 kn) means not available; 1022 is 102.2 kn or more.
constexpr double AIS_SOG_NOT_AVAILABLE = 102.25;
constexpr int CYCLES_PER_RUN = 20; // every 2 s on the 100 ms cycle

// Output 0 in creation order; the speed components come at the first write.
struct TrackValue {
    const char* name;
    U unit;
};
const TrackValue TRACK_NUMBERS[] = {
    {"RelPosNorth", U::METERS}, {"RelPosEast", U::METERS},     {"Heading", U::ANGULAR_DEGREES_360},
    {"Latitude", U::ANGULAR_DEGREES}, {"Longitude", U::ANGULAR_DEGREES}, {"SOG", U::NAUTICAL_KNOTS},
    {"COG", U::ANGULAR_DEGREES_360}, {"Size", U::METERS}, {"Pos__std", U::METERS},
    {"Speed__std", U::NAUTICAL_KNOTS},
};
// The order is a contract with writeTrack, which fills entries 0 to 11 from its array of numbers
// and addresses 12 to 17 by index. A name inserted here shifts every value after it.
const char* const SLOT_PREFIXES[] = {"RelPosNorth", "RelPosEast", "Heading",   "SpeedNorth", "SpeedEast",
                                     "Latitude",    "Longitude",  "SOG",       "COG",        "Size",
                                     "Pos__std",    "Speed__std", "Type",      "SeenAis",    "SeenRadar",
                                     "SeenOscar",   "ManagerID",  "MMSI"};
constexpr size_t NB_SLOT_VALUES = sizeof(SLOT_PREFIXES) / sizeof(SLOT_PREFIXES[0]);

// The monotonic clock is not moved by changes of the system date, so the ages of tracks stay
// right. Measurements and the clean-up in update() must both use it to be comparable.
timespec monotonicNow()
{
    timespec t{0, 0};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

using ScalarInput::floatOf;
using ScalarInput::integerOf;

// A latitude or longitude: a Float, or a Double as the position decoders
// send them.
bool positionOf(const NodeData& msg, const char* name, double& out)
{
    if (!msg.has(name))
        return false;
    // The Double is tried first to keep its full precision; everything else is left to the Float
    // reader.
    const NodeDataValue& v = msg.get(name);
    if (v.isDouble()) {
        out = v.asDouble();
        return true;
    }
    return floatOf(msg, name, out);
}

bool onTheGlobe(double lat, double lon)
{
    return std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0; // false for NaN
}

// Degrees (above 180 meaning minus 360) in radians.
double signedRadians(double degrees)
{
    // For example, 270 becomes -90 and then about -1.571, while 180 itself stays positive.
    return (degrees > 180.0 ? degrees - 360.0 : degrees) * Geodesy::DEG_TO_RAD;
}

// Brings the angle into the range from 0 to 2 pi. 350 degrees wraps to -10 and comes back as about
// 6.109 rad; 360 lands just under 2 pi rather than on 0, because the degree factor is slightly
// below pi/180.
double bearingNoise(float degrees)
{
    double w = sawtooth(degrees * Geodesy::DEG_TO_RAD);
    if (w < 0)
        w += TWO_PI;
    return w;
}

} // namespace

NodeObstacleManager::NodeObstacleManager(const Json::Value& object) : Node(object)
{
    if (!NodeRevision::matches(object, 1)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    if (!readSettings(object))
        return;
    // Set only after the revision and the settings are accepted. connect(), onInput(),
    // onCycleTick() and update() all test it, so a refused node stays idle.
    m_configured = true;
    Eigen::VectorXd pose(7);
    // The elements are latitude, longitude, heading, speed, course, north speed and east speed, as
    // in boat(). AIS targets are placed against this position until the first valid boat message
    // arrives.
    pose << 47.027689, -5.123743, 0, 0, 0, 0, 0;
    m_obstacleManager.set_boat_pose(pose);
    // The tracker's notes go to the log, with its time stamp, like every line.
    m_obstacleManager.set_note_sink([name = getName()](const std::string& line) { Log << name << ": " << line << std::endl; });
    createOutputs();
}

NodeObstacleManager::~NodeObstacleManager()
{
    {
        // The timer is stopped before anything is deleted, since its callback works on this
        // object.
        std::lock_guard<std::mutex> lock(m_timerMutex);
        m_timer.stop();
    }
    for (Scalar& s : m_scalars)
        delete s.uc;
    delete m_ucAisEnabled;
    delete m_ucRadarEnabled;
    delete m_ucOscarEnabled;
}

// Stops at the first number refused, logs it and returns false, which makes the constructor leave
// before the tracker and the outputs are set up.
bool NodeObstacleManager::readSettings(const Json::Value& object)
{
    struct Key {
        const char* key;
        float* copy;
    };
    const Key keys[] = {
        {"aisPositionNoise", &m_ais_position_noise},
        {"aisSpeedNoise", &m_ais_speed_noise},
        {"aisRangeThreshold", &m_ais_range_threshold},
        {"radarRangeNoise", &m_radar_range_noise},
        {"radarBearingNoise", &m_radar_bearing_noise},
        {"oscarRangeNoise", &m_oscar_range_noise},
        {"oscarBearingNoise", &m_oscar_bearing_noise},
        {"predictionProcessingNoise", &m_prediction_processing_noise},
        {"predictionFrequency", &m_prediction_frequency},
        {"oscarRangeThreshold", &m_oscar_range_threshold},
        {"radarRangeThreshold", &m_radar_range_threshold},
        {"aisValidationThreshold", &m_ais_validation_threshold},
        {"radarValidationThreshold", &m_radar_validation_threshold},
        {"oscarValidationThreshold", &m_oscar_validation_threshold},
        {"forgettingThreshold", &m_forgetting_threshold},
        {"obstacleDefaultSize", &m_obstacle_default_size},
    };
    for (const Key& k : keys) {
        std::string error;
        if (!NodeSettings::number(object, k.key, *k.copy, *k.copy, error)) {
            Log << getName() << ": " << error << std::endl;
            setState(ERROR, error, true);
            return false;
        }
    }
    // The step is one period of the timer: a rate of 0 has none.
    if (!(m_prediction_frequency > 0)) {
        const std::string error = "Configuration error: \"predictionFrequency\" must be above 0";
        Log << getName() << ": " << error << std::endl;
        setState(ERROR, error, true);
        return false;
    }
    auto flag = [&](const char* key, bool& out) {
        // A value that is missing or not a boolean leaves the member's default in place.
        const Json::Value& v = TopologyFile::at(object, key);
        if (v.isBool())
            out = v.asBool();
    };
    flag("aisEnabled", m_ais_enabled);
    flag("radarEnabled", m_radar_enabled);
    flag("oscarEnabled", m_oscar_enabled);
    flag("webApp", m_web_app);
    return true;
}

void NodeObstacleManager::createOutputs()
{
    NodeData& main = m_nodeData[OUT_MAIN];
    for (const TrackValue& v : TRACK_NUMBERS) {
        main[v.name] = float(NAN);
        main[v.name].setUnit(v.unit);
    }
    main["Type"] = int32_t(0);
    main["SeenAis"] = false;
    main["SeenRadar"] = false;
    main["SeenOscar"] = false;
    main["ManagerID"] = int32_t(-1);
    main["MMSI"] = int32_t(-1);

    m_nodeData[OUT_AUX]["NbObstacles"] = int32_t(0);

    NodeData& sensors = m_nodeData[OUT_SENSOR_STATE];
    sensors["AisEnabled"] = m_ais_enabled;
    sensors["RadarEnabled"] = m_radar_enabled;
    sensors["OscarEnabled"] = m_oscar_enabled;

    // The suffixed names are built once here, so that update() does not assemble strings for every
    // track. They must be stored before resetSlot(), which looks them up by slot number.
    for (int n = 0; n < ObstacleManager::NB_SLOTS; ++n) {
        std::vector<std::string> names;
        for (const char* prefix : SLOT_PREFIXES)
            names.push_back(std::string(prefix) + "_" + std::to_string(n));
        m_slotNames.push_back(names);
        resetSlot(n);
        // The units of output 0, by prefix.
        NodeData& aux = m_nodeData[OUT_AUX];
        for (const TrackValue& v : TRACK_NUMBERS)
            aux[std::string(v.name) + "_" + std::to_string(n)].setUnit(v.unit);
    }
}

// Puts a slot back to its empty look: NaN for numbers, false for the sensor flags, 0 for the type
// and -1 for both identifiers. It serves the initial creation as well as slots freed later.
void NodeObstacleManager::resetSlot(int n)
{
    NodeData& aux = m_nodeData[OUT_AUX];
    const std::vector<std::string>& names = m_slotNames[size_t(n)];
    for (size_t i = 0; i < NB_SLOT_VALUES; ++i) {
        const std::string prefix = SLOT_PREFIXES[i];
        // The speed components exist once a track has written them.
        if ((prefix == "SpeedNorth" || prefix == "SpeedEast") && !aux.has(names[i]))
            continue;
        if (prefix == "Type")
            aux[names[i]] = int32_t(0);
        else if (prefix == "SeenAis" || prefix == "SeenRadar" || prefix == "SeenOscar")
            aux[names[i]] = false;
        else if (prefix == "ManagerID" || prefix == "MMSI")
            aux[names[i]] = int32_t(-1);
        else
            aux[names[i]] = float(NAN);
    }
}

// Each row ties an operator control to the member holding its last accepted value, with the
// maximum before the minimum. The minimum of 0.01 for the frequency keeps the step finite, at most
// 100 s.
void NodeObstacleManager::buildScalars()
{
    const float MAX = 9999;
    m_scalars = {
        {"AisPositionNoise", &m_ais_position_noise, MAX, 0, nullptr},
        {"AisSpeedNoise", &m_ais_speed_noise, MAX, 0, nullptr},
        {"AISRangeThreshold", &m_ais_range_threshold, MAX, 0, nullptr},
        {"RadarRangeNoise", &m_radar_range_noise, MAX, 0, nullptr},
        {"RadarBearingNoise", &m_radar_bearing_noise, 360, 0, nullptr},
        {"RadarRangeThreshold", &m_radar_range_threshold, MAX, 0, nullptr},
        {"OscarRangeNoise", &m_oscar_range_noise, MAX, 0, nullptr},
        {"OscarBearingNoise", &m_oscar_bearing_noise, 360, 0, nullptr},
        {"OscarRangeThreshold", &m_oscar_range_threshold, MAX, 0, nullptr},
        {"PredictionProcessingNoise", &m_prediction_processing_noise, MAX, 0, nullptr},
        {"PredictionFrequency", &m_prediction_frequency, MAX, 0.01f, nullptr},
        {"AisValidationThreshold", &m_ais_validation_threshold, MAX, 0, nullptr},
        {"RadarValidationThreshold", &m_radar_validation_threshold, MAX, 0, nullptr},
        {"OscarValidationThreshold", &m_oscar_validation_threshold, MAX, 0, nullptr},
        {"ForgettingThreshold", &m_forgetting_threshold, MAX, 0, nullptr},
        {"ObstacleDefaultSize", &m_obstacle_default_size, MAX, 0, nullptr},
    };
}

// Finds a row by exact name and gives null when there is none, as before buildScalars() has run.
// The names differ in case from the setting keys.
NodeObstacleManager::Scalar* NodeObstacleManager::scalar(const char* name)
{
    for (Scalar& s : m_scalars)
        if (std::string(s.name) == name)
            return &s;
    return nullptr;
}

// A control that was not declared reads as NaN, which onCycleTick() skips as "no change".
float NodeObstacleManager::numeric(const ScalarUcDataValue* uc)
{
    return uc ? uc->asFloat() : NAN;
}

bool NodeObstacleManager::flag(const BooleanUcDataValue* uc)
{
    return uc && uc->asBoolean();
}

// Converts one operator value to the tracker's unit and passes it on; false means it was refused
// and must not be recorded as accepted. A range noise of 5 arrives as 0.05, and a frequency of 10
// as a step of 0.1 s.
bool NodeObstacleManager::apply(const std::string& name, float v)
{
    ObstacleManager& m = m_obstacleManager;
    if (name == "AisPositionNoise")
        return m.set_ais_position_noise(v);
    if (name == "AisSpeedNoise")
        return m.set_ais_speed_noise(v * KNOTS_TO_MS);
    if (name == "RadarRangeNoise")
        return m.set_radar_range_noise(v / 100.0);
    if (name == "RadarBearingNoise")
        return m.set_radar_bearing_noise(bearingNoise(v));
    if (name == "OscarRangeNoise")
        return m.set_oscar_range_noise(v / 100.0);
    if (name == "OscarBearingNoise")
        return m.set_oscar_bearing_noise(bearingNoise(v));
    if (name == "PredictionProcessingNoise")
        return m.set_prediction_processing_noise(v);
    if (name == "PredictionFrequency")
        return v > 0 && m.set_prediction_step_size(1.0 / v);
    if (name == "AisValidationThreshold")
        return m.set_ais_validation_threshold(v);
    if (name == "RadarValidationThreshold")
        return m.set_radar_validation_threshold(v);
    if (name == "OscarValidationThreshold")
        return m.set_oscar_validation_threshold(v);
    if (name == "ForgettingThreshold")
        return m.set_forgetting_threshold(v);
    if (name == "ObstacleDefaultSize")
        return m.set_obstacle_default_size(v);
    return true; // the range thresholds are the node's own gates
}

void NodeObstacleManager::applyAll()
{
    // The three range thresholds are absent because the node applies them itself. A refusal is
    // only logged, and the remaining parameters are still sent.
    for (const char* name : {"AisPositionNoise", "AisSpeedNoise", "RadarRangeNoise", "RadarBearingNoise",
                             "OscarRangeNoise", "OscarBearingNoise", "ForgettingThreshold", "AisValidationThreshold",
                             "RadarValidationThreshold", "OscarValidationThreshold", "PredictionProcessingNoise",
                             "PredictionFrequency", "ObstacleDefaultSize"}) {
        Scalar* s = scalar(name);
        if (s && !apply(name, numeric(s->uc)))
            Log << getName() << ": " << name << " refused by the tracker" << std::endl;
    }
}

// The order matters: the table must exist before its controls are declared, and the controls
// before applyAll() reads them. A refused or disabled node skips all this but still connects
// through the base class.
bool NodeObstacleManager::connect()
{
    if (!disabled() && getState() != ERROR && m_configured) {
        buildScalars();
        m_ucAisEnabled = declareBooleanUcDataValue("AisEnabled", m_ais_enabled, true);
        m_ucRadarEnabled = declareBooleanUcDataValue("RadarEnabled", m_radar_enabled, true);
        m_ucOscarEnabled = declareBooleanUcDataValue("OscarEnabled", m_oscar_enabled, true);
        for (Scalar& s : m_scalars)
            s.uc = declareScalarUcDataValue(s.name, true, 6, *s.copy, s.min, s.max, 0.000001f, PredefValues());
        applyAll();
        float frequency = numeric(scalar("PredictionFrequency")->uc);
        // If the control holds no usable rate, the setting is taken, which readSettings() has
        // already found to be above 0.
        if (!(frequency > 0) || !std::isfinite(frequency))
            frequency = m_prediction_frequency;
        createTimer(frequency);
    }
    return Node::connect();
}

void NodeObstacleManager::createTimer(float frequency)
{
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        // The period is in microseconds: 10 Hz gives 100000, and the lowest control value of 0.01
        // Hz gives 100000000, which still fits 32 bits.
        const uint32_t periodUs = uint32_t(1.0f / frequency * 1000000.0f);
        // A running timer is stopped and joined first (its callback takes
        // the node mutex, which is not held here), then made again.
        m_timer.create("Timer-" + getName(), periodUs, &NodeObstacleManager::timerCallback, this);
        // Before onStart() or after onStop() the new timer is left stopped, so changing the
        // frequency cannot set a stopped node going.
        if (m_timerRunning)
            m_timer.start();
    }
    // Rate and step change together under the node mutex, because update() divides the boat's
    // speed by the rate while the tracker predicts with the step.
    MutexLock nodeLock(m_nodeMutex);
    m_timerFrequency = frequency;
    m_obstacleManager.set_prediction_step_size(1.0 / frequency);
}

uint32_t NodeObstacleManager::timerPeriodUs() const
{
    std::lock_guard<std::mutex> lock(m_timerMutex);
    return m_timer.periodUs();
}

void NodeObstacleManager::onStart()
{
    Node::onStart();
    std::lock_guard<std::mutex> lock(m_timerMutex);
    m_timer.start();
    // Records whether there is a timer at all: a node that connect() did not set up has none to
    // restart.
    m_timerRunning = m_timer.exists();
}

void NodeObstacleManager::onStop()
{
    {
        std::lock_guard<std::mutex> lock(m_timerMutex);
        // Cleared under the same lock that createTimer() takes, so a frequency change arriving at
        // the same time cannot start the timer again after the stop.
        m_timerRunning = false;
        m_timer.stop();
    }
    Node::onStop();
}

void NodeObstacleManager::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    // A node refused by its settings has no tracker parameters.
    if (!msg || !m_configured)
        return;
    // One time stamp is taken on arrival and serves as the measurement time; any time field in the
    // message is not used.
    const timespec t = monotonicNow();
    switch (input) {
    case IN_OSCAR:
        if (m_oscar_enabled)
            oscar(*msg, t);
        break;
    case IN_RADAR:
        if (m_radar_enabled)
            radar(*msg, t);
        break;
    case IN_AIS:
        if (m_ais_enabled)
            ais(*msg, t);
        break;
    // The boat's pose has no enable switch, as both the AIS placement and the motion step in
    // update() depend on it.
    case IN_BOAT: boat(*msg); break;
    default: break;
    }
}

// Takes a detection only if at least one object was processed and both distance and angle are
// present; otherwise the message is dropped without a change of state.
void NodeObstacleManager::oscar(const NodeData& msg, const timespec& t)
{
    int32_t processed = 0;
    double distance = 0, angle = 0;
    if (!integerOf(msg, "NbObjectsProcessed", processed) || processed == 0 ||
        !floatOf(msg, "Distance", distance) || !floatOf(msg, "Angle", angle))
        return;
    // Written as a negated "<=" so that a NaN distance is dropped too.
    if (!(distance <= m_oscar_range_threshold))
        return;
    // The angle is folded to plus or minus 180 degrees, turned into a north-based bearing by the
    // tracker, and wrapped again because that conversion may carry it past pi.
    const double bearing = sawtooth(m_obstacleManager.convert_oscar_to_NED(signedRadians(angle)));
    // The last argument tells the tracker which sensor is speaking: false here, true in radar().
    m_obstacleManager.process_angular_range_message(Eigen::Vector2d(distance, bearing), t, false);
    setState(OPERATIONAL, "", false);
}

void NodeObstacleManager::radar(const NodeData& msg, const timespec& t)
{
    double distance = 0, bearing = 0;
    if (!floatOf(msg, "Distance", distance) || !floatOf(msg, "Bearing", bearing))
        return;
    if (!(distance <= m_radar_range_threshold))
        return;
    // The bearing is used as it comes, without the tracker's conversion that oscar() needs. The
    // wrap turns 270 degrees into about -pi / 2.
    const double b = sawtooth(double(float(bearing) * float(Geodesy::DEG_TO_RAD)));
    m_obstacleManager.process_angular_range_message(Eigen::Vector2d(distance, b), t, true);
    setState(OPERATIONAL, "", false);
}

// Types 1, 18 and 19 report a position and feed a track; types 5 and 24 carry static data, of
// which only the ship's length is used. Targets are keyed by MMSI, and an MMSI of 0 is dropped in
// both branches.
void NodeObstacleManager::ais(const NodeData& msg, const timespec& t)
{
    int32_t type = 0, mmsi = 0, length = 0;
    if (!integerOf(msg, "MsgID", type))
        return;
    if (type == 1 || type == 18 || type == 19) {
        double lat = 0, lon = 0, sog = 0, cog = 0, heading = 0;
        if (!integerOf(msg, "UserID", mmsi) || !floatOf(msg, "Latitude", lat) ||
            !floatOf(msg, "Longitude", lon) || !floatOf(msg, "SOG", sog) || !floatOf(msg, "COG", cog) ||
            !floatOf(msg, "TrueHeading", heading) || mmsi == 0)
            return;
        // A report without a position (181, 91) places nothing.
        if (msg.has("PositionValid") && msg.get("PositionValid").isBoolean() && !msg.get("PositionValid").asBoolean())
            return;
        if (!onTheGlobe(lat, lon))
            return;
        const Eigen::Vector2d ne = convert_latlon_to_NE(lat, lon, m_obstacleManager.get_boat_pose());
        // The range is measured from the boat's last known position. A NaN, as from a pose that is
        // too short, fails the test and drops the report.
        if (!(std::hypot(ne(0), ne(1)) <= m_ais_range_threshold))
            return;
        // Speed 102.3 and course 360 are the codes of "not available". A
        // report without speed places the vessel only. A known speed bounds
        // the vessel's velocity whatever its course: transponders of vessels
        // at rest or at a crawl send the course code, and their tracks must
        // slow with them.
        const bool speedKnown = std::isfinite(sog) && sog >= 0 && sog < AIS_SOG_NOT_AVAILABLE;
        // A course counts only with a known speed. A speed of 12.3 kn with course 360 gives 6.33
        // m/s and a NaN course; a speed of 102.3 makes both NaN, even if the course is valid.
        const bool courseKnown = speedKnown && std::isfinite(cog) && cog >= 0 && cog < 360.0;
        const double speed = speedKnown ? sog * KNOTS_TO_MS : NAN;
        const double course = courseKnown ? signedRadians(cog) : NAN;
        // This catches 511, the AIS code for a heading that is not available, along with anything
        // else outside 0 to 359.
        if (!std::isfinite(heading) || heading > 359.0 || heading < 0)
            heading = NAN;
        Eigen::VectorXd report(5);
        report << ne(0), ne(1), speed, course, heading;
        m_obstacleManager.process_ais_message(mmsi, report, t);
        // Type 19 carries position and dimensions in one message. Without a length the position
        // has still been used, but the method returns before it sets the state.
        if (type == 19) {
            if (!integerOf(msg, "ShipLength", length) || length == 0)
                return;
            m_obstacleManager.update_dimension(mmsi, length);
        }
        setState(OPERATIONAL, "", false);
    } else if (type == 5 || type == 24) {
        if (!integerOf(msg, "UserID", mmsi) || !integerOf(msg, "ShipLength", length) || mmsi == 0 ||
            length == 0)
            return;
        m_obstacleManager.update_dimension(mmsi, length);
        setState(OPERATIONAL, "", false);
    } else {
        setState(WARNING, "AIS message type not supported", false);
    }
}

// Needs all five values, otherwise the previous pose is kept whole, so position and velocity in
// the pose always come from the same message.
void NodeObstacleManager::boat(const NodeData& msg)
{
    double lat = 0, lon = 0, sog = 0, cog = 0, heading = 0;
    if (!positionOf(msg, "Latitude", lat) || !positionOf(msg, "Longitude", lon) || !floatOf(msg, "SOG", sog) ||
        !floatOf(msg, "COG", cog) || !floatOf(msg, "Heading", heading))
        return;
    // Without a position on the globe the boat stays where it was last seen:
    // every AIS target is placed against it.
    if (!onTheGlobe(lat, lon))
        return;
    const double s = sog * KNOTS_TO_MS, h = signedRadians(heading), c = signedRadians(cog);
    Eigen::VectorXd pose(7);
    // Latitude and longitude stay in degrees, while the angles are in radians. The last two
    // elements are the north and east speeds that update() reads: 10 kn on course 270 gives about
    // 0 and -5.14 m/s.
    pose << lat, lon, h, s, c, s * std::cos(c), s * std::sin(c);
    m_obstacleManager.set_boat_pose(pose);
}

void NodeObstacleManager::onCycleTick()
{
    // The counter is tested last, so cycles before connect() has declared the controls are not
    // counted.
    if (!m_configured || !m_ucAisEnabled || ++m_cycleCount < CYCLES_PER_RUN)
        return;
    m_cycleCount = 0;
    float newFrequency = NAN;
    {
        MutexLock lock(m_nodeMutex);
        NodeData& sensors = m_nodeData[OUT_SENSOR_STATE];
        struct Switch {
            const BooleanUcDataValue* uc;
            // A reference to the member, so that assigning it below opens or closes the gate in
            // onInput().
            bool& on;
            const char* name;
        };
        for (const Switch& s : {Switch{m_ucAisEnabled, m_ais_enabled, "AisEnabled"},
                                Switch{m_ucRadarEnabled, m_radar_enabled, "RadarEnabled"},
                                Switch{m_ucOscarEnabled, m_oscar_enabled, "OscarEnabled"}}) {
            const bool v = flag(s.uc);
            if (v != s.on) {
                s.on = v;
                sensors[s.name] = v;
                send(&sensors, OUT_SENSOR_STATE);
            }
        }
        // The sensor switches above are followed in any case; the numeric parameters and the first
        // sending of the sensor states need the web application.
        if (!m_web_app)
            return;
        if (m_once) {
            m_once = false;
            send(&sensors, OUT_SENSOR_STATE);
        }
        for (Scalar& s : m_scalars) {
            const float v = numeric(s.uc);
            // The member holds the last accepted value, so an exact comparison is enough to spot a
            // change.
            if (!std::isfinite(v) || v == *s.copy)
                continue;
            // A refused value leaves the member as it was, so it still differs on the next run and
            // is offered again.
            if (!apply(s.name, v))
                continue;
            *s.copy = v;
            if (std::string(s.name) == "PredictionFrequency")
                newFrequency = v;
        }
    }
    // The period changes with the step: the timer is made again, outside the
    // node mutex that its callback takes.
    if (newFrequency > 0)
        createTimer(newFrequency);
}

void NodeObstacleManager::timerCallback(void* arg)
{
    auto* self = static_cast<NodeObstacleManager*>(arg);
    if (!self)
        return;
    // The node's state decides whether this period does any work; the timer itself keeps running.
    if (OwnedTimer::mayRun(self->getState(), self->isStatePermanent()))
        self->update();
}

// Writes one track under the plain names when `names` is null (output 0), or under a slot's
// suffixed names (output 1). The numbers must stay in the order of SLOT_PREFIXES, since they are
// matched by position.
void NodeObstacleManager::writeTrack(NodeData& out, const Obstacle& o, const std::vector<std::string>* names)
{
    const Eigen::VectorXd pose = m_obstacleManager.get_boat_pose();
    const double values[] = {o.get_north(),
                             o.get_east(),
                             o.get_heading(),
                             o.get_velocity_north(),
                             o.get_velocity_east(),
                             o.get_latitude(pose),
                             o.get_longitude(pose),
                             o.get_SOG(),
                             o.get_COG(),
                             o.get_diameter(),
                             o.get_uncertainty_position(),
                             o.get_uncertainty_velocity() * Geodesy::MS_TO_KNOTS};
    auto name = [&](size_t i) { return names ? (*names)[i] : std::string(SLOT_PREFIXES[i]); };
    // This is also where the speed components are first created, which is why resetSlot() checks
    // that they exist.
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i)
        out[name(i)] = float(values[i]);
    out[name(12)] = int32_t(o.get_type());
    out[name(13)] = o.get_seen_ais();
    out[name(14)] = o.get_seen_radar();
    out[name(15)] = o.get_seen_oscar();
    out[name(16)] = int32_t(o.get_manager_id());
    out[name(17)] = int32_t(o.get_MMSI());
}

// One prediction period. Expired tracks go first so that they are neither moved nor sent, then the
// boat's motion is applied, then the tracks are predicted, and only then is the validated list
// read.
void NodeObstacleManager::update()
{
    MutexLock lock(m_nodeMutex);
    if (!m_configured || !(m_timerFrequency > 0))
        return;
    const timespec t = monotonicNow();
    const std::vector<int> freed = m_obstacleManager.clear_obstacles(t);
    const Eigen::VectorXd pose = m_obstacleManager.get_boat_pose();
    // The speeds in elements 5 and 6 are divided by the rate to give the distance covered in one
    // period: 5 m/s at 10 Hz is 0.5 m.
    if (pose.size() >= 7)
        m_obstacleManager.update_obstacles_postion_from_move(
            Eigen::Vector2d(pose(5) / m_timerFrequency, pose(6) / m_timerFrequency));
    m_obstacleManager.kalman_predict_obstacles_position();

    const std::vector<Obstacle> tracks = m_obstacleManager.get_validated_obstacles();
    NodeData& main = m_nodeData[OUT_MAIN];
    NodeData& aux = m_nodeData[OUT_AUX];
    int count = 0;
    for (int n = 0; n < ObstacleManager::NB_SLOTS && n < int(tracks.size()); ++n) {
        const Obstacle& o = tracks[size_t(n)];
        // A manager id of -1 marks an empty slot. Its values are reset only in the period that
        // freed it, which avoids rewriting empty slots each time; the index n means the same slot
        // in `tracks`, `freed` and the names.
        if (o.get_manager_id() == -1) {
            if (n < int(freed.size()) && freed[size_t(n)])
                resetSlot(n);
            continue;
        }
        ++count;
        writeTrack(main, o, nullptr);
        // Output 0 is sent once per track, reusing the same message, so its receivers get the
        // tracks one after another.
        send(&main, OUT_MAIN);
        writeTrack(aux, o, &m_slotNames[size_t(n)]);
    }
    aux["NbObstacles"] = int32_t(count);
    // The table of all slots goes out once per period, even with no track, so that receivers see
    // the count fall to 0.
    send(&aux, OUT_AUX);
}
