/*
 * Forwards one of several redundant inputs to output 0, reporting the choice on output 1 and debug
 * figures on output 2. For each message on an enabled input, onInput has checkInput turn it into
 * flags, filters them into an error rate and sets the input's state: 0 disabled, 1 valid, 7 on
 * error. updateStatus picks the active input from these states and the selector, and
 * updateDataOutput copies the active input's message when it has no flag. Operators, the control
 * input, ticks and timeouts change the same states. connect must have created the selector first:
 * without it these paths do nothing.
 */
#include "nodes/fail_safe/NodeFailSafe.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <climits>
#include <cmath>
#include <cstdlib>

CORVANE_NODE_KIND(NodeFailSafe, "fail_safe");

namespace {

constexpr uint8_t OUT_DATA = 0;
constexpr uint8_t OUT_STATUS = 1;
constexpr uint8_t OUT_DEBUG = 2;

const char* const ICON_DIMGRAY = R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":"dimgray"})";
const char* const ICON_LIME = R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":"lime"})";
const char* const ICON_ORANGE = R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":"orange"})";
const char* const ICON_RED = R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":"red"})";

// A missing key and a value of another type both give the default, so the text "true" does not
// switch a setting on.
bool boolSetting(const Json::Value& object, const char* key, bool def = false)
{
    const Json::Value& v = TopologyFile::at(object, key);
    return v.isBool() ? v.asBool() : def;
}

// Anything but a string reads as empty, which lets the constructor fall back to the next source of
// a label.
std::string textAt(const Json::Value& object, const char* key, Json::ArrayIndex i)
{
    const Json::Value& v = TopologyFile::at(TopologyFile::at(object, key), i);
    return v.isString() ? v.asString() : std::string();
}

// The part below a millisecond is cut off, not rounded: 2 s and 1999999 ns give 2001.
uint64_t ms(const timespec& t) { return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u; }

// Units whose values wrap round, where 359 and 1 are 2 apart. Differences in these units must go
// through modulo180 before they are compared.
bool isWrappedAngle(PhysicalUnit::UNIT u)
{
    return u == PhysicalUnit::ANGULAR_DEGREES_180 || u == PhysicalUnit::ANGULAR_DEGREES_360 ||
           u == PhysicalUnit::ANGULAR_MAGNETIC_DEGREES || u == PhysicalUnit::ANGULAR_TRUE_DEGREES;
}

// Nearest integer, halves away from zero, saturated.
int roundWhole(float f)
{
    // A selector holding NaN therefore reads as 0, which is automatic mode.
    if (std::isnan(f))
        return 0;
    // float(INT_MAX) is 2147483648, one above INT_MAX, so the test must include equality; the next
    // smaller float, 2147483520, still fits.
    if (f >= float(INT_MAX))
        return INT_MAX;
    if (f <= float(INT_MIN))
        return INT_MIN;
    return int(std::lround(f));
}

// An Integer or Float as a float; anything else logged and not a number.
float numeric(const NodeDataValue& v)
{
    // Floats hold whole numbers exactly up to 16777216 only; larger integers may be rounded here.
    if (v.isInteger())
        return float(v.asInteger());
    if (v.isFloat())
        return v.asFloat();
    Log << v.getName() << " is not scalar" << std::endl;
    return NAN;
}

// The length is passed in 16 bits. The longest text built here, the input list, takes at most 25
// characters per input and so stays far below 65535.
void setText(NodeDataValue& v, const std::string& text) { v.setOpaque(text.data(), uint16_t(text.size())); }

} // namespace

