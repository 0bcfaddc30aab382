/*
 * Runs a PID regulator as a node: the constructor turns the settings into a Pid, its input
 * managers and its state checks, and connect() makes two timers around them. onInput() stores
 * incoming values in the managers; the regulator timer applies them in pidUpdate(), advances the
 * Pid and sends the command and its observables. A slower timer copies dashboard edits into the
 * same managers and, when asked, exports the parameters in use. Both timer callbacks and the
 * timeout callbacks take m_nodeMutex around the shared Pid, managers and checks. A refused
 * configuration leaves the node in ERROR without timers, so nothing is regulated.
 */
#include "nodes/PID/NodePid.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/InputChecker.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/ThreadTimer.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

CORVANE_NODE_KIND(NodePid, "pid");

using namespace NodeInputManagerEnum;

// Gain factor for a tuning level, indexed by the level itself. Level 5 is neutral (1.0) and a
// neighbouring level differs by a factor of about 1.25: level 7 gives 1.56. Entry 0 is a filler
// that setLevels() must keep out, because it also divides by these factors.
const float NodePid::m_levels[10] = {0, 0.41f, 0.51f, 0.64f, 0.80f, 1.0f, 1.25f, 1.56f, 1.95f, 2.44f};

namespace {

// Ten times a second, in microseconds, whatever the regulator's own period is.
constexpr uint32_t PARAMS_PERIOD_US = 100000;

std::string text(const Json::Value& object, const char* key)
{
    return TopologyFile::member(object, key);
}

// Read as strtod reads the text; a number single precision cannot hold puts
// its key in `refused` (the first one only) and reads NaN.
float number(const Json::Value& object, const char* key, std::string& refused)
{
    return NodeSettings::lenientNumber(object, key, refused, NAN);
}

// The same where a refusal was already reported, as the node's state.
float number(const Json::Value& object, const char* key)
{
    std::string refused;
    return number(object, key, refused);
}

// The whole-number settings, each with the range the node takes: a mode
// whose "any other value" has a meaning is taken within 32 bits.
struct WholeSetting {
    const char* key;
    long long min, max;
};
// unitcommand ends at PhysicalUnit::LAST because the constructor casts it straight to the enum.
const WholeSetting WHOLE_SETTINGS[] = {
    {"antiwindup", INT32_MIN, INT32_MAX},          {"logtableorrawgains", INT32_MIN, INT32_MAX},
    {"controllertype", INT32_MIN, INT32_MAX},      {"derivativereference", INT32_MIN, INT32_MAX},
    {"derivativefeedback", INT32_MIN, INT32_MAX},  {"unitcommand", 0, PhysicalUnit::LAST},
};

// The first of them that is not a whole number within its range ("" when
// all are), so that none wraps onto another mode ("4294967298" onto 2).
std::string wholeRefusal(const Json::Value& object)
{
    std::string refused;
    for (const WholeSetting& w : WHOLE_SETTINGS)
        NodeSettings::integer(object, w.key, w.min, w.max, 0, refused);
    return refused;
}

// One of them, once wholeRefusal() found them all within their ranges.
long integer(const Json::Value& object, const char* key)
{
    std::string refused;
    return long(NodeSettings::integer(object, key, LLONG_MIN, LLONG_MAX, 0, refused));
}

// Takes a JSON boolean or the exact text "true"; other spellings such as "True" read as false.
bool flag(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    return v.isBool() ? v.asBool() : text(object, key) == "true";
}

// The tens digit of the low byte of "revision", read as a signed number.
bool revisionIs(const Json::Value& object, int tens)
{
    // With tens = 1 the accepted bytes are 10 to 19 and 110 to 119: 115 / 10 is 11, and 11 % 10 is
    // 1. A byte of 200 becomes -56, whose quotient -5 matches no positive digit. An unreadable
    // revision counts as a mismatch.
    unsigned byte = 0;
    if (!NodeRevision::low8(object, byte))
        return false;
    const int8_t low = int8_t(uint8_t(byte));
    return low != 0 && (low / 10) % 10 == tens;
}

// Step, minimum and decimals of a dashboard range: a thousandth of the span
// rounded down to a power of ten.
void dashboardRange(float min, float max, float& dmin, float& step, uint8_t& decimals)
{
    const float span = max - min;
    // The exponent stays 0, hence a step of 1, for an empty or non-finite span: its logarithm
    // would have no integer value.
    int p = 0;
    // The exponent is cut towards zero. A span of 50 gives log10(0.05) = -1.3, so exponent -1,
    // step 0.1 and one decimal; a span of 50000 gives exponent 1, step 10 and no decimals.
    if (span > 0 && std::isfinite(span))
        p = int(std::trunc(std::log10(span / 1000)));
    step = std::pow(10.0f, float(p));
    // The lower bound is moved onto the grid of steps, so that values counted up from it are
    // multiples of the step: with step 0.1, a minimum of 0.26 becomes 0.3.
    dmin = std::isfinite(min) ? step * std::round(min / step) : min;
    decimals = uint8_t(p < 0 ? -p : 0);
}

// The range of a dashboard value whose settings give none: from 0 to a power
// of ten 10 to 100 times the configured value, on that value's side of 0
// (for 0: 0 to 1, or -1 to 0 for a bound that is lowered).
void derivedRange(float value, bool raiseMax, float& min, float& max)
{
    const float a = std::fabs(value);
    // For 3, log10 is 0.48, rounded up to 1 and raised by one: the range reaches 10^2 = 100. For
    // 0.5 it reaches 10. Zero and non-finite values have no usable logarithm and take 1.
    const float top = a > 0 && std::isfinite(a) ? std::pow(10.0f, std::ceil(std::log10(a)) + 1) : 1.0f;
    if (value > 0 || (value == 0 && raiseMax)) {
        min = 0;
        max = top;
    } else {
        min = -top;
        max = 0;
    }
}

} // namespace

