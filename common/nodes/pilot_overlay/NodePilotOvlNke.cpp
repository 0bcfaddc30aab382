/*
 * Drives an nke autopilot by simulated key presses: it turns a user target plus an offset into
 * one-degree "$PNKEB" sentences, so that the pilot's own set point follows the corrected target.
 * The pilot's SailNet reports decide whether it is engaged, in which mode, and what its set point
 * is; each new set point is compared with the last command to tell the node's own steps from
 * someone else's. Corrections run from onInput(), at most once per MIN_PERIOD, so without inputs
 * no step is sent. The timer does the rest under the node mutex: it retries a requested mode and
 * publishes the status when m_sendStatus is set. Nothing is sent for a mode request until the
 * pilot has reported a mode.
 */
#include "nodes/pilot_overlay/NodePilotOvlNke.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TimerGate.h"
#include "nodes/UcDataValue.h"
#include "nodes/pilot_overlay/PilotMessages.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

CORVANE_NODE_KIND(NodePilotOvlNke, "pilot_overlay_nke");

namespace {

constexpr uint8_t FRAME_OUTPUT = 0, STATUS_OUTPUT = 1, OPTIONS_OUTPUT = 2;
constexpr const char FRAME_PREFIX[] = "$PNKEB,,05,";
constexpr const char* TARGET_VALUES[] = {"UserTarget", "CorrectedTarget", "FeedbackTarget"};

// Ties a reported mode number to the name published in the status, the parameter that selects it
// in the mode command, and the unit of its targets. sendStatus() compares the name as text, so
// renaming "Heading" or "TrueWind" here changes its "PilotMode" value.
struct PilotMode {
    uint8_t mode;
    const char* name;
    char param; // of the mode command
    PhysicalUnit::UNIT unit;
};
const PilotMode PILOT_MODES[] = {
    {NodePilotOvlNke::MODE_STOP, "Stop", '0', PhysicalUnit::ANGULAR_DEGREES_180},
    {NodePilotOvlNke::MODE_HEADING, "Heading", '2', PhysicalUnit::ANGULAR_DEGREES_360},
    {NodePilotOvlNke::MODE_RUDDER, "Rudder", '3', PhysicalUnit::ANGULAR_DEGREES_180},
    {NodePilotOvlNke::MODE_APPARENT_WIND, "ApparentWind", '4', PhysicalUnit::ANGULAR_DEGREES_180},
    {NodePilotOvlNke::MODE_TRUE_WIND, "TrueWind", '5', PhysicalUnit::ANGULAR_DEGREES_180},
    {NodePilotOvlNke::MODE_POLAR, "Polar", '7', PhysicalUnit::ANGULAR_DEGREES_180},
};

// Unknown mode numbers count as Stop.
const PilotMode& pilotMode(unsigned mode)
{
    for (const PilotMode& m : PILOT_MODES)
        if (m.mode == mode)
            return m;
    // The fallback is the first row, so Stop has to stay at the head of the table.
    return PILOT_MODES[0];
}

// A SailNet number that is a whole byte once rounded; -1 for anything else
// (absent, another type, NaN, negative or past 255).
int sailNetByte(const NodeData* msg, const char* name)
{
    const float v = pilotmsg::scalar(msg, name);
    // Written as a negation so that NaN, which fails both comparisons, is refused too. The range
    // is tested before rounding: 254.6 gives 255, but 255.2 gives -1.
    if (!(v >= 0 && v <= 255))
        return -1;
    return int(std::lround(v));
}

uint64_t nowUs()
{
    timespec now;
    Utils::now_monotonic(&now);
    return Utils::timespec2usec(&now);
}

} // namespace

NodePilotOvlNke::NodePilotOvlNke(const Json::Value& object)
    : PilotOverlayNode(object), m_userTarget(NAN), m_correctedTarget(NAN), m_sailNetConsigne(NAN),
      m_lastConsigne(NAN), m_delta(NAN), m_expectedDelta(NAN)
{
    // Copies the prefix without its terminating zero; sendNkeFrame() later overwrites the whole
    // buffer.
    memcpy(m_frame, FRAME_PREFIX, sizeof FRAME_PREFIX - 1);
    if (!m_valid)
        return;
    m_nodeData[STATUS_OUTPUT]["UserTarget"].setUnit(PhysicalUnit::ANGULAR_DEGREES_180);
    m_nodeData[STATUS_OUTPUT]["CorrectedTarget"].setUnit(PhysicalUnit::ANGULAR_DEGREES_180);
    // Starts the correction period now, so the first correction comes no sooner than MIN_PERIOD
    // after construction.
    Utils::now_monotonic(&m_lastTime);
}