// A refused setting does not stop construction: configError clears m_configured, connect then
// creates no selector, and the node handles no message.
NodeFailSafe::NodeFailSafe(const Json::Value& value) : Node(value)
{
    // Whole numbers are checked as written, before they are narrowed: a
    // freeze time of 4294967297 ms is not 1 ms.
    std::string refused;
    const long long inputs = NodeSettings::integer(value, "inputs", refused);
    m_extControl = boolSetting(value, "addinput");
    m_swMode = boolSetting(value, "swmode");
    m_save = boolSetting(value, "save", true);
    m_debug = boolSetting(value, "debug");
    // The control input is the last port: with "inputs" at 4 and "addinput" set, data inputs are 0
    // to 2 and commands arrive on 3.
    const long long dataInputs = m_extControl ? inputs - 1 : inputs;
    if (!refused.empty()) {
        configError(refused);
        m_extControl = false;
    } else if (dataInputs < 0 || dataInputs > MAX_DATA_INPUTS) {
        // Kept in 8 bits the count would wrap: refuse it, with no port at all.
        configError("Configuration error: \"inputs\" must give between 0 and 254 data inputs");
        m_extControl = false;
    } else {
        m_nbInputs = uint8_t(dataInputs);
        if (m_extControl)
            m_extCtrlInput = m_nbInputs;
    }

    // Without "freezetime" the freeze time, failure limit, filter coefficient and reject option
    // all keep their initial values, even if the configuration gives the others.
    if (!TopologyFile::at(value, "freezetime").isNull()) {
        const long long freeze = NodeSettings::integer(value, "freezetime", INT32_MIN, UINT32_MAX, 0, refused);
        m_freezeTimeMs = freeze < 0 ? 0 : uint32_t(freeze);
        // The limit is written in percent and compared with a rate between 0 and 1: 80 becomes
        // 0.8.
        m_errRateLimHi = realSetting(value, "failurelimit") / 100.0f;
        m_errRateFilterCoef = int(NodeSettings::integer(value, "failurecoef", INT32_MIN, INT32_MAX, 0, refused));
        m_rejectIncomplete = boolSetting(value, "rejectincomplete");
        if (!refused.empty())
            configError(refused);
    }
    // The lower limit gives hysteresis: with a limit of 0.8, an input that went on error above it
    // recovers once its rate has fallen to about 0.6, so a rate hovering near 0.8 does not make it
    // flicker.
    m_errRateLimLo = 0.75f * m_errRateLimHi;

    const Json::Value& items = TopologyFile::at(value, "items");
    if (items.isArray()) {
        for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
            const Json::Value& item = TopologyFile::at(items, i);
            const std::string variable = TopologyFile::member(item, "variable");
            // The first renaming of a variable stays in the map; a second one refuses the
            // configuration.
            if (m_varPropMap.count(variable)) {
                configError("Configuration error: Variable '" + variable + "' is already renamed.");
                continue;
            }
            VarProperties p;
            p.outName = TopologyFile::member(item, "varout");
            m_varPropMap.emplace(variable, p);
        }
    }
    // The renamings must be in the map already, because checks are named after output variables
    // and are attached by looking for those names.
    readChecks(TopologyFile::at(value, "checks"));

    // Written as a negation so that NaN is refused too.
    if (!(m_errRateLimHi > 0))
        configError("Configuration error: Failure filter ratio threshold should be > 0.0");
    // Below 1 the filter divides by 0 or weighs the past negatively: a
    // failing input would never go on error.
    if (m_errRateFilterCoef < 1)
        configError("Configuration error: Failure filter coefficient should be >= 1");

    const Json::Value& outputLabels = TopologyFile::at(value, "outputLabels");
    m_ucSelectorName = outputLabels.isNull() ? "Valid_out" : textAt(value, "outputLabels", 0);
    // Spreads the nodes' periodic refresh over ten different ticks: node 13 starts at 3, so
    // onCycleTick refreshes it first on the 17th tick, node 14 on the 16th.
    m_cycleCount = uint8_t(getNodeIndex() % 10);
    timespec now;
    Utils::now_monotonic(&now);
    m_lastPosChangeTs = now;

    m_lastData.reset(new NodeData[size_t(m_nbInputs) + 1]);
    // Both tables are indexed by variable id; ids beyond their size are tested for before use.
    m_lastUnfreezedTs.assign(NodeData::MAX_VARIABLES, timespec{0, 0});
    m_gap.assign(NodeData::MAX_VARIABLES, 0.0f);
    for (unsigned i = 0; i <= m_nbInputs; ++i) {
        m_lastTs[i] = now;
        if (i < m_nbInputs) {
            m_inputNames[i] = textAt(value, "inputLabels", i);
            if (m_inputNames[i].empty())
                m_inputNames[i] = textAt(value, "inputLabels_tab", i);
            // Unnamed inputs would share one enable dashboard value.
            if (m_inputNames[i].empty())
                m_inputNames[i] = "Input_" + std::to_string(i + 1);
        }
    }

    // updateStatus reads the former input states back from this output to detect changes, so they
    // must exist as numbers before its first call.
    NodeData& status = m_nodeData[OUT_STATUS];
    status["status"] = int32_t(0);
    status["status"].setUnit(PhysicalUnit::BITFIELD);
    status["alarm"] = int32_t(0);
    status["warning"] = int32_t(0);
    setText(status["state_icon"], ICON_DIMGRAY);
    NodeData& debug = m_nodeData[OUT_DEBUG];
    for (unsigned n = 1; n <= m_nbInputs; ++n) {
        const std::string prefix = "Input_" + std::to_string(n);
        status[prefix + "_status"] = int32_t(0);
        status[prefix + "_status"].setUnit(PhysicalUnit::BITFIELD);
        // onInput compares new debug figures with these, so nothing goes out on output 2 until a
        // rate or a flag differs from 0.
        debug[prefix + "_errRate"] = 0.0f;
        debug[prefix + "_checkFlags"] = int32_t(0);
    }
}

// The node owns the selector and the enable values declared in updateUserControllers. Deleting a
// null entry does nothing.
NodeFailSafe::~NodeFailSafe()
{
    delete m_ucSelector;
    for (BooleanUcDataValue*& v : m_ucEnableInputs)
        delete v;
}

