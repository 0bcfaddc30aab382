/*
 * Drives a boat's autopilot as a graph node that turns measurements and commands into a rudder
 * target. Incoming messages refresh the stored measurements, the parameters, the mode and the two
 * linked targets, one a heading and the other a wind angle. A timer calls update(), which realigns
 * those targets, measures the elapsed time, runs the steering law chosen by the firmware setting
 * and sends the results. A separate tick polls the dashboard and publishes the status. update()
 * and the tick share the node's state under m_nodeMutex, and m_valid keeps them idle unless
 * construction finished.
 */
#include "nodes/h5000_pilot/NodeH5000Pilot.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

CORVANE_NODE_KIND(NodeH5000Pilot, "h5000_pilot");

using namespace h5000;
using namespace NodeInputManagerEnum;

// Maps each parameter name to the output its answer leaves on. It is also the list of accepted
// names: onParameterCommand() turns away a name that is not here before answer() looks it up with
// at(), which would throw.
const std::map<std::string, uint8_t> NodeH5000Pilot::OUT_130845 = {
    {"RudderGain", 3},        {"RudderLimit", 4},       {"CounterRudder", 5},     {"CruisingSpeed", 6},
    {"ManualSpeed", 7},       {"BoatLength", 8},        {"PerformanceMode", 9},   {"AutoTrim", 10},
    {"TackAngle", 11},        {"TackTime", 12},         {"WindMode", 13},         {"HeelCompensation", 14},
    {"GustResponse", 15},     {"TWSresponse", 16},      {"SteeringAutoResp", 17}, {"SteeringRecovery", 18},
    {"SteeringAdapt", 19},    {"Offcourse", 20},        {"LowBoatSpeed", 21},     {"Rud2RateRatio1", 22},
    {"RudderFeedback", 23},   {"DriveVoltage", 24},     {"MotorOutput", 25},      {"ManualDeadBand", 26},
    {"StatusBits", 27},
};

namespace {

constexpr const char* SET_PREFIX = "Set_Autopilot_";
constexpr const char* REQ_PREFIX = "Req_Autopilot_";
// Both prefixes are exactly this long, so one length serves to compare either and to cut the
// parameter name off behind it.
constexpr size_t PREFIX_LENGTH = 14;
// The display reads the answer to a set of this ratio one tenth above the
// stored value.
constexpr const char* RATIO_ANSWERED_ABOVE = "Rud2RateRatio1";
constexpr float RATIO_ANSWER_OFFSET = 0.1f;
// The cycle counter wraps at 20, a multiple of 4, so the rhythm of one diagnostic every fourth
// cycle stays even across the wrap.
constexpr uint8_t DIAGNOSTIC_CYCLES = 20, DIAGNOSTIC_EVERY = 4;
// Finite cycles in a row before a non-finite steering warning clears.
constexpr uint32_t FINITE_CYCLES_TO_CLEAR = 50;

// Names and starting values of the float parameters. makeParameters() looks several of them up
// again by literal name, so a rename here must be repeated there.
const std::pair<const char*, float> FLOAT_PARAMS[] = {
    {"RudderGain", 0.3f},  {"RudderLimit", 27},    {"CounterRudder", 0.5f}, {"CruisingSpeed", 5},
    {"ManualSpeed", 5},    {"BoatLength", 32},     {"AutoTrim", 30},        {"TackAngle", 99},
    {"TackTime", 2},       {"Offcourse", 20},      {"LowBoatSpeed", 0},     {"DriveVoltage", 0},
    {"ManualDeadBand", 0}, {"PerformanceMode", 2}, {"Rud2RateRatio1", 5},
};
const std::pair<const char*, int> INT_PARAMS[] = {
    {"WindMode", 0},    {"SteeringAutoResp", 0}, {"SteeringRecovery", 0},
    {"MotorOutput", 100}, {"StatusBits", 0},     {"RudderFeedback", 4},
};
const char* const BOOL_PARAMS[] = {"HeelCompensation", "GustResponse", "TWSresponse", "SteeringAdapt"};

// Parameters the laws divide by or clamp with: a value at or below 0 would
// divide by zero, turn a feedback positive or invert the rudder clamp.
bool mustBePositive(const std::string& name)
{
    return name == "AutoTrim" || name == "CruisingSpeed" || name == "Rud2RateRatio1" || name == "RudderLimit";
}

// Why `value` is refused for parameter `name`; empty when acceptable.
std::string refusal(const std::string& name, float value)
{
    // Tested before the sign, so that NaN and infinity get their own reason; this one applies to
    // every float parameter, the next only to those that must be positive.
    if (!std::isfinite(value))
        return "not a finite number";
    if (mustBePositive(name) && !(value > 0))
        return "must be above 0";
    return std::string();
}

std::string text(float v)
{
    // "%g" prints at most six significant digits, so even a value like -1.17549e-38 needs only 12
    // characters.
    char buf[32];
    snprintf(buf, sizeof buf, "%g", double(v));
    return buf;
}

// A setting read from its text; absent or empty reads 0. False when the
// text is there but is not a number.
bool readNumber(const Json::Value& object, const char* key, double& out)
{
    const std::string t = TopologyFile::member(object, key);
    out = 0;
    if (t.empty())
        return true;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    out = strtod(t.c_str(), &end);
    while (end && *end == ' ')
        ++end;
    // The whole text must be used up, trailing spaces aside: "1.5 " passes, while "12 kn" stops at
    // the k and fails. A number too large for a double fails through errno.
    return end != t.c_str() && *end == '\0' && errno == 0 && std::isfinite(out);
}

// Nanoseconds from the one clock that onStart() and update() both use; only differences between
// two readings matter.
uint64_t nowNs()
{
    timespec now;
    Utils::now_monotonic(&now);
    return Utils::timespec2nsec(&now);
}

} // namespace