NodePilotOvlNke::~NodePilotOvlNke()
{
    // The timer goes first because its tick reads m_ucMode in retryRequestedMode().
    m_timer.stop();
    delete m_ucMode;
}

bool NodePilotOvlNke::connect()
{
    if (m_valid && !disabled() && getState() != ERROR) {
        PredefValues modes;
        modes.add("Stop", int32_t(MODE_STOP));
        modes.add("Heading", int32_t(MODE_HEADING));
        modes.add("Rudder", int32_t(MODE_RUDDER));
        modes.add("Apparent Wind", int32_t(MODE_APPARENT_WIND));
        modes.add("True Wind", int32_t(MODE_TRUE_WIND));
        modes.add("Polar", int32_t(MODE_POLAR));
        // Frees the value of an earlier connect() before a new one is declared.
        delete m_ucMode;
        m_ucMode = declareScalarUcDataValue("PilotModeNKE", true, int32_t(m_mode), 0, 7, 1, modes);
        m_timer.create("Timer-" + getName(), TIMER_PERIOD_US, &NodePilotOvlNke::timerCallback, this);
    }
    return Node::connect();
}

void NodePilotOvlNke::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodePilotOvlNke::onStop()
{
    Node::onStop();
    m_timer.stop();
}

// ---- Sentences -------------------------------------------------------------

std::string NodePilotOvlNke::nkeFrame(char cmd, char param)
{
    // Builds prefix, '0' and command, a comma, then '0' and the parameter if there is one. With
    // '4' and '2' as sample characters the result is "$PNKEB,,05,04,02*51" plus CR LF; without a
    // parameter the sentence ends in the comma before the checksum.
    std::string s = FRAME_PREFIX;
    s += '0';
    s += cmd;
    s += ',';
    if (param) {
        s += '0';
        s += param;
    }
    // NMEA 0183 checksum: the XOR of the characters between '$' and '*', hence the start at index
    // 1 and the '*' appended only afterwards.
    uint8_t sum = 0;
    for (size_t k = 1; k < s.size(); ++k)
        sum ^= uint8_t(s[k]);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return s + tail;
}

void NodePilotOvlNke::sendNkeFrame(char cmd, char param)
{
    const std::string s = nkeFrame(cmd, param);
    // m_frame is a member, so the bytes handed to setOpaque() outlive this call. It must have room
    // for the longest sentence and the zero added below.
    memcpy(m_frame, s.data(), s.size());
    m_frame[s.size()] = '\0';
    m_nodeData[FRAME_OUTPUT]["Frame"].setOpaque(m_frame, uint16_t(s.size()));
    // The state first: whoever sees the frame sees the node working.
    setState(OPERATIONAL, "", false);
    send(&m_nodeData[FRAME_OUTPUT], FRAME_OUTPUT);
}

void NodePilotOvlNke::sendModeChange(uint8_t mode)
{
    // Stops the pilot before selecting the mode. The pause blocks the caller, which may be the
    // timer tick holding the node mutex, so it has to stay short. An unknown mode number goes out
    // with parameter '0', that of Stop.
    sendNkeFrame(CMD_STOP, '\0');
    usleep(100);
    sendNkeFrame(CMD_MODE, pilotMode(mode).mode == mode ? pilotMode(mode).param : '0');
}

// ---- Inputs ------------------------------------------------------------------

void NodePilotOvlNke::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    switch (input) {
    case CONTROL_INPUT:
        handleControl(msg);
        break;
    case SAILNET_INPUT:
        handleSailNet(msg);
        break;
    case FEEDBACK_INPUT:
        handleFeedback(msg);
        break;
    case MODE_INPUT:
        changeMode(msg);
        break;
    default:
        // The button ports must stay contiguous from BUTTON_M10 to BUTTON_AUTO: this test and the
        // index into m_rs_prevBpVal rely on it.
        if (input >= BUTTON_M10 && input <= BUTTON_AUTO) {
            const NodeDataValue* v = pilotmsg::firstValue(msg);
            if (v && v->isBoolean())
                handleButton(input, v->asBoolean());
        }
        break;
    }

    // Runs after the handler, so a correction uses the set point and offset that just arrived. Any
    // input can trigger it, whatever its port, but the period limits the rate.
    timespec now;
    Utils::now_monotonic(&now);
    if (Utils::msecDiff(&now, &m_lastTime) > MIN_PERIOD) {
        if (m_pilotEngaged && m_ovlEngaged && m_userTargetInitialized)
            processCorrectionTarget();
        m_lastTime = now;
    }
    // Does not report OPERATIONAL before a first pilot message, nor over the warning of a bad
    // offset, a too large set point jump or a refused mode.
    if (m_autopilotMsgRecived && !m_invalidOffset && !m_invalidUserTarget && !m_modeRefused)
        setState(OPERATIONAL, "", false);
}

