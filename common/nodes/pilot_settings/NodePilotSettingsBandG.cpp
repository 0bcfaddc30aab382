/*
 * Keeps a set of autopilot settings in step between the pilot, the dashboard and a control input.
 * A single table describes the settings, and a row's index also selects its outputs, its bit in
 * the change masks and its stored values. Once the pilot's address is known, the cycle requests
 * each setting until the pilot answers; only then may user or control changes of it be sent.
 * m_value holds the agreed value, while m_shown holds what the dashboard displayed when last
 * looked at, which is how a user's edit is told from the node's own writes. Changes go out
 * together with the status.
 */
#include "nodes/pilot_settings/NodePilotSettingsBandG.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/UcDataValue.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

CORVANE_NODE_KIND(NodePilotSettingsBandG, "pilot_settings_bandg");

namespace {

// Each kind is stored as a float in m_value, booleans as 0 or 1; the kind decides how a value is
// declared, compared, rounded and written to a message.
enum class Kind : uint8_t { Float, Int, Int16, Bool };

struct Choice {
    const char* label;
    int32_t value;
};

const Choice OFF_ON[] = {{"Off", 0}, {"On", 1}};
// The values have a gap: 3 lies between the minimum and maximum of the wind mode but is no choice.
// Range checks alone are therefore not enough, and dashboardAccepts() also searches the list.
const Choice WIND_MODES[] = {{"Apparent", 1}, {"True", 2}, {"Auto", 4}};
const Choice AUTO_RESPONSES[] = {{"Off", 0}, {"Economy", 1}, {"Normal", 2}, {"Sport", 3}};
const Choice RECOVERIES[] = {{"Off", 0}, {"Narrow", 1}, {"Medium", 2}, {"Wide", 3}};
const Choice FEEDBACKS[] = {{"Internal Frequency", 1}, {"External", 4}};

// One setting, with separate names for the pilot's messages, the dashboard, the control input and
// the status, because they differ for some rows. `initial` is just a placeholder until the pilot
// answers. `min`, `max` and `step` bound what the dashboard and the control input may take, not
// what the pilot may report.
struct ParamDef {
    const char* field; // the pilot's name: Req_Autopilot_<field>, Set_..., Rep_..., Autopilot_<field>
    const char* uc;    // dashboard value
    Kind kind;
    uint8_t decimals;
    float initial, min, max, step;
    const Choice* choices; // labels of a text reply, pick list of an integer
    uint8_t nbChoices;
    const char* control;
    const char* status;
    PhysicalUnit::UNIT unit;
};

// Expands to two fields, the list and its length, so the count cannot drift from the array. It
// needs a real array: with a pointer the division would give a wrong length.
#define CHOICES(list) list, uint8_t(sizeof list / sizeof list[0])
using PU = PhysicalUnit::UNIT;

// Row order is part of the interface: row i sends its request on output 2i and its set on 2i + 1,
// so inserting or moving a row renumbers the outputs behind it. It is also the order in which the
// pilot is asked. The change masks have 32 bits, which is the ceiling for the number of rows.
const ParamDef PARAMS[NodePilotSettingsBandG::NB_PARAMS] = {
    {"RudderGain", "RudderGain", Kind::Float, 2, 0.85f, 0, 4, 0.01f, nullptr, 0, "RudderGain", "RudderGain",
     PU::UNSET},
    {"RudderLimit", "RudderLimit", Kind::Float, 0, 25, 10, 45, 1, nullptr, 0, "RudderLimit", "RudderLimit",
     PU::ANGULAR_DEGREES},
    {"CounterRudder", "CounterRudder", Kind::Float, 1, 0.9f, 0.5f, 16, 0.1f, nullptr, 0, "CounterRudder",
     "CounterRudder", PU::SECONDS},
    {"CruisingSpeed", "CruisingSpeed", Kind::Float, 0, 4, 2, 50, 1, nullptr, 0, "CruisingSpeed", "CruisingSpeed",
     PU::NAUTICAL_KNOTS},
    {"ManualSpeed", "ManualSpeed", Kind::Float, 0, 0, 0, 25, 1, nullptr, 0, "ManualSpeed", "ManualSpeed",
     PU::NAUTICAL_KNOTS},
    {"BoatLength", "BoatLength", Kind::Float, 1, 18.3f, 6, 50, 0.1f, nullptr, 0, "BoatLength", "BoatLength",
     PU::METERS},
    {"PerformanceMode", "PerformanceMode", Kind::Int16, 0, 2, 1, 5, 1, nullptr, 0, "PerformanceMode",
     "PerformanceMode", PU::UNSET},
    {"AutoTrim", "AutoTrim", Kind::Float, 0, 30, 10, 800, 1, nullptr, 0, "AutoTrim", "AutoTrim", PU::SECONDS},
    {"TackAngle", "TackAngle", Kind::Float, 0, 90, 50, 150, 1, nullptr, 0, "TackAngle", "TackAngle",
     PU::ANGULAR_DEGREES},
    {"TackTime", "TackTime", Kind::Float, 0, 10, 2, 50, 1, nullptr, 0, "TackTime", "TackTime", PU::SECONDS},
    {"WindMode", "WindMode", Kind::Int, 0, 2, 1, 4, 1, CHOICES(WIND_MODES), "WindMode", "WindMode", PU::UNSET},
    // The status keeps one name whoever changed the setting, so that a
    // reader of the status output sees every change.
    {"HeelCompensation", "HeelCompensation", Kind::Bool, 0, 0, 0, 1, 1, CHOICES(OFF_ON), "HeelCompensation",
     "HeelCompensation", PU::UNSET},
    {"GustResponse", "GustResponse", Kind::Bool, 0, 0, 0, 1, 1, CHOICES(OFF_ON), "GustResponse", "GustResponse",
     PU::UNSET},
    {"TWSresponse", "TwsResponse", Kind::Bool, 0, 0, 0, 1, 1, CHOICES(OFF_ON), "TwsResponse", "TwsResponse",
     PU::UNSET},
    {"SteeringAutoResp", "SteeringAutomaticResponse", Kind::Int, 0, 0, 0, 3, 1, CHOICES(AUTO_RESPONSES),
     "SteeringAutomaticResponse", "SteeringAutoResp", PU::UNSET},
    {"SteeringRecovery", "SteeringRecovery", Kind::Int, 0, 0, 0, 3, 1, CHOICES(RECOVERIES), "SteeringRecovery",
     "SteeringRecovery", PU::UNSET},
    {"SteeringAdapt", "Adapt", Kind::Bool, 0, 0, 0, 1, 1, CHOICES(OFF_ON), "Adapt", "Adapt", PU::UNSET},
    {"Offcourse", "OffCourse", Kind::Float, 0, 20, 5, 35, 1, nullptr, 0, "OffCourse", "OffCourse",
     PU::ANGULAR_DEGREES},
    {"LowBoatSpeed", "LowBoatSpeed", Kind::Float, 1, 0, 0, 3, 0.1f, nullptr, 0, "LowBoatSpeed", "LowBoatSpeed",
     PU::NAUTICAL_KNOTS},
    {"Rud2RateRatio1", "RudToRateRatio", Kind::Float, 0, 1, 0.01f, 20, 1, nullptr, 0, "RudToRateRatio",
     "RudToRateRatio", PU::UNSET},
    {"RudderFeedback", "RudderFeedback", Kind::Int, 0, 4, 1, 4, 1, CHOICES(FEEDBACKS), "RudderFeedback",
     "RudderFeedback", PU::UNSET},
    {"DriveVoltage", "DriveVoltage", Kind::Float, 0, 12, 12, 24, 12, nullptr, 0, "DriveVoltage", "DriveVoltage",
     PU::VOLTS},
    {"MotorOutput", "MotorOutput", Kind::Int, 0, 100, 10, 100, 1, nullptr, 0, "MotorOutput", "MotorOutput",
     PU::PERCENT},
    {"ManualDeadBand", "ManualDeadband", Kind::Float, 1, 0, 0, 4, 0.1f, nullptr, 0, "ManualDeadband",
     "ManualDeadband", PU::ANGULAR_DEGREES},
};
#undef CHOICES

// The message names of one setting, built once.
struct Names {
    std::string request, set, reply, value;
};
const Names& names(uint8_t i)
{
    // Filled on the first call from PARAMS, in the same order, and never changed afterwards, so
    // the returned references stay valid.
    static const auto table = [] {
        std::vector<Names> t;
        for (const ParamDef& p : PARAMS) {
            const std::string f = p.field;
            t.push_back({"Req_Autopilot_" + f, "Set_Autopilot_" + f, "Rep_Autopilot_" + f, "Autopilot_" + f});
        }
        return t;
    }();
    return table[i];
}

// Settings the pilot reports by the label of their value.
bool isText(const ParamDef& p) { return p.choices != nullptr; }

// The label must match exactly, including case. Null means the pilot sent a text that the list
// does not know.
const Choice* choiceByLabel(const ParamDef& p, const std::string& label)
{
    for (uint8_t k = 0; k < p.nbChoices; ++k)
        if (label == p.choices[k].label)
            return &p.choices[k];
    return nullptr;
}

std::string numberText(double v)
{
    // Stream output keeps six significant digits and drops trailing zeros, so a step of 0.01f
    // reads "0.01" in the warnings although the float is not exactly that.
    std::ostringstream s;
    s << v;
    return s.str();
}

} // namespace