// m_valid is set last. An early return leaves the input and parameter managers uncreated, which is
// why the methods that use them test m_valid first.
NodeH5000Pilot::NodeH5000Pilot(const Json::Value& object) : Node(object)
{
    unsigned low = 0;
    if (!NodeRevision::low8(object, low) || low != REVISION) {
        setState(ERROR,
                 "Node revision mismatch (current: " + std::to_string(low) + ", should be: " +
                     std::to_string(REVISION) + "), please replace this box",
                 true);
        return;
    }
    if (!readSettings(object))
        return;
    // Three separate checks, so that an unknown name, a refused value and a steering warning each
    // clear on their own condition without hiding one another.
    m_checks.paramUnknown = m_stateManagement.newStateCheck();
    m_checks.paramRefused = m_stateManagement.newStateCheck();
    m_checks.finiteSteering = m_stateManagement.newStateCheck();
    makeInputs();
    makeParameters();
    m_valid = true;
}

NodeH5000Pilot::~NodeH5000Pilot()
{
    // The timer callback works on a raw pointer to this object, so the timer is stopped before the
    // members it uses are destroyed.
    m_pThreadTimer.stop();
}

bool NodeH5000Pilot::readSettings(const Json::Value& object)
{
    long long firmware = 0;
    std::string error;
    // The range of 0 to 255 makes the cast to uint8_t below lossless. Values above 2 are accepted
    // here, but runLaw() has no law for them.
    if (!NodeSettings::integer(object, "firmware", 0, 255, 0, firmware, error)) {
        setState(ERROR, "Setting \"firmware\" must be a whole number from 0 to 255", true);
        return false;
    }
    m_firmware = uint8_t(firmware);
    // Pairs each setting with the member it fills, so that the four share one set of tests.
    const std::pair<const char*, float*> guidance[] = {
        {"leverarm", &m_leverArm}, {"yawratemax", &m_yawRateMax}, {"latgmax", &m_latGMax}, {"tacc", &m_tAcc}};
    for (const auto& s : guidance) {
        double v = 0;
        const bool number = readNumber(object, s.first, v);
        *s.second = float(v);
        // Law B divides by each of them and takes a square root of what they
        // give: without a positive value it would steer on NaN. Checked as the
        // law holds it: a number beyond the float range is infinite there.
        if (m_firmware == 2 && !(number && std::isfinite(*s.second) && *s.second > 0)) {
            setState(ERROR, std::string("Setting \"") + s.first + "\" must be a number above 0 with firmware 2",
                     true);
            return false;
        }
        // Reached only when the firmware is not 2. Law B does not run then, so an absent, zero or
        // negative setting passes and only text that is not a number is refused.
        if (!number) {
            setState(ERROR, std::string("Setting \"") + s.first + "\" is not a number", true);
            return false;
        }
    }
    return true;
}