bool NodePilotOvlNke::engageConditionsRespected() const
{
    // A NaN deviation means the targets were cleared and no set point has been adopted since.
    // Stop, Rudder and Polar have no heading or wind angle for the overlay to correct.
    return m_pilotEngaged && m_userTargetInitialized && !std::isnan(m_deviation) && !m_superModeOn &&
           (m_mode == MODE_HEADING || m_mode == MODE_APPARENT_WIND || m_mode == MODE_TRUE_WIND);
}

void NodePilotOvlNke::disengage(const char* event)
{
    // The event is kept until sendStatus() publishes it once; a later event before that replaces
    // it. Clearing m_userTargetInitialized makes the next PilotRef the new user target and
    // prevents engaging again before it arrives.
    m_disengageEvent = event;
    m_ovlEngaged = false;
    m_userTargetInitialized = false;
}

void NodePilotOvlNke::clearTargets()
{
    m_userTarget = m_deviation = m_correctedTarget = m_sailNetConsigne = NAN;
}

void NodePilotOvlNke::handleSailNet(const NodeData* msg)
{
    // The order matters. The status comes first because a set point is used only while the pilot
    // is engaged. The mode comes last: if it changed, it clears the targets, including a set point
    // just wrapped by the rules of the old mode.
    const int status = sailNetByte(msg, "StatusPilHR");
    if (status >= 0)
        handlePilotStatus(unsigned(status));
    const float ref = pilotmsg::scalar(msg, "PilotRef");
    if (!std::isnan(ref)) {
        if (m_pilotEngaged)
            handlePilotRef(ref);
        m_autopilotMsgRecived = true;
    }
    const int mode = sailNetByte(msg, "ModePilHR");
    if (mode >= 0)
        handlePilotMode(unsigned(mode));
}

void NodePilotOvlNke::handlePilotStatus(unsigned status)
{
    // Bit 0 tells whether the pilot steers. The targets are cleared at each report without it, not
    // only at the change, so no old target survives until the pilot is engaged again.
    if (!(status & 1)) {
        if (m_pilotEngaged) {
            disengage("PilotDisengage");
            m_sendStatus = true;
            m_pilotEngaged = false;
        }
        clearTargets();
    } else {
        if (!m_pilotEngaged)
            m_sendStatus = true;
        m_pilotEngaged = true;
    }
    // Bits 1 to 4 in the order of this array: status 5 (binary 101) means engaged with Gust on. A
    // change of any of them triggers a status.
    bool* const options[] = {&m_pilotTable, &m_gust, &m_boost, &m_surf};
    for (unsigned bit = 0; bit < 4; ++bit) {
        const bool on = (status >> (bit + 1)) & 1;
        if (*options[bit] != on)
            m_sendStatus = true;
        *options[bit] = on;
    }
    // 0x1E masks the same four option bits. The overlay is let go only when the first one comes
    // on; after that m_superModeOn keeps engageConditionsRespected() false until all four are off.
    const bool superMode = (status & 0x1E) != 0;
    if (superMode && !m_superModeOn)
        disengage("PilotSuperModeOn");
    m_superModeOn = superMode;
    m_autopilotMsgRecived = true;
}

float NodePilotOvlNke::wrapTarget(float angle) const
{
    // Headings wrap over a full turn, other angles around zero: 350 + 15 becomes 5 in Heading
    // mode, while 175 + 10 becomes -175 in a wind mode.
    return m_mode == MODE_HEADING ? MathUtils::modulo360(angle) : MathUtils::modulo180(angle);
}