// The order of the steps matters: whole numbers are checked before integer() drops refusals, the
// period is read before the options that copy it, and the Pid exists before makeInputs() asks for
// its options. The two early returns leave m_pPid empty, which connect(), onInput() and the
// timeout callbacks test. Later errors do not end the construction; connect() then makes no
// timers.
NodePid::NodePid(const Json::Value& object) : ThreadedNode(object)
{
    if (!revisionIs(object, 1)) {
        setState(ERROR, "Node revision mismatch, please replace this box", true);
        return;
    }
    const std::string refused = wholeRefusal(object);
    if (!refused.empty()) {
        setState(ERROR, refused, true);
        return;
    }
    m_mapping.ref = text(object, "namereference");
    m_mapping.refDot = text(object, "namederivativereference");
    m_mapping.feedback = text(object, "namefeedback");
    m_mapping.feedbackDot = text(object, "namederivativefeedback");
    m_mapping.command = text(object, "namecommand");
    m_mapping.commandFeedback = text(object, "namecommandfeedback");
    m_mapping.feedforward = text(object, "namefeedforward");
    const bool isI = flag(object, "isintegral");
    m_isGainControl = flag(object, "isgaincontrol");
    m_isWebApp = flag(object, "iswebapp");
    // Without integral action this input does not exist, whatever the other settings say. With it,
    // back calculation (2), gain control or the dashboard brings it in.
    m_isCmdFeedback = isI && (integer(object, "antiwindup") == 2 || m_isGainControl || m_isWebApp);
    m_isFeedforward = flag(object, "isfeedforward");

    const bool periodOk = readPeriod(object);
    Pid::Options options = readOptions(object);
    m_pPid.reset(new Pid(options));

    makeInputs();
    // Set before makeTuning(), which chooses between levels and raw gains by it.
    m_isTables = integer(object, "logtableorrawgains") == 1;
    if (m_isGainControl || m_isWebApp)
        makeTuning(object, options);
    // Reference and feedback have fixed ports; the optional ones are packed from 2 in this order.
    // With all of them present, command feedback is 2, tuning 3, reset 4 and feedforward 5; with
    // feedforward alone, it is 2. Reordering these blocks would move the wires of existing
    // configurations.
    int next = 2;
    m_refInputIdx = 0;
    m_fbInputIdx = 1;
    if (m_isCmdFeedback)
        m_cmdFeedbackInputIdx = next++;
    if (m_isGainControl) {
        m_tuningInputIdx = next++;
        m_resetInputIdx = next++;
    }
    if (m_isFeedforward)
        m_feedforwardInputIdx = next++;
    m_isExportParams = flag(object, "isexportparams");

    // One check per cause, so that clearing one, for example when feedback returns, does not hide
    // another that still holds.
    m_checks.freshFeedback = m_stateManagement.newStateCheck();
    m_checks.freshCmdFeedback = m_stateManagement.newStateCheck();
    m_checks.velFilterRatioOk = m_stateManagement.newStateCheck();
    m_checks.errLimitsOk = m_stateManagement.newStateCheck();
    m_checks.errDotLimitsOk = m_stateManagement.newStateCheck();
    m_checks.outLimitsOk = m_stateManagement.newStateCheck();
    m_checks.pidGainsOk = m_stateManagement.newStateCheck();
    m_checks.finiteCommand = m_stateManagement.newStateCheck();
    m_checks.kbOk = m_stateManagement.newStateCheck();

    NodeData& out = m_nodeData[0];
    // The key's presence is tested first because integer() falls back to 0 for a missing key,
    // which would look like a chosen unit.
    if (!TopologyFile::at(object, "unitcommand").isNull()) {
        m_hasUnitCommand = true;
        m_unitCommand = PhysicalUnit::UNIT(integer(object, "unitcommand"));
        // The command member is created here with 0 so that it can carry its unit before the first
        // cycle has run.
        out[m_mapping.command] = 0.0f;
        out[m_mapping.command].setUnit(m_unitCommand);
    }
    // The Pid is built even with a bad period; this flag keeps connect() from giving it a timer.
    m_valid = periodOk;
}

// Both callbacks work on a raw pointer to this node, so their threads are joined before the Pid
// and the managers are destroyed. This also covers a node that is freed without passing through
// onStop().
NodePid::~NodePid()
{
    for (ThreadTimer* t : {m_pThreadTimerParams, m_pThreadTimer}) {
        if (t) {
            t->stop();
            t->join();
            delete t;
        }
    }
}

// Fills m_period in seconds from a frequency in Hz. On failure it sets a permanent ERROR and
// leaves m_period alone. The accepted range is that of the period in microseconds: 0.05 Hz (20 s)
// passes, 0.03 Hz (33 s) and 2 MHz (0.5 µs) do not.
bool NodePid::readPeriod(const Json::Value& object)
{
    const std::string f = text(object, "frequency");
    char* end = nullptr;
    // strtod sets errno on overflow or underflow but does not clear it, so an older value would be
    // taken for a failure.
    errno = 0;
    // Text after the number is ignored, so "50 Hz" reads as 50; text with no number at its start
    // leaves `end` at the beginning and is refused.
    const double freq = strtod(f.c_str(), &end);
    const double period = 1.0 / freq;
    // The timer works in whole microseconds up to 30 s: a period it cannot
    // keep would regulate at another rate than the filters are designed for.
    if (end == f.c_str() || errno != 0 || !std::isfinite(freq) || !(freq > 0) || !(period * 1e6 >= 1) ||
        period * 1e6 > double(ThreadTimer::MAX_PERIOD_US)) {
        setState(ERROR, "Invalid frequency '" + f + "', expected a positive number of Hz up to 1 MHz, period up to 30 s",
                 true);
        return false;
    }
    m_period = float(period);
    return true;
}