void NodeH5000Pilot::makeInputs()
{
    StateManagement& sm = m_stateManagement;
    // The manager is passed by reference because the helper creates it in place, inside m_inputs,
    // before registering it.
    auto floatInput = [&](FloatMgr& mgr, const char* name) {
        mgr = std::make_shared<NodeInputManagerFloat>(0.0f, sm);
        // An infinite measurement would reach the targets and the laws as
        // NaN (a heading to steer of NaN): it leaves the previous one, as NaN does.
        mgr->registerInput(name, OnChange, FilterOutNonFinite, Warning, Warning);
    };
    auto stringInput = [&](StringMgr& mgr, const char* name) {
        mgr = std::make_shared<NodeInputManagerString>(std::string(), sm);
        mgr->registerInput(name, OnChange, Pass, None, Warning);
    };
    Connectors& in = m_inputs;
    stringInput(in.telecommand.event, "Event");
    floatInput(in.telecommand.changeAngle, "Autopilot_ChangeReferenceAngle");
    stringInput(in.telecommand.direction, "Autopilot_ChangeReferenceDirection");
    stringInput(in.parameters.commandFlag, "CommandFlag");
    in.parameters.sourceAddress = std::make_shared<NodeInputManagerInt>(0, sm);
    in.parameters.sourceAddress->registerInput("SourceAddress", OnChange, Warning);
    floatInput(in.heading, "Heading");
    floatInput(in.yawRate, "RateOfTurn");
    floatInput(in.attitude.heel, "Heel");
    floatInput(in.attitude.trim, "Trim");
    floatInput(in.boatspeed.boatspeed, "BoatSpeed");
    floatInput(in.wind.twd, "GWD");
    floatInput(in.wind.tws, "GWS");
    floatInput(in.rudder.rudder, "RudderAngle");
    // These two are registered with OnInput where the other inputs here use OnChange;
    // onExternalControl() decides by their isNew() what a message brought.
    in.external_control.is_wind_mode = std::make_shared<NodeInputManagerBool>(false, sm);
    in.external_control.is_wind_mode->registerInput("IsWindMode", OnInput, None);
    in.external_control.target = std::make_shared<NodeInputManagerFloat>(0.0f, sm);
    in.external_control.target->registerInput("Target", OnInput, FilterOutNonFinite, Warning, None);
}

void NodeH5000Pilot::makeParameters()
{
    StateManagement& sm = m_stateManagement;
    Parameters& p = m_inputs.parameters;
    // All managers are created before any is registered: the tables are in no particular order,
    // whereas the maps filled here are walked by name below.
    for (const auto& f : FLOAT_PARAMS)
        p.paramsFloat[f.first] = std::make_shared<NodeInputManagerFloat>(f.second, sm);
    for (const auto& i : INT_PARAMS)
        p.paramsInt[i.first] = std::make_shared<NodeInputManagerInt>(i.second, sm);
    for (const char* b : BOOL_PARAMS)
        p.paramsBool[b] = std::make_shared<NodeInputManagerBool>(false, sm);
    // Each map in ascending name order: the dashboard lists them so.
    for (auto& f : p.paramsFloat) {
        f.second->registerUcData(this, f.first, true, 2, -1000, 1000, 0.1f, PredefValues(), OnChange, FilterOut,
                                 Warning);
        f.second->registerInput(SET_PREFIX + f.first, OnChange, FilterOut, Warning, Warning);
        // A saved dashboard value the laws cannot work with gives way to the
        // reset value.
        const float saved = f.second->getValue();
        if (!refusal(f.first, saved).empty()) {
            Log << "WARNING, " << getName() << ": saved " << f.first << " " << text(saved) << " refused, "
                << f.first << " reset" << std::endl;
            f.second->reset();
        }
    }
    for (auto& i : p.paramsInt) {
        i.second->registerUcData(this, i.first, true, 0, 100, 1, PredefValues(), OnChange);
        i.second->registerInput(SET_PREFIX + i.first, OnChange, Warning);
    }
    for (auto& b : p.paramsBool) {
        b.second->registerUcData(this, b.first, true, OnChange);
        b.second->registerInput(SET_PREFIX + b.first, OnChange, Warning);
    }
    // These pointers share the managers held in the maps, so the laws see each change made by
    // command or dashboard without a lookup every cycle. The names must exist in the tables:
    // operator[] would add a null pointer for a misspelt one, and lawParams() would dereference
    // it.
    m_pRudderGain = p.paramsFloat["RudderGain"];
    m_pRudderLimit = p.paramsFloat["RudderLimit"];
    m_pCounterRudder = p.paramsFloat["CounterRudder"];
    m_pCruisingSpeed = p.paramsFloat["CruisingSpeed"];
    m_pAutoTrim = p.paramsFloat["AutoTrim"];
    m_pPerformanceMode = p.paramsFloat["PerformanceMode"];
    m_pRud2RateRatio1 = p.paramsFloat["Rud2RateRatio1"];
    m_pWindMode = p.paramsInt["WindMode"];
}