void NodePilotOvlNke::handlePilotRef(float value)
{
    const float v = wrapTarget(value);
    if (!MathUtils::float_equals(v, m_sailNetConsigne, 3))
        m_sendStatus = true;
    m_sailNetConsigne = v;
    // While the overlay is not steering, or has no user target yet, the pilot's set point is
    // adopted as the user's target with no offset and no command pending. Otherwise the change has
    // to be explained by checkConsigne().
    if (!m_ovlEngaged || !m_userTargetInitialized) {
        m_deviation = 0;
        m_delta = 0;
        m_userTarget = m_correctedTarget = m_lastConsigne = v;
        m_expectedDelta = 0;
        m_waitLastCmdApplied = 0;
        // A set point of exactly 0 is what the pilot reports without one.
        m_userTargetInitialized = std::fabs(v) > SAILNET_FLOAT_RESOLUTION;
    } else {
        checkConsigne();
    }
}

void NodePilotOvlNke::setTargetUnits(PhysicalUnit::UNIT unit)
{
    for (const char* name : TARGET_VALUES)
        m_nodeData[STATUS_OUTPUT][name].setUnit(unit);
}

void NodePilotOvlNke::handlePilotMode(unsigned reported)
{
    const PilotMode& m = pilotMode(reported);
    // A new mode gives the old targets another meaning, so everything is dropped and the pilot
    // counts as disengaged until a status report with bit 0 set. Writing the mode to m_ucMode
    // keeps retryRequestedMode() from pushing the pilot back to the former one.
    if (m.mode != m_mode) {
        m_mode = m.mode;
        m_pilotEngaged = false;
        disengage("ChangeMode");
        clearTargets();
        if (m_ucMode)
            m_ucMode->setVal(int(m_mode));
        m_sendStatus = true;
    }
    // Done at every report, changed or not: the first one may name the mode m_mode already holds,
    // and must still set the name and units and open the way for mode requests through
    // m_ucModeInit.
    m_modeStr = m.name;
    setTargetUnits(m.unit);
    m_ucModeInit = true;
    m_autopilotMsgRecived = true;
}

void NodePilotOvlNke::checkConsigne()
{
    // Explains a set point change while the overlay steers. Differences go through modulo180, so a
    // heading going from 359 to 1 counts as +2, not -358.
    const float sp = m_sailNetConsigne;
    const float expected = wrapTarget(m_lastConsigne + m_expectedDelta);
    const float moved = MathUtils::modulo180(sp - m_lastConsigne);
    if (std::fabs(moved) >= MIN_STEP) {
        if (std::fabs(MathUtils::modulo180(sp - expected)) <= MIN_STEP) {
            m_expectedDelta = 0; // the last command took effect
        } else if (std::fabs(moved) > float(m_userTargetMaxVariation)) {
            setState(WARNING, "UserTarget variation is above UserTargetMaxVariation", false);
            m_invalidUserTarget = true;
            ++m_invalidUserTargetCount;
        } else {
            // Someone else moved the set point: the user's target follows.
            m_invalidUserTarget = false;
            // Adding the movement keeps the offset: with user target 100, offset 3 and set point
            // 103, a step by someone else to 104 makes the user target 101 and the corrected
            // target 104.
            m_userTarget = wrapTarget(moved + m_userTarget);
            // More than 5 degrees at once is treated as a ten-degree key, which ends the overlay.
            // A larger heading is a turn to starboard, a larger wind angle a turn to port: +10
            // gives "Starboard10" in Heading mode and "Port10" in a wind mode.
            if (moved > 5 || moved < -5) {
                m_correctedTarget = m_userTarget;
                m_deviation = 0;
                m_delta = 0;
                m_expectedDelta = 0;
                const bool towardsPort = (moved > 5) == windMode();
                disengage(towardsPort ? "Port10" : "Starboard10");
            }
        }
    }
    m_lastConsigne = sp;
}

void NodePilotOvlNke::processCorrectionTarget()
{
    // Moves the set point one degree at a time and waits for each step to show. With user target
    // 100, offset 3 and set point 100, the error is -3: P1 is sent and +1 expected. When the pilot
    // reports 101, checkConsigne() clears the expectation and the next period can send another
    // step.
    m_correctedTarget = wrapTarget(m_userTarget + m_deviation);
    m_delta = MathUtils::modulo180(m_sailNetConsigne - m_correctedTarget);
    // Negated so that a NaN target also ends here without a command.
    if (!(std::fabs(m_delta) > MIN_STEP))
        return;
    if (std::fabs(m_expectedDelta) >= MIN_STEP) {
        // Waiting for the last command to show in the set point; given up
        // after 12 steps (a step comes with an input at most every 250 ms:
        // about 5 s at a 5 Hz pilot report).
        if (m_waitLastCmdApplied < MAX_WAIT_PERIODS) {
            ++m_waitLastCmdApplied;
        } else {
            m_expectedDelta = 0;
            m_waitLastCmdApplied = 0;
        }
        return;
    }
    // The set point is too high and has to come down. In the wind modes the keys are swapped,
    // since a turn to starboard (P1) lowers the wind angle. m_expectedDelta holds the expected
    // change of the set point, not the key, so it is -1 in both cases.
    if (m_delta > MIN_STEP) {
        sendNkeFrame(windMode() ? CMD_P1 : CMD_M1, '\0');
        m_expectedDelta = -1;
    } else {
        sendNkeFrame(windMode() ? CMD_M1 : CMD_P1, '\0');
        m_expectedDelta = 1;
    }
    m_waitLastCmdApplied = 0;
}

