/*
 * Corrects each attitude message by multiplying rotation matrices. A message on input 0 goes
 * through readInput(), compute() and publish() in that order before the outputs are sent, while
 * input 1 only stores an angle for the next such pass. Raw values, misalignment and results stay
 * in members in radians, NaN standing for "not received", and publish() turns them into degrees.
 * The cycle thread replaces the misalignment angles under the node mutex, because compute() and
 * publish() read them.
 */
#include "nodes/ahrs/NodeAhrs.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/UcDataValue.h"
#include "nodes/stream/StreamValues.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <cstdlib>
#include <limits>

CORVANE_NODE_KIND(NodeAhrs, "ahrs");

namespace PU = PhysicalUnit;

namespace {

constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float RAD_TO_DEG = 57.29578f;
// π/2, the size of the trim that compute() gives in its two vertical cases.
constexpr float PI_2 = 1.5707964f;
constexpr uint8_t REFRESH_TICKS = 20;
const float NaN = std::numeric_limits<float>::quiet_NaN();

// A missing key or a value that is no string gives an empty name, which readInput() takes as "do
// not read this variable".
std::string nameSetting(const Json::Value& value, const char* key)
{
    const Json::Value& v = value[key];
    return v.isString() ? v.asString() : std::string();
}

float deg180(float rad) { return MathUtils::modulo180(rad * RAD_TO_DEG); }

} // namespace

NodeAhrs::NodeAhrs(const Json::Value& value)
    : Node(value),
      m_rawHeel(NaN), m_rawTrim(NaN), m_rawHeading(NaN), m_rawRollRate(NaN), m_rawPitchRate(NaN), m_rawYawRate(NaN),
      m_deviation(NaN), m_declination(NaN), m_heel(NaN), m_trim(NaN), m_heading(NaN), m_rollRate(NaN),
      m_pitchRate(NaN), m_yawRate(NaN), m_heelCorrec(NaN), m_trimCorrec(NaN), m_headingCorrec(NaN),
      m_rollRateCorrec(NaN), m_pitchRateCorrec(NaN), m_yawRateCorrec(NaN)
{
    // Degrees as text or number; anything else reads 0.
    for (auto setting : {std::make_pair("misroll", &m_misroll), std::make_pair("mispitch", &m_mispitch),
                         std::make_pair("misyaw", &m_misyaw)}) {
        float degrees = 0;
        std::string error;
        if (!NodeSettings::lenientNumber(value, setting.first, degrees, error)) {
            Log << getName() << ": " << error << std::endl;
            setState(ERROR, error, true);
        }
        *setting.second = degrees * DEG_TO_RAD;
    }
    m_heelStr = nameSetting(value, "Heel");
    m_trimStr = nameSetting(value, "Trim");
    m_headingStr = nameSetting(value, "Heading");
    m_rollRateStr = nameSetting(value, "RollRate");
    m_pitchRateStr = nameSetting(value, "PitchRate");
    m_yawRateStr = nameSetting(value, "YawRate");
    m_deviationStr = nameSetting(value, "Deviation");
    m_declinationStr = nameSetting(value, "Declination");
    // Starting from the node index spreads the refreshes of several nodes over different ticks:
    // index 13 starts at 3 and refreshes first on its 17th tick, index 20 on its 20th.
    m_cycleCount = uint8_t(getNodeIndex() % 10);
    publish(); // the variables exist, NaN, from the start
}

// The node owns the dashboard values. They are still null if connect() did not declare them, and
// deleting null does nothing.
NodeAhrs::~NodeAhrs()
{
    delete m_ucMisroll;
    delete m_ucMispitch;
    delete m_ucMisyaw;
}

bool NodeAhrs::connect()
{
    // In ERROR, as after a refused angle, no dashboard value is declared and refreshMisalignment()
    // then has nothing to read.
    if (!disabled() && getState() != ERROR) {
        m_ucMisroll = declareScalarUcDataValue("Misroll", true, 1, m_misroll * RAD_TO_DEG, -180, 180, 0.1f,
                                               PredefValues());
        m_ucMispitch = declareScalarUcDataValue("Mispitch", true, 1, m_mispitch * RAD_TO_DEG, -90, 90, 0.1f,
                                                PredefValues());
        m_ucMisyaw = declareScalarUcDataValue("Misyaw", true, 1, m_misyaw * RAD_TO_DEG, -180, 180, 0.1f,
                                              PredefValues());
        // A value restored from the configuration wins over the settings.
        refreshMisalignment();
    }
    return Node::connect();
}

// A value that is no number gives NaN, which spreads through the matrices of compute() to heel,
// trim and heading alike.
float NodeAhrs::readUc(ScalarUcDataValue* uc)
{
    if (uc->type() == DataValue::Float || uc->type() == DataValue::Integer)
        return uc->asFloat() * DEG_TO_RAD;
    Log << uc->getName() << " is not scalar" << std::endl;
    return NaN;
}