// Besides the returned options it fills m_pidType and m_confGains, which level tuning needs later.
// Problems are reported as permanent node errors and reading goes on, so the caller gets an
// options object in every case.
Pid::Options NodePid::readOptions(const Json::Value& object)
{
    Pid::Options o;
    o.period = m_period;
    const long type = integer(object, "controllertype");
    // A type outside 0 to 2, say 7, is stored as -1. No gains are then read, makeTuning() makes no
    // raw gain inputs, and setLevels() accepts levels without touching the Pid.
    m_pidType = PidType(type >= 0 && type <= 2 ? type : -1);
    const bool isP = flag(object, "isproportional"), isI = flag(object, "isintegral"),
               isD = flag(object, "isderivative");
    Tunables& t = o.initTunables;
    t.m_pidGains.setPidActions(isP, isI, isD);
    bool gainsOk = true;
    std::string refused;
    // The configured gains are kept in m_confGains as well as in the Pid. setLevels() scales these
    // originals and not the gains last in use, so repeated level changes do not multiply up.
    switch (type) {
    case Parallel:
        m_confGains[0] = number(object, "kp", refused);
        m_confGains[1] = number(object, "ki", refused);
        m_confGains[2] = number(object, "kd", refused);
        gainsOk = t.m_pidGains.setParallelGains(m_confGains[0], m_confGains[1], m_confGains[2]);
        break;
    case Standard:
        m_confGains[0] = number(object, "ks", refused);
        m_confGains[1] = number(object, "ti", refused);
        m_confGains[2] = number(object, "td", refused);
        gainsOk = t.m_pidGains.setStandardGains(m_confGains[0], m_confGains[1], m_confGains[2]);
        break;
    case ZeroPlacement:
        m_confGains[0] = number(object, "kz", refused);
        m_confGains[1] = number(object, "taui", refused);
        m_confGains[2] = number(object, "taud", refused);
        gainsOk = t.m_pidGains.setZeroPlacementGains(m_confGains[0], m_confGains[1], m_confGains[2]);
        break;
    default:
        break;
    }
    if (!refused.empty())
        setState(ERROR, refused, true);
    if (!gainsOk)
        setState(ERROR, "PID gains are invalid", true);
    if (isD) {
        float n = 6;
        InputChecker::getValueGreaterThan(this, object, "filterratio", 1, n, InputChecker::LoggingMethod::PersistentError,
                                          true);
        t.setVelFilterRatio(n);
        // The value 1 has this speed derived from the position; with another value makeInputs()
        // adds a separate input for it. The next setting does the same for the feedback.
        o.isVelTargetFromPosDerivation = integer(object, "derivativereference") == 1;
        o.isVelFromPosDerivation = integer(object, "derivativefeedback") == 1;
        o.isVelocityFilter = flag(object, "isderivativefilter");
    }
    o.isDeadband = flag(object, "isdeadband");
    float min = 0, max = 0;
    using IC = InputChecker;
    IC::getMinMax(this, object, "deadbanderrmin", "deadbanderrmax", min, max, IC::MinMaxOkCondition::MaxGreaterOrEqualMin,
                  IC::LoggingMethod::PersistentError, IC::MinMaxOverwriteMethod::ChangeMax, 0);
    t.setErrDeadband(min, max);
    if (isD) {
        IC::getMinMax(this, object, "deadbanderrderivmin", "deadbanderrderivmax", min, max,
                      IC::MinMaxOkCondition::MaxGreaterOrEqualMin, IC::LoggingMethod::PersistentError,
                      IC::MinMaxOverwriteMethod::ChangeMax, 0);
        t.setErrDotDeadband(min, max);
    }
    o.isSaturation = flag(object, "isbounds");
    if (o.isSaturation) {
        IC::getMinMax(this, object, "outputmin", "outputmax", min, max, IC::MinMaxOkCondition::MaxGreaterOrEqualMin,
                      IC::LoggingMethod::PersistentError, IC::MinMaxOverwriteMethod::ChangeMax, 0);
        t.setOutputSaturation(min, max);
    }
    if (isI) {
        // 1 selects clamping and 2 back calculation; another value selects neither. The
        // constructor tests the same 2 for the command feedback input.
        const long antiWindup = integer(object, "antiwindup");
        o.isClamping = antiWindup == 1;
        o.isBackCalculation = antiWindup == 2;
        if (flag(object, "autokb")) {
            // Kb is worked out from the gains, so this must stay after the switch that sets them.
            if (!t.autoSetKb())
                setState(ERROR, "Kb cannot be computed from the gains (Ki Kd is negative)", true);
        } else {
            const float kb = number(object, "backcalculationgain", refused);
            // A non-finite Kb is not stored: it would enter the integral and stay there.
            if (std::isfinite(kb))
                t.m_kb = kb;
            else
                setState(ERROR, refused, true);
        }
    }
    return o;
}

// Creates a manager for each signal the options call for and leaves the others null, which
// updatePidTuning() relies on. The lists in m_inputs.connectors tell onInput() which managers read
// from one port: a value and its derivative arrive in the same message, under different names.
void NodePid::makeInputs()
{
    const Pid::Options& o = m_pPid->options();
    auto floatInput = [this](FloatMgr& mgr, const std::string& name, MsgType onMissing) {
        mgr = std::make_shared<NodeInputManagerFloat>(0.0f, m_stateManagement);
        mgr->registerInput(name, OnChange, FilterOut, Warning, onMissing);
    };
    floatInput(m_inputs.pRef, m_mapping.ref, Warning);
    m_inputs.connectors.reference.push_back(m_inputs.pRef);
    if (o.isD() && !o.isVelTargetFromPosDerivation) {
        // The derivative reference is registered with None as its onMissing level, unlike the
        // derivative feedback below, which asks for Warning.
        floatInput(m_inputs.pRefDot, m_mapping.refDot, None);
        m_inputs.connectors.reference.push_back(m_inputs.pRefDot);
    }
    floatInput(m_inputs.pFeedback, m_mapping.feedback, Warning);
    m_inputs.connectors.feedback.push_back(m_inputs.pFeedback);
    if (o.isD() && !o.isVelFromPosDerivation) {
        floatInput(m_inputs.pFeedbackDot, m_mapping.feedbackDot, Warning);
        m_inputs.connectors.feedback.push_back(m_inputs.pFeedbackDot);
    }
    if (m_isCmdFeedback) {
        floatInput(m_inputs.pCommandFeedback, m_mapping.commandFeedback, Warning);
        m_inputs.connectors.commandFeedback.push_back(m_inputs.pCommandFeedback);
    }
    if (m_isFeedforward)
        floatInput(m_inputs.pFeedforward, m_mapping.feedforward, Warning);
}