void NodePilotOvlNke::handleFeedback(const NodeData* msg)
{
    const NodeDataValue* v = pilotmsg::firstValue(msg);
    if (!v || !v->isOpaque()) {
        setState(ERROR, "Only opaque bytes are allowed as feedback input", false);
        return;
    }
    char buf[NodeDataValue::MAX_OPAQUE_SIZE];
    v->getOpaqueBufferCopy(buf);
    // Capped one byte below the size of the buffer, and built with an explicit length, as opaque
    // data need not end in a zero.
    const std::string text(buf, std::min<size_t>(v->opaqueSize(), NodeDataValue::MAX_OPAQUE_SIZE - 1));
    if (text.compare(0, 6, "$PNKEB") != 0)
        return;
    // The pilot type is at index 9 and the command at 11 or 12: a sentence
    // cut before them carries no command.
    if (text.size() < 13)
        return;
    if (text[9] == PILOT_HR) {
        // Accepts one or two characters in the command field: in "$PNKEB,,05,04," the command is
        // at index 12, in "$PNKEB,,05,4," index 12 is the comma and the command is at 11.
        const char cmd = text[12] == ',' ? text[11] : text[12];
        if (cmd == CMD_M10)
            disengage("Port10");
        else if (cmd == CMD_P10)
            disengage("Starboard10");
        else if (cmd == CMD_VIR_BAB || cmd == CMD_VIR_TRIB)
            disengage("TackGybe");
        m_sendStatus = true;
    }
    m_autopilotMsgRecived = true;
}

void NodePilotOvlNke::handleButton(uint8_t port, bool value)
{
    // Acts on the press only: a button held down or repeated as true sends one sentence until it
    // has been released.
    bool& previous = m_rs_prevBpVal[port - BUTTON_M10];
    const bool rising = value && !previous;
    previous = value;
    if (!rising)
        return;
    const bool steering = m_pilotEngaged && m_mode != MODE_STOP;
    switch (port) {
    case BUTTON_AUTO:
        sendNkeFrame(CMD_AUTO, '\0');
        // The overlay stays engaged, but corrections pause until the next PilotRef is adopted as
        // the user's target.
        m_userTargetInitialized = false;
        break;
    case BUTTON_STOP:
        sendNkeFrame(CMD_STOP, '\0');
        disengage("PilotDisengage");
        break;
    case BUTTON_M1:
    case BUTTON_P1:
        // The overlay is not let go: the resulting one-degree change of the set point reaches
        // checkConsigne(), which moves the user's target along.
        if (steering)
            sendNkeFrame(port == BUTTON_M1 ? CMD_M1 : CMD_P1, '\0');
        break;
    case BUTTON_M10:
    case BUTTON_P10:
        if (steering) {
            sendNkeFrame(port == BUTTON_M10 ? CMD_M10 : CMD_P10, '\0');
            disengage(port == BUTTON_M10 ? "Port10" : "Starboard10");
        }
        break;
    default:
        break;
    }
    m_sendStatus = true;
}

void NodePilotOvlNke::changeMode(const NodeData* msg)
{
    const NodeDataValue* v = pilotmsg::firstValue(msg);
    if (!v || !v->isInteger()) {
        setState(ERROR, "Only integer are allowed as mode input", false);
        return;
    }
    const uint8_t mode = uint8_t(v->asInteger() & 0xFF);
    // Ignored until the pilot has reported its mode. The command goes out once per message,
    // without retries, because retryRequestedMode() follows m_ucMode only.
    if (mode != m_mode && m_ucModeInit) {
        sendModeChange(mode);
        m_sendStatus = true;
    }
}

