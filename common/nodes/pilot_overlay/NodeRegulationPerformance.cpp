/*
 * Prepares and feeds a periodic regulation step that works on apparent wind angle, heel and boat
 * speed. The constructor validates the settings and computes the damping filters, connect()
 * declares the dashboard values and creates the timer that runs cycle(), and onStart() and
 * onStop() start and stop that timer. Between steps, onInput() hands each message to a handler
 * that stores the latest measurement or pilot state in member fields, where NaN means unknown.
 * Every dashboard value lives in one array, m_uc, and a single index gives its declaration, name
 * and unit: general values come first, then one equal block per term. The manager's state and the
 * pilot's status together decide when the regulation is activated, and deactivate() clears what it
 * had built up.
 */
#include "nodes/pilot_overlay/NodeRegulationPerformance.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TimerGate.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/pilot_overlay/PilotMessages.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <exception>

CORVANE_NODE_KIND(NodeRegulationPerformance, "regulation_performance");

namespace {

constexpr float RAD_TO_DEG = 57.29578f;
constexpr float MS_TO_KNOTS = 1.9438444f;
constexpr float KMH_TO_MS = 0.2777778f;

// Indexed by the general value indices, so the order here must follow them. The texts are the
// dashboard names and also the keys that handleExternalControl() looks for in a message, so
// renaming one changes both interfaces.
const char* const GENERAL_NAMES[NodeRegulationPerformance::GENERAL_COUNT] = {
    "TwaRangeSelected", "TackSelected", "TwaMin", "TwaLimitUpDw", "TwaMax",
    "OffsetMin_Up", "OffsetMin_Dw", "OffsetMax_Up", "OffsetMax_Dw"};
const char* const TERM_PREFIXES[NodeRegulationPerformance::TERM_COUNT] = {"Awa_", "Heel_", "Speed_"};
const char* const RANGE_FIELD_NAMES[NodeRegulationPerformance::RANGE_FIELD_COUNT] = {
    "DeadbandInf", "DeadbandSup", "LuffGain", "BearGain", "HistTime", "AnticipTime"};
// Position 0 is upwind and 1 is downwind; ucName() picks one by dividing the range field number by
// the number of fields per range.
const char* const RANGE_SUFFIXES[2] = {"_Up", "_Dw"};

enum class UcKind { Boolean, Integer, Float };

// One dashboard value as declared.
struct UcDecl {
    UcKind kind;
    bool save;
    // Passed on only when a Float value is declared; Boolean and Integer declarations ignore it.
    uint8_t decimals;
    // Kept as floats for all kinds; connect() casts them to int32_t for an Integer, so those must
    // be whole numbers or their fraction is cut off.
    float initial, min, max, step;
};

struct TermDecl {
    UcDecl target;
    float gain; // initial luff and bear gains
    PhysicalUnit::UNIT unit; // of the target and deadbands
};
// Indexed by Term, in the same order as TERM_PREFIXES. The targets start at NaN and are not saved,
// unlike the other dashboard values, so no target carries over from an earlier run.
const TermDecl TERM_DECLS[NodeRegulationPerformance::TERM_COUNT] = {
    {{UcKind::Float, false, 0, NAN, 0, 180, 1}, 0.4f, PhysicalUnit::ANGULAR_DEGREES_180},
    {{UcKind::Float, false, 1, NAN, -50, 50, 0.5f}, 0.5f, PhysicalUnit::ANGULAR_DEGREES_180},
    {{UcKind::Float, false, 1, NAN, 0, 60, 0.5f}, 1.5f, PhysicalUnit::NAUTICAL_KNOTS},
};

// Limits and defaults of the values outside the term blocks, all of them saved integers. The
// default branch serves the two maximum offsets: initially 3, from 0 to 15, mirroring the minimum
// offsets at -3, from -15 to 0. A new general index without its own case would silently get those
// limits.
UcDecl generalDecl(int index)
{
    switch (index) {
    case NodeRegulationPerformance::TWA_RANGE_SELECTED:
    case NodeRegulationPerformance::TACK_SELECTED:
        return {UcKind::Integer, true, 0, 0, 0, 2, 1};
    case NodeRegulationPerformance::TWA_MIN:
        return {UcKind::Integer, true, 0, 25, 0, 130, 1};
    case NodeRegulationPerformance::TWA_LIMIT_UPDW:
        return {UcKind::Integer, true, 0, 100, 70, 130, 1};
    case NodeRegulationPerformance::TWA_MAX:
        return {UcKind::Integer, true, 0, 160, 70, 180, 1};
    case NodeRegulationPerformance::OFFSET_MIN_UP:
    case NodeRegulationPerformance::OFFSET_MIN_DW:
        return {UcKind::Integer, true, 0, -3, -15, 0, 1};
    default:
        return {UcKind::Integer, true, 0, 3, 0, 15, 1};
    }
}

// The same declaration serves the upwind and downwind copies of a field, which is why the caller
// removes the range first. The lower deadband can't go above 0 nor the upper one below 0, so the
// band always contains zero. Only the gains depend on the term: both start at 0.4 for Awa, 0.5 for
// Heel and 1.5 for Speed.
UcDecl rangeFieldDecl(NodeRegulationPerformance::Term term, int field)
{
    switch (field) {
    case NodeRegulationPerformance::DEADBAND_INF:
        return {UcKind::Float, true, 1, 0, -10, 0, 0.5f};
    case NodeRegulationPerformance::DEADBAND_SUP:
        return {UcKind::Float, true, 1, 0, 0, 10, 0.5f};
    case NodeRegulationPerformance::LUFF_GAIN:
    case NodeRegulationPerformance::BEAR_GAIN:
        return {UcKind::Float, true, 1, TERM_DECLS[term].gain, 0, 5, 0.1f};
    case NodeRegulationPerformance::HIST_TIME:
        return {UcKind::Integer, true, 0, 30, 0, 100, 1};
    default:
        return {UcKind::Float, true, 1, 1.0f, 0, 5, 0.5f};
    }
}

// Decodes the flat index used for m_uc. Past the general values, the quotient by TERM_VALUES is
// the term and the remainder is the field within its block. parameterUnit() and ucName() do the
// same arithmetic, so a change of layout must be made in all three.
UcDecl ucDecl(int index)
{
    using N = NodeRegulationPerformance;
    if (index < N::GENERAL_COUNT)
        return generalDecl(index);
    const int k = index - N::GENERAL_COUNT;
    const N::Term term = N::Term(k / N::TERM_VALUES);
    const int field = k % N::TERM_VALUES;
    if (field == N::REGULATION_ON)
        return {UcKind::Boolean, true, 0, 1, 0, 1, 1};
    if (field == N::TARGET)
        return TERM_DECLS[term].target;
    // Upwind fields are followed by the downwind ones in the same order, and the modulo folds both
    // onto one field number. With six fields per range, range position 7 gives 7 % 6 = 1, the
    // upper deadband, just as position 1 does.
    return rangeFieldDecl(term, (field - N::RANGE_FIELDS) % N::RANGE_FIELD_COUNT);
}

} // namespace