bool NodeH5000Pilot::connect()
{
    // A node that is invalid, disabled or in error gets no steering timer, but the base class
    // still connects it.
    if (m_valid && !disabled() && getState() != ERROR)
        m_pThreadTimer.create("Timer-" + getName(), TIMER_PERIOD_US, &NodeH5000Pilot::timerCallback, this);
    return Node::connect();
}

void NodeH5000Pilot::onStart()
{
    Node::onStart();
    {
        MutexLock lock(m_nodeMutex);
        // Set before the timer starts, so that the first cycle measures from here. Without it, a
        // node restarted after a minute's stop would hand the law a time step of 60 seconds.
        m_lastTimestamp = nowNs();
    }
    m_pThreadTimer.start();
}

void NodeH5000Pilot::onStop()
{
    // The reverse of onStart(): the timer goes first, then the base class stops.
    m_pThreadTimer.stop();
    Node::onStop();
}

void NodeH5000Pilot::timerCallback(void* self)
{
    // The pointer is the one that connect() handed to the timer.
    static_cast<NodeH5000Pilot*>(self)->update();
}

// ---- Inputs ------------------------------------------------------------------

void NodeH5000Pilot::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_valid || !msg)
        return;
    Connectors& in = m_inputs;
    // A NaN or missing value leaves the previous measurement.
    auto take = [](const FloatMgr& mgr, const NodeData* m, float& into) {
        // The manager filters the message first, so what is copied is the last accepted value and
        // not necessarily the one in this message.
        mgr->setFromInput(m);
        into = mgr->getValue();
    };
    switch (input) {
    case IN_130850:
        onTelecommand(msg);
        break;
    case IN_130845:
        onParameterCommand(msg);
        break;
    case IN_127250:
        take(in.heading, msg, m_heading);
        take(in.yawRate, msg, m_yawRate);
        break;
    case IN_127257: {
        take(in.attitude.heel, msg, m_heel);
        float trim = 0;
        take(in.attitude.trim, msg, trim);
        break;
    }
    case IN_128259:
        take(in.boatspeed.boatspeed, msg, m_boatspeed);
        break;
    case IN_130306:
        take(in.wind.twd, msg, m_twd);
        take(in.wind.tws, msg, m_tws);
        break;
    case IN_RUDDER:
        take(in.rudder.rudder, msg, m_rudder);
        break;
    case IN_EXT_CTRL:
        in.external_control.is_wind_mode->setFromInput(msg);
        in.external_control.target->setFromInput(msg);
        onExternalControl();
        break;
    default:
        break;
    }
}

void NodeH5000Pilot::onTelecommand(const NodeData* msg)
{
    Telecommand& t = m_inputs.telecommand;
    t.event->setFromInput(msg);
    // Only a message that carries an event acts: repeating the last one for
    // a message without it could move the target again on its own.
    const bool carriesEvent = msg->get("Event").isString();
    const std::string event = t.event->getValue();
    if (!carriesEvent)
        return;
    if (event == "Autopilot_Standby_mode") {
        // Only the engagement changes; the mode stays. No event that engages sets a target either:
        // while disengaged, update() makes both targets follow the boat, so engaging holds the
        // present heading or wind angle.
        m_pilotEngaged = false;
    } else if (event == "Autopilot_Heading_mode") {
        m_pilotMode = PilotMode::Heading;
        m_pilotEngaged = true;
    } else if (event == "Autopilot_Wind_mode") {
        m_pilotMode = PilotMode::Wind;
        m_pilotEngaged = true;
    } else if (event == "Autopilot_Change_Reference") {
        t.changeAngle->setFromInput(msg);
        t.direction->setFromInput(msg);
        const float angle = t.changeAngle->getValue();
        const std::string direction = t.direction->getValue();
        // The requested angle only selects between two steps: 7 gives 10 degrees, 5 gives 1. The
        // sign comes from the direction alone, and anything other than "Port" counts as positive.
        float step = angle > 5 ? 10.0f : 1.0f;
        // With firmware 0 a ten-degree step also restarts this part of law A's state; a one-degree
        // step, or firmware 1, keeps it.
        if (step == 10.0f && m_firmware == 0)
            m_steer.m_weatherHelm = 0;
        if (direction == "Port")
            step = -step;
        if (m_pilotMode == PilotMode::Wind) {
            // The wind angle leads and the heading target follows. At heading 100 and wind angle
            // 40, a step of +10 on a target of 40 gives a wind target of 50 and a heading target
            // of 100 - (50 - 40) = 90: a larger wind angle means a smaller heading.
            m_twaTarget += step;
            m_headingTarget = m_heading - (m_twaTarget - m_twa);
        } else {
            // Here the heading leads. At heading 100 and wind angle 40, a step of +1 on a target
            // of 100 gives 101, and the wind target becomes 40 - (101 - 100) = 39.
            m_headingTarget += step;
            m_twaTarget = m_twa - (m_headingTarget - m_heading);
        }
        normaliseTargets();
    }
}

