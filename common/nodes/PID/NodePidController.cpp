/*
 * Regulates an actuator from targets and measurements: onInput() stores what arrives, and a timer
 * thread calls tick(), which turns the stored values into a command on output 0 and observables on
 * output 1. A regulation passes through the speed correction, the deadband, one of two regulators
 * (the difference equation of AttitudeControlLoop2() or the direct sum of pid()), the limits and
 * keepFinite(). Changed tuning values raise m_newCoef, and tick() then recomputes the coefficients
 * before using them. NaN stands for an absent value, and tick() pauses while a required one is
 * NaN. Inputs and timer do nothing until the constructor has accepted the settings and set
 * m_valid.
 */
#include "nodes/PID/NodePidController.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/ThreadTimer.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

CORVANE_NODE_KIND(NodePidController, "pid_controller");

// Steps of about 1.25 around level 5, whose factor is 1: level 7 multiplies by 1.5625 and level 3
// by 0.64. Level 0 turns the multiplied gains into 0. The table is indexed without a check, so a
// level must stay within 0 to 9; setLevel() ensures this for values from messages.
const float NodePidController::m_tLog[10] = {0, 0.4096f, 0.512f, 0.64f, 0.8f, 1, 1.25f, 1.5625f, 1.953f, 2.441f};

namespace {

std::string text(const Json::Value& object, const char* key)
{
    return TopologyFile::member(object, key);
}

// Takes a JSON boolean or the exact text "true"; any other text, such as "1" or "True", gives
// false.
bool flag(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    return v.isBool() ? v.asBool() : text(object, key) == "true";
}

} // namespace