// The values are filled before the revision check, so they are defined even when the node refuses
// its configuration and stays invalid.
NodePilotSettingsBandG::NodePilotSettingsBandG(const Json::Value& object) : Node(object)
{
    for (uint8_t i = 0; i < NB_PARAMS; ++i)
        m_value[i] = m_shown[i] = PARAMS[i].initial;
    if (!NodeRevision::matches(object, 4)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    m_valid = true;
}

NodePilotSettingsBandG::~NodePilotSettingsBandG()
{
    for (UcDataValue*& uc : m_uc) {
        delete uc;
        uc = nullptr;
    }
}

// Declares the dashboard values only for a usable node, but the base class is connected in either
// case. An earlier value is deleted first, so that a repeated call does not leak it. Settings
// without choices pass an empty pick list.
bool NodePilotSettingsBandG::connect()
{
    if (m_valid && !disabled() && getState() != ERROR) {
        for (uint8_t i = 0; i < NB_PARAMS; ++i) {
            const ParamDef& p = PARAMS[i];
            delete m_uc[i];
            switch (p.kind) {
            case Kind::Float:
                m_uc[i] = declareScalarUcDataValue(p.uc, true, p.decimals, p.initial, p.min, p.max, p.step,
                                                   PredefValues());
                break;
            case Kind::Int:
            case Kind::Int16: {
                PredefValues list;
                for (uint8_t k = 0; k < p.nbChoices; ++k)
                    list.add(p.choices[k].label, p.choices[k].value);
                m_uc[i] = declareScalarUcDataValue(p.uc, true, int32_t(p.initial), int32_t(p.min), int32_t(p.max),
                                                   int32_t(p.step), list);
                break;
            }
            case Kind::Bool:
                m_uc[i] = declareBooleanUcDataValue(p.uc, p.initial != 0, true);
                break;
            }
        }
    }
    return Node::connect();
}

// ---- Values ------------------------------------------------------------------

bool NodePilotSettingsBandG::same(uint8_t i, float a, float b) const
{
    // Floats are compared to the setting's decimals, because dashboard rounding would otherwise
    // look like a change; the other kinds hold whole numbers and compare exactly.
    return PARAMS[i].kind == Kind::Float ? MathUtils::float_equals(a, b, PARAMS[i].decimals) : a == b;
}

// Tells whether the dashboard can represent `value` and gives the form it would show. NaN and
// infinities are refused for each kind. `shown` is written only on success. Used both for the
// pilot's values and for those of the control input.
bool NodePilotSettingsBandG::dashboardAccepts(uint8_t i, double value, float& shown) const
{
    const ParamDef& p = PARAMS[i];
    if (!std::isfinite(value))
        return false;
    switch (p.kind) {
    case Kind::Bool:
        shown = value != 0 ? 1.0f : 0.0f;
        return true;
    case Kind::Int:
    case Kind::Int16: {
        const double whole = std::round(value); // half away from zero
        if (whole < p.min || whole > p.max)
            return false;
        if (p.choices && !std::any_of(p.choices, p.choices + p.nbChoices,
                                      [&](const Choice& c) { return double(c.value) == whole; }))
            return false;
        shown = float(whole);
        return true;
    }
    case Kind::Float: {
        const float v = float(value);
        // Rounds to the nearest step, clamps, and then accepts only if the result still equals the
        // input. For the drive voltage, with step 12 from 12 to 24, an input of 15 becomes 12 and
        // is refused, 30 is clamped to 24 and refused, and 24 passes. The clamp thus serves to
        // detect values out of range, not to correct them.
        float stepped = p.step > 0 ? p.step * std::round(v / p.step) : v;
        stepped = std::min(std::max(stepped, p.min), p.max);
        if (!MathUtils::float_equals(stepped, v, p.decimals))
            return false;
        shown = stepped;
        return true;
    }
    }
    return false;
}

// Gives the present dashboard value as a float. NaN means that no dashboard value was declared,
// and takeUserChange() reads that as no change.
float NodePilotSettingsBandG::readDashboard(uint8_t i) const
{
    const UcDataValue* uc = m_uc[i];
    if (!uc)
        return NAN;
    switch (PARAMS[i].kind) {
    case Kind::Float:
        return uc->asFloat();
    case Kind::Int:
        return float(uc->asInteger());
    case Kind::Int16:
        return float(uint16_t(uc->asInteger()));
    case Kind::Bool:
        return uc->asBoolean() ? 1.0f : 0.0f;
    }
    return NAN;
}

// Puts m_value on the dashboard if it can be shown and returns whether it could. Otherwise the
// dashboard keeps its former value while m_value keeps the real one. Without a dashboard value
// there is nothing to fail, so the answer is true.
bool NodePilotSettingsBandG::showValue(uint8_t i)
{
    UcDataValue* uc = m_uc[i];
    if (!uc)
        return true;
    float shown = 0;
    const bool showable = dashboardAccepts(i, m_value[i], shown);
    if (showable) {
        switch (PARAMS[i].kind) {
        case Kind::Float:
            uc->setVal(shown);
            break;
        case Kind::Int:
        case Kind::Int16:
            uc->setVal(int(shown));
            break;
        case Kind::Bool:
            uc->setVal(shown != 0);
            break;
        }
    }
    // Read back in both cases, also when nothing was written: the next comparison must start from
    // what the dashboard really holds, or the node's own write would be taken for a user's edit
    // and sent to the pilot.
    m_shown[i] = readDashboard(i);
    return showable;
}

void NodePilotSettingsBandG::writeParam(NodeData& out, const char* name, uint8_t i) const
{
    NodeDataValue& v = out[name];
    switch (PARAMS[i].kind) {
    case Kind::Float:
        v = m_value[i];
        break;
    case Kind::Int:
    case Kind::Int16:
        v = int32_t(m_value[i]);
        break;
    case Kind::Bool:
        v = m_value[i] != 0;
        break;
    }
    if (PARAMS[i].unit != PU::UNSET)
        v.setUnit(PARAMS[i].unit);
}

void NodePilotSettingsBandG::sendRequest(uint8_t i)
{
    NodeData& out = m_nodeData[2 * i];
    out["DestinationAddress"] = int32_t(m_pilotAddr);
    out[names(i).request] = true;
    send(&out, uint8_t(2 * i));
}

// Sends whatever m_value holds, so callers must store the new value first.
void NodePilotSettingsBandG::sendSet(uint8_t i)
{
    NodeData& out = m_nodeData[2 * i + 1];
    out["DestinationAddress"] = int32_t(m_pilotAddr);
    writeParam(out, names(i).set.c_str(), i);
    send(&out, uint8_t(2 * i + 1));
}

// Only fills the status message; the caller sends it through sendChanges(), so several settings
// changed together go out as one status.
void NodePilotSettingsBandG::writeStatus(uint8_t i) { writeParam(m_nodeData[OUT_STATUS], PARAMS[i].status, i); }

void NodePilotSettingsBandG::refreshState()
{
    // A pilot value that the dashboard cannot show outranks a refused control value. m_unshown has
    // one bit per setting, so the state leaves this branch only when all of them can be shown
    // again.
    if (m_unshown)
        setState(WARNING, m_warning, false);
    else if (!m_controlWarning.empty())
        setState(WARNING, m_controlWarning, false);
    else
        setState(OPERATIONAL, "", false);
}

// Bit i of `sets` asks for a set of setting i. With 0 just the state and the status go out, which
// is the case after a reply or a new address, where there is nothing to tell the pilot.
void NodePilotSettingsBandG::sendChanges(uint32_t sets)
{
    // The state goes first: whoever sees a set or the status sees the
    // state that comes with it.
    refreshState();
    for (uint8_t i = 0; i < NB_PARAMS; ++i)
        if (sets & (uint32_t(1) << i))
            sendSet(i);
    send(&m_nodeData[OUT_STATUS], OUT_STATUS);
}

// ---- Inputs ------------------------------------------------------------------

void NodePilotSettingsBandG::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_valid || !msg)
        return;
    switch (input) {
    case INPUT_127237:
        onPilotAddress(msg);
        break;
    case INPUT_130845:
        onReply(msg);
        break;
    case INPUT_CONTROL:
        onControl(msg);
        break;
    default:
        break;
    }
}