PhysicalUnit::UNIT NodeRegulationPerformance::parameterUnit(int index)
{
    using N = NodeRegulationPerformance;
    // Relies on the two selections standing before TWA_MIN in the index order: they are plain
    // choices without a unit, while everything from TWA_MIN on is an angle.
    if (index < N::GENERAL_COUNT)
        return index >= N::TWA_MIN ? PhysicalUnit::ANGULAR_DEGREES_180 : PhysicalUnit::UNSET;
    const int k = index - N::GENERAL_COUNT;
    const int field = k % N::TERM_VALUES;
    if (field == N::REGULATION_ON)
        return PhysicalUnit::UNSET;
    if (field == N::TARGET)
        return TERM_DECLS[k / N::TERM_VALUES].unit;
    switch ((field - N::RANGE_FIELDS) % N::RANGE_FIELD_COUNT) {
    case N::DEADBAND_INF:
    case N::DEADBAND_SUP:
        // Deadbands are compared with an error on the term's own quantity, so they share the unit
        // of its target: degrees for Awa and Heel, knots for Speed.
        return TERM_DECLS[k / N::TERM_VALUES].unit;
    case N::HIST_TIME:
    case N::ANTICIP_TIME:
        return PhysicalUnit::SECONDS;
    default:
        return PhysicalUnit::UNSET;
    }
}