// Each refused setting leaves a permanent error and returns early, so m_valid is set only after
// all the checks have passed.
NodePidController::NodePidController(const Json::Value& object) : Node(object)
{
    unsigned byte = 0;
    const bool known = NodeRevision::low8(object, byte);
    const int8_t low = int8_t(uint8_t(byte));
    // The byte is read as signed and its tens digit must be 1: 12 and 112 pass, 25 does not, and
    // 200 becomes -56, whose tens digit is -5, so it is refused too.
    if (!known || low == 0 || (low / 10) % 10 != 1) {
        setState(ERROR, "Node revision mismatch, please replace this box", true);
        return;
    }
    m_targetStr = text(object, "target");
    m_targetStr2 = text(object, "target2");
    m_feedBackStr = text(object, "feedback");
    m_feedBackStr2 = text(object, "feedback2");
    m_feedBackDerivativeStr = text(object, "feedbackDerivative");
    m_actuatorFeedbackStr = text(object, "actuatorFeedback");
    m_gainStr = text(object, "gain");
    m_boatspeedStr = text(object, "boatspeed");
    m_feedForwardStr = text(object, "feedforward");
    m_minStr = text(object, "min");
    m_maxStr = text(object, "max");
    m_marginStr = text(object, "margin");
    // Each type is one of its enumeration's values: "4294967298" must not
    // wrap onto PID_second.
    std::string refused;
    m_controllerType =
        ControllerType(NodeSettings::integer(object, "controllerType", Proportionnal, PID_new, 0, refused));
    m_SpeedCorrectType = SpeedCorrectType(NodeSettings::integer(
        object, "speedCorrecType", noCorrection, FeedForwardAugmentationAndInvertToPolynomial, 0, refused));
    if (!refused.empty()) {
        setState(ERROR, refused, true);
        return;
    }
    m_pidController.useWindup = flag(object, "limits");
    m_initIntegralOnActuatorFb = flag(object, "init");
    m_errorWithoutDisc = flag(object, "errorWithoutDisc");
    // Read as strtod reads the text; one that single precision cannot hold
    // is refused with its key.
    auto number = [&](const char* key) { return NodeSettings::lenientNumber(object, key, refused); };
    // The m_Default_ copies keep the configured gains, because setGain() goes back to them when a
    // tuning message carries no value.
    m_kp = m_Default_kp = number("kp");
    m_ki = m_Default_ki = number("ki");
    m_kd = m_Default_kd = number("kd");
    m_pidController.deadband = number("deadband");
    m_useDampD = flag(object, "useDampD");
    m_dampD = number("dampD");
    m_kp2 = m_Default_kp2 = number("kp2");
    m_ki2 = m_Default_ki2 = number("ki2");
    m_kd2 = m_Default_kd2 = number("kd2");
    m_pidController.deadband2 = number("deadband2");
    m_useDampD2 = flag(object, "useDampD2");
    m_dampD2 = number("dampD2");
    m_coefPoly_a = number("a");
    m_coefPoly_b = number("b");
    m_coefPoly_c = number("c");
    if (!refused.empty()) {
        setState(ERROR, refused, true);
        return;
    }
    m_pidController.useFeedforward = m_SpeedCorrectType == FeedForwardAugmentation ||
                                     m_SpeedCorrectType == FeedForwardAugmentationAndInvertToPolynomial;

    // A period that gives no whole number of 20 ms ticks cannot be kept: at
    // least one tick per regulation, and no infinite period.
    const std::string periodText = text(object, "period");
    // strtod sets errno when the value is out of range but does not clear it on success, so an
    // older error would otherwise refuse a good period.
    errno = 0;
    char* end = nullptr;
    const double hz = strtod(periodText.c_str(), &end);
    // Only a text without a leading number is refused as unreadable: "10 Hz" is read as 10. The
    // upper bound keeps the tick count well inside uint64_t, where a larger value could not be
    // converted.
    if (end == periodText.c_str() || errno != 0 || !std::isfinite(hz) || !(hz > 0) || 1 / hz / 0.02 + 0.5 >= 1e15) {
        setState(ERROR, "Invalid period '" + periodText + "', expected a positive number of Hz", true);
        return;
    }
    m_period = float(1 / hz);
    // Rounds the period to the nearest number of ticks: 10 Hz gives 0.1 / 0.02 + 0.5 = 5.5, so 5
    // ticks. At 200 Hz the result is 0.75, cut to 0 and then raised to 1, as tick() takes a
    // remainder by this value.
    m_cycle = uint64_t(m_period / 0.02f + 0.5f);
    if (m_cycle < 1)
        m_cycle = 1;
    // Must come before computeCoefs(), which divides by these values. The second pair matters only
    // to the two-loop type, so the other types accept it unchecked.
    std::string problem = dampDProblem(m_useDampD, m_kp, m_dampD, "kp", "dampD");
    if (problem.empty() && m_controllerType == PID_second)
        problem = dampDProblem(m_useDampD2, m_kp2, m_dampD2, "kp2", "dampD2");
    if (!problem.empty()) {
        setState(ERROR, problem, true);
        return;
    }
    setState(WARNING, "DEPRECATED, replaced by PID", true);
    m_valid = true;
    computeCoefs();
    AttitudeControlInit();
    InitialisePID();
    // Makes the first AttitudeControlLoop2() call fill its history from the current errors instead
    // of the zeros set just above.
    m_pidController.wasStopped = true;
    setState(STARTED, "", false);
}

NodePidController::~NodePidController()
{
    // The timer thread works on this object, so it is stopped and joined before the timer and the
    // members are destroyed.
    if (m_pThreadTimer) {
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
        delete m_pThreadTimer;
    }
}

// Returns an empty text when the pair can be used, otherwise the message to show. The names are
// parameters because settings and tuning messages spell them differently.
std::string NodePidController::dampDProblem(bool useDampD, float kp, float dampD, const char* kpName,
                                            const char* dampDName)
{
    // The damped derivative divides by kp and by dampD.
    if (!useDampD)
        return std::string();
    if (kp == 0 || !std::isfinite(kp))
        return std::string("Invalid ") + kpName + " for the damped derivative: it must be a non-zero number";
    if (dampD == 0 || !std::isfinite(dampD))
        return std::string("Invalid ") + dampDName + ": it must be a non-zero number";
    return std::string();
}

