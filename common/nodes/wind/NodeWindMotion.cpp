/*
 * Frees the masthead wind from the motion of the mast and the boat, as far as the chosen source
 * goes. Attitude, rates, boat speed and mast angles are stored by inputs 1 and 2, converted by
 * read() to the units compute() works in: radians, degrees per second and knots. A wind message on
 * input 0 then runs compute() and sends. With "webapp" set, connect() puts the sensor's position
 * on the dashboard and onCycleTick() regularly brings changes back into the members, under the
 * node's mutex because compute() uses them.
 */
#include "nodes/wind/NodeWindMotion.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <cmath>

CORVANE_NODE_KIND(NodeWindMotion, "wind_motion");

namespace {

// The wind and the attitude start unknown; the mast values and the roll and
// pitch rates count as 0 until received, so nothing waits for them.
const WindStatus::Value ANGLE{0x0001, "Nan Received as MW_angle data", 0x0001, "No MW_angle data in input",
                              "No MW_angle data received yet"};
const WindStatus::Value SPEED{0x0002, "Nan Received as MW_speed data", 0x0002, "No MW_speed data in input",
                              "No MW_speed data received yet"};
const WindStatus::Value HEEL{0x0004, "Nan Received as Heel data", 0x0004, "No Heel data in input",
                             "No Heel data received yet"};
const WindStatus::Value TRIM{0x0008, "Nan Received as Trim data", 0x0008, "No Trim data in input",
                             "No Trim data received yet"};
const WindStatus::Value P{0x0010, "Nan Received as p data", 0x0010, "No p data in input", nullptr};
const WindStatus::Value Q{0x0020, "Nan Received as q data", 0x0020, "No q data in input", nullptr};
const WindStatus::Value R{0x0040, "Nan Received as r data", 0x0040, "No r data in input", "No r data received yet"};
const WindStatus::Value U{0x0080, "Nan Received as u data", 0x0080, "No u data in input", "No u data received yet"};
const WindStatus::Value V{0x0100, "Nan Received as v data", 0x0100, "No v data in input", "No v data received yet"};
const WindStatus::Value MAST_RAKE{0x0400, "Nan Received as MastRake data", 0x0400, "No MastRake data in input",
                                  nullptr};
const WindStatus::Value MAST_CANT{0x0800, "Nan Received as MastCant data", 0x0800, "No MastCant data in input",
                                  nullptr};
// The mast input has no timeout of its own.
const WindStatus::Timeout TIMEOUTS[] = {
    {0, 0x1000, "Time out : No MHU data in input 0"},
    {1, 0x2000, "Time out : No INS data in input 1"},
};
constexpr uint16_t OTHER_INPUT = 0x1000;

// "Source" texts; any other text is the attitude alone.
struct SourceName {
    // Mind the names: the text "DualRotations" selects motion_AttitudeDualRotations, while
    // motion_DualRotations belongs to "WTPlike".
    const char* text;
    NodeWindMotion::MotionSource source;
};
const SourceName SOURCES[] = {
    {"WTPlike", NodeWindMotion::motion_DualRotations},
    {"DualRotations", NodeWindMotion::motion_AttitudeDualRotations},
    {"TripleRotations", NodeWindMotion::motion_AttitudeTripleRotations},
    {"FullMotion", NodeWindMotion::motion_FullMotion},
};

// Knots per metre per second, 3600 / 1852: 5 m/s are 9.72 knots.
constexpr float MS2KNOTS = 1.9438444f;

float zeroIfNaN(float x) { return std::isnan(x) ? 0.0f : x; }

// The dashboard shows one decimal: closer than that is the same length.
bool sameLength(float a, float b) { return MathUtils::float_equals(a, b, 2); }

} // namespace