void NodePilotSettingsBandG::onPilotAddress(const NodeData* msg)
{
    if (!msg->has("SourceAddress"))
        return;
    const NodeDataValue& v = msg->get("SourceAddress");
    if (!v.isInteger())
        return;
    // Only the low byte is the address.
    const int32_t address = v.asInteger() & 0xFF;
    // 254 is the null address of a device that could not claim one, 255 the
    // broadcast address: neither is a pilot to talk to.
    if (address > 253 || address == m_pilotAddr)
        return;
    // A different address means another pilot whose settings are unknown. All answers are
    // forgotten and the requests start again from the first setting; until a setting is answered
    // again, user and control changes of it are not sent.
    m_pilotAddr = uint8_t(address);
    for (bool& answered : m_answered)
        answered = false;
    m_cycleCount = 0;
    m_nodeData[OUT_STATUS]["PilotAddress"] = int32_t(m_pilotAddr);
    sendChanges(0);
}

// Mirrors one setting reported by the pilot. "CommandFlag" names the setting and the value sits
// under a second name derived from the same row. A reply without a source address is accepted; one
// with another address is dropped.
void NodePilotSettingsBandG::onReply(const NodeData* msg)
{
    if (!msg->has("CommandFlag") || !msg->get("CommandFlag").isString())
        return;
    // Another device's reply is not the pilot's setting.
    if (msg->has("SourceAddress")) {
        const NodeDataValue& source = msg->get("SourceAddress");
        if (!source.isInteger() || source.asInteger() != int32_t(m_pilotAddr))
            return;
    }
    const std::string flag = msg->get("CommandFlag").asString();
    uint8_t i = 0;
    while (i < NB_PARAMS && names(i).reply != flag)
        ++i;
    if (i == NB_PARAMS)
        return;
    const ParamDef& p = PARAMS[i];
    const std::string& valueName = names(i).value;
    if (!msg->has(valueName))
        return;
    const NodeDataValue& v = msg->get(valueName);
    // A user change the cycle has not sent yet goes first: a pilot that
    // repeats its settings must not undo it before it is sent.
    const uint32_t bit = uint32_t(1) << i;
    // The set is built from m_value, so it must leave before the reply overwrites that value
    // below. Before the first answer there is no such check: the dashboard then still shows the
    // initial value, and the pilot's setting wins.
    if (m_answered[i] && takeUserChange(i))
        sendChanges(bit);
    if (isText(p)) {
        if (!v.isString())
            return;
        const std::string text = v.asString();
        if (const Choice* c = choiceByLabel(p, text))
            m_value[i] = float(c->value);
        else
            Log << getName() << ": " << valueName << " \"" << text << "\" is not a known value, kept "
                << m_value[i] << std::endl;
    } else {
        if (!v.isScalar())
            return;
        // The bound below is tested in negated form so that NaN is rejected along with infinities
        // and huge numbers. It also guarantees that the rounded value fits the 32-bit integer.
        const double x = v.asDouble();
        // No setting of the pilot comes near these bounds: such a value is
        // a broken reply, not a setting to mirror.
        if (!(std::fabs(x) < 1e9)) {
            Log << getName() << ": " << valueName << " " << x << " ignored" << std::endl;
            return;
        }
        m_value[i] = p.kind == Kind::Float ? float(x) : float(int32_t(std::lround(x)));
    }
    // From now on the cycle stops requesting this setting and starts watching its dashboard value
    // for edits.
    m_answered[i] = true;
    if (showValue(i)) {
        m_unshown &= ~bit;
    } else {
        // The pilot's value stays in m_value and goes to the status as it is; only the dashboard
        // lags behind. For a drive voltage of 15 the dashboard keeps its last value, the status
        // says 15 and the state becomes a warning.
        m_unshown |= bit;
        m_warning = std::string(p.uc) + " " + numberText(m_value[i]) + " from the pilot cannot be shown (" +
                    numberText(p.min) + " to " + numberText(p.max) + ", step " + numberText(p.step) +
                    "), the pilot keeps it";
    }
    writeStatus(i);
    sendChanges(0);
}