// Fills the coefficients of u = q0*e + q1*e1 + q2*e2 - p1*u1 - p2*u2, where 1 and 2 mark the
// values one and two regulations old. The NoI set is the same law with ki taken as 0. T is the
// regulation period in seconds and must not be 0.
void NodePidController::CalculCoefPID(sCoefDiscretisation& c, DiscretisationType_e type, float kg, float kp,
                                      float ki, float kd, float dampD, float T)
{
    c.q3 = c.q4 = 0;
    // Without integral and derivative the command is just kg * kp * e. With p1 and p2 at 0 it
    // keeps no memory of earlier commands.
    if (ki == 0 && kd == 0) {
        c.q0 = c.q0NoI = kg * kp;
        c.q1 = c.q2 = c.q1NoI = c.q2NoI = 0;
        c.p1 = c.p2 = 0;
        return;
    }
    c.p1 = -1;
    c.p2 = 0;
    const float h = kg / 2;
    if (type == typeDampD) {
        // p1 + p2 is -1 here, so with no error a steady command stays where it is: d = 1 gives M =
        // 3, p1 = -4/3 and p2 = 1/3. The NoI coefficients add up to 0, so a constant error does
        // not move the command through them.
        const float a = kd / (T * kp), d = a / dampD, s = a + d, n = ki * T / kp, g = h * kp;
        const float A = 2 * s + 1, M = 2 * d + 1;
        c.q0 = (A + (d + 0.5f) * n) * g / M;
        c.q1 = (0.5f * n - 4 * s) * g / M;
        c.q2 = (2 * a + (2 - n) * d + 0.5f * n - 1) * g / M;
        c.q0NoI = g * A / M;
        c.q1NoI = -4 * s * g / M;
        c.q2NoI = (2 * s - 1) * g / M;
        c.p1 = -4 * d / M;
        c.p2 = (2 * d - 1) / M;
        return;
    }
    // Each regulation adds to the previous command, as p1 is -1. With kg 1, kp 2, ki 1, kd 0 and T
    // 0.1, the q values are 1.025, 0.05 and -0.975. An error stepping from 0 to 1 then gives
    // 1.025, 2.1, 2.2, and 0.1 (ki * T) more each time. The NoI values 1, 0 and -1 settle at 2
    // instead.
    const float cc = 2 * kd / T, f = ki * T / 2;
    c.q0 = (kp + f + cc) * h;
    c.q1 = (ki * T - 4 * kd / T) * h;
    c.q2 = (f - kp + cc) * h;
    c.q0NoI = (kp + cc) * h;
    c.q1NoI = (-4 * kd / T) * h;
    c.q2NoI = (cc - kp) * h;
}

// Both loops share the gain level, the overshoot level and the period; the overshoot level scales
// the derivative gain only. Must run again after a change to any of these values, which is what
// m_newCoef asks for.
void NodePidController::computeCoefs()
{
    const float kg = m_tLog[m_gain];
    const float over = m_tLog[m_overshoot];
    CalculCoefPID(m_coefDiscrTr, m_useDampD ? typeDampD : typeTri, kg, m_kp, m_ki, m_kd * over, m_dampD, m_period);
    CalculCoefPID(m_coefDiscrHl, m_useDampD2 ? typeDampD : typeTri, kg, m_kp2, m_ki2, m_kd2 * over, m_dampD2,
                  m_period);
}

// Returns the factor that AttitudeControlLoop2() applies to the errors; pid() does not use it.
// With a = 0.01, b = 0 and c = 1, a speed of 10 gives a polynomial of 2 and a factor of 0.5.
float NodePidController::SpeedCorrection(float speed) const
{
    if (m_SpeedCorrectType != InvertToPolynomial && m_SpeedCorrectType != FeedForwardAugmentationAndInvertToPolynomial)
        return 1;
    // Speeds below 1 count as 1. A NaN speed passes through and makes the polynomial NaN, which
    // ends in no correction below.
    const float v = speed < 1 ? 1 : speed;
    const float poly = m_coefPoly_a * v * v + m_coefPoly_b * v + m_coefPoly_c;
    // Missing coefficients (all 0) or a polynomial that is not positive
    // would divide by zero or turn the gain round: no correction then.
    if (!(poly > 0) || !std::isfinite(poly))
        return 1;
    return 1 / poly;
}