void NodeH5000Pilot::normaliseTargets()
{
    // The sums that produce the targets can leave the range of one turn, for instance 355 + 10 =
    // 365, so each method that changes a target calls this afterwards.
    m_headingTarget = MathUtils::modulo360(m_headingTarget);
    m_twaTarget = MathUtils::modulo180(m_twaTarget);
}

template <typename Apply>
bool NodeH5000Pilot::setFloatParam(const std::string& name, NodeInputManagerFloat& mgr, Apply apply)
{
    // The new value goes straight into the manager and is judged there, so the old one must be
    // read first to be able to go back to it.
    const float kept = mgr.getValue();
    apply();
    const float value = mgr.getValue();
    // An unchanged value leaves the check alone. The dashboard is polled on every tick, and
    // without this exit the next poll would wipe a refusal warning at once.
    if (value == kept)
        return true;
    const std::string why = refusal(name, value);
    if (why.empty()) {
        // Any accepted change clears the warning, even for another parameter: after a refused
        // AutoTrim, a new RudderGain does it.
        m_checks.paramRefused->setState(OPERATIONAL, "", false);
        return true;
    }
    // Puts the old value back before reporting. With CruisingSpeed at 5, a set to 0 ends with 5 in
    // force and a message naming both numbers.
    mgr.setManually(kept);
    const std::string reason =
        "Parameter " + name + " refused: " + text(value) + " " + why + ", " + text(kept) + " kept";
    m_checks.paramRefused->setState(WARNING, reason, false);
    Log << "WARNING, " << getName() << ": " << reason << std::endl;
    return false;
}

void NodeH5000Pilot::onParameterCommand(const NodeData* msg)
{
    Parameters& p = m_inputs.parameters;
    p.commandFlag->setFromInput(msg);
    p.sourceAddress->setFromInput(msg);
    const std::string command = p.commandFlag->getValue();
    // compare() on a command shorter than the prefix simply finds a difference. Past the test
    // below the command holds at least 14 characters, so substr() cannot throw:
    // "Set_Autopilot_AutoTrim" yields "AutoTrim".
    const bool isSet = command.compare(0, PREFIX_LENGTH, SET_PREFIX) == 0;
    const bool isReq = command.compare(0, PREFIX_LENGTH, REQ_PREFIX) == 0;
    if (!isSet && !isReq)
        return;
    const std::string name = command.substr(PREFIX_LENGTH);
    if (!OUT_130845.count(name)) {
        m_checks.paramUnknown->setState(WARNING, "Parameter " + name + " unknown", false);
        return;
    }
    m_checks.paramUnknown->setState(OPERATIONAL, "", false);
    // Each name sits in at most one of the three maps, so at most one of these lookups takes the
    // value. Only floats go through the refusal test.
    if (isSet) {
        auto f = p.paramsFloat.find(name);
        if (f != p.paramsFloat.end())
            setFloatParam(name, *f->second, [&] { f->second->setFromInput(msg); });
        auto i = p.paramsInt.find(name);
        if (i != p.paramsInt.end())
            i->second->setFromInput(msg);
        auto b = p.paramsBool.find(name);
        if (b != p.paramsBool.end())
            b->second->setFromInput(msg);
    }
    // A set is answered as well as a request, even when the value was refused: the answer is read
    // back from the manager, so it reports the value kept.
    answer(name, isSet);
}