bool NodeRegulationPerformance::integerValue(int index) { return ucDecl(index).kind == UcKind::Integer; }

namespace {

// Gives the two selection values their named choices and any other index an empty list, so
// connect() can call it for every integer. The numbers must stay within the 0 to 2 range set in
// generalDecl().
PredefValues choiceList(int index)
{
    PredefValues list;
    if (index == NodeRegulationPerformance::TWA_RANGE_SELECTED) {
        list.add("Auto", int32_t(0));
        list.add("Upwind", int32_t(1));
        list.add("Downwind", int32_t(2));
    } else if (index == NodeRegulationPerformance::TACK_SELECTED) {
        list.add("Auto", int32_t(0));
        list.add("Port", int32_t(1));
        list.add("Starboard", int32_t(2));
    }
    return list;
}

// The ten buttons of the external-control input, in the order of the edge
// flags.
const char* const BUTTON_NAMES[NodeRegulationPerformance::BUTTON_COUNT] = {
    "Awa_Target_Plus",  "Awa_Target_Minus", "Heel_Target_Plus", "Heel_Target_Minus", "Speed_Target_Plus",
    "Speed_Target_Minus", "OffsetMin_Plus", "OffsetMin_Minus",  "OffsetMax_Plus",    "OffsetMax_Minus"};

// Read as strtod reads the text; a number single precision cannot hold (or
// spelt "inf" or "nan") reads NaN, which the checks refuse.
float readFloat(const Json::Value& object, const char* key)
{
    float v = 0;
    std::string error;
    return NodeSettings::lenientNumber(object, key, v, error) ? v : NAN;
}

// An angle in degrees whatever the unit it came in (radians converted).
float angleIn(const NodeData* msg, const std::string& name)
{
    const float v = pilotmsg::scalar(msg, name);
    if (std::isnan(v))
        return v;
    // Only radians are converted; a value with any other unit, or none, is taken as degrees
    // already. The NaN test comes first so that the unit is looked up only once a number has been
    // read.
    return msg->get(name).getUnit() == PhysicalUnit::RADIANS ? v * RAD_TO_DEG : v;
}

// A speed in knots whatever the unit it came in.
float speedIn(const NodeData* msg, const std::string& name)
{
    const float v = pilotmsg::scalar(msg, name);
    if (std::isnan(v))
        return v;
    switch (msg->get(name).getUnit()) {
    case PhysicalUnit::METERS_PER_SECOND:
        return v * MS_TO_KNOTS;
    case PhysicalUnit::KILOMETERS_PER_HOUR:
        // Goes through metres per second: 36 km/h becomes 10 m/s, then about 19.4 knots. Units not
        // listed here pass through unchanged, as knots.
        return v * KMH_TO_MS * MS_TO_KNOTS;
    default:
        return v;
    }
}

// The first-order low-pass of time constant `t` (s) at `f` Hz, bilinear.
void setLowPass(NodeRegulationPerformance::Filter& filter, float t, float f)
{
    // With t = 0.5 s and f = 10 Hz, d is 11: both input coefficients are 1/11 and the feedback
    // coefficient is 9/11. A constant input then settles at (2/11) / (1 - 9/11) = 1 times itself,
    // so damping doesn't change the level. The coefficients hold only for the given rate, so f
    // must be the rate at which the filter is stepped.
    const float d = 2.0f * t * f + 1.0f;
    filter.setNumCoef(0, 1.0f / d);
    filter.setNumCoef(1, 1.0f / d);
    filter.setDenCoef(1, (2.0f * t * f - 1.0f) / d);
}

} // namespace