NodeWindMotion::NodeWindMotion(const Json::Value& object) : WindStage(object, 1)
{
    if (!configured())
        return;
    declareOutput("CMW_angle", PhysicalUnit::ANGULAR_DEGREES_180);
    declareOutput("CMW_speed", PhysicalUnit::NAUTICAL_KNOTS);
    declareOutput("CMW_altitude", PhysicalUnit::METERS);
    declareOutput("CMW_altRatio", PhysicalUnit::PERCENT);
    m_windAngleName = TopologyFile::member(object, "MW_angle");
    m_windSpeedName = TopologyFile::member(object, "MW_speed");
    m_heelName = TopologyFile::member(object, "Heel");
    m_trimName = TopologyFile::member(object, "Trim");
    m_pName = TopologyFile::member(object, "px");
    m_qName = TopologyFile::member(object, "qy");
    m_rName = TopologyFile::member(object, "rz");
    m_uName = TopologyFile::member(object, "ux");
    m_vName = TopologyFile::member(object, "vy");
    m_mastRakeName = TopologyFile::member(object, "MastRake");
    m_mastCantName = TopologyFile::member(object, "MastCant");
    // With no match in the table, m_source keeps its initial value.
    const std::string source = TopologyFile::member(object, "Source");
    for (const SourceName& s : SOURCES)
        if (source == s.text)
            m_source = s.source;
    std::string error;
    if (!NodeSettings::number(object, "MHUx", 0.0f, m_mhuX, error) ||
        !NodeSettings::number(object, "MHUy", 0.0f, m_mhuY, error) ||
        !NodeSettings::number(object, "MHUz", 0.0f, m_mhuZ, error) ||
        !WindSettings::flag(object, "webapp", false, m_webApp, error)) {
        refuse(error);
        return;
    }
    // Starting from the node's index, 3 for node 3 and 4 for node 14, keeps the nodes of a
    // topology from all reading their dashboard values in the same tick.
    m_cycleCount = uint8_t(getNodeIndex() % 10);
    m_status.reset();
    m_status.expect(ANGLE);
    m_status.expect(SPEED);
    // Only the values that take part in this source's result are waited for.
    if (m_source != motion_DualRotations) {
        m_status.expect(HEEL);
        m_status.expect(TRIM);
    }
    // This and the other ordered comparisons of m_source need the attitude sources to stay in
    // rising order in the enum: dual rotations, triple rotations, full motion. Inserting or moving
    // an enumerator changes which terms are read, awaited and applied.
    if (m_source >= motion_AttitudeTripleRotations)
        m_status.expect(R);
    if (m_source == motion_FullMotion) {
        m_status.expect(U);
        m_status.expect(V);
    }
}

NodeWindMotion::~NodeWindMotion()
{
    // The node owns the values it got in connect(). Those not declared for its source must be null
    // here, where delete does nothing.
    delete m_ucMHUx;
    delete m_ucMHUy;
    delete m_ucMHUz;
    delete m_ucMHUalt;
}

float NodeWindMotion::dashboard(const ScalarUcDataValue* uc)
{
    // Logs "<name> is not scalar" for a value that is not a number.
    return uc->asFloat();
}

bool NodeWindMotion::connect()
{
    if (configured() && m_webApp && !disabled() && getState() != ERROR) {
        const PredefValues none;
        // A value kept from an earlier run wins over the setting.
        m_ucMHUz = declareScalarUcDataValue("MHUz", true, 1, m_mhuZ, -50.0f, 0.0f, 0.1f, none);
        // Read back before the altitude is declared, so that the altitude starts as the mirror of
        // the value in force: -20 gives 20. If the declaration returned null, the setting stays.
        if (m_ucMHUz)
            m_mhuZ = dashboard(m_ucMHUz);
        // MHUz counts downwards, so a sensor above the origin has a negative one and the altitude
        // is its opposite. Subtracting from 0 rather than negating keeps a height of 0 from
        // becoming -0.
        m_ucMHUalt = declareScalarUcDataValue("MHUaltitude", false, 1, 0.0f - m_mhuZ, 0.0f, 50.0f, 0.1f, none);
        // The fore-and-aft and sideways positions matter only together with the yaw rate, which
        // the lesser sources do not use.
        if (m_source > motion_AttitudeDualRotations) {
            m_ucMHUx = declareScalarUcDataValue("MHUx", true, 1, m_mhuX, -25.0f, 25.0f, 0.1f, none);
            m_ucMHUy = declareScalarUcDataValue("MHUy", true, 1, m_mhuY, -25.0f, 25.0f, 0.1f, none);
            if (m_ucMHUx)
                m_mhuX = dashboard(m_ucMHUx);
            if (m_ucMHUy)
                m_mhuY = dashboard(m_ucMHUy);
        }
    }
    return Node::connect();
}