void NodeFailSafe::configError(const std::string& text)
{
    // The first error stays the node's state; each one is logged so that a
    // user mends them all at once.
    Log << getName() << ": " << text << std::endl;
    // connect tests this flag, so one error is enough to leave the node without its controls.
    m_configured = false;
    setState(ERROR, text, true);
}

// A number that lenientNumber refuses goes through configError and so keeps the whole node from
// running, not just the check it belongs to.
float NodeFailSafe::realSetting(const Json::Value& object, const char* key)
{
    float v = 0;
    std::string error;
    if (!NodeSettings::lenientNumber(object, key, v, error))
        configError(error);
    return v;
}

// The map is keyed by input name while a check names its output variable. If renamed entries lead
// to that output, each of them takes the checks; otherwise the variable is not renamed and its
// output name serves as key.
void NodeFailSafe::readChecks(const Json::Value& checks)
{
    if (!checks.isArray())
        return;
    for (Json::ArrayIndex i = 0; i < checks.size(); ++i) {
        const Json::Value& c = TopologyFile::at(checks, i);
        const std::string varout = TopologyFile::member(c, "varout");
        VarProperties p;
        p.outName = varout;
        p.checkNan = boolSetting(c, "checknan");
        p.checkZero = boolSetting(c, "checkzero");
        p.checkEmpty = boolSetting(c, "checkempty");
        p.checkFreeze = boolSetting(c, "checkfreeze");
        p.checkOor = boolSetting(c, "checkoor");
        p.checkOutlier = boolSetting(c, "checkoutlier");
        p.checkPresence = boolSetting(c, "checkpresence");
        p.validityVar = boolSetting(c, "validity");
        p.validityInverted = boolSetting(c, "validinvert");
        p.smoothSwitching = boolSetting(c, "smoothswitch");
        p.min = realSetting(c, "min");
        p.max = realSetting(c, "max");
        const float noise = realSetting(c, "maxnoise");
        // The maximum noise counts as three standard deviations, so the variance is the square of
        // a third of it: 3 gives 1, 6 gives 4.
        p.noiseVariance = noise * noise / 9.0f;
        // Given per second, used per millisecond: 50 becomes 0.05. The slope below is converted
        // the same way.
        p.maxEvolution = realSetting(c, "maxevo") / 1000.0f;
        p.slope = realSetting(c, "slope") / 1000.0f;
        p.estim = 0;
        // The estimate starts at 0 with a huge uncertainty, so that a first value of any magnitude
        // up to 30000 passes the outlier test and replaces the estimate almost entirely.
        p.estimStdDev = 10000.0f * std::max(1.0f, std::sqrt(p.noiseVariance));
        // With both at 0 the first accepted value would bring the deviation to 0 for good, and the
        // next test would divide by 0.
        if (p.checkOutlier && p.noiseVariance <= 0 && p.maxEvolution <= 0)
            configError("Configuration error: Cannot check outlier with max noise = 0.0 and max evo = 0.0");

        bool renamed = false;
        for (auto& entry : m_varPropMap) {
            if (entry.second.outName == varout) {
                entry.second = p;
                renamed = true;
            }
        }
        if (renamed)
            continue;
        if (m_varPropMap.count(varout)) {
            configError("Configuration error: Checks already defined for variable '" + varout);
            continue;
        }
        m_varPropMap.emplace(varout, p);
    }
}

// A disabled or refused node keeps a null selector, which the other entry points test.
// updateStatus runs here so that the first tick has a real status to send.
bool NodeFailSafe::connect()
{
    if (!disabled() && getState() != ERROR && m_configured) {
        bool oneEnabled = false, switched = false;
        updateUserControllers(true, &oneEnabled, &switched);
        if (m_ucSelector)
            updateStatus(oneEnabled);
    }
    return Node::connect();
}