// Builds the public name of an index as prefix, field and, for range fields, suffix. In the Heel
// block with six fields per range, range position 8 gives 8 % 6 = 2 and 8 / 6 = 1, hence
// "Heel_LuffGain_Dw". Dashboard declaration and external control both use this name, so they can't
// drift apart.
std::string NodeRegulationPerformance::ucName(int index)
{
    if (index < GENERAL_COUNT)
        return GENERAL_NAMES[index];
    const int k = index - GENERAL_COUNT;
    const int field = k % TERM_VALUES;
    std::string name = TERM_PREFIXES[k / TERM_VALUES];
    if (field == REGULATION_ON)
        return name + "RegulationOn";
    if (field == TARGET)
        return name + "Target";
    const int f = field - RANGE_FIELDS;
    return name + RANGE_FIELD_NAMES[f % RANGE_FIELD_COUNT] + RANGE_SUFFIXES[f / RANGE_FIELD_COUNT];
}

// Measurements start at NaN so that nothing is taken for a real zero before its first message. Any
// bad setting leaves the node in a permanent ERROR and returns before m_valid is set, and
// connect() then declares nothing and creates no timer.
NodeRegulationPerformance::NodeRegulationPerformance(const Json::Value& object)
    : Node(object), m_userTarget(NAN), m_heel(NAN), m_rollRate(NAN), m_boatSpeed(NAN), m_boatAcc(NAN), m_awa(NAN),
      m_twa(NAN), m_twd(NAN), m_tws(NAN), m_TWAUserTarget(NAN), m_awaDamp(NAN)
{
    if (!NodeRevision::matches(object, 1)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    m_frequency = readFloat(object, "frequency");
    m_alarmTimer = readFloat(object, "alarmTimer");
    m_dampTimeConst = readFloat(object, "dampTimeConst");
    // A source that is no whole number ("1e20", "1.5") is neither 0 nor 1.
    auto source = [](const Json::Value& settings, const char* key) {
        long long n = 0;
        std::string error;
        return NodeSettings::integer(settings, key, n, error) ? n : -1;
    };
    const long long rollRateSource = source(object, "rollRateSource");
    const long long boatAccSource = source(object, "boatAccSource");
    // These are the field names to look up in incoming messages, not values; the input handlers
    // use them on each message.
    m_heel_str = TopologyFile::member(object, "heel");
    m_rollRate_str = TopologyFile::member(object, "rollRate");
    m_boatSpeed_str = TopologyFile::member(object, "boatSpeed");
    m_boatAcc_str = TopologyFile::member(object, "boatAcc");
    m_awa_str = TopologyFile::member(object, "awa");
    m_twa_str = TopologyFile::member(object, "twa");
    m_twd_str = TopologyFile::member(object, "twd");
    m_tws_str = TopologyFile::member(object, "tws");

    // Later checks do not hide an earlier one: the first fault found is the
    // one reported.
    std::string fault;
    // Written as a negated comparison because NaN fails every comparison: a frequency that could
    // not be read is caught here instead of passing as valid. The test on dampTimeConst is built
    // the same way.
    if (!(m_frequency >= MIN_FREQUENCY))
        fault = "Configuration error: \"Frequency\" must be superior or equal to 5 Hz.";
    else if (m_frequency > MAX_FREQUENCY)
        fault = "Configuration error: \"Frequency\" must be inferior or equal to 20 Hz.";
    // A negative time constant makes the low-pass filters divide by zero
    // (2.T.f + 1 = 0) or diverge (|a1| > 1).
    else if (!(m_dampTimeConst >= 0.0f) || std::isinf(m_dampTimeConst))
        fault = "Configuration error: \"dampTimeConst\" must be a number of seconds, 0 or more.";
    // A limit held for ever would never raise its alarm.
    else if (!std::isfinite(m_alarmTimer))
        fault = "Configuration error: \"alarmTimer\" is not a finite number";
    // Another source would leave the input unread while the filter takes
    // it as measured.
    else if (rollRateSource != 0 && rollRateSource != 1)
        fault = "Configuration error: \"rollRateSource\" must be 0 or 1.";
    else if (boatAccSource != 0 && boatAccSource != 1)
        fault = "Configuration error: \"boatAccSource\" must be 0 or 1.";
    // Anything but 1 is stored as 0, which is harmless for a bad setting because the fault found
    // above ends the constructor just below.
    m_rollRateSource = uint8_t(rollRateSource == 1);
    m_boatAccSource = uint8_t(boatAccSource == 1);
    if (!fault.empty()) {
        setState(ERROR, fault, true);
        return;
    }

    // Must come after the checks, which rule out a zero or negative divisor. All four filters
    // share one time constant, so the damped signals lag equally and stay comparable with each
    // other.
    for (Filter* f : {&m_awaDamp_x, &m_awaDamp_y, &m_heelDamp, &m_boatSpeedDamp})
        setLowPass(*f, m_dampTimeConst, m_frequency);

    NodeData& control = m_nodeData[CONTROL_OUTPUT];
    control["Offset"].setUnit(PhysicalUnit::ANGULAR_DEGREES_180);
    NodeData& vars = m_nodeData[VARIABLES_OUTPUT];
    for (const char* name : {"AwaSigned", "HeelSigned", "AwaError", "HeelError", "TWAUserTarget", "OffsetSigned",
                             "TWACorrectedTarget", "Offset_Awa", "Offset_Heel", "Offset_Speed", "Offset_Historic"})
        vars[name].setUnit(PhysicalUnit::ANGULAR_DEGREES_180);
    for (const char* name : {"BoatSpeed", "SpeedError"})
        vars[name].setUnit(PhysicalUnit::NAUTICAL_KNOTS);
    for (const char* name : {"AwaRateDampSigned", "RollRateDampSigned"})
        vars[name].setUnit(PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
    vars["BoatAccDamp"].setUnit(PhysicalUnit::METERS_PER_SQUARE_SECOND);
    vars["Status"].setUnit(PhysicalUnit::BITFIELD);
    // Reached only when every setting was accepted; connect() tests it before building the
    // dashboard.
    m_valid = true;
}

NodeRegulationPerformance::~NodeRegulationPerformance()
{
    // The timer reads the dashboard values: it ends before they go.
    m_timer.stop();
    for (UcDataValue*& v : m_uc) {
        delete v;
        v = nullptr;
    }
}

// Declares the dashboard once: m_ucDeclared keeps a second call from declaring the values again.
// The base class is connected in every case, including when the node is disabled or in ERROR. The
// timer is only created here and starts in onStart().
bool NodeRegulationPerformance::connect()
{
    if (m_valid && !m_ucDeclared && !disabled() && getState() != ERROR) {
        bool all = true;
        for (int i = 0; i < UC_COUNT && all; ++i) {
            const UcDecl s = ucDecl(i);
            const std::string name = ucName(i);
            switch (s.kind) {
            case UcKind::Boolean:
                m_uc[i] = declareBooleanUcDataValue(name, s.initial != 0, s.save);
                break;
            case UcKind::Integer:
                m_uc[i] = declareScalarUcDataValue(name, s.save, int32_t(s.initial), int32_t(s.min),
                                                   int32_t(s.max), int32_t(s.step), choiceList(i));
                break;
            case UcKind::Float:
                m_uc[i] = declareScalarUcDataValue(name, s.save, s.decimals, s.initial, s.min, s.max, s.step,
                                                   PredefValues());
                break;
            }
            // Ends the loop at the first refusal, so later entries are not declared.
            all = m_uc[i] != nullptr;
        }
        // A refused declaration has put the node in a permanent ERROR: no
        // cycle runs on a partial dashboard.
        m_ucDeclared = all;
        if (all) {
            // Converts the rate to a period in microseconds, rounded to the nearest by the added
            // 0.5: 5 Hz gives 200000 and 7 Hz gives 142857. The frequency check in the constructor
            // keeps the division away from zero.
            const uint32_t periodUs = uint32_t(1000000.0f / m_frequency + 0.5f);
            m_timer.create("Timer-" + getName(), periodUs, &lockedTimerStep<NodeRegulationPerformance, &NodeRegulationPerformance::cycle>, this);
        }
    }
    return Node::connect();
}

void NodeRegulationPerformance::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeRegulationPerformance::onStop()
{
    Node::onStop();
    m_timer.stop();
}

// ---- Dashboard reads ----------------------------------------------------------

bool NodeRegulationPerformance::ucBool(int index) const { return m_uc[index]->asBoolean(); }
int NodeRegulationPerformance::ucInt(int index) const { return m_uc[index]->asInteger(); }
// Reads a number as float whichever way it was declared, since an integer value has to be read
// through its own accessor. Like ucBool() and ucInt(), it doesn't test the pointer, so it may be
// called only after connect() has declared the whole dashboard.
float NodeRegulationPerformance::ucFloat(int index) const
{
    return integerValue(index) ? float(m_uc[index]->asInteger()) : m_uc[index]->asFloat();
}

// ---- Inputs --------------------------------------------------------------------

void NodeRegulationPerformance::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    // A handler that throws costs only its own message: the error is logged and the node keeps
    // running. Fields the handler had already written before the throw keep their new values.
    try {
        switch (input) {
        case MANAGER_INPUT:
            handleOverlayState(msg);
            break;
        case PILOT_INPUT:
            handlePilotOverlayStatus(msg);
            break;
        case TRUE_WIND_INPUT:
            handleTrueWind(msg);
            break;
        case AWA_INPUT:
            handleAwa(msg);
            break;
        case ATTITUDE_INPUT:
            handleAttitude(msg);
            break;
        case SPEED_INPUT:
            handleSpeed(msg);
            break;
        case CONTROL_INPUT:
            handleExternalControl(msg);
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        Log << getName() << ": message on input " << unsigned(input) << " dropped: " << e.what() << std::endl;
    }
}

// Activation is tried on each "on" message, with the conditions as they stand at that moment; if
// they fail, a later "on" can still succeed. An "on" that fails the conditions doesn't deactivate,
// and a state text not named here changes nothing.
void NodeRegulationPerformance::handleOverlayState(const NodeData* msg)
{
    m_managedState = pilotmsg::text(msg, "ManagedState");
    if (m_managedState == "on") {
        if (activationConditionsRespected())
            m_activated = true;
    } else if (m_managedState == "stall" || m_managedState == "paused" || m_managedState == "off") {
        deactivate();
    }
}

// Each flag is optional and is used only if present as a boolean, so a partial message leaves the
// other states as they were. Mode and target are considered only together with a valid
// PilotEngaged.
void NodeRegulationPerformance::handlePilotOverlayStatus(const NodeData* msg)
{
    const std::string mode = pilotmsg::text(msg, "Mode");
    const float userTarget = pilotmsg::scalar(msg, "UserTarget");
    if (msg->has("PilotEngaged") && msg->get("PilotEngaged").isBoolean()) {
        const bool engaged = msg->get("PilotEngaged").asBoolean();
        if (!engaged || mode == "Stop") {
            m_mode = "Stop";
            m_userTarget = NAN;
        }
        // While the pilot is engaged in a mode other than "Stop", a message without a target keeps
        // both the previous mode and the previous target, so the two always belong to the same
        // message.
        if (engaged && !std::isnan(userTarget)) {
            m_mode = mode;
            // Flags a real move of the target and ignores rounding noise: 40 to 41 counts, 40 to
            // 40.005 doesn't. When the stored target is NaN the comparison is false, so the first
            // target after a stop or a timeout is stored without being flagged as a change.
            if (std::fabs(m_userTarget - userTarget) > 0.01f)
                m_changeUserTarget = true;
            m_userTarget = userTarget;
        }
    }
    if (msg->has("OverlayEngaged") && msg->get("OverlayEngaged").isBoolean()) {
        const bool engaged = msg->get("OverlayEngaged").asBoolean();
        // Acts on the change from engaged to not engaged, which is why the previous value is
        // compared before it is overwritten.
        if (m_overlayEngaged && !engaged)
            deactivate();
        m_overlayEngaged = engaged;
    }
    if (msg->has("PilotComTimeout") && msg->get("PilotComTimeout").isBoolean())
        m_pilotComTimeout = msg->get("PilotComTimeout").asBoolean();
    if (msg->has("PilotSuperModeOn") && msg->get("PilotSuperModeOn").isBoolean())
        m_pilotSuperModeOn = msg->get("PilotSuperModeOn").asBoolean();
}

void NodeRegulationPerformance::handleTrueWind(const NodeData* msg)
{
    m_twa = angleIn(msg, m_twa_str);
    m_twd = angleIn(msg, m_twd_str);
    m_tws = speedIn(msg, m_tws_str);
}

void NodeRegulationPerformance::handleAwa(const NodeData* msg) { m_awa = angleIn(msg, m_awa_str); }

void NodeRegulationPerformance::handleAttitude(const NodeData* msg)
{
    m_heel = angleIn(msg, m_heel_str);
    // With the other source the message's roll rate is left unread, so that m_rollRate isn't
    // overwritten from here.
    if (m_rollRateSource == 0)
        m_rollRate = pilotmsg::scalar(msg, m_rollRate_str);
}

void NodeRegulationPerformance::handleSpeed(const NodeData* msg)
{
    m_boatSpeed = speedIn(msg, m_boatSpeed_str);
    // Sent in metres per second squared whatever unit it is labelled with.
    if (m_boatAccSource == 0)
        m_boatAcc = pilotmsg::scalar(msg, m_boatAcc_str) * MS_TO_KNOTS;
}

void NodeRegulationPerformance::handleExternalControl(const NodeData* msg)
{
    // A node left in a passing ERROR at connect has no dashboard.
    if (!m_ucDeclared)
        return;
    // Any dashboard value can be set by its own name. A field of an unsuitable type is skipped
    // without an error, and the remaining fields are still applied.
    for (int i = 0; i < UC_COUNT; ++i) {
        const std::string name = ucName(i);
        if (!msg->has(name))
            continue;
        const NodeDataValue& v = msg->get(name);
        switch (ucDecl(i).kind) {
        case UcKind::Boolean:
            if (v.isBoolean())
                m_uc[i]->setVal(v.asBoolean());
            break;
        case UcKind::Integer:
            // Accepts a float too, rounded to the nearest whole number, so 2.6 sets 3. The finite
            // and 1e6 tests come before the conversion because lround() on NaN or a huge value, or
            // the cast to int, would give a meaningless result.
            if (v.isInteger())
                m_uc[i]->setVal(int(v.asInteger()));
            else if (v.isFloat() && std::isfinite(v.asFloat()) && std::fabs(v.asFloat()) < 1e6f)
                m_uc[i]->setVal(int(std::lround(v.asFloat())));
            break;
        case UcKind::Float:
            if (v.isInteger())
                m_uc[i]->setVal(float(v.asInteger()));
            else if (v.isFloat() && std::isfinite(v.asFloat()))
                m_uc[i]->setVal(v.asFloat());
            break;
        }
    }
    // Steps once per press, on the change from released to pressed; a button held over several
    // messages doesn't repeat. A button absent from a message keeps its last known state. Buttons
    // come after the named values, so a step applies on top of a value set by the same message.
    for (int b = 0; b < BUTTON_COUNT; ++b) {
        if (!msg->has(BUTTON_NAMES[b]) || !msg->get(BUTTON_NAMES[b]).isBoolean())
            continue;
        const bool pressed = msg->get(BUTTON_NAMES[b]).asBoolean();
        if (pressed && !m_buttons[b])
            stepButton(b, true);
        m_buttons[b] = pressed;
    }
}

// Derives the action from the position in BUTTON_NAMES: even numbers step up, odd ones step down.
// Buttons 0 to 5 move a term's target, two per term, so button 3 is 3 / 2 = 1, Heel, and odd, so
// down. Reordering the names or the terms would break this mapping.
void NodeRegulationPerformance::stepButton(int button, bool)
{
    UcDataValue* v = nullptr;
    if (button < 6) {
        // The offset buttons act on the limits of the range in use: button 7 with range 2 lowers
        // OFFSET_MIN_DW. While the range is neither 1 nor 2, no limit can be chosen and the press
        // has no effect.
        v = m_uc[termIndex(Term(button / 2), TARGET)];
    } else if (m_twaRangeId == 1 || m_twaRangeId == 2) {
        const bool dw = m_twaRangeId == 2;
        const bool min = button < 8;
        v = m_uc[min ? (dw ? OFFSET_MIN_DW : OFFSET_MIN_UP) : (dw ? OFFSET_MAX_DW : OFFSET_MAX_UP)];
    }
    if (!v)
        return;
    if (button % 2 == 0)
        v->stepPlus();
    else
        v->stepMinus();
}

// Forgets the measurements of an input that has gone quiet, so that old values aren't mistaken for
// current ones. The node mutex is held only while the fields are cleared and is released before
// the base class is called.
void NodeRegulationPerformance::onTimeoutTriggerCb(bool input, uint16_t port)
{
    if (input) {
        MutexLock lock(m_nodeMutex);
        switch (port) {
        case PILOT_INPUT:
            // This text is neither "TrueWind" nor "Heading", so activationConditionsRespected()
            // refuses until a pilot status brings a usable mode again.
            m_mode = "Unkn";
            m_userTarget = NAN;
            break;
        case TRUE_WIND_INPUT:
            m_twa = m_twd = m_tws = NAN;
            break;
        case AWA_INPUT:
            m_awa = NAN;
            break;
        case ATTITUDE_INPUT:
            m_heel = m_rollRate = NAN;
            break;
        case SPEED_INPUT:
            m_boatSpeed = m_boatAcc = NAN;
            break;
        default:
            break;
        }
    }
    Node::onTimeoutTriggerCb(input, port);
}

// ---- Engagement ------------------------------------------------------------------

bool NodeRegulationPerformance::activationConditionsRespected() const
{
    // All conditions must hold at once: a mode the regulation can work in, a known TWA sector (not
    // 0), a pilot that still answers and no super mode.
    return (m_mode == "TrueWind" || m_mode == "Heading") && m_TWAsector != 0 && !m_pilotComTimeout &&
           !m_pilotSuperModeOn;
}

// Clears the offset, the proportional and derivative parts, the accumulated m_I and the limit
// flags, so that a later activation starts from zero instead of jumping to an old correction.
// Measurements, the user's target and the dashboard values are kept. Calling it when already
// inactive does no harm.
void NodeRegulationPerformance::deactivate()
{
    m_activated = false;
    m_offset = 0;
    m_awa_P_D = m_heel_P_D = m_speed_P_D = m_I = 0;
    m_onTWALimit = m_onOffsetLimit = false;
}