void NodeWindMotion::onCycleTick()
{
    if (!m_webApp || !configured())
        return;
    if (++m_cycleCount < SYNC_CYCLES)
        return;
    // The count restarts before the lock is taken; only the positions shared with compute() need
    // the mutex.
    m_cycleCount = 0;
    // Never in the middle of a computation.
    MutexLock lock(m_nodeMutex);
    syncLeverArms();
}

// Call with m_nodeMutex held. MHUz and MHUaltitude show one height with opposite signs, and
// m_mhuZ, the last height agreed, tells which of them was changed.
void NodeWindMotion::syncLeverArms()
{
    // The heights for every source: the attitude alone uses them for the altitude.
    if (m_ucMHUz && m_ucMHUalt) {
        // MHUz goes first and so wins if both were changed. Going from -20 to -22 sets the
        // altitude to 22, and the second test then finds nothing to do. If only the altitude is
        // changed, to 25, the first test passes over and the second sets MHUz to -25. The
        // tolerance keeps rounding from being taken for a change.
        const float z = dashboard(m_ucMHUz);
        if (!sameLength(z, m_mhuZ)) {
            m_ucMHUalt->setVal(0.0f - z);
            m_mhuZ = z;
        }
        const float a = dashboard(m_ucMHUalt);
        if (!sameLength(0.0f - a, m_mhuZ)) {
            m_ucMHUz->setVal(0.0f - a);
            m_mhuZ = 0.0f - a;
        }
    }
    if (m_source > motion_AttitudeDualRotations && m_ucMHUx && m_ucMHUy) {
        // These two have no mirrored value and are simply copied.
        m_mhuX = dashboard(m_ucMHUx);
        m_mhuY = dashboard(m_ucMHUy);
    }
}

bool NodeWindMotion::read(const NodeData* msg, const std::string& name, float& dst, const WindStatus::Value& value,
                          Conversion conversion)
{
    // Works on a copy, so dst changes only once the reading has passed and been converted. When
    // this returns false, dst still holds its earlier value in the converted unit.
    float reading = dst;
    if (!m_status.read(msg, name, reading, value))
        return false;
    // A NaN skips the conversion and is stored as it is; compute() decides whether it counts as 0
    // or spoils the result.
    if (!std::isnan(reading)) {
        const PhysicalUnit::UNIT unit = msg->get(name).getUnit();
        switch (conversion) {
        case Conversion::Angle:
            // Any unit but radians is taken as degrees: 90 becomes 1.571.
            if (unit != PhysicalUnit::RADIANS)
                reading *= D2R;
            break;
        case Conversion::Rate:
            // Rates end up in degrees per second, as the factor K in compute() needs them: 0.1
            // rad/s becomes 5.73. Any other unit is taken as degrees per second already.
            if (unit == PhysicalUnit::RADIANS_PER_SECOND)
                reading *= R2D;
            break;
        case Conversion::Velocity:
            // Anything but knots is taken as metres per second.
            if (unit != PhysicalUnit::NAUTICAL_KNOTS)
                reading *= MS2KNOTS;
            break;
        case Conversion::None:
            break;
        }
        // A reading the conversion carries beyond the float range is no
        // reading either.
        if (std::isinf(reading)) {
            // Reported with the same bit and text as a missing value, since the caller can use it
            // no more than that.
            m_status.fail(value.errBit, value.noDataText);
            return false;
        }
    }
    dst = reading;
    return true;
}

void NodeWindMotion::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!configured())
        return;
    m_status.begin(input, TIMEOUTS);
    switch (input) {
    case 0:
        // Angle before speed, because the speed's reading sets off compute().
        read(msg, m_windAngleName, m_windAngle, ANGLE, Conversion::Angle);
        // Warnings do not stop the computation, errors do.
        if (read(msg, m_windSpeedName, m_windSpeed, SPEED, Conversion::None) && !m_status.errors())
            compute();
        break;
    case 1:
        // Read for every source, though motion_DualRotations neither waits for them nor uses them.
        read(msg, m_heelName, m_heel, HEEL, Conversion::Angle);
        read(msg, m_trimName, m_trim, TRIM, Conversion::Angle);
        if (m_source > motion_AttitudeOnly) {
            read(msg, m_pName, m_p, P, Conversion::Rate);
            read(msg, m_qName, m_q, Q, Conversion::Rate);
        }
        if (m_source > motion_AttitudeDualRotations)
            read(msg, m_rName, m_r, R, Conversion::Rate);
        if (m_source == motion_FullMotion) {
            read(msg, m_uName, m_u, U, Conversion::Velocity);
            read(msg, m_vName, m_v, V, Conversion::Velocity);
        }
        break;
    case 2:
        // Kept for the next wind message; motion_DualRotations leaves them out of its result.
        read(msg, m_mastRakeName, m_mastRake, MAST_RAKE, Conversion::Angle);
        read(msg, m_mastCantName, m_mastCant, MAST_CANT, Conversion::Angle);
        break;
    default:
        m_status.fail(OTHER_INPUT, "!!! Under construction, select other settings !!!");
        break;
    }
    conclude();
}