// Makes one tunable number and connects it to the tuning input, the dashboard or both. `initial`
// is also what a reset goes back to. A range that had to be derived adds the parameter's name to
// `rangeless`, for the single warning at the end of makeTuning().
void NodePid::floatParam(const Json::Value& object, FloatMgr& mgr, const std::string& name, float initial,
                         const char* minKey, const char* maxKey, bool raiseMax, std::string* rangeless)
{
    mgr = std::make_shared<NodeInputManagerFloat>(initial, m_stateManagement);
    // A null minKey marks a level. IntegralValue passes keys that are not null, so it is not
    // treated as a level and is registered with None.
    const bool level = minKey == nullptr;
    if (m_isGainControl)
        mgr->registerInput(name, name == "IntegralValue" ? OnInput : OnChange, FilterOut, Warning,
                           level ? Warning : None);
    if (m_isWebApp && name != "IntegralValue") {
        // These defaults serve the levels: whole steps from 1 to 9, the indices setLevels()
        // accepts.
        float min = 1, max = 9, dmin = 1, step = 1;
        uint8_t decimals = 0;
        // Both keys must be absent. One of them is enough to go through the ordinary range check,
        // with its own correction and warning.
        const bool noRange = !level && rangeless && TopologyFile::at(object, minKey).isNull() &&
                             TopologyFile::at(object, maxKey).isNull();
        if (noRange) {
            // Without range keys both bounds would read 0: a range of 0 to 0
            // in steps of 1 that rounds the gain and refuses every edit.
            derivedRange(initial, raiseMax, min, max);
            dashboardRange(min, max, dmin, step, decimals);
            *rangeless += (rangeless->empty() ? "" : ", ") + name;
        } else if (!level) {
            using IC = InputChecker;
            // When the pair is out of order, the bound that gives way is the maximum, or the
            // minimum for lower limits such as OutMin and ErrMin.
            IC::getMinMax(this, object, minKey, maxKey, min, max, IC::MinMaxOkCondition::MaxGreaterOrEqualMin,
                          IC::LoggingMethod::Warning,
                          raiseMax ? IC::MinMaxOverwriteMethod::ChangeMax : IC::MinMaxOverwriteMethod::ChangeMin, 0);
            dashboardRange(min, max, dmin, step, decimals);
        }
        mgr->registerUcData(this, name, true, decimals, dmin, max, step, PredefValues(), OnChange, FilterOut, Warning);
    }
    // IntegralValue stays out of the list: a reset would write its initial value back, and the
    // dashboard has no entry to read for it. onInput() feeds it separately.
    if (name != "IntegralValue")
        m_inputs.connectors.tuning.push_back({name, initial, mgr});
}

// `isEnable` marks the switches that a reset turns back on. SetIntegral and Reset are requests and
// not lasting settings, so they stay out of that list; SetIntegral has no dashboard entry either.
void NodePid::boolParam(BoolMgr& mgr, const std::string& name, bool initial, bool isEnable)
{
    mgr = std::make_shared<NodeInputManagerBool>(initial, m_stateManagement);
    const bool isSetIntegral = name == "SetIntegral";
    if (m_isGainControl)
        mgr->registerInput(name, isSetIntegral ? OnInput : OnChange, name == "Reset" ? Warning : None);
    if (m_isWebApp && !isSetIntegral)
        mgr->registerUcData(this, name, isEnable, OnChange);
    if (isEnable)
        m_inputs.connectors.tuningEnable.push_back({name, initial, mgr});
}