void NodeH5000Pilot::answer(const std::string& name, bool isSet)
{
    Parameters& p = m_inputs.parameters;
    const uint8_t output = OUT_130845.at(name);
    NodeData& out = m_nodeData[output];
    // The output's data object is reused from one answer to the next, so what it held before is
    // removed first.
    out.clear();
    const std::string variable = "Autopilot_" + name;
    if (auto f = p.paramsFloat.find(name); f != p.paramsFloat.end()) {
        // Only this copy is raised: after a set to 5 the answer reads 5.1, while the laws and a
        // later request still get 5.
        float v = f->second->getValue();
        if (isSet && name == RATIO_ANSWERED_ABOVE)
            v += RATIO_ANSWER_OFFSET;
        out[variable] = v;
    } else if (auto i = p.paramsInt.find(name); i != p.paramsInt.end()) {
        out[variable] = int32_t(i->second->getValue());
    } else if (auto b = p.paramsBool.find(name); b != p.paramsBool.end()) {
        out[variable] = b->second->getValue();
    } else if (auto s = p.paramsString.find(name); s != p.paramsString.end()) {
        out[variable] = s->second->getValue();
    } else {
        // "StatusBits" and any listed name without a manager of its own.
        return;
    }
    // The source address taken from the command becomes the destination, so the answer goes back
    // to the sender.
    out["DestinationAddress"] = int32_t(p.sourceAddress->getValue());
    send(&out, output);
}

void NodeH5000Pilot::pollDashboard()
{
    Parameters& p = m_inputs.parameters;
    // Dashboard values pass the same refusal test as commands, so neither route can give the laws
    // a divisor of zero.
    for (auto& f : p.paramsFloat)
        setFloatParam(f.first, *f.second, [&] { f.second->setFromDashboard(); });
    for (auto& i : p.paramsInt)
        i.second->setFromDashboard();
    for (auto& b : p.paramsBool)
        b.second->setFromDashboard();
}

void NodeH5000Pilot::onExternalControl()
{
    ExternalControl& x = m_inputs.external_control;
    // The mode is settled before the target, because the same number means different things: 40
    // with wind mode on is a wind angle, otherwise a heading. A new mode without a new target
    // leaves both targets as they are. Nothing here engages the pilot, and while it is disengaged
    // the next update() overwrites the targets.
    if (x.is_wind_mode->isNew()) {
        m_pilotMode = x.is_wind_mode->getValue() ? PilotMode::Wind : PilotMode::Heading;
        if (x.target->isNew())
            setTarget(m_pilotMode, x.target->getValue());
    } else if (x.target->isNew()) {
        setTarget(m_pilotMode, x.target->getValue());
    }
}

void NodeH5000Pilot::setTarget(PilotMode mode, float target)
{
    if (mode == PilotMode::Wind) {
        m_twaTarget = target;
        // Moves the other target by the same turn, so the two keep describing one course. At
        // heading 100 and wind angle 40, a wind target of 30 gives a heading target of 110.
        m_headingTarget = m_heading - (target - m_twa);
    } else {
        m_headingTarget = target;
        m_twaTarget = m_twa - (target - m_heading);
    }
    normaliseTargets();
}

// ---- Cycles ------------------------------------------------------------------

void NodeH5000Pilot::onCycleTick()
{
    if (!m_valid)
        return;
    MutexLock lock(m_nodeMutex);
    // Polled before the node state is refreshed, so that a value refused now shows in this tick's
    // state.
    pollDashboard();
    m_stateManagement.updateNodeState(this);
    NodeData& out = m_nodeData[OUT_STATUS];
    out["Engaged"] = m_pilotEngaged;
    out["IsWindMode"] = m_pilotMode == PilotMode::Wind;
    out["Target"] = m_pilotMode == PilotMode::Wind ? m_twaTarget : m_headingTarget;
    send(&out, OUT_STATUS);
}

LawParams NodeH5000Pilot::lawParams()
{
    // Read afresh for each cycle, so a changed parameter takes effect at the next one.
    LawParams p;
    p.rudderGain = m_pRudderGain->getValue();
    p.rudderLimit = m_pRudderLimit->getValue();
    p.counterRudder = m_pCounterRudder->getValue();
    p.cruisingSpeed = m_pCruisingSpeed->getValue();
    p.autoTrim = m_pAutoTrim->getValue();
    p.performanceMode = m_pPerformanceMode->getValue();
    p.rud2RateRatio1 = m_pRud2RateRatio1->getValue();
    return p;
}