// Rereads the enable values into m_enableInputs and m_inputStates and rebuilds the pick list. With
// init it also declares the values, so that call must come first. The two results tell whether
// some input is enabled and whether an enable changed since the last call.
void NodeFailSafe::updateUserControllers(bool init, bool* pOneInputEnabled, bool* pOneInputSwitched)
{
    *pOneInputEnabled = false;
    *pOneInputSwitched = false;
    m_ucSelectorPredefValues = PredefValues();
    m_ucSelectorPredefValues.type = DataValue::Integer;
    // In this mode the list offers no automatic choice, and manageExtCtrlInput turns a command of
    // 0 into the lowest enabled input.
    if (!m_swMode)
        m_ucSelectorPredefValues.add("Auto", int32_t(0));
    for (unsigned i = 0; i < m_nbInputs; ++i) {
        if (init)
            m_ucEnableInputs[i] = declareBooleanUcDataValue("Enable_" + m_inputNames[i], true, m_save);
        const BooleanUcDataValue* uc = m_ucEnableInputs[i];
        bool on = false;
        if (uc) {
            if (uc->isBoolean())
                on = uc->asBoolean();
            else
                Log << uc->getName() << " is not boolean" << std::endl;
        }
        if (on) {
            // The pick list holds 50 entries: later inputs are chosen by number only.
            m_ucSelectorPredefValues.add(m_inputNames[i], int32_t(i + 1));
            if (!*pOneInputEnabled)
                m_firstInputEnabled = uint8_t(i);
            *pOneInputEnabled = true;
            if (!m_enableInputs[i]) {
                m_enableInputs[i] = true;
                // An input just enabled counts as valid at once, without waiting for a message,
                // unless it is still timed out. Its error rate is the one it had when it was
                // disabled.
                m_inputStates[i] = m_inputTimeOut[i] ? 7 : 1;
                *pOneInputSwitched = true;
            }
        } else {
            if (m_enableInputs[i]) {
                m_enableInputs[i] = false;
                *pOneInputSwitched = true;
            }
            m_inputStates[i] = 0;
        }
    }
    if (!*pOneInputEnabled)
        m_firstInputEnabled = 0;
    // The selector is declared after the loop because it takes the list filled there. Later the
    // list is published again only when an enable changed.
    if (init)
        m_ucSelector = declareScalarUcDataValue(m_ucSelectorName, m_save, 0, 0, int32_t(m_nbInputs), 1,
                                                m_ucSelectorPredefValues);
    else if (*pOneInputSwitched && m_ucSelector)
        m_ucSelector->updatePredefValues(m_ucSelectorPredefValues);
}

// Gives 0 for automatic mode or a 1-based input number. A Float is rounded, 1.6 giving 2; a
// missing or non-numeric selector reads as 0.
int NodeFailSafe::readSelector() const
{
    if (!m_ucSelector)
        return 0;
    if (m_ucSelector->isInteger())
        return m_ucSelector->asInteger();
    if (m_ucSelector->isFloat())
        return roundWhole(m_ucSelector->asFloat());
    Log << m_ucSelector->getName() << " is not scalar" << std::endl;
    return 0;
}

// Chooses the active input and fills output 1 without sending it: the caller decides that. A
// change is added to *pHasChanged and never clears it, so the caller must initialize it.
void NodeFailSafe::updateStatus(bool oneInputEnabled, bool* pHasChanged)
{
    const uint8_t former = m_activeInput;
    bool changed = false;
    int status = 0;
    const char* icon = ICON_DIMGRAY;
    NodeState state = OPERATIONAL;
    std::string reason;
    int s = readSelector();
    // A number outside the inputs falls back to automatic mode.
    if (s < 0 || s > int(m_nbInputs))
        s = 0;
    NodeData& out = m_nodeData[OUT_STATUS];

    // Index 0 is just a valid array position here; the output shows "select" as 0, which no real
    // input has.
    auto noInput = [&] {
        status = 0;
        icon = ICON_DIMGRAY;
        reason = "No enabled input found";
        state = OPERATIONAL;
        m_firstInputEnabled = 0;
        m_activeInput = 0;
    };
    auto valid = [&] {
        status = 1;
        icon = ICON_LIME;
        reason = std::to_string(m_activeInput + 1);
        state = OPERATIONAL;
    };

    // Manual mode: selector 3 makes index 2 active and keeps it even on error, with no move to a
    // valid spare.
    if (s != 0) {
        m_activeInput = uint8_t(s - 1);
        out["autoMode"] = false;
        if (!oneInputEnabled)
            noInput();
        else if (m_inputStates[m_activeInput] == 7) {
            status = 7;
            icon = ICON_RED;
            reason = "Active input on error";
            state = ERROR;
        } else
            valid();
        // m_positionHasChanged stays set until updateDataOutput has copied a message from the new
        // input. Until then each call reports a change, and smoothing starts with that message
        // rather than with the switch.
        if (m_activeInput != former) {
            m_positionHasChanged = true;
            changed = true;
        } else
            changed = m_wasAutoMode || m_positionHasChanged;
        m_wasAutoMode = false;
    } else {
        out["autoMode"] = true;
        if (!oneInputEnabled)
            noInput();
        else {
            // The lowest valid input wins, so the node returns to input 1 as soon as it recovers.
            // States 7, 1, 1 select input 2 with status 3, a warning, because input 1 is on error.
            int lowestValid = -1;
            bool anyError = false;
            for (unsigned i = 0; i < m_nbInputs; ++i) {
                if (m_inputStates[i] == 1 && lowestValid < 0)
                    lowestValid = int(i);
                if (m_inputStates[i] == 7)
                    anyError = true;
            }
            if (lowestValid >= 0) {
                m_activeInput = uint8_t(lowestValid);
                if (anyError) {
                    status = 3;
                    icon = ICON_ORANGE;
                    reason = "At least one input on error";
                    state = WARNING;
                } else
                    valid();
            } else {
                // With no valid input the first enabled one stays active, and its messages without
                // flags are still forwarded while the status shows an error.
                m_activeInput = m_firstInputEnabled;
                status = 7;
                icon = ICON_RED;
                reason = "Active input on error, no valid spare";
                state = ERROR;
            }
        }
        // Going from manual to automatic counts as a change even if the active input stays the
        // same.
        if (m_activeInput != former) {
            m_positionHasChanged = true;
            changed = true;
        } else
            changed = m_wasAutoMode ? m_positionHasChanged : true;
        m_wasAutoMode = true;
    }

    out["status"] = int32_t(status);
    out["alarm"] = int32_t(status == 7 ? 1 : 0);
    out["warning"] = int32_t(status == 3 ? 1 : 0);
    setText(out["state_icon"], icon);
    if (oneInputEnabled) {
        out["select"] = int32_t(m_activeInput + 1);
        out["selectStr"] = m_inputNames[m_activeInput];
    } else {
        out["select"] = int32_t(0);
        out["selectStr"] = std::string();
    }
    std::string list = "JSON: [";
    bool first = true;
    for (unsigned i = 0; i < m_nbInputs; ++i) {
        // The output itself serves as the memory of the last state, so a change on an input that
        // is not active is reported too.
        NodeDataValue& v = out["Input_" + std::to_string(i + 1) + "_status"];
        int formerState = 0;
        if (v.isInteger())
            formerState = v.asInteger();
        else if (v.isFloat())
            formerState = roundWhole(v.asFloat());
        else
            Log << v.getName() << " is not scalar" << std::endl;
        v = int32_t(m_inputStates[i]);
        if (formerState != m_inputStates[i])
            changed = true;
        // Disabled inputs are left out: states 1, 0, 7 list inputs 1 and 3.
        if (m_inputStates[i] != 0) {
            if (!first)
                list += ",";
            first = false;
            list += "{\"value\":" + std::to_string(i + 1) + ",\"status\":" + std::to_string(m_inputStates[i]) + "}";
        }
    }
    list += "]";
    setText(out["enabledInputListStatus"], list);

    m_errMsg = state == OPERATIONAL && status == 1 ? std::string() : reason;
    setState(state, reason, false);
    if (pHasChanged)
        *pHasChanged = *pHasChanged || changed;
}