void NodeAhrs::refreshMisalignment()
{
    if (!m_ucMisroll || !m_ucMispitch || !m_ucMisyaw)
        return;
    m_misroll = readUc(m_ucMisroll);
    m_mispitch = readUc(m_ucMispitch);
    m_misyaw = readUc(m_ucMisyaw);
}

// After construction the counter is touched here only, so it needs no lock; the mutex is taken on
// every 20th tick alone, for the three angles.
void NodeAhrs::onCycleTick()
{
    // Runs on the cycle thread, outside the node mutex.
    if (++m_cycleCount < REFRESH_TICKS)
        return;
    m_cycleCount = 0;
    MutexLock lock(m_nodeMutex);
    refreshMisalignment();
}

// A variable that is unnamed, absent or not numeric leaves `into` as it was, so the last value
// received stays in use.
void NodeAhrs::readInput(const NodeData& message, const std::string& name, float& into, bool rate)
{
    if (name.empty() || !message.has(name))
        return;
    const NodeDataValue& v = message.get(name);
    if (v.type() != DataValue::Integer && v.type() != DataValue::Float)
        return;
    const float f = v.asFloat();
    // Only the matching radian unit passes unchanged; any other unit, or none, is taken as
    // degrees: 10 becomes 0.1745.
    into = v.getUnit() == (rate ? PU::RADIANS_PER_SECOND : PU::RADIANS) ? f : f * DEG_TO_RAD;
}

void NodeAhrs::onInput(const NodeData* message, uint8_t input, uint8_t)
{
    if (!message)
        return;
    if (input == 1) {
        // The declination is only stored: nothing is computed or sent until the next message on
        // input 0.
        readInput(*message, m_declinationStr, m_declination, false);
        return;
    }
    if (input != 0)
        return;
    readInput(*message, m_heelStr, m_rawHeel, false);
    readInput(*message, m_trimStr, m_rawTrim, false);
    readInput(*message, m_headingStr, m_rawHeading, false);
    readInput(*message, m_rollRateStr, m_rawRollRate, true);
    readInput(*message, m_pitchRateStr, m_rawPitchRate, true);
    readInput(*message, m_yawRateStr, m_rawYawRate, true);
    readInput(*message, m_deviationStr, m_deviation, false);
    compute();
    publish();
    // The state first: whoever sees the outputs sees the node working.
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
    for (uint8_t o = 0; o < 3; ++o)
        if (NodeData* out = getOutput(o))
            send(out, o);
}

// The first column holds cos(p)·cos(y), cos(p)·sin(y) and -sin(p), from which compute() reads
// heading and trim back. A yaw of 90° alone gives m[1][0] = 1 and m[0][1] = -1.
void NodeAhrs::rotation(float r, float p, float y, float m[3][3])
{
    const float cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p), cy = std::cos(y),
                sy = std::sin(y);
    m[0][0] = cp * cy;
    m[0][1] = sr * sp * cy - cr * sy;
    m[0][2] = cr * sp * cy + sr * sy;
    m[1][0] = cp * sy;
    m[1][1] = sr * sp * sy + cr * cy;
    m[1][2] = cr * sp * sy - sr * cy;
    m[2][0] = -sp;
    m[2][1] = sr * cp;
    m[2][2] = cr * cp;
}