void NodeH5000Pilot::runLaw()
{
    // Without a law m_steer is left untouched, yet update() goes on sending the cycle's outputs.
    if (m_firmware > 2)
        return;
    // Filled by position and all floats, so this order must match the struct's: a swapped pair
    // would still compile. The same goes for the guidance settings below.
    const Measurements in{m_heading, m_yawRate, m_heel, m_boatspeed, m_rudder};
    const LawParams params = lawParams();
    bool finite;
    if (m_firmware == 2) {
        const GuidanceSettings g{m_leverArm, m_yawRateMax, m_latGMax, m_tAcc};
        finite = Steering::lawB(m_steer, in, params, g, m_headingTarget, m_pilotEngaged, m_dt);
    } else {
        finite = Steering::lawA(m_steer, in, params, m_headingTarget, m_pilotEngaged, m_dt);
    }
    StateCheck& check = *m_checks.finiteSteering;
    if (!finite) {
        // One bad cycle restarts the count, so the finite cycles that clear the warning must be
        // consecutive. The log line is written only when the check leaves OPERATIONAL, not on each
        // bad cycle.
        m_finiteCycles = 0;
        if (check.getState() == OPERATIONAL) {
            const std::string reason = "Steering gave a value that is not a finite number: law restarted, rudder "
                                       "target kept";
            check.setState(WARNING, reason, false);
            Log << "WARNING, " << getName() << ": " << reason << std::endl;
        }
    } else if (check.getState() != OPERATIONAL && ++m_finiteCycles >= FINITE_CYCLES_TO_CLEAR) {
        // Cycles are counted only while the warning stands, and the 50th finite one clears it.
        check.setState(OPERATIONAL, "", false);
    }
}

void NodeH5000Pilot::update()
{
    MutexLock lock(m_nodeMutex);
    if (!m_valid)
        return;
    // Wind direction minus heading, brought back into range: a wind from 10 at heading 350 gives
    // -340, which is 20.
    m_twa = MathUtils::modulo180(m_twd - m_heading);
    // While disengaged both targets track the boat, so the law sees no heading error to act on
    // when the pilot is engaged.
    if (!m_pilotEngaged) {
        m_headingTarget = m_heading;
        m_twaTarget = m_twa;
    } else if (m_pilotMode == PilotMode::Wind) {
        // With the wind angle written out, the heading cancels and this is wind direction minus
        // wind target: 140 and 50 give 90 on any heading. The heading target therefore moves with
        // the wind.
        m_headingTarget = m_heading - (m_twaTarget - m_twa);
    } else {
        // Keeps the wind target matching the held heading, so a switch to wind mode carries on
        // along the same course.
        m_twaTarget = m_twa - (m_headingTarget - m_heading);
    }
    normaliseTargets();

    const uint64_t now = nowNs();
    // The time really elapsed, not the nominal period. The subtraction is done on the integers,
    // before a float could lose digits of the large clock values; 200,000,000 ns gives 0.2 s.
    m_dt = float(double(now - m_lastTimestamp) * 1e-9);
    m_lastTimestamp = now;

    // Runs once the targets and the time step are current, and before the outputs that report its
    // result.
    runLaw();

    // Runs from 0 to 19, so the slower messages go out at 0, 4, 8, 12 and 16.
    m_countCycle = (m_countCycle + 1) % DIAGNOSTIC_CYCLES;
    sendCycleOutputs(m_countCycle % DIAGNOSTIC_EVERY == 0);
}

void NodeH5000Pilot::sendCycleOutputs(bool fourthCycle)
{
    if (fourthCycle) {
        NodeData& mode = m_nodeData[OUT_65341];
        if (m_pilotMode == PilotMode::Wind) {
            mode["Autopilot_SailingMode"] = "In_wind_control";
            mode["Autopilot_WindReference"] = m_twaTarget;
        } else {
            mode["Autopilot_SailingMode"] = "Not_in_wind_control";
        }
        send(&mode, OUT_65341);
    }
    // Sent on every fourth cycle, and at once when the target or the engagement changes. The
    // previous values are stored only on sending, so the comparison is with what was last sent.
    if (fourthCycle || m_headingTarget != m_prevHeadingTarget || m_pilotEngaged != m_prevPilotEngaged) {
        NodeData& steer = m_nodeData[OUT_127237];
        steer["HeadingToSteer"] = m_headingTarget;
        steer["SteeringMode"] = m_pilotEngaged ? "Heading Control" : "Main Steering";
        send(&steer, OUT_127237);
        m_prevHeadingTarget = m_headingTarget;
        m_prevPilotEngaged = m_pilotEngaged;
    }
    NodeData& rudder = m_nodeData[OUT_RUDDER];
    rudder["RudderTarget"] = m_steer.m_rudderTarget;
    send(&rudder, OUT_RUDDER);
    if (fourthCycle) {
        ++m_count;
        const float e = m_steer.m_headingError;
        // A running mean of the squared heading error, moved by m_dt / 60 of the gap on each pass:
        // with a step of 0.3 s, an error of 2 and a mean of 0, it rises by 0.005 * 4 = 0.02.
        // formatDiagnostic() takes the root.
        m_headingerror2mean += (m_dt / 60) * (e * e - m_headingerror2mean);
        // Sixteen bytes a field leave room to spare: the longest "%.4g" result, such as
        // -1.234e-38, takes 10 characters plus a comma.
        char buf[DIAGNOSTIC_FIELDS * 16];
        const size_t n = formatDiagnostic(buf, sizeof buf);
        NodeData& diag = m_nodeData[OUT_130321];
        // The length counts the terminating zero as well.
        diag["Autopilot_StringData"].setOpaque(buf, uint16_t(n + 1));
        send(&diag, OUT_130321);
    }
}