// Handles each setting in the message on its own, so a wrong type or a refused value skips that
// setting and the others still apply. Settings the pilot has not answered yet are ignored. Choices
// are given here by number, whereas the pilot reports them by label.
void NodePilotSettingsBandG::onControl(const NodeData* msg)
{
    uint32_t sets = 0;
    bool refused = false, cleared = false;
    for (uint8_t i = 0; i < NB_PARAMS; ++i) {
        const ParamDef& p = PARAMS[i];
        if (!m_answered[i] || !msg->has(p.control))
            continue;
        const NodeDataValue& v = msg->get(p.control);
        double x = NAN;
        if (p.kind == Kind::Bool) {
            if (!v.isBoolean()) {
                Log << getName() << ": " << p.control << " is not boolean" << std::endl;
                continue;
            }
            x = v.asBoolean() ? 1 : 0;
        } else {
            if (!v.isScalar()) {
                Log << getName() << ": " << p.control << " is not scalar" << std::endl;
                continue;
            }
            x = v.asDouble();
            // NaN counts as no value and is passed over silently; an infinity is refused below
            // with a warning.
            if (std::isnan(x))
                continue;
        }
        float accepted = 0;
        if (!dashboardAccepts(i, x, accepted)) {
            m_controlWarning = std::string(p.control) + " " + numberText(x) + " refused: the setting takes " +
                               numberText(p.min) + " to " + numberText(p.max) + ", step " + numberText(p.step);
            Log << getName() << ": " << m_controlWarning << std::endl;
            refused = true;
            continue;
        }
        if (!m_controlWarning.empty()) {
            m_controlWarning.clear();
            cleared = true;
        }
        // A control that repeats the current value sends nothing, so a source that publishes
        // continuously does not flood the pilot with sets.
        if (same(i, accepted, m_value[i]))
            continue;
        m_value[i] = accepted;
        m_unshown &= ~(uint32_t(1) << i);
        // Also updates m_shown, without which the next cycle would take this change for a user's
        // edit.
        showValue(i);
        writeStatus(i);
        sets |= uint32_t(1) << i;
    }
    // sendChanges() refreshes the state itself. The other branch covers messages that changed no
    // setting but raised or cleared the control warning.
    if (sets)
        sendChanges(sets);
    else if (refused || cleared)
        refreshState();
}