// Tests the variables in the map and returns the union of their flags, 0 meaning nothing to
// report; other variables pass untested. It also advances the outlier estimate, so it must run
// once per message, before onInput replaces m_lastData and m_lastTs.
uint16_t NodeFailSafe::checkInput(const NodeData* pNodeData, uint8_t input, const timespec& now)
{
    uint16_t flags = 0;
    for (auto& entry : m_varPropMap) {
        const std::string& k = entry.first;
        VarProperties& p = entry.second;
        if (!pNodeData->has(k)) {
            // An absent variable counts as a failure only if its presence is checked; its other
            // checks are skipped.
            if (p.checkPresence)
                flags |= PRESENCE_FLAG;
            continue;
        }
        const NodeDataValue& v = pNodeData->get(k);
        bool skipEmpty = false;
        if (p.checkNan && v.isFloat()) {
            const float f = v.asFloat();
            if (std::isnan(f))
                flags |= NAN_FLAG;
            else if (p.checkZero && f == 0)
                flags |= ZERO_FLAG;
            skipEmpty = true;
        } else if (p.checkZero && (v.isInteger() || v.isFloat())) {
            if (numeric(v) == 0)
                flags |= ZERO_FLAG;
            skipEmpty = true;
        }
        bool skipFreeze = false;
        if (!skipEmpty && p.checkEmpty) {
            if (v.isString()) {
                if (v.asString().empty()) // copied under the value's mutex
                    flags |= EMPTY_FLAG;
            } else if (v.isOpaque() || v.isFloatArray()) {
                if (v.opaqueSize() == 0)
                    flags |= EMPTY_FLAG;
                skipFreeze = true;
            } else if (v.isFloatTable()) {
                if (v.nbFloatTableSecondItems() == 0)
                    flags |= EMPTY_FLAG;
                skipFreeze = true;
            }
        }
        const bool isNumber = v.isInteger() || v.isFloat();
        if (!skipFreeze && p.checkFreeze && isNumber) {
            const NodeData& last = m_lastData[input];
            const VarId id = v.getVarId();
            if (id < m_lastUnfreezedTs.size()) {
                // m_lastData still holds this input's earlier values here, because onInput updates
                // it after the checks. A variable seen for the first time counts as changed.
                if (!last.has(k) || !(last.get(k) == v))
                    m_lastUnfreezedTs[id] = now;
                else if (ms(now) - ms(m_lastUnfreezedTs[id]) > uint64_t(m_freezeTimeMs))
                    flags |= FREEZE_FLAG;
            }
        }
        if (p.validityVar) {
            if (v.isBoolean()) {
                // Normally false means invalid; with the inverted option true does. Both cases are
                // the one where the value equals the option.
                if (v.asBoolean() == p.validityInverted)
                    flags |= VALIDITY_FLAG;
                continue;
            }
            setState(WARNING, "Try to check validity on non boolean variable", true);
        }
        if (!isNumber)
            continue;
        const float f = numeric(v);
        // The bounds themselves are accepted. NaN fails both comparisons and so passes this test;
        // it takes the NaN check to catch it.
        if (p.checkOor && (f < p.min || f > p.max))
            flags |= OOR_FLAG;
        if (p.checkOutlier && !std::isnan(f)) {
            const uint32_t dt = uint32_t(ms(now)) - uint32_t(ms(m_lastTs[input]));
            // A one-value Kalman filter. The uncertainty grows with the time since the input's
            // last message, the maximum evolution counting as three deviations: 0.03 per ms over
            // 100 ms adds 1.
            const float x = float(dt) * p.maxEvolution / 3.0f + p.estimStdDev;
            p.estimStdDev = x;
            float innovation = f - p.estim;
            // With an estimate of 359 and a value of 1 the plain difference is -358; wrapped it is
            // 2.
            if (isWrappedAngle(v.getUnit()))
                innovation = MathUtils::modulo180(innovation);
            const float s = x * x + p.noiseVariance;
            // Rejects what lies more than three combined deviations away. The estimate then stays
            // put while the widened deviation is kept, so with a maximum evolution above 0 a
            // lasting jump is accepted in the end.
            if (innovation * innovation / s > 9.0f) {
                flags |= OUTLIER_FLAG;
            } else {
                // The gain weighs the new value against the estimate: with x and the noise
                // variance both 1 it is 0.5, the estimate moves halfway and the deviation falls to
                // about 0.71.
                const float gain = x * x / s;
                p.estim = p.estim + gain * innovation;
                p.estimStdDev = x * std::sqrt(1.0f - gain);
            }
        }
    }
    if (m_rejectIncomplete && !checkCompleteDictionnary(pNodeData))
        flags |= IMCOMPLETE_FLAG;
    return flags;
}