void NodeAhrs::compute()
{
    // The deviation corrects this message's heading only: the heading kept
    // for a message without one must not take it once more.
    const float rawHeading = std::isnan(m_deviation) ? m_rawHeading : m_rawHeading + m_deviation;
    float M[3][3], A[3][3], P[3][3];
    rotation(m_misroll, m_mispitch, m_misyaw, M);
    rotation(m_rawHeel, m_rawTrim, rawHeading, A);
    // The inverse of a rotation is its transpose, hence M[j][k] with the indices swapped. With all
    // other angles 0, a raw heel of 10° and a misroll of 2° give a heel of 8°.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            P[i][j] = A[i][0] * M[j][0] + A[i][1] * M[j][1] + A[i][2] * M[j][2];

    // Rounding can put P[2][0] just past ±1 near ±90 of trim: asin would
    // give NaN, so it is clamped and the vertical case taken at ±1.
    float p20 = P[2][0];
    // A NaN fails these comparisons and both equality tests below, so it reaches the general case
    // and comes out as NaN angles.
    if (p20 > 1)
        p20 = 1;
    else if (p20 < -1)
        p20 = -1;
    // P[2][0] is -sin(trim), so -1 means +90°. Heel and heading then turn about the same axis and
    // only their difference is known; it all goes into the heel: heel 30° with heading 10° reads
    // as 20° and 0°.
    if (p20 == -1) {
        m_trim = PI_2;
        m_heel = std::atan2(P[0][1], P[0][2]);
        m_heading = 0;
    } else if (p20 == 1) {
        // At -90° it is the sum of heel and heading that is known: 30° and 10° read as 40° and 0°.
        m_trim = -PI_2;
        m_heel = std::atan2(-P[0][1], -P[0][2]);
        m_heading = 0;
    } else {
        // The heading first; trim and heel from the matrix turned back by
        // it. Away from the vertical this is the textbook asin/atan2 split;
        // next to it (P[2][0] one rounding step from ±1) P[2][1] and
        // P[2][2] are rounding noise, and heel and heading taken from them
        // apart would not make the same rotation any more.
        m_heading = std::atan2(P[1][0], P[0][0]);
        const float ch = std::cos(m_heading), sh = std::sin(m_heading);
        // Turning back by the heading leaves cos(trim) as the second argument; it is never
        // negative, so the trim stays within ±90°.
        m_trim = std::atan2(-p20, ch * P[0][0] + sh * P[1][0]);
        // The two arguments reduce to sin(heel) and cos(heel), which keeps the full ±180° range.
        m_heel = std::atan2(sh * P[0][2] - ch * P[1][2], ch * P[1][1] - sh * P[0][1]);
    }

    // Rates: M·w, a NaN rate spoils its own axis only.
    const float w[3] = {m_rawRollRate, m_rawPitchRate, m_rawYawRate};
    // M itself, not its transpose, fits the rates: P·(M·w) = A·Mᵀ·M·w = A·w, the same motion seen
    // from either frame.
    float corrected[3];
    for (int i = 0; i < 3; ++i) {
        float sum = 0;
        for (int k = 0; k < 3; ++k)
            if (k == i || !std::isnan(w[k]))
                sum += M[i][k] * w[k];
        corrected[i] = sum;
    }
    m_rollRate = corrected[0];
    m_pitchRate = corrected[1];
    m_yawRate = corrected[2];

    // Taken before the declination is added, and against the heading with its deviation, so the
    // corrections show the misalignment's effect alone. A raw heading of 350° against a corrected
    // -10° gives -360° here, which deg180() wraps when published.
    m_heelCorrec = m_heel - m_rawHeel;
    m_trimCorrec = m_trim - m_rawTrim;
    m_headingCorrec = m_heading - rawHeading;
    m_rollRateCorrec = m_rollRate - m_rawRollRate;
    m_pitchRateCorrec = m_pitchRate - m_rawPitchRate;
    m_yawRateCorrec = m_yawRate - m_rawYawRate;

    // m_heading is computed anew on every pass, so the declination does not add up from message to
    // message.
    if (!std::isnan(m_declination))
        m_heading += m_declination;
}

// Only fills the outputs; onInput() sends them. A misalignment changed on the dashboard therefore
// shows on output 1 with the next message on input 0.
void NodeAhrs::publish()
{
    using StreamValues::setFloat;
    if (NodeData* o = getOutput(0)) {
        setFloat(*o, "Heel", deg180(m_heel), PU::ANGULAR_DEGREES_180);
        setFloat(*o, "Trim", deg180(m_trim), PU::ANGULAR_DEGREES_180);
        setFloat(*o, "Heading", MathUtils::modulo360(m_heading * RAD_TO_DEG), PU::ANGULAR_TRUE_DEGREES);
        setFloat(*o, "RollRate", m_rollRate * RAD_TO_DEG, PU::ANGULAR_DEGREES_PER_SECOND);
        setFloat(*o, "PitchRate", m_pitchRate * RAD_TO_DEG, PU::ANGULAR_DEGREES_PER_SECOND);
        setFloat(*o, "YawRate", m_yawRate * RAD_TO_DEG, PU::ANGULAR_DEGREES_PER_SECOND);
    }
    if (NodeData* o = getOutput(1)) {
        setFloat(*o, "Misroll", deg180(m_misroll), PU::ANGULAR_DEGREES_180);
        setFloat(*o, "Mispitch", deg180(m_mispitch), PU::ANGULAR_DEGREES_180);
        setFloat(*o, "Misyaw", deg180(m_misyaw), PU::ANGULAR_DEGREES_180);
    }
    if (NodeData* o = getOutput(2)) {
        setFloat(*o, "HeelCorrection", deg180(m_heelCorrec), PU::ANGULAR_DEGREES_180);
        setFloat(*o, "TrimCorrection", deg180(m_trimCorrec), PU::ANGULAR_DEGREES_180);
        setFloat(*o, "HeadingCorrection", deg180(m_headingCorrec), PU::ANGULAR_DEGREES_180);
        setFloat(*o, "RollRateCorrection", m_rollRateCorrec * RAD_TO_DEG, PU::ANGULAR_DEGREES_PER_SECOND);
        setFloat(*o, "PitchRateCorrection", m_pitchRateCorrec * RAD_TO_DEG, PU::ANGULAR_DEGREES_PER_SECOND);
        setFloat(*o, "YawRateCorrection", m_yawRateCorrec * RAD_TO_DEG, PU::ANGULAR_DEGREES_PER_SECOND);
    }
}