// Called only with gain control or the dashboard on. A parameter is made when the options use it,
// so a null manager later means "not tunable" and the Pid keeps its configured value. With levels,
// the raw gains get no managers, as the two would compete for the same gains.
void NodePid::makeTuning(const Json::Value& object, const Pid::Options& o)
{
    Inputs& in = m_inputs;
    std::string rangeless;
    if (m_isTables) {
        if (o.isP())
            floatParam(object, in.pPLevel, "PLevel", 5, nullptr, nullptr, true);
        if (o.isI())
            floatParam(object, in.pILevel, "ILevel", 5, nullptr, nullptr, true);
        if (o.isD())
            floatParam(object, in.pDLevel, "DLevel", 5, nullptr, nullptr, true);
    } else if (m_pidType == Parallel) {
        if (o.isP())
            floatParam(object, in.pKp, "Kp", number(object, "kp"), "webappkpmin", "webappkpmax", true, &rangeless);
        if (o.isI())
            floatParam(object, in.pKi, "Ki", number(object, "ki"), "webappkpmin", "webappkpmax", true, &rangeless);
        if (o.isD())
            floatParam(object, in.pKd, "Kd", number(object, "kd"), "webappkpmin", "webappkpmax", true, &rangeless);
    } else if (m_pidType == Standard) {
        // Ks is made without asking for proportional action: in the standard form it also scales
        // the integral and derivative terms. Kz is treated alike below.
        floatParam(object, in.pKs, "Ks", number(object, "ks"), "webappksmin", "webappksmax", true, &rangeless);
        if (o.isI())
            floatParam(object, in.pTi, "Ti", number(object, "ti"), "webapptimin", "webapptimax", true, &rangeless);
        if (o.isD())
            floatParam(object, in.pTd, "Td", number(object, "td"), "webapptdmin", "webapptdmax", true, &rangeless);
    } else if (m_pidType == ZeroPlacement) {
        floatParam(object, in.pKz, "Kz", number(object, "kz"), "webappkzmin", "webappkzmax", true, &rangeless);
        if (o.isI())
            floatParam(object, in.pTaui, "Taui", number(object, "taui"), "webapptauimin", "webapptauimax", true,
                       &rangeless);
        if (o.isD())
            floatParam(object, in.pTaud, "Taud", number(object, "taud"), "webapptaudmin", "webapptaudmax", true,
                       &rangeless);
    }
    const Tunables& t = o.initTunables;
    if (o.isVelocityFilter)
        floatParam(object, in.pN, "N", t.m_velFilterRatio, "webappnmin", "webappnmax", true, &rangeless);
    if (o.isBackCalculation)
        floatParam(object, in.pKb, "Kb", number(object, "backcalculationgain"), "webappbackcalcgainmin",
                   "webappbackcalcgainmax", true, &rangeless);
    if (o.isDeadband) {
        floatParam(object, in.pErrMin, "ErrMin", t.m_deadbandPosMin, "webappdberrminmin", "webappdberrminmax", false,
                   &rangeless);
        floatParam(object, in.pErrMax, "ErrMax", t.m_deadbandPosMax, "webappdberrmaxmin", "webappdberrmaxmax", true,
                   &rangeless);
        if (o.isD()) {
            floatParam(object, in.pErrDotMin, "ErrDotMin", t.m_deadbandVelMin, "webappdbdererrminmin",
                       "webappdbdererrminmax", false, &rangeless);
            floatParam(object, in.pErrDotMax, "ErrDotMax", t.m_deadbandVelMax, "webappdbdererrmaxmin",
                       "webappdbdererrmaxmax", true, &rangeless);
        }
    }
    if (o.isSaturation) {
        floatParam(object, in.pOutMin, "OutMin", t.m_outputMin, "webappoutputminmin", "webappoutputminmax", false,
                   &rangeless);
        floatParam(object, in.pOutMax, "OutMax", t.m_outputMax, "webappoutputmaxmin", "webappoutputmaxmax", true,
                   &rangeless);
    }
    if (o.isP())
        boolParam(in.pEnableP, "EnableP", true, true);
    if (o.isI())
        boolParam(in.pEnableI, "EnableI", true, true);
    if (o.isD())
        boolParam(in.pEnableD, "EnableD", true, true);
    // These three are made whatever the actions are. onInput() and timerParamsCallback() count on
    // it and use them without a null test.
    boolParam(in.pSetIntegral, "SetIntegral", false, false);
    floatParam(object, in.pIntegralValue, "IntegralValue", 0, "", "", true);
    boolParam(in.pReset, "Reset", false, false);
    if (!rangeless.empty()) {
        // One warning names the whole list, for example "Kp, Ki", and it is not permanent: the
        // node still runs with the derived ranges.
        const std::string warning = "No dashboard range for " + rangeless + ": ranges set from the configured values";
        Log << "WARNING, " << getName() << ": " << warning << std::endl;
        setState(WARNING, warning, false);
    }
}

NodePid::Ports NodePid::ports() const
{
    return {m_refInputIdx, m_fbInputIdx, m_cmdFeedbackInputIdx, m_tuningInputIdx, m_resetInputIdx,
            m_feedforwardInputIdx};
}

// Makes the timers but does not start them; onStart() does. A node that is disabled, invalid or in
// ERROR gets none, and the null tests in onStart() and onStop() then skip them. The base class is
// connected in either case.
bool NodePid::connect()
{
    if (m_pPid && m_valid && !disabled() && getState() != ERROR) {
        delete m_pThreadTimer;
        delete m_pThreadTimerParams;
        // Rounded to whole microseconds: 60 Hz gives 16667. readPeriod() has refused anything
        // below 1 µs, so the result cannot be 0.
        m_pThreadTimer = new ThreadTimer("Timer-" + getName(), uint32_t(std::lround(double(m_period) * 1e6)));
        m_pThreadTimer->setTimerCallback(&NodePid::pidUpdateCb, this);
        m_pThreadTimerParams = new ThreadTimer("TimerParams-" + getName(), PARAMS_PERIOD_US);
        m_pThreadTimerParams->setTimerCallback(&NodePid::paramsCb, this);
    }
    return Node::connect();
}

// The base is started before the timers and stopped after them, so no cycle runs outside the
// base's running time.
void NodePid::onStart()
{
    Node::onStart();
    if (m_pThreadTimer)
        m_pThreadTimer->start();
    if (m_pThreadTimerParams)
        m_pThreadTimerParams->start();
}

// Must not be called with m_nodeMutex held: a callback waiting for that mutex would not end, and
// join() would wait for it forever.
void NodePid::onStop()
{
    for (ThreadTimer* t : {m_pThreadTimerParams, m_pThreadTimer}) {
        if (t) {
            t->stop();
            t->join();
        }
    }
    Node::onStop();
}

// Stores values without computing: the next regulator cycle picks them up, so a burst of messages
// does not produce extra commands. A message is offered to all managers of its port, and each
// looks for its own name. Nothing is stored when the constructor refused the settings.
void NodePid::onInput(const NodeData* data, uint8_t input, uint8_t)
{
    if (!m_pPid)
        return;
    const int port = input;
    if (port == m_refInputIdx) {
        for (const FloatMgr& m : m_inputs.connectors.reference)
            m->setFromInput(data);
    } else if (port == m_fbInputIdx) {
        for (const FloatMgr& m : m_inputs.connectors.feedback)
            m->setFromInput(data);
    } else if (port == m_cmdFeedbackInputIdx) {
        for (const FloatMgr& m : m_inputs.connectors.commandFeedback)
            m->setFromInput(data);
    } else if (port == m_tuningInputIdx) {
        for (const FloatParam& p : m_inputs.connectors.tuning)
            p.mgr->setFromInput(data);
        for (const BoolParam& p : m_inputs.connectors.tuningEnable)
            p.mgr->setFromInput(data);
        m_inputs.pSetIntegral->setFromInput(data);
        m_inputs.pIntegralValue->setFromInput(data);
    } else if (port == m_resetInputIdx) {
        m_inputs.pReset->setFromInput(data);
    } else if (port == m_feedforwardInputIdx && m_isFeedforward) {
        m_inputs.pFeedforward->setFromInput(data);
    }
}