bool NodeFailSafe::checkCompleteDictionnary(const NodeData* pNodeData) const
{
    const NodeData& out = m_nodeData[OUT_DATA];
    for (auto it = out.cbegin(); it != out.cend(); ++it)
        if (!pNodeData->has(it->first))
            return false;
    return true;
}

// Commands leave by the first branch. A data message updates the input's state, then the status,
// and only then the data output, since the message may itself change which input is active.
void NodeFailSafe::onInput(const NodeData* pNodeData, uint8_t input, uint8_t)
{
    if (m_extControl && input == m_extCtrlInput) {
        manageExtCtrlInput(pNodeData);
        return;
    }
    if (input >= m_nbInputs)
        return;
    timespec now;
    pNodeData->getTimeStamp(&now);
    const bool wasOnTimeout = m_inputTimeOut[input];
    // Cleared for disabled inputs as well, so that enabling one that has resumed does not start it
    // on error.
    m_inputTimeOut[input] = false;

    if (m_enableInputs[input] && m_ucSelector) {
        const uint16_t flags = checkInput(pNodeData, input, now);
        const float c = float(m_errRateFilterCoef);
        float& r = m_errRate[input];
        // A running average of failures: with a coefficient of 10 one bad message raises the rate
        // from 0 to 0.1 and a second to 0.19. With 1 the last message alone counts.
        r = (((flags & FILTER_MASK) ? 1.0f : 0.0f) + (c - 1.0f) * r) / c;
        uint8_t state;
        if (r > m_errRateLimHi || (m_errRateWasOnError[input] && r > m_errRateLimLo)) {
            m_errRateWasOnError[input] = true;
            state = 7;
        } else {
            m_errRateWasOnError[input] = false;
            // These flags bypass the average: a single one puts the input on error, and the next
            // message without one restores it if the rate allows.
            state = (flags & NON_FILTER_FLAGS) ? 7 : 1;
        }
        m_inputStates[input] = state;

        bool changed = false;
        updateStatus(true, &changed);
        bool sent = false;
        NodeData& status = m_nodeData[OUT_STATUS];
        if (input == m_activeInput) {
            const bool bad = (flags & FILTER_MASK) != 0;
            status["filteringBadData"] = bad;
            // Tells when bad messages of the active input are being held back, possibly while its
            // state is still valid. It is sent when it changes, and "sent" avoids sending the same
            // status twice.
            if (bad != m_filteringBadData) {
                m_filteringBadData = bad;
                send(&status, OUT_STATUS);
                sent = true;
            }
        }
        if (!sent && (wasOnTimeout || changed))
            send(&status, OUT_STATUS);
        // Any flag holds the message back, even while the rate still leaves the input valid:
        // output 0 then skips that message.
        if (input == m_activeInput && flags == 0) {
            updateDataOutput(pNodeData, now);
            send(&m_nodeData[OUT_DATA], OUT_DATA);
        }

        if (m_debug) {
            NodeData& debug = m_nodeData[OUT_DEBUG];
            const std::string prefix = "Input_" + std::to_string(input + 1);
            NodeDataValue& rate = debug[prefix + "_errRate"];
            NodeDataValue& checkFlags = debug[prefix + "_checkFlags"];
            // The former figures must be read before they are overwritten, because output 2 is
            // sent only on a difference.
            const float formerRate = numeric(rate);
            int formerFlags = 0;
            if (checkFlags.isInteger() || checkFlags.isFloat())
                formerFlags = roundWhole(numeric(checkFlags));
            else
                Log << checkFlags.getName() << " is not scalar" << std::endl;
            rate = r;
            checkFlags = int32_t(flags);
            if (!(formerRate == r) || uint16_t(formerFlags) != flags)
                send(&debug, OUT_DEBUG);
        }
    }
    // Done last, because checkInput needs the former values and time, and for disabled inputs too,
    // so that both are recent when the input is enabled.
    m_lastData[input].lightUpdateFrom(*pNodeData);
    m_lastTs[input] = now;
}