// Adds the contributions of two error loops into one command. Only tr holds the command history
// and supplies p1 and p2; hl contributes through its errors alone.
float NodePidController::AttitudeControlLoop2(sCoefDiscretisation& tr, sCoefDiscretisation& hl, sPidController& ctl)
{
    if (ctl.wasStopped) {
        // With equal errors in the history, the proportional and derivative parts cancel on the
        // first step, so the command starts from the last actuator target without a jump.
        tr.e_k_1 = tr.e_k_2 = ctl.errTrim * ctl.speedCoef;
        hl.e_k_1 = hl.e_k_2 = ctl.errHeel * ctl.speedCoef;
        tr.u_k_1 = tr.u_k_2 = ctl.actuatorTarget;
        ctl.wasStopped = false;
    }
    tr.e_k = ctl.errTrim * ctl.speedCoef;
    hl.e_k = ctl.errHeel * ctl.speedCoef;
    ctl.isWindupMin = ctl.isWindupMax = false;
    bool noI = false;
    if (ctl.useWindup) {
        if (!std::isnan(ctl.min) && ctl.min > tr.u_k)
            ctl.isWindupMin = true;
        else if (!std::isnan(ctl.max) && ctl.max < tr.u_k)
            ctl.isWindupMax = true;
        noI = (ctl.isWindupMin || ctl.isWindupMax) && tr.e_k * tr.u_k > 0;
    }
    auto part = [noI](const sCoefDiscretisation& c) {
        return (noI ? c.q0NoI : c.q0) * c.e_k + (noI ? c.q1NoI : c.q1) * c.e_k_1 + (noI ? c.q2NoI : c.q2) * c.e_k_2;
    };
    // The feedforward is added after the recursion, so it acts at once and in full.
    const float u = part(tr) + part(hl) - tr.p1 * tr.u_k_1 - tr.p2 * tr.u_k_2;
    tr.u_k = u + (ctl.useFeedforward ? ctl.feedForward : 0.f);
    for (sCoefDiscretisation* c : {&tr, &hl}) {
        // The older error must be moved first, or both slots would end up with the current one.
        c->e_k_2 = c->e_k_1;
        c->e_k_1 = c->e_k;
    }
    // A NaN limit fails these comparisons and so does not limit.
    if (ctl.useWindup) {
        if (tr.u_k < ctl.min) {
            tr.u_k = ctl.min;
            ctl.isWindupMin = true;
        } else {
            ctl.isWindupMin = false;
        }
        if (tr.u_k > ctl.max) {
            tr.u_k = ctl.max;
            ctl.isWindupMax = true;
        } else {
            ctl.isWindupMax = false;
        }
    }
    tr.u_k_2 = tr.u_k_1;
    // The history stores the limited command, so the recursion cannot build up beyond a limit, and
    // without the feedforward, which would otherwise be added again at each step. With u = 2,
    // feedforward 3 and a maximum of 4, the command is 4 and the history keeps 1.
    tr.u_k_1 = ctl.useFeedforward ? tr.u_k - ctl.feedForward : tr.u_k;
    if (ctl.isWindupMin)
        return ctl.min;
    if (ctl.isWindupMax)
        return ctl.max;
    return tr.u_k;
}

// Sums the three terms and the feedforward directly. It reads the gains themselves, not the
// computed coefficients, so a new gain acts at the next regulation; the overshoot level has no
// effect here.
float NodePidController::pid(sPidController& ctl)
{
    const float kg = m_tLog[m_gain];
    m_P = kg * m_kp * ctl.errTrim;
    // Uses the measured derivative rather than that of the error, so a step of the target causes
    // no derivative kick.
    m_D = -kg * m_kd * m_feedBackDerivative;
    float u = m_P + m_I + m_D + ctl.feedForward;
    ctl.isWindupMin = ctl.isWindupMax = false;
    if (ctl.useWindup) {
        if (!std::isnan(ctl.min) && u < ctl.min) {
            u = ctl.min;
            ctl.isWindupMin = true;
        } else if (!std::isnan(ctl.max) && u > ctl.max) {
            u = ctl.max;
            ctl.isWindupMax = true;
        }
        // While limited, the integral is held if the error has the sign of the command. At a
        // maximum of 10 an error of 2 leaves m_I alone, and an error of -1 lets it come down.
        if ((ctl.isWindupMin || ctl.isWindupMax) && ctl.errTrim * u > 0)
            return u;
    }
    // Added after u is computed, so this error reaches the command through the integral one
    // regulation later. With kg 1, ki 0.5, error 2 and period 0.1 the step is 0.1.
    m_I += kg * m_ki * ctl.errTrim * m_period;
    return u;
}