// A lost feedback puts its check in ERROR; the next pidUpdate() then resets the Pid's states and
// sends no command. A lost reference sets no check here and is left to the base class.
void NodePid::onTimeoutTriggerCb(bool isInput, uint16_t n)
{
    if (m_pPid && isInput) {
        // The block ends before the base class is called, so the mutex is not held during that
        // call.
        MutexLock lock(m_nodeMutex);
        if (n == 1)
            m_checks.freshFeedback->setState(ERROR, "Feedback has timed out.", false);
        else if (n == 2 && m_isCmdFeedback)
            m_checks.freshCmdFeedback->setState(ERROR, "Command feedback has timed out.", false);
    }
    Node::onTimeoutTriggerCb(isInput, n);
}

// Clears the check set by the timeout. Regulation then resumes in the next cycle from reset
// states, unless something else keeps the node in ERROR.
void NodePid::onTimeoutExitCb(bool isInput, uint16_t n)
{
    if (m_pPid && isInput) {
        MutexLock lock(m_nodeMutex);
        // Port 2 belongs to command feedback only when that input exists; otherwise tuning or
        // feedforward may sit there, hence the extra test on the next branch.
        if (n == 1)
            m_checks.freshFeedback->setState(OPERATIONAL, "", false);
        else if (n == 2 && m_isCmdFeedback)
            m_checks.freshCmdFeedback->setState(OPERATIONAL, "", false);
    }
    Node::onTimeoutExitCb(isInput, n);
}

// Units that wrap after a full turn. For these, updatePidTuning() passes 360 along with the
// position, for the -180 to 180 form too, since its turn is just as long.
bool NodePid::isModuloDegrees(PhysicalUnit::UNIT unit)
{
    return unit == PhysicalUnit::ANGULAR_DEGREES_180 || unit == PhysicalUnit::ANGULAR_DEGREES_360 ||
           unit == PhysicalUnit::ANGULAR_MAGNETIC_DEGREES || unit == PhysicalUnit::ANGULAR_TRUE_DEGREES;
}

// Applies three levels to the configured gains. Kp = 2 at level 7 becomes 2 * 1.56 = 3.12. Returns
// false, with the stored levels unchanged, when a level is outside 1 to 9 or the Pid refuses the
// gains.
bool NodePid::setLevels(float p, float i, float d)
{
    // Checked on the float: a level like -3 or 1e12 has no integer index.
    for (float l : {p, i, d})
        if (!(l >= 1 && l < 10))
            return false;
    const float* L = m_levels;
    // Fractions are cut off: 6.7 acts as level 6, and 6 is also what is stored and exported.
    const unsigned ip = unsigned(p), ii = unsigned(i), id = unsigned(d);
    const float* g = m_confGains;
    bool ok = false;
    switch (m_pidType) {
    case Parallel:
        ok = m_pPid->setParallelGains(g[0] * L[ip], g[1] * L[ii], g[2] * L[id]);
        break;
    case Standard:
        // The integral time is divided, not multiplied, so that a higher level means a stronger
        // action throughout: Ti = 10 at level 6 becomes 10 / 1.25 = 8.
        ok = m_pPid->setStandardGains(g[0] * L[ip], g[1] / L[ii], g[2] * L[id]);
        break;
    case ZeroPlacement: {
        ok = m_pPid->setZeroPlacementGains(g[0] * L[ip], g[1] / L[ii], g[2] * L[id]);
        break;
    }
    default:
        ok = true;
        break;
    }
    if (!ok)
        return false;
    // Stored after the Pid has accepted the gains, so the exported levels match what is in use.
    m_pLevel = float(ip);
    m_iLevel = float(ii);
    m_dLevel = float(id);
    return true;
}

void NodePid::pidUpdateCb(void* self)
{
    static_cast<NodePid*>(self)->pidUpdate();
}

void NodePid::paramsCb(void* self)
{
    static_cast<NodePid*>(self)->timerParamsCallback();
}

// Copied under the mutex, so both counters belong to the same moment. Their difference is the
// number of cycles that sent no command.
NodePid::Counts NodePid::counts()
{
    MutexLock lock(m_nodeMutex);
    return m_counts;
}

// One regulator cycle, run by the timer with the mutex held throughout. New settings are applied
// before the node state is worked out, so a refused one shows in the same cycle, and they are
// taken even while the node is in ERROR.
void NodePid::pidUpdate()
{
    MutexLock lock(m_nodeMutex);
    ++m_counts.cycles;
    updatePidTuning();
    m_stateManagement.updateNodeState(this);
    if (getState() == ERROR) {
        // Without this the integral and the derivative history would survive the fault and act on
        // the first command after it.
        m_pPid->resetStates();
        return;
    }
    m_pPid->update();
    // The bad value is not sent: receivers keep the last command. The warning lasts until a cycle
    // gives a finite result again.
    if (m_pPid->isNonFinite()) {
        m_checks.finiteCommand->setState(WARNING, "Command is not a finite number: integral restarted", false);
        m_stateManagement.updateNodeState(this);
        return;
    }
    // The node state was worked out before the Pid ran, so a change found afterwards needs a
    // second update; otherwise it would show one cycle late.
    if (m_checks.finiteCommand->getState() != OPERATIONAL) {
        m_checks.finiteCommand->setState(OPERATIONAL, "", false);
        m_stateManagement.updateNodeState(this);
    }
    sendCommandAndObservables();
    ++m_counts.commands;
}