// Copies each variable under its output name. m_positionHasChanged must stay set through the whole
// loop, so that each smoothed variable records its own gap, and is cleared after it.
void NodeFailSafe::updateDataOutput(const NodeData* pNodeData, const timespec& now)
{
    if (m_positionHasChanged)
        m_lastPosChangeTs = now;
    NodeData& out = m_nodeData[OUT_DATA];
    for (auto it = pNodeData->cbegin(); it != pNodeData->cend(); ++it) {
        const std::string& k = it->first;
        const NodeDataValue& v = *it->second;
        auto entry = m_varPropMap.find(k);
        const bool known = entry != m_varPropMap.end();
        const std::string& outName = known ? entry->second.outName : k;
        NodeDataValue& o = out[outName];
        const bool oNumber = o.isInteger() || o.isFloat();
        const bool vNumber = v.isInteger() || v.isFloat();
        // A new type is only warned about; Integer and Float may replace each other without a
        // warning.
        if (!o.isUnknownType() && o.type() != v.type() && !(oNumber && vNumber)) {
            m_errMsg = "Input type mismatch for output variable: " + outName;
            setState(WARNING, m_errMsg, true);
        }
        if (!known || !entry->second.smoothSwitching || !oNumber)
            o = v;
        else
            smoothSwitch(o, v, entry->second.slope, now);
    }
    m_positionHasChanged = false;
}

// After a switch, o holds the last value sent. Its gap to the new input is remembered and shrinks
// by slope per millisecond. From 10 to an input at 4 with 0.002 per ms, the gap is 6, the output 8
// after 1000 ms, and the input is followed directly from 3000 ms on.
void NodeFailSafe::smoothSwitch(NodeDataValue& o, const NodeDataValue& v, float slope, const timespec& now)
{
    const float ov = numeric(o);
    const float vv = numeric(v);
    float scratch = 0;
    const VarId id = o.getVarId();
    // An id beyond the table has no memory for its gap, so its smoothing ends with the next
    // message.
    float& g = id < m_gap.size() ? m_gap[id] : scratch;
    const PhysicalUnit::UNIT unit = o.getUnit();
    const bool angle = isWrappedAngle(unit);
    if (m_positionHasChanged) {
        g = ov - vv;
        if (angle)
            g = MathUtils::modulo180(g);
    }
    const float d = slope * float(int64_t(ms(now) - ms(m_lastPosChangeTs)));
    // Written as a negation so that a NaN gap also ends the smoothing instead of spreading into
    // the output.
    if (!(d < std::fabs(g))) {
        g = 0;
        o = v;
        return;
    }
    // Across north the plain differences are 360 off: compare the wrapped ones.
    auto distance = [angle](float a) { return std::fabs(angle ? MathUtils::modulo180(a) : a); };
    if (o.isFloat()) {
        const float c = g >= 0 ? vv + g - d : vv + g + d;
        // The ramp is kept only while it stays nearer to the last output than the input does. With
        // the output at 10, a gap of 6 and d at 2, an input moving to 9 would give 13, so 9 is
        // taken and the gap dropped.
        if (distance(c - ov) < distance(vv - ov)) {
            if (unit == PhysicalUnit::ANGULAR_DEGREES_180)
                o = MathUtils::modulo180(c);
            else if (angle)
                o = MathUtils::modulo360(c);
            else
                o = c;
        } else {
            g = 0;
            o = v;
        }
        return;
    }
    const int vi = roundWhole(vv);
    const int oi = roundWhole(ov);
    // In double and saturated: a wild gap must not overflow the integer.
    const double step = g >= 0 ? std::trunc(double(g) - double(d) + 0.5) : std::trunc(double(g) + double(d) - 0.5);
    // The remaining gap is rounded to the nearest whole number: g 5 and d 1.2 leave 4, so an input
    // of 20 gives 24.
    const double cd = double(vi) + step;
    const int c = cd >= double(INT_MAX) ? INT_MAX : cd <= double(INT_MIN) ? INT_MIN : int(cd);
    auto idistance = [angle](long long a) {
        return std::llabs(angle ? (long long)MathUtils::modulo180(int(a % 360)) : a);
    };
    // Widened before subtracting, since two ints of opposite sign can differ by more than an int
    // holds.
    if (idistance((long long)c - oi) < idistance((long long)vi - oi)) {
        if (unit == PhysicalUnit::ANGULAR_DEGREES_180)
            o = int32_t(MathUtils::modulo180(c));
        else if (angle)
            o = int32_t(MathUtils::modulo360(c));
        else
            o = int32_t(c);
    } else {
        g = 0;
        o = v;
    }
}