// Removing the feedforward lets the sum in pid() start at the actuator's position: feedback 12 and
// feedforward 2 give m_I = 10, and 10 + 2 is 12 again.
void NodePidController::InitialisePID()
{
    m_P = m_D = 0;
    m_I = m_initIntegralOnActuatorFb ? m_actuatorFeedback - m_pidController.feedForward : 0;
}

// Runs after the limits and before the command is written to the output, so a value that is not
// finite is replaced before it is sent. Logs once per run of such values; the next finite result
// arms the log again.
void NodePidController::keepFinite()
{
    sPidController& c = m_pidController;
    if (std::isfinite(c.actuatorTarget) && std::isfinite(m_coefDiscrTr.u_k_1) && std::isfinite(m_I)) {
        m_lastFiniteTarget = c.actuatorTarget;
        m_restartLogged = false;
        return;
    }
    // Gains too large for a float, say: the loops start again from the
    // last finite actuator target, which is sent again.
    if (!m_restartLogged)
        Log << getName() << ": no finite actuator target, the loops restart from the last finite one, "
            << m_lastFiniteTarget << std::endl;
    m_restartLogged = true;
    c.actuatorTarget = m_lastFiniteTarget;
    const float u = m_lastFiniteTarget - (c.useFeedforward ? c.feedForward : 0.f);
    // Both regulators restart from the same command without its feedforward, since each adds that
    // back itself.
    m_coefDiscrTr.u_k = m_coefDiscrTr.u_k_1 = m_coefDiscrTr.u_k_2 = u;
    for (sCoefDiscretisation* l : {&m_coefDiscrTr, &m_coefDiscrHl})
        l->e_k_1 = l->e_k_2 = l->e_k;
    m_I = u;
}

// Clears the memory of both loops but not the coefficients. While the node is disabled tick()
// repeats this, so no old errors return when it is enabled.
void NodePidController::AttitudeControlInit()
{
    for (sCoefDiscretisation* c : {&m_coefDiscrTr, &m_coefDiscrHl})
        c->e_k = c->e_k_1 = c->e_k_2 = 0;
    m_coefDiscrTr.u_k = m_coefDiscrTr.u_k_1 = m_coefDiscrTr.u_k_2 = 0;
}

bool NodePidController::connect()
{
    // A refused or disabled node gets no timer, which is why the other methods test the pointer.
    // Deleting the earlier timer first lets connect() be called again without leaking it.
    if (m_valid && !disabled() && getState() != ERROR) {
        delete m_pThreadTimer;
        m_pThreadTimer = new ThreadTimer("Timer-" + getName(), TIMER_PERIOD_US);
        m_pThreadTimer->setTimerCallback(&NodePidController::timerCallback, this);
    }
    return Node::connect();
}

void NodePidController::onStart()
{
    Node::onStart();
    if (m_pThreadTimer)
        m_pThreadTimer->start();
}

void NodePidController::onStop()
{
    Node::onStop();
    if (m_pThreadTimer) {
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
    }
}

// tick() updates the counters on the timer thread under the same mutex, so the copy holds values
// that belong together.
NodePidController::Counts NodePidController::counts()
{
    MutexLock lock(m_nodeMutex);
    return m_counts;
}

// NaN marks an absent value for all the readers below.
float NodePidController::scalar(const NodeData* msg, const std::string& name)
{
    if (!msg->has(name))
        return NAN;
    return msg->get(name).asFloat(); // logs a value of another type
}

// Also turns infinite values into NaN, so that tick() pauses on them as it does on absent ones.
float NodePidController::usable(const NodeData* msg, const std::string& name)
{
    const float v = scalar(msg, name);
    return std::isfinite(v) ? v : NAN;
}

// An absent level leaves the current one in place. Fractions are refused as well as values out of
// range: 3.5 would otherwise be cut to 3.
void NodePidController::setLevel(const NodeData* msg, const std::string& name, int& level)
{
    const float v = scalar(msg, name);
    if (std::isnan(v))
        return;
    // The level indexes a table of ten factors.
    if (!(v >= 0 && v < 10) || v != std::floor(v)) {
        Log << getName() << ": " << name << " level " << v << " refused, expected 0 to 9" << std::endl;
        setState(WARNING, name + " level out of 0 to 9", false);
        return;
    }
    if (int(v) != level) {
        level = int(v);
        m_newCoef = true;
    }
}