// ---- Timer -------------------------------------------------------------------

void NodePilotOvlNke::timerCallback(void* self)
{
    NodePilotOvlNke* n = static_cast<NodePilotOvlNke*>(self);
    if (!timerMayRun(*n))
        return;
    // The tick shares the mode, the targets and m_sendStatus with the input handlers, hence the
    // node mutex.
    MutexLock lock(n->m_nodeMutex);
    n->tick();
}

void NodePilotOvlNke::retryRequestedMode()
{
    if (!m_ucMode || !m_ucModeInit)
        return;
    const int requested = m_ucMode->asInteger();
    // The pilot is in the requested mode: the count is reset so that a later request starts with
    // its full number of attempts.
    if (requested == m_mode) {
        m_modeAttemptFor = -1;
        m_modeAttempts = 0;
        return;
    }
    if (requested != m_modeAttemptFor) {
        m_modeAttemptFor = requested;
        m_modeAttempts = 0;
        m_modeRefused = false;
    }
    // One attempt per correction period, so that a pilot that refuses the
    // mode does not get the link flooded.
    const uint64_t now = nowUs();
    // Microseconds against MIN_PERIOD in milliseconds. The first attempt goes out at once; with
    // 250 ms and 12 attempts the last leaves after about 2.75 s, and the request is given up about
    // 250 ms later.
    if (m_modeAttempts > 0 && now - m_lastModeAttemptUs < uint64_t(MIN_PERIOD) * 1000)
        return;
    if (m_modeAttempts < MAX_WAIT_PERIODS) {
        sendModeChange(uint8_t(requested));
        ++m_modeAttempts;
        m_lastModeAttemptUs = now;
        return;
    }
    Log << getName() << ": the pilot did not take mode " << requested << " after " << uint32_t(MAX_WAIT_PERIODS)
        << " attempts, it stays in mode " << uint32_t(m_mode) << std::endl;
    m_modeRefused = true;
    setState(WARNING, "Pilot refused mode " + std::to_string(requested), false);
    m_modeAttemptFor = -1;
    m_modeAttempts = 0;
    // Puts the value back to the pilot's actual mode, otherwise the next tick would start the
    // attempts again. m_modeRefused stays set until a different mode is requested, which keeps the
    // warning from being replaced in onInput().
    m_ucMode->setVal(int(m_mode));
    m_sendStatus = true;
}

void NodePilotOvlNke::tick()
{
    retryRequestedMode();
    // Every 50th tick sends a status even if nothing changed. Changes in between only set
    // m_sendStatus, so several within one tick period give a single status.
    if (++m_statusCycleCounter > 49) {
        m_statusCycleCounter = 0;
        m_sendStatus = true;
    }
    if (m_sendStatus) {
        m_sendStatus = false;
        sendStatus();
    }
}

void NodePilotOvlNke::sendStatus()
{
    NodeData& out = m_nodeData[STATUS_OUTPUT];
    out["Mode"] = m_modeStr;
    // 1 for an engaged pilot in Heading, 2 in TrueWind, 0 in all other cases. This local hides the
    // function pilotMode() within this method.
    int32_t pilotMode = 0;
    if (m_pilotEngaged && m_modeStr == "Heading")
        pilotMode = 1;
    else if (m_pilotEngaged && m_modeStr == "TrueWind")
        pilotMode = 2;
    out["PilotMode"] = pilotMode;
    out["OverlayDisengageEvent"] = m_disengageEvent;
    // Reset once published, so each event appears in one status only.
    m_disengageEvent = "None";
    out["OverlayEngaged"] = m_ovlEngaged;
    out["PilotEngaged"] = m_pilotEngaged;
    out["PilotSuperModeOn"] = m_superModeOn;
    out["UserTarget"] = m_userTarget;
    out["CorrectedTarget"] = m_correctedTarget;
    out["FeedbackTarget"] = m_sailNetConsigne;
    out["PilotComTimeout"] = false;
    out["InvalidOffsetCount"] = int32_t(m_invalidOffsetCount);
    out["InvalidUserTargetCount"] = int32_t(m_invalidUserTargetCount);

    NodeData& options = m_nodeData[OPTIONS_OUTPUT];
    options["PilotTable"] = m_pilotTable;
    options["Gust"] = m_gust;
    options["Boost"] = m_boost;
    options["Surf"] = m_surf;
    send(&out, STATUS_OUTPUT);
    send(&options, OPTIONS_OUTPUT);
}