// Booleans command the enables and numbers the selector. All variables are read first and applied
// together afterwards; if several are numbers, the last one read wins.
void NodeFailSafe::manageExtCtrlInput(const NodeData* pNodeData)
{
    // A node refused by its configuration has no selector nor enables.
    if (!m_ucSelector)
        return;
    const int selector = readSelector();
    int c = selector;
    bool switched = false;
    for (auto it = pNodeData->cbegin(); it != pNodeData->cend(); ++it) {
        const std::string& name = it->first;
        const NodeDataValue& v = *it->second;
        if (v.isBoolean()) {
            // The 1-based input number is what follows the first 13 characters of the name;
            // shorter names are passed over.
            if (name.size() > 13) {
                const std::string digits = name.substr(13);
                char* end = nullptr;
                const long n = strtol(digits.c_str(), &end, 10);
                // strtol gives 0 when there are no digits, which the lower bound refuses.
                if (n >= 1 && n <= long(m_nbInputs) && m_ucEnableInputs[n - 1]) {
                    BooleanUcDataValue* uc = m_ucEnableInputs[n - 1];
                    const bool want = v.asBoolean();
                    if (!uc->isBoolean() || uc->asBoolean() != want) {
                        uc->setVal(want);
                        switched = true;
                    }
                }
            }
        } else if (v.isInteger()) {
            c = v.asInteger();
        } else if (v.isFloat()) {
            const float f = v.asFloat();
            // roundWhole would turn NaN into 0, a request for automatic mode; -1 ends in the
            // out-of-range warning instead.
            c = std::isnan(f) ? -1 : roundWhole(f);
        } else {
            setState(WARNING, "Unknown command received on Ext control input", false);
        }
    }
    // A command repeated without effect stops here, so a periodic sender does not cause a status
    // each time.
    if (c == selector && !switched)
        return;
    bool oneEnabled = false, inputSwitched = false;
    // Must come before the selection, which tests m_enableInputs: one message can then enable
    // input 3 and select it.
    updateUserControllers(false, &oneEnabled, &inputSwitched);
    if (c == 0) {
        if (!m_swMode)
            m_ucSelector->setVal(0);
        else if (oneEnabled)
            m_ucSelector->setVal(int(m_firstInputEnabled) + 1);
    } else if (c >= 1 && c <= int(m_nbInputs) && m_enableInputs[c - 1]) {
        m_ucSelector->setVal(c);
    } else {
        // A number out of range or a disabled input leaves the selector as it was; enables changed
        // by the same message still hold.
        setState(WARNING, "Ext control out of range", false);
    }
    updateStatus(oneEnabled);
    send(&m_nodeData[OUT_STATUS], OUT_STATUS);
}

// Sends the initial status on the first tick, then rereads the enables every 20 ticks, which is
// how a change made by an operator gets noticed. A moved selector alone does not trigger a status
// here; the next updateStatus call takes it into account.
void NodeFailSafe::onCycleTick()
{
    if (!m_ucSelector)
        return;
    MutexLock lock(m_nodeMutex);
    if (!m_once) {
        // The input thread writes output 1 as well: send it under the mutex.
        m_once = true;
        send(&m_nodeData[OUT_STATUS], OUT_STATUS);
    }
    if (++m_cycleCount > 19) {
        m_cycleCount = 0;
        bool oneEnabled = false, switched = false;
        updateUserControllers(false, &oneEnabled, &switched);
        if (switched) {
            updateStatus(oneEnabled);
            send(&m_nodeData[OUT_STATUS], OUT_STATUS);
        }
    }
}

// Concerns data inputs only: output ports and the control input are ignored.
void NodeFailSafe::onTimeoutTriggerCb(bool input, uint16_t port)
{
    if (!input || port >= m_nbInputs || !m_ucSelector)
        return;
    MutexLock lock(m_nodeMutex);
    // Recorded even for a disabled input, so that enabling it starts it on error until a message
    // arrives.
    m_inputTimeOut[port] = true;
    if (m_enableInputs[port]) {
        // The error rate is left alone: the next message computes the state afresh from it and
        // from its own flags.
        m_inputStates[port] = 7;
        updateStatus(true);
        send(&m_nodeData[OUT_STATUS], OUT_STATUS);
    }
}