size_t NodeH5000Pilot::formatDiagnostic(char* buf, size_t size)
{
    // Both callers hold m_nodeMutex, so the fields belong to one cycle.
    const SteeringState& s = m_steer;
    // A field is known only by its position, so the zeros hold places and must stay. With four
    // significant digits, a count of 12340 prints as 1.234e+04.
    const float fields[DIAGNOSTIC_FIELDS] = {float(m_count),
                                             0,
                                             0,
                                             0,
                                             0,
                                             m_pPerformanceMode->getValue(),
                                             0,
                                             0, // "WindMode", written as an integer below
                                             m_twaTarget,
                                             0,
                                             m_heading,
                                             m_yawRate,
                                             0,
                                             0,
                                             0,
                                             m_twd,
                                             m_twa,
                                             m_tws,
                                             0,
                                             0,
                                             m_heel,
                                             m_heel,
                                             m_rudder,
                                             s.m_rudderTargetSimrad,
                                             s.m_rudderTargetBag,
                                             s.m_yawRateTarget,
                                             0,
                                             0,
                                             s.m_heelCompensation,
                                             0,
                                             0,
                                             s.m_weatherHelm,
                                             s.m_trimReduce,
                                             s.m_rudderTarget,
                                             m_headingTarget,
                                             std::sqrt(m_headingerror2mean),
                                             std::fabs(s.m_headingError),
                                             s.m_integral,
                                             m_pRud2RateRatio1->getValue()};
    constexpr int WIND_MODE_FIELD = 7; // the eighth, from 0
    size_t n = 0;
    for (int i = 0; i < DIAGNOSTIC_FIELDS && n < size; ++i) {
        const char* sep = i + 1 < DIAGNOSTIC_FIELDS ? "," : "";
        // snprintf returns the length it wanted, not what it wrote, so n can pass size. The loop
        // condition then stops before size - n could wrap round.
        int w = i == WIND_MODE_FIELD ? snprintf(buf + n, size - n, "%d%s", m_pWindMode->getValue(), sep)
                                     : snprintf(buf + n, size - n, "%.4g%s", double(fields[i]), sep);
        if (w < 0)
            break;
        n += size_t(w);
    }
    // Brings n back to the text that fits: with 16 bytes, 14 used and 5 more wanted, n is 19 and
    // becomes 15. The size must be at least 1.
    if (n >= size)
        n = size - 1;
    buf[n] = '\0';
    return n;
}

// ---- Checks ------------------------------------------------------------------

NodeH5000Pilot::Snapshot NodeH5000Pilot::snapshot()
{
    // The copy is made under the lock, so the targets and the steering state come from the same
    // moment.
    MutexLock lock(m_nodeMutex);
    return {m_pilotEngaged, m_pilotMode, m_headingTarget, m_twaTarget, m_steer};
}

std::string NodeH5000Pilot::diagnosticString()
{
    MutexLock lock(m_nodeMutex);
    // formatDiagnostic() reads parameter managers, which exist only in a valid node.
    if (!m_valid)
        return std::string();
    char buf[DIAGNOSTIC_FIELDS * 16];
    // Formats the current state without advancing the message count or the error mean, so calling
    // this does not disturb what is sent.
    const size_t n = formatDiagnostic(buf, sizeof buf);
    return std::string(buf, n);
}