// ---- Cycle -------------------------------------------------------------------

bool NodePilotSettingsBandG::takeUserChange(uint8_t i)
{
    // Only a change of the dashboard value made since the node last set it
    // is the user's: a pilot value the dashboard cannot show stays the
    // pilot's.
    const float d = readDashboard(i);
    // Suppose the pilot reports 15 V and the dashboard stays at 12: m_shown is 12, so nothing is
    // seen as changed and the 15 stands. If the user then picks 24, it differs from both and is
    // taken.
    if (std::isnan(d) || same(i, d, m_shown[i]))
        return false;
    // Recorded before the second test, so that an edit is examined once even when it equals the
    // agreed value and needs no set.
    m_shown[i] = d;
    if (same(i, d, m_value[i]))
        return false;
    m_value[i] = d;
    // The value now comes from the dashboard, so it can be shown by definition.
    m_unshown &= ~(uint32_t(1) << i);
    writeStatus(i);
    return true;
}

// Does nothing until an address is known. Answered settings are checked for user edits on each
// tick; of the unanswered ones only the one whose turn it is gets a request, which spreads the
// requests over time. All edits found in one tick leave in a single sendChanges().
void NodePilotSettingsBandG::onCycleTick()
{
    if (!m_valid)
        return;
    MutexLock lock(m_nodeMutex);
    if (m_pilotAddr == NO_ADDRESS)
        return;
    uint32_t sets = 0;
    for (uint8_t i = 0; i < NB_PARAMS; ++i) {
        if (m_answered[i]) {
            if (takeUserChange(i))
                sets |= uint32_t(1) << i;
        } else if (m_cycleCount == i) {
            sendRequest(i);
        }
    }
    if (sets)
        sendChanges(sets);
    // The turn moves on even when the current setting is already answered, so with 24 settings an
    // unanswered one is asked again every 24 ticks.
    m_cycleCount = uint8_t((m_cycleCount + 1) % NB_PARAMS);
}