// NaN is not refused here, because the callers give an absent value their own meaning.
bool NodePidController::refusedInfinite(const std::string& name, float v) const
{
    if (!std::isinf(v))
        return false;
    Log << getName() << ": " << name << " " << v << " refused, the last finite value is kept" << std::endl;
    return true;
}

// An absent value keeps the current parameter, unlike setGain().
void NodePidController::setParam(const NodeData* msg, const std::string& name, float& param)
{
    const float v = scalar(msg, name);
    if (refusedInfinite(name, v))
        return;
    if (!std::isnan(v) && v != param) {
        param = v;
        m_newCoef = true;
    }
}

// An absent value brings back the configured gain: with 2 configured, a message with 3 sets 3, and
// a following message without the gain returns to 2. An infinite value changes nothing.
void NodePidController::setGain(const NodeData* msg, const std::string& name, float& gain, float configured)
{
    const float v = scalar(msg, name);
    if (refusedInfinite(name, v))
        return;
    const float next = std::isnan(v) ? configured : v;
    if (next != gain || std::isnan(v)) {
        gain = next;
        m_newCoef = true;
    }
}

// The margin narrows the range from both ends: minimum 10, maximum 50 and margin 2 store 12 and
// 48. It is read first so that limits in the same message use it; a margin that comes alone takes
// effect with the next minimum or maximum.
void NodePidController::readLimitGroup(const NodeData* msg, int input)
{
    sPidController& c = m_pidController;
    const float margin = usable(msg, m_marginStr);
    if (!std::isnan(margin))
        c.margin = margin;
    const float min = usable(msg, m_minStr), max = usable(msg, m_maxStr);
    if (!std::isnan(min))
        c.min = c.margin + min;
    if (!std::isnan(max))
        c.max = max - c.margin;
    const std::string n = std::to_string(input);
    // The warnings on minimum and maximum test the stored limits, so an earlier value is enough;
    // the margin warning tests this message.
    if (std::isnan(c.min))
        setState(WARNING, "No Minimum data on input " + n, false);
    if (std::isnan(c.max))
        setState(WARNING, "No Maximum data on input " + n, false);
    if (std::isnan(margin))
        setState(WARNING, "No margin data on input " + n, false);
}