// Limits are set as a pair as soon as one of them is new. Moving from [-1, 1] to [2, 5] in one
// message is thus judged as [2, 5]; setting the minimum alone would compare 2 with the old maximum
// 1. Without new values the check keeps its state, so a refusal stays visible.
void NodePid::updatePair(const FloatMgr& a, const FloatMgr& b, bool (Pid::*setter)(float, float), StateCheck& check,
                         const char* reason)
{
    if (!a || !b || !(a->isNew() || b->isNew()))
        return;
    const float min = a->getValue(), max = b->getValue();
    if ((m_pPid.get()->*setter)(min, max))
        check.setState(OPERATIONAL, "", false);
    else
        check.setState(WARNING, reason, false);
}

// Carries the managers' values into the Pid. Signals, enables and Kb are written in every cycle;
// the other tunables only when new. The caller holds m_nodeMutex.
void NodePid::updatePidTuning()
{
    Inputs& in = m_inputs;
    Pid& pid = *m_pPid;
    const float target = in.pRef->getValue();
    if (isModuloDegrees(in.pRef->getUnit()))
        pid.setPosTarget(target, 360);
    else
        pid.setPosTarget(target);
    if (in.pRefDot)
        pid.setVelTarget(in.pRefDot->getValue());
    const float pos = in.pFeedback->getValue();
    if (isModuloDegrees(in.pFeedback->getUnit()))
        pid.setPos(pos, 360);
    else
        pid.setPos(pos);
    if (in.pFeedbackDot)
        pid.setVel(in.pFeedbackDot->getValue());
    if (in.pCommandFeedback)
        pid.setCommandFeedback(in.pCommandFeedback->getValue());
    if (in.pFeedforward)
        pid.setFeedforward(in.pFeedforward->getValue());
    if (in.pEnableP)
        pid.enableP(in.pEnableP->getValue());
    if (in.pEnableI)
        pid.enableI(in.pEnableI->getValue());
    if (in.pEnableD)
        pid.enableD(in.pEnableD->getValue());
    if (in.pSetIntegral) {
        const bool set = in.pSetIntegral->getValue();
        // Both are needed: the flag and a new value. A flag left on therefore sets the integral
        // once per value received, and regulation can move it in between.
        if (set && in.pIntegralValue->isNew())
            pid.setIntegralAction(in.pIntegralValue->getValue());
    }
    if (in.pKb) {
        const float kb = in.pKb->getValue();
        // Infinity passes the managers' NaN filter; a non-finite Kb would
        // poison the integral for good.
        if (std::isfinite(kb)) {
            pid.setKb(kb);
            m_checks.kbOk->setState(OPERATIONAL, "", false);
        } else {
            m_checks.kbOk->setState(WARNING, "Invalid Kb", false);
        }
    }
    if (in.pN && in.pN->isNew()) {
        if (pid.setVelFilterRatio(in.pN->getValue()))
            m_checks.velFilterRatioOk->setState(OPERATIONAL, "", false);
        else
            m_checks.velFilterRatioOk->setState(WARNING, "Invalid N", false);
    }
    updatePair(in.pOutMin, in.pOutMax, &Pid::setOutputSaturation, *m_checks.outLimitsOk, "Invalid [OutMin, OutMax]");
    updatePair(in.pErrMin, in.pErrMax, &Pid::setErrDeadband, *m_checks.errLimitsOk, "Invalid [ErrMin, ErrMax]");
    updatePair(in.pErrDotMin, in.pErrDotMax, &Pid::setErrDotDeadband, *m_checks.errDotLimitsOk,
               "Invalid [ErrDotMin, ErrDotMax]");
    updateGainIfChanged();
    // The reset comes last, so that it also undoes tunables applied earlier in this same cycle.
    if (in.pReset) {
        const bool reset = in.pReset->getValue();
        if (reset)
            applyReset();
    }
}

// Gains are handed over as a set of three, because their validity depends on one another. When
// tuning was not made, the three managers are null, none is new and the configured gains stay.
void NodePid::updateGainIfChanged()
{
    Inputs& in = m_inputs;
    FloatMgr m[3];
    const char* names = nullptr;
    if (m_isTables) {
        m[0] = in.pPLevel, m[1] = in.pILevel, m[2] = in.pDLevel;
        names = "[PLevel, ILevel, DLevel]";
    } else if (m_pidType == Parallel) {
        m[0] = in.pKp, m[1] = in.pKi, m[2] = in.pKd;
        names = "[Kp, Ki, Kd]";
    } else if (m_pidType == Standard) {
        m[0] = in.pKs, m[1] = in.pTi, m[2] = in.pTd;
        names = "[Ks, Ti, Td]";
    } else if (m_pidType == ZeroPlacement) {
        m[0] = in.pKz, m[1] = in.pTaui, m[2] = in.pTaud;
        names = "[Kz, Taui, Taud]";
    } else {
        return;
    }
    bool anyNew = false;
    for (const FloatMgr& x : m)
        anyNew = anyNew || (x && x->isNew());
    if (!anyNew)
        return;
    float v[3];
    for (int k = 0; k < 3; ++k)
        // A level that does not exist is neutral: 0 would make every level
        // change refused.
        v[k] = m[k] ? m[k]->getValue() : (m_isTables ? 5.0f : 0.0f);
    bool ok;
    if (m_isTables)
        ok = setLevels(v[0], v[1], v[2]);
    else if (m_pidType == Parallel)
        ok = m_pPid->setParallelGains(v[0], v[1], v[2]);
    else if (m_pidType == Standard)
        ok = m_pPid->setStandardGains(v[0], v[1], v[2]);
    else
        ok = m_pPid->setZeroPlacementGains(v[0], v[1], v[2]);
    if (ok)
        m_checks.pidGainsOk->setState(OPERATIONAL, "", false);
    else
        m_checks.pidGainsOk->setState(WARNING, std::string("Invalid ") + names, false);
}