// Works on the wind as two components, x along the bow and y across it, and takes the effects off
// from the sensor downwards: mast tilt, the sensor's swing, the boat's speed, then heel and trim.
// Each step uses the components left by the one before, so the order matters. There is no test for
// warnings: an unknown value that takes part reaches the outputs as NaN through the arithmetic.
void NodeWindMotion::compute()
{
    const float K = DEGS2KNOTS;
    // Unknown mast angles and roll and pitch rates leave their terms out;
    // the other unknown values make the result unknown.
    const float rake = zeroIfNaN(m_mastRake);
    const float cant = zeroIfNaN(m_mastCant);
    const float p = zeroIfNaN(m_p);
    const float q = zeroIfNaN(m_q);
    // Negative for a sensor above the origin, which sets the signs of the terms below.
    const float z = m_mhuZ;

    // A wind of 10 at 60 degrees gives x = 5 and y = 8.66.
    float x = m_windSpeed * std::cos(m_windAngle);
    float y = m_windSpeed * std::sin(m_windAngle);
    if (m_source != motion_DualRotations) {
        // The sensor tilted by the mast.
        const float x1 = x / std::cos(rake);
        // Needs the x from before the tilt correction, hence x1, which replaces x only afterwards.
        y = (y - x * std::tan(rake) * std::sin(cant)) / std::cos(cant);
        x = x1;
    }
    float altitude;
    float ratio;
    if (m_source == motion_DualRotations) {
        // The sensor's speed from pitching and rolling is rate times height, brought to knots by
        // K. At 20 m, 10 degrees per second make 3.49 m/s or 6.8 knots: with z = -20 and q = 10, x
        // gains 6.8; with p = 10, y loses as much.
        x = x - q * z * K;
        y = y + p * z * K;
        altitude = 0.0f - z;
        ratio = 100.0f;
    } else {
        if (m_source >= motion_AttitudeDualRotations) {
            x = x - q * z * K;
            y = y + p * z * K;
        }
        if (m_source >= motion_AttitudeTripleRotations) {
            // Yaw moves the sensor at right angles to its distance from the origin, so the
            // sideways position acts on x and the fore-and-aft position on y.
            x = x + m_r * m_mhuY * K;
            y = y - m_r * m_mhuX * K;
        }
        if (m_source == motion_FullMotion) {
            // The boat's own speed, already in knots, is part of what the sensor feels: 15 from
            // ahead at a boat speed of 8 leaves 7.
            x = x - m_u;
            y = y - m_v;
        }
        // The sensor tilted by heel and trim.
        const float x2 = x / std::cos(m_trim);
        // As with the mast, y is computed from the uncorrected x, so x2 must not replace it
        // earlier.
        y = (y - x * std::tan(m_trim) * std::sin(m_heel)) / std::cos(m_heel);
        x = x2;
        // The share of the mast's length that stands upright; the ratio is
        // not taken from the altitude, which is 0 for a height never set.
        const float upright = std::cos(rake + m_trim) * std::cos(cant + m_heel);
        // With a mast of 20 m, heel 25 and the other angles 0, upright is 0.906: altitude 18.1 m
        // and ratio 90.6. With z at 0 the altitude is 0 and the ratio still 90.6.
        altitude = 0.0f - z * upright;
        ratio = 100.0f * upright;
    }
    NodeData& out = m_nodeData[0];
    // atan2 takes y first and keeps the right quadrant for wind from astern, where x is negative.
    out["CMW_angle"] = MathUtils::modulo180(std::atan2(y, x) * R2D);
    out["CMW_speed"] = std::sqrt(x * x + y * y);
    out["CMW_altitude"] = altitude;
    out["CMW_altRatio"] = ratio;
    sendWithStatus();
}