// Stores the values for tick() and sends nothing itself. The errors set here are not permanent, so
// tick() goes on and sets OPERATIONAL at its next regulation.
void NodePidController::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_valid || !msg)
        return;
    sPidController& c = m_pidController;
    const bool speedCorr =
        m_SpeedCorrectType == InvertToPolynomial || m_SpeedCorrectType == FeedForwardAugmentationAndInvertToPolynomial;
    switch (input) {
    case 0: {
        const NodeDataValue& enable = msg->get(m_enableStr);
        // Only an explicit false disables the regulation; a value that is not a boolean counts as
        // enabled.
        m_enable = !enable.isBoolean() || enable.asBoolean();
        m_target = usable(msg, m_targetStr);
        if (std::isnan(m_target))
            setState(ERROR, "No main Target data in input", false);
        if (m_controllerType == PID_second) {
            m_target2 = usable(msg, m_targetStr2);
            if (std::isnan(m_target2))
                setState(ERROR, "No secondary Target data in input", false);
        }
        break;
    }
    case 1:
        m_feedBack = usable(msg, m_feedBackStr);
        if (std::isnan(m_feedBack))
            setState(ERROR, "No main Feedback data in input", false);
        if (m_controllerType == PID_second) {
            m_feedBack2 = usable(msg, m_feedBackStr2);
            if (std::isnan(m_feedBack2))
                setState(ERROR, "No secondary Feedback data in input", false);
        }
        // Unlike the feedback, a missing derivative does not pause the regulation: 0 only removes
        // the derivative term.
        if (m_controllerType == PID_new) {
            m_feedBackDerivative = usable(msg, m_feedBackDerivativeStr);
            if (std::isnan(m_feedBackDerivative))
                m_feedBackDerivative = 0;
        }
        if (m_initIntegralOnActuatorFb) {
            m_actuatorFeedback = usable(msg, m_actuatorFeedbackStr);
            if (std::isnan(m_actuatorFeedback))
                m_actuatorFeedback = 0;
        }
        break;
    case 2: {
        setLevel(msg, m_gainStr, m_gain);
        setLevel(msg, "Overshoot", m_overshoot);
        // DampD and Kp are read into copies and stored together once the pair has been checked, so
        // a refused pair leaves both at their previous values.
        float dampD = m_dampD;
        setParam(msg, "DampD", dampD);
        setParam(msg, m_coefPoly_aStr, m_coefPoly_a);
        setParam(msg, m_coefPoly_bStr, m_coefPoly_b);
        setParam(msg, m_coefPoly_cStr, m_coefPoly_c);
        float kp = m_kp;
        setGain(msg, "Kp", kp, m_Default_kp);
        setGain(msg, "Ki", m_ki, m_Default_ki);
        setGain(msg, "Kd", m_kd, m_Default_kd);
        // The damped derivative divides by Kp and DampD: such values are
        // refused and the loop keeps its coefficients.
        const std::string problem = dampDProblem(m_useDampD, kp, dampD, "Kp", "DampD");
        if (problem.empty()) {
            m_kp = kp;
            m_dampD = dampD;
        } else {
            Log << getName() << ": " << problem << std::endl;
            setState(ERROR, problem, false);
        }
        if (m_controllerType == PID_second) {
            float kp2 = m_kp2;
            setGain(msg, "Kp2", kp2, m_Default_kp2);
            setGain(msg, "Ki2", m_ki2, m_Default_ki2);
            setGain(msg, "Kd2", m_kd2, m_Default_kd2);
            const std::string p2 = dampDProblem(m_useDampD2, kp2, m_dampD2, "Kp2", "dampD2");
            if (p2.empty()) {
                m_kp2 = kp2;
            } else {
                Log << getName() << ": " << p2 << std::endl;
                setState(ERROR, p2, false);
            }
        }
        break;
    }
    case 3:
        // The speed correction type decides what inputs 3 to 5 carry. The limits are expected
        // after the others: on input 3 without correction, on 4 with either speed or feedforward,
        // on 5 with both.
        if (speedCorr) {
            // An unusable speed does not pause the regulation, as SpeedCorrection() then returns
            // 1.
            m_boatSpeed = scalar(msg, m_boatspeedStr);
            if (std::isnan(m_boatSpeed))
                setState(ERROR, "No correction data on input 3", false);
        } else if (m_SpeedCorrectType == FeedForwardAugmentation) {
            c.feedForward = usable(msg, m_feedForwardStr);
            if (std::isnan(c.feedForward))
                setState(ERROR, "No Feedforward data on input 3", false);
        } else if (c.useWindup) {
            readLimitGroup(msg, 3);
        }
        break;
    case 4:
        if (m_SpeedCorrectType == FeedForwardAugmentationAndInvertToPolynomial) {
            c.feedForward = usable(msg, m_feedForwardStr);
            if (std::isnan(c.feedForward))
                setState(ERROR, "No Feedforward on input 4", false);
        } else if (c.useWindup) {
            readLimitGroup(msg, 4);
        }
        break;
    case 5:
        if (c.useWindup)
            readLimitGroup(msg, 5);
        break;
    default:
        break;
    }
}

void NodePidController::timerCallback(void* self)
{
    static_cast<NodePidController*>(self)->tick();
}

// Errors inside the deadband count as 0. Outside, m_errorWithoutDisc makes the result grow from 0
// at the edge: with a deadband of 2, an error of 5 gives 3, and 2.1 gives about 0.1. Without it
// they stay 5 and 2.1, with a jump at the edge.
float NodePidController::errorWithDeadband(float e, float deadband) const
{
    if (std::fabs(e) < deadband)
        return 0;
    if (!m_errorWithoutDisc)
        return e;
    if (e >= deadband)
        return e - deadband;
    if (e <= -deadband)
        return e + deadband;
    return e;
}