// Puts both the Pid and the managers back to the configured values. Resetting the Pid alone would
// leave the old numbers in the managers, and the next change of one gain would bring the others
// back.
void NodePid::applyReset()
{
    m_pPid->resetTunables();
    // Level 5 has the factor 1.0, which means the configured gains.
    if (m_isTables)
        m_pLevel = m_iLevel = m_dLevel = 5;
    for (const FloatParam& p : m_inputs.connectors.tuning) {
        // Written as a negated equality so that a NaN in the manager, unequal to everything, is
        // replaced too.
        if (!(p.mgr->getValue() == p.initial))
            p.mgr->setManually(p.initial);
    }
    for (const BoolParam& p : m_inputs.connectors.tuningEnable)
        if (p.mgr->getValue() != p.initial)
            p.mgr->setManually(p.initial);
    // Turns the request off, so that one request makes one reset and not one per cycle.
    m_inputs.pReset->setManually(false);
    // The refused values are gone, so their warnings go too. The freshness checks and the finite
    // command check are left out: they do not depend on the settings.
    for (const auto& check : {m_checks.velFilterRatioOk, m_checks.errLimitsOk, m_checks.errDotLimitsOk,
                              m_checks.outLimitsOk, m_checks.pidGainsOk, m_checks.kbOk})
        check->setState(OPERATIONAL, "", false);
}

// Called from pidUpdate() after the result was found finite, with the mutex held. The command goes
// to output 0 and the observables to output 1, where an action is listed only if the options
// include it.
void NodePid::sendCommandAndObservables()
{
    const Pid& pid = *m_pPid;
    const Pid::Options& o = pid.options();
    NodeData& cmd = m_nodeData[0];
    cmd[m_mapping.command] = pid.getOutput();
    if (m_hasUnitCommand)
        cmd[m_mapping.command].setUnit(m_unitCommand);
    NodeData& obs = m_nodeData[1];
    obs["Error"] = pid.getError();
    // The error is a difference of positions and carries the unit of the reference.
    obs["Error"].setUnit(m_inputs.pRef->getUnit());
    if (o.isP())
        obs["ProportionalAction"] = pid.getProportionalAction();
    if (o.isI())
        obs["IntegralAction"] = pid.getIntegralAction();
    if (o.isD()) {
        obs["DerivativeAction"] = pid.getDerivativeAction();
        obs["DerivativeError"] = pid.getDerivativeError();
        // The unit comes from the derivative reference input; when that speed is derived from the
        // position there is no such input and no unit is set.
        if (m_inputs.pRefDot)
            obs["DerivativeError"].setUnit(m_inputs.pRefDot->getUnit());
    }
    send(&cmd, 0);
    send(&obs, 1);
}

// Moves dashboard edits into the managers; the Pid sees them in the next regulator cycle. The
// mutex keeps an edit from landing in the middle of that cycle.
void NodePid::timerParamsCallback()
{
    MutexLock lock(m_nodeMutex);
    if (m_isWebApp) {
        for (const FloatParam& p : m_inputs.connectors.tuning)
            p.mgr->setFromDashboard();
        // Reset is not in the tuning lists and has to be read by itself.
        m_inputs.pReset->setFromDashboard();
    }
    for (const BoolParam& p : m_inputs.connectors.tuningEnable)
        p.mgr->setFromDashboard();
    if (m_isExportParams)
        sendParameters();
}

// Exports to output 2. The numbers come from the Pid and the stored levels and not from the
// managers, so a refused edit does not appear as if it were in use. The enables are the exception.
void NodePid::sendParameters()
{
    const Pid& pid = *m_pPid;
    Inputs& in = m_inputs;
    NodeData& out = m_nodeData[2];
    // The enables are applied every cycle whatever their new flag.
    if (in.pEnableP)
        out["EnableP"] = in.pEnableP->getValue();
    if (in.pEnableI)
        out["EnableI"] = in.pEnableI->getValue();
    if (in.pEnableD)
        out["EnableD"] = in.pEnableD->getValue();
    if (in.pPLevel)
        out["PLevel"] = m_pLevel;
    if (in.pILevel)
        out["ILevel"] = m_iLevel;
    if (in.pDLevel)
        out["DLevel"] = m_dLevel;
    // The parallel gains are exported for every controller type, which makes differently
    // configured nodes comparable.
    float kp = 0, ki = 0, kd = 0;
    pid.getParallelGains(kp, ki, kd);
    out["Kp"] = kp;
    out["Ki"] = ki;
    out["Kd"] = kd;
    if (m_pidType == Standard) {
        float ks = 0, ti = 0, td = 0;
        pid.getStandardGains(ks, ti, td);
        // Exported when it can be tuned, either directly or through its level.
        if (in.pKs || in.pPLevel)
            out["Ks"] = ks;
        if (in.pTi || in.pILevel)
            out["Ti"] = ti;
        if (in.pTd || in.pDLevel)
            out["Td"] = td;
    } else if (m_pidType == ZeroPlacement) {
        float kz = 0, taui = 0, taud = 0;
        // The conversion can fail, as not every set of gains has this form; the three values are
        // then not written.
        if (pid.getZeroPlacementGains(kz, taui, taud)) {
            if (in.pKz || in.pPLevel)
                out["Kz"] = kz;
            if (in.pTaui || in.pILevel)
                out["Taui"] = taui;
            if (in.pTaud || in.pDLevel)
                out["Taud"] = taud;
        }
    }
    if (in.pN)
        out["N"] = pid.getVelFilterRatio();
    if (in.pKb)
        out["Kb"] = pid.getKb();
    // makeTuning() creates the two bounds of a pair together, so testing the lower one covers
    // both. The same holds for the two pairs below.
    if (in.pErrMin) {
        out["ErrMin"] = pid.getErrMin();
        out["ErrMax"] = pid.getErrMax();
    }
    if (in.pErrDotMin) {
        out["ErrDotMin"] = pid.getErrDotMin();
        out["ErrDotMax"] = pid.getErrDotMax();
    }
    if (in.pOutMin) {
        out["OutMin"] = pid.getOutputMin();
        out["OutMax"] = pid.getOutputMax();
    }
    send(&out, 2);
}