void NodePidController::tick()
{
    // A permanent error stops the regulation for good; one that is not permanent must let it run,
    // since a regulation is what clears it.
    const NodeState state = getState();
    if (!(state == STARTED || state == OPERATIONAL || state == WARNING || (state == ERROR && !isStatePermanent())))
        return;
    MutexLock lock(m_nodeMutex);
    sPidController& c = m_pidController;
    m_errorReason.clear();
    // A value that is missing or not finite pauses the regulation until a
    // usable one comes: taken into a loop it would stay in its history.
    if (std::isnan(m_feedBack) || std::isnan(m_target) ||
        (m_controllerType == PID_second && (std::isnan(m_feedBack2) || std::isnan(m_target2))) ||
        (c.useFeedforward && std::isnan(c.feedForward))) {
        // Returns before the cycle counters advance, so they resume where they stopped, and
        // nothing is sent meanwhile.
        ++m_counts.paused;
        return;
    }
    ++m_counts.ticks;
    // Repeated on every tick, so m_I follows the latest actuator feedback when that option is set,
    // and enabling takes over from there in pid().
    if (!m_enable) {
        m_errorReason = "STOPPED";
        AttitudeControlInit();
        InitialisePID();
    }
    // With m_cycle at 5, one tick in five regulates; the others only advance the counters.
    if (m_count % m_cycle == 0) {
        m_count = 0;
        c.speedCoef = SpeedCorrection(m_boatSpeed);
        if (m_newCoef) {
            computeCoefs();
            m_newCoef = false;
        }
        const float e = m_target - m_feedBack;
        c.errTrim = m_enable ? errorWithDeadband(e, c.deadband) : 0.f;
        if (m_controllerType == Proportionnal || m_controllerType == PID) {
            c.actuatorTarget = AttitudeControlLoop2(m_coefDiscrTr, m_coefDiscrNull, c);
        } else if (m_controllerType == PID_second) {
            c.errHeel = errorWithDeadband(m_target2 - m_feedBack2, c.deadband2);
            c.actuatorTarget = AttitudeControlLoop2(m_coefDiscrTr, m_coefDiscrHl, c);
        } else if (m_controllerType == PID_new) {
            c.actuatorTarget = pid(c);
        } else {
            setState(ERROR, "Type of controller unvalable", false);
            return;
        }
        // Replaces the regulator's result while disabled: the command is the actuator's own
        // position when m_I starts from it, otherwise the feedforward alone.
        if (!m_enable) {
            const float ff = std::isnan(c.feedForward) ? 0.f : c.feedForward;
            c.actuatorTarget = m_initIntegralOnActuatorFb ? m_I + ff : ff;
        }
        // Limits the disabled command too, which has bypassed the regulators' own limits. The
        // maximum is tested first and wins if the limits cross: with minimum 12 and maximum 8, a
        // target of 10 becomes 8.
        if (c.useWindup) {
            if (!std::isnan(c.max) && c.max <= c.actuatorTarget)
                c.actuatorTarget = c.max;
            else if (!std::isnan(c.min) && c.min >= c.actuatorTarget)
                c.actuatorTarget = c.min;
        }
        keepFinite();
        m_nodeData[0]["ActuatorTarget"] = c.actuatorTarget;
        // Refreshes the observables when the tick count is a multiple of 50 at a regulation: with
        // 5 ticks per cycle, once per second.
        if (m_countSecond % 50 == 0) {
            m_countSecond = 0;
            NodeData& o = m_nodeData[1];
            o["Error"] = c.errTrim;
            o["Enable"] = m_enable;
            o["MinStop"] = c.isWindupMin;
            o["MaxStop"] = c.isWindupMax;
            o["Kp"] = m_kp;
            o["Ki"] = m_ki;
            o["Kd"] = m_kd;
            if (m_controllerType == PID_second) {
                o["Error2"] = c.errHeel;
                o["Kp2"] = m_kp2;
                o["Ki2"] = m_ki2;
                o["Kd2"] = m_kd2;
            }
            if (m_controllerType == PID_new) {
                o["P"] = m_P;
                o["I"] = m_I;
                o["D"] = m_D;
            }
        }
        // Replaces the temporary warnings and errors set by the inputs; the reason is "STOPPED"
        // while disabled, otherwise empty.
        setState(OPERATIONAL, m_errorReason, false);
        ++m_counts.regulations;
        send(&m_nodeData[0], 0);
        // Sent at every regulation, so between two refreshes it repeats the earlier observables.
        send(&m_nodeData[1], 1);
    }
    ++m_count;
    ++m_countSecond;
}
