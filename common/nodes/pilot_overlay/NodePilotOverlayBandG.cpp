/*
 * Steers an autopilot by event messages so that its target follows the user's target plus an
 * overlay's deviation. The pilot's reports give its mode and present target; while the overlay is
 * engaged, each accepted report is compared with the wanted target and answered with at most one
 * small step. Buttons and events from the pilot move the user's target or disengage the overlay. A
 * timer sends the status and repeats the Select_Me request, and it shares its state with the
 * time-out callbacks under the node mutex.
 */
#include "nodes/pilot_overlay/NodePilotOverlayBandG.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TimerGate.h"
#include "nodes/pilot_overlay/PilotMessages.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <chrono>
#include <cmath>

CORVANE_NODE_KIND(NodePilotOverlayBandG, "pilot_overlay_bandg");

namespace {

// Outputs whose unit follows the mode in sendStatus(): a signed angle in wind mode, a full circle
// in heading mode.
constexpr const char* TARGET_VALUES[] = {"FeedbackTarget", "UserTarget", "CorrectedTarget"};
// Both texts are compared exactly; any other or missing text counts as not automatic, or as not in
// wind mode.
constexpr const char* STEERING_AUTO = "Heading Control";
constexpr const char* WIND_CONTROL = "In_wind_control";
// A wind reference in this narrow band is what the pilot reports without
// one; it is not a target.
constexpr float NO_WIND_REFERENCE_LOW = -172.259f, NO_WIND_REFERENCE_HIGH = -172.258f;
constexpr float TEN_DEGREE_CHANGE = 5.0f; // a change event beyond this is a 10-degree one

bool isText(const NodeData* msg, const char* name) { return msg->has(name) && msg->get(name).isString(); }

// The steady clock is used so that setting the system time cannot make the pilot look silent.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// NaN marks a target or reference not received yet. Comparisons with it are false, so the
// variation checks let the first value through.
NodePilotOverlayBandG::NodePilotOverlayBandG(const Json::Value& object)
    : PilotOverlayNode(object), m_engagedTarget(NAN), m_target(NAN), m_windReference(NAN),
      m_headingToSteer(NAN)
{
    m_nodeData[CHANGE_REF_OUTPUT]["Autopilot_ChangeReferenceAngle"].setUnit(PhysicalUnit::ANGULAR_DEGREES_180);
}

// The timer callback holds a plain pointer to this node, so the timer has to stop before the
// members go.
NodePilotOverlayBandG::~NodePilotOverlayBandG() { m_timer.stop(); }

bool NodePilotOverlayBandG::connect()
{
    if (m_valid && !disabled() && getState() != ERROR)
        m_timer.create("Timer-" + getName(), TIMER_PERIOD_US, &NodePilotOverlayBandG::timerCallback, this);
    return Node::connect();
}

void NodePilotOverlayBandG::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodePilotOverlayBandG::onStop()
{
    Node::onStop();
    m_timer.stop();
}

// ---- Events to the pilot -----------------------------------------------------

void NodePilotOverlayBandG::writeEventHeader(NodeData& out)
{
    // Read for each event, so the events follow the pilot when its address changes.
    out["DestinationAddress"] = int32_t(m_addrN2kSailPilot);
    out["DataUserGroup"] = std::string("No group");
    out["EventType"] = std::string("Autopilot");
}

void NodePilotOverlayBandG::sendPilotCtrlMode(int cmd)
{
    NodeData& out = m_nodeData[EVENT_OUTPUT];
    writeEventHeader(out);
    switch (cmd) {
    case CMD_Stby:
        out["Event"] = std::string("Autopilot_Standby_mode");
        break;
    case CMD_Hdg:
        out["Event"] = std::string("Autopilot_Heading_mode");
        break;
    case CMD_Wind:
        out["Event"] = std::string("Autopilot_Wind_mode");
        break;
    default:
        break;
    }
    send(&out, EVENT_OUTPUT);
}

void NodePilotOverlayBandG::sendSelectMe()
{
    NodeData& out = m_nodeData[EVENT_OUTPUT];
    writeEventHeader(out);
    out["Event"] = std::string("Select_Me");
    send(&out, EVENT_OUTPUT);
}

void NodePilotOverlayBandG::sendPilotChangeRef(int cmd)
{
    NodeData& out = m_nodeData[CHANGE_REF_OUTPUT];
    writeEventHeader(out);
    out["Event"] = std::string("Autopilot_Change_Reference");
    const bool port = cmd == CMD_Port1 || cmd == CMD_Port10;
    const bool one = cmd == CMD_Port1 || cmd == CMD_Stbd1;
    // The range test needs the four step commands to be consecutive in the enum, from CMD_Port1 to
    // CMD_Stbd10. CMD_Stbd10, for one, gives "Starboard" with STEP_10.
    if (cmd >= CMD_Port1 && cmd <= CMD_Stbd10) {
        out["Autopilot_ChangeReferenceDirection"] = std::string(port ? "Port" : "Starboard");
        out["Autopilot_ChangeReferenceAngle"] = one ? STEP_1 : STEP_10;
    }
    send(&out, CHANGE_REF_OUTPUT);
}

// ---- Inputs --------------------------------------------------------------------

void NodePilotOverlayBandG::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    switch (input) {
    case CtrlPort:
        handleControl(msg);
        break;
    case pilotCtrlHeartbeatPort:
        handlePilotCtrlHeartbeat(msg);
        break;
    case pilotCtrlPort:
        handlePilotCtrl(msg);
        break;
    case sailingModePort:
        // Another device's reports neither steer nor pace the heartbeat.
        if (fromPilot(msg)) {
            handleSailingMode(msg);
            handleTick();
        }
        break;
    case hdgTrackControlPort:
        m_autopilotMsgRecived = true;
        if (fromPilot(msg))
            handleHdgTrackControl(msg);
        // Sent once, after fromPilot() has had the chance to learn the address that the event
        // carries.
        if (!m_initSelectMe) {
            sendSelectMe();
            m_initSelectMe = true;
        }
        break;
    default:
        // Needs the button inputs to be numbered without a gap, as handleInputButton() uses the
        // distance from ButtonM10 as an index. A value that is not boolean leaves the button's
        // memory alone.
        if (input >= ButtonM10 && input <= ButtonMode) {
            const NodeDataValue* v = pilotmsg::firstValue(msg);
            if (v && v->isBoolean())
                handleInputButton(input, v->asBoolean());
        }
        break;
    }
    refreshState();
}

void NodePilotOverlayBandG::refreshState()
{
    // Returning keeps the state set by whichever check failed. OPERATIONAL comes back only when
    // the pilot has been heard, no pilot input is timed out and no target or offset is held as
    // invalid.
    if (!m_autopilotMsgRecived || m_timedOutPorts != 0 || m_invalidOffset || m_invalidWindTargetTarget ||
        m_invalidHeadingTarget)
        return;
    // The warning outlasts the message that caused it, or the pilot's own next report would wipe
    // it out at once.
    if (m_otherSourceSeen && steadyMs() - m_lastOtherSourceMs < OTHER_SOURCE_WARNING_MS)
        setState(WARNING, m_otherSourceReason, false);
    else
        setState(OPERATIONAL, "", false);
}

bool NodePilotOverlayBandG::pilotSilent(int64_t nowMs) const
{
    // The time-out configured on the pilot's reports, the longer of the two.
    const int64_t configured =
        int64_t(std::max(m_tout.input[sailingModePort].timeoutVal, m_tout.input[hdgTrackControlPort].timeoutVal));
    // With configured time-outs of 0 and 3000 the limit is 3000 ms; with both at 0 it is
    // PILOT_SILENCE_MS.
    return nowMs - m_lastPilotReportMs > (configured > 0 ? configured : PILOT_SILENCE_MS);
}

bool NodePilotOverlayBandG::fromPilot(const NodeData* msg)
{
    // A feed without addresses (the input node filtered to one device):
    // every report is the pilot's.
    if (!msg->has("SourceAddress"))
        return true;
    const NodeDataValue& source = msg->get("SourceAddress");
    // Only the low byte counts, and -1 stands for a source that is no integer, which the range
    // test below refuses.
    const int address = source.isInteger() ? (source.asInteger() & 0xFF) : -1;
    const int64_t now = steadyMs();
    if (address >= 0 && address <= MAX_DEVICE_ADDRESS) {
        const bool known = m_addrN2kSailPilot != NO_ADDRESS;
        // The first device to report becomes the pilot and keeps the role while it goes on
        // reporting. Another device takes over only once the pilot's input timed out or its last
        // accepted report is too old, so two devices reporting together cannot steer in turn.
        if (!known || address == m_addrN2kSailPilot || m_pilotLost || pilotSilent(now)) {
            const bool changed = known && address != m_addrN2kSailPilot;
            if (changed) {
                Log << getName() << ": the pilot at address " << int(m_addrN2kSailPilot)
                    << " fell silent, the pilot is now at address " << address << std::endl;
                // Targets taken from the former pilot are not this one's.
                if (m_ovlEngaged)
                    disengage("PilotComTimeout");
            }
            if (changed || !known)
                m_sendStatus = true;
            // The address must be stored before sendSelectMe() below, whose header would otherwise
            // still name the former pilot.
            m_addrN2kSailPilot = uint8_t(address);
            m_pilotLost = false;
            m_lastPilotReportMs = now;
            // The new pilot is asked to take this controller, as the first one was.
            if (changed)
                sendSelectMe();
            return true;
        }
    }
    // Reached by an unusable address, or by a second device while the pilot is still reporting.
    // The report is counted and shown, and the pilot's silence time is not reset by it.
    ++m_ignoredReportCount;
    m_otherSourceSeen = true;
    m_lastOtherSourceMs = now;
    const std::string from = address >= 0 ? std::to_string(address) : source.toString();
    m_otherSourceReason =
        address > MAX_DEVICE_ADDRESS || address < 0
            ? "Pilot reports from address " + from + " ignored: no device address"
            : "Pilot reports from address " + from + " ignored: the pilot is at address " +
                  std::to_string(int(m_addrN2kSailPilot));
    setState(WARNING, m_otherSourceReason, false);
    m_sendStatus = true;
    return false;
}

float NodePilotOverlayBandG::wrapTarget(float angle) const
{
    // In heading mode 350 + 20 gives 10; in wind mode 170 + 20 gives -170.
    return m_modeWind ? MathUtils::modulo180(angle) : MathUtils::modulo360(angle);
}

bool NodePilotOverlayBandG::engageConditionsRespected() const
{
    // The target flag is set by a feedback report and cleared by disengage(), as is the deviation,
    // so engaging again takes a fresh report and a fresh deviation.
    return m_modeAuto && m_engagedTargetInitialized && !std::isnan(m_deviation) && m_timedOutPorts == 0;
}

void NodePilotOverlayBandG::disengage(const char* event)
{
    // The event waits here until sendStatus() reports it, and a second one before that replaces
    // it. It is recorded even when no overlay was engaged.
    m_disengageEvent = event;
    m_ovlEngaged = false;
    m_engagedTargetInitialized = false;
    m_deviation = NAN;
    m_engagedTarget = NAN;
}

void NodePilotOverlayBandG::handlePilotCtrlHeartbeat(const NodeData* msg)
{
    const std::string group = isText(msg, "DataUserGroup") ? msg->get("DataUserGroup").asString() : std::string();
    const std::string type = isText(msg, "EventTypeID") ? msg->get("EventTypeID").asString() : std::string();
    // Each heartbeat restarts the count in tick(), so Select_Me is repeated only after these
    // heartbeats have stayed away for SELECT_ME_PERIODS ticks.
    if (group == "AP group" && (type == "Rudder B" || type == "Autopilot B"))
        m_selectPilotCtrlTimer = 0;
}

void NodePilotOverlayBandG::handlePilotCtrl(const NodeData* msg)
{
    if (!isText(msg, "Event") || !isText(msg, "EventType"))
        return;
    const std::string event = msg->get("Event").asString();
    if (event == "Autopilot_Change_Reference") {
        if (msg->get("EventType").asString() == "Autopilot" && isText(msg, "Autopilot_ChangeReferenceDirection")) {
            const float angle = pilotmsg::scalar(msg, "Autopilot_ChangeReferenceAngle");
            // A change of 1 to port turns a user heading target of 0 into 359 and keeps the
            // overlay engaged; a change of 10 disengages it with the event "Port10".
            const bool port = msg->get("Autopilot_ChangeReferenceDirection").asString() == "Port";
            // An angle that is no number moves nothing; a large one counts
            // as a 10-degree change whatever its sign.
            if (std::fabs(angle) > TEN_DEGREE_CHANGE)
                disengage(port ? "Port10" : "Starboard10");
            else if (!std::isnan(angle) && m_ovlEngaged)
                changeEngagedTarget(port ? -angle : angle);
        }
    } else if (event == "Autopilot_Heading_mode" || event == "Autopilot_Wind_mode") {
        // The user's target belongs to the mode it was taken in, so a mode event ends the
        // engagement without waiting for the pilot's report of the new mode.
        disengage("ChangeMode");
    } else if (event == "Autopilot_Tack_Gybe") {
        disengage("TackGybe");
    } else if (event == "Autopilot_Standby_mode") {
        disengage("PilotDisengage");
    }
    m_sendStatus = true;
}

void NodePilotOverlayBandG::changeEngagedTarget(float delta) { m_engagedTarget = wrapTarget(delta + m_engagedTarget); }

void NodePilotOverlayBandG::handleSailingMode(const NodeData* msg)
{
    const bool wind = pilotmsg::text(msg, "Autopilot_SailingMode") == WIND_CONTROL;
    // Compares the report with the known mode, so a change made on the pilot itself is also caught
    // when no event announced it.
    if (wind != m_modeWind) {
        disengage("ChangeMode");
        m_sendStatus = true;
    }
    m_modeWind = wind;
    if (!wind)
        return;
    const float raw = pilotmsg::scalar(msg, "Autopilot_WindReference");
    // Keeps the last reference instead of steering towards a value that is no target.
    if (std::isnan(raw) || (raw > NO_WIND_REFERENCE_LOW && raw < NO_WIND_REFERENCE_HIGH))
        return;
    const float reference = MathUtils::modulo180(raw);
    // The difference is wrapped, so going from 179 to -179 counts as 2 degrees, not 358. A refused
    // reference is not stored: later reports are still measured against the last accepted one, and
    // no step is sent until one is close enough.
    if (m_ovlEngaged &&
        std::fabs(MathUtils::modulo180(m_windReference - reference)) > float(m_userTargetMaxVariation)) {
        setState(WARNING, "WindReference variation is above UserTargetMaxVariation", false);
        m_invalidWindTargetTarget = true;
        ++m_invalidWindTargetCount;
        m_sendStatus = true;
        return;
    }
    m_invalidWindTargetTarget = false;
    // The reference is followed only under automatic steering, but it is stored below in either
    // case.
    if (m_modeAuto)
        processFeedbackTarget(reference);
    if (!MathUtils::float_equals(reference, m_windReference, 3))
        m_sendStatus = true;
    m_windReference = reference;
}

void NodePilotOverlayBandG::handleHdgTrackControl(const NodeData* msg)
{
    const bool automatic = pilotmsg::text(msg, "SteeringMode") == STEERING_AUTO;
    if (!automatic) {
        // Only the change out of automatic disengages. Repeated reports of a pilot in standby
        // would otherwise raise "PilotDisengage" each time.
        if (m_modeAuto) {
            disengage("PilotDisengage");
            m_sendStatus = true;
        }
        m_modeAuto = false;
        m_engagedTarget = m_target = NAN;
        return;
    }
    if (!m_modeAuto)
        m_sendStatus = true;
    // Set before the heading is read, so a report without a usable heading still counts as
    // automatic steering.
    m_modeAuto = true;
    const float raw = pilotmsg::scalar(msg, "HeadingToSteer");
    if (std::isnan(raw))
        return;
    const float heading = MathUtils::modulo360(raw);
    // The same rule as for the wind reference: from 359 to 1 is a variation of 2 degrees, and a
    // refused heading leaves the stored one in place.
    if (m_ovlEngaged &&
        std::fabs(MathUtils::modulo180(m_headingToSteer - heading)) > float(m_userTargetMaxVariation)) {
        setState(WARNING, "HeadingToSteer variation is above UserTargetMaxVariation", false);
        m_invalidHeadingTarget = true;
        ++m_invalidHeadingTargetCount;
        m_sendStatus = true;
        return;
    }
    m_invalidHeadingTarget = false;
    // In wind mode the wind reference is the feedback, so a heading must not be taken as the
    // target there.
    if (!m_modeWind)
        processFeedbackTarget(heading);
    if (!MathUtils::float_equals(heading, m_headingToSteer, 3))
        m_sendStatus = true;
    m_headingToSteer = heading;
}

void NodePilotOverlayBandG::processFeedbackTarget(float feedback)
{
    if (!m_ovlEngaged) {
        // The user's target follows the pilot until the overlay engages.
        m_engagedTarget = m_target = feedback;
        m_engagedTargetInitialized = true;
        return;
    }
    // With a user target of 100, a deviation of 5 and feedback of 103, the target is 105 and the
    // error 2, which calls for a step to starboard if it is above MIN_STEP. One report causes one
    // step at most, so a larger error is closed over several reports.
    m_target = wrapTarget(m_engagedTarget + m_deviation);
    // Wrapping takes the short way round: a target of 2 against feedback of 358 is an error of 4
    // to starboard, not 356 to port.
    const float e = MathUtils::modulo180(m_target - feedback);
    if (std::fabs(e) > MIN_STEP)
        sendPilotChangeRef(e > 0 ? CMD_Stbd1 : CMD_Port1);
}

void NodePilotOverlayBandG::handleInputButton(uint8_t port, bool value)
{
    bool& previous = m_rs_prevBpVal[port - ButtonM10];
    // A button acts once per press; the new value is stored before the early return, so a release
    // is remembered too.
    const bool rising = value && !previous;
    previous = value;
    if (!rising)
        return;
    m_sendStatus = true;
    // Without automatic steering there is no target to move, so of all the buttons only Auto does
    // something.
    if (!m_modeAuto) {
        if (port == ButtonAuto)
            sendPilotCtrlMode(CMD_Hdg);
        return;
    }
    // In wind mode the buttons act the other way round on the target.
    const int towardsMinus = m_modeWind ? CMD_Stbd1 : CMD_Port1;
    const int towardsPlus = m_modeWind ? CMD_Port1 : CMD_Stbd1;
    switch (port) {
    case ButtonM10:
    case ButtonP10: {
        const bool minus = port == ButtonM10;
        // The minus button gives Port10 in heading mode and Stbd10 in wind mode. The event
        // reported below names the side commanded, not the button.
        const int cmd = (minus != m_modeWind) ? CMD_Port10 : CMD_Stbd10;
        sendPilotChangeRef(cmd);
        disengage(cmd == CMD_Port10 ? "Port10" : "Starboard10");
        break;
    }
    case ButtonM1:
    case ButtonP1: {
        const bool minus = port == ButtonM1;
        sendPilotChangeRef(minus ? towardsMinus : towardsPlus);
        // The user's target moves together with the pilot's, or the next report would be seen as
        // an error and the step undone. In wind mode the minus button sends a starboard step and
        // adds 1.
        if (m_ovlEngaged)
            changeEngagedTarget((minus != m_modeWind) ? -1.0f : 1.0f);
        break;
    }
    case ButtonStby:
        sendPilotCtrlMode(CMD_Stby);
        disengage("PilotDisengage");
        break;
    case ButtonAuto:
        sendPilotCtrlMode(CMD_Hdg);
        break;
    case ButtonMode:
        // m_modeWind is not changed here; it follows the pilot's next sailing-mode report.
        sendPilotCtrlMode(m_modeWind ? CMD_Hdg : CMD_Wind);
        disengage("ChangeMode");
        break;
    default:
        break;
    }
}

void NodePilotOverlayBandG::handleTick()
{
    m_flipFlopTimer = !m_flipFlopTimer;
    if (m_flipFlopTimer)
        return; // one heartbeat every second sailing-mode message
    NodeData& beat = m_nodeData[HEARTBEAT_OUTPUT];
    beat["ModeData"] = int32_t(0);
    beat["DataUserGroup"] = int32_t(100);
    // The two heartbeat types take turns; they are the same two that handlePilotCtrlHeartbeat()
    // looks for.
    beat["EventTypeID"] = std::string(m_flipFlop65305 ? "Rudder B" : "Autopilot B");
    m_flipFlop65305 = !m_flipFlop65305;
    send(&beat, HEARTBEAT_OUTPUT);
    // Counts heartbeats, not reports, so a request goes out once in 2 x HEARTBEATS_PER_REQUEST
    // accepted sailing-mode reports.
    if (++m_count5s < HEARTBEATS_PER_REQUEST)
        return;
    m_count5s = 0;
    // Written every time, so that the request follows the pilot's address.
    NodeData& request = m_nodeData[STATUS_BITS_OUTPUT];
    request["DestinationAddress"] = int32_t(m_addrN2kSailPilot);
    request["Req_Autopilot_StatusBits"] = int32_t(0);
    send(&request, STATUS_BITS_OUTPUT);
}

// ---- Time-outs ------------------------------------------------------------------

bool NodePilotOverlayBandG::isPilotPort(uint16_t port)
{
    return port == pilotCtrlPort || port == sailingModePort || port == hdgTrackControlPort;
}

void NodePilotOverlayBandG::onTimeoutTriggerCb(bool input, uint16_t port)
{
    if (input && isPilotPort(port)) {
        MutexLock lock(m_nodeMutex);
        // Each pilot input has its own bit, so one coming back does not hide another that is still
        // silent. The 8-bit mask needs these port numbers to stay below 8.
        m_timedOutPorts = uint8_t(m_timedOutPorts | (1u << port));
        disengage("PilotComTimeout");
        m_sendStatus = true;
        // The pilot's own reports stopped: whichever device reports next is
        // the pilot (events still go to the last one until then).
        if (port == sailingModePort || port == hdgTrackControlPort)
            m_pilotLost = true;
    }
    Node::onTimeoutTriggerCb(input, port);
}

void NodePilotOverlayBandG::onTimeoutExitCb(bool input, uint16_t port)
{
    if (input && isPilotPort(port)) {
        MutexLock lock(m_nodeMutex);
        // Kept from before the bit is cleared, so that Select_Me goes out only on the change from
        // some input missing to none.
        const bool wasDisconnected = m_timedOutPorts != 0;
        m_timedOutPorts = uint8_t(m_timedOutPorts & ~(1u << port));
        // Back only once every pilot input is.
        if (wasDisconnected && m_timedOutPorts == 0) {
            m_sendStatus = true;
            sendSelectMe();
        }
    }
    Node::onTimeoutExitCb(input, port);
}

// ---- Timer ------------------------------------------------------------------------

void NodePilotOverlayBandG::timerCallback(void* self)
{
    NodePilotOverlayBandG* n = static_cast<NodePilotOverlayBandG*>(self);
    if (!timerMayRun(*n))
        return;
    MutexLock lock(n->m_nodeMutex);
    n->tick();
}

void NodePilotOverlayBandG::tick()
{
    // Counts timer ticks since the last heartbeat or request, so with no heartbeat at all the
    // request repeats at this interval.
    if (++m_selectPilotCtrlTimer >= SELECT_ME_PERIODS) {
        m_selectPilotCtrlTimer = 0;
        sendSelectMe();
    }
    if (++m_statusCycleCounter >= STATUS_PERIODS) {
        m_statusCycleCounter = 0;
        m_sendStatus = true;
    }
    // Several changes between two ticks end up in a single status message.
    if (m_sendStatus) {
        m_sendStatus = false;
        sendStatus();
    }
}

void NodePilotOverlayBandG::sendStatus()
{
    NodeData& out = m_nodeData[STATUS_OUTPUT];
    out["PilotEngaged"] = m_modeAuto;
    out["PilotSuperModeOn"] = false;
    if (!m_modeAuto) {
        out["Mode"] = std::string("Stop");
        out["PilotMode"] = int32_t(0);
        out["FeedbackTarget"] = float(NAN);
    } else {
        out["Mode"] = std::string(m_modeWind ? "TrueWind" : "Heading");
        out["PilotMode"] = int32_t(m_modeWind ? 2 : 1);
        out["FeedbackTarget"] = m_modeWind ? m_windReference : m_headingToSteer;
        // Set on each status, since the output data is reused and the mode may have changed since
        // the last one.
        for (const char* name : TARGET_VALUES)
            out[name].setUnit(m_modeWind ? PhysicalUnit::ANGULAR_DEGREES_180 : PhysicalUnit::ANGULAR_DEGREES_360);
    }
    out["OverlayEngaged"] = m_ovlEngaged;
    out["OverlayDisengageEvent"] = m_disengageEvent;
    // The event appears in one status message only. NodeOverlayManager deselects its overlays on
    // events such as "Port10", so a repeated one would cancel a later selection.
    m_disengageEvent = "None";
    out["UserTarget"] = m_engagedTarget;
    out["CorrectedTarget"] = m_target;
    out["PilotComTimeout"] = m_timedOutPorts != 0;
    out["InvalidOffsetCount"] = int32_t(m_invalidOffsetCount);
    out["InvalidWindTargetCount"] = int32_t(m_invalidWindTargetCount);
    out["InvalidHeadingTargetCount"] = int32_t(m_invalidHeadingTargetCount);
    out["IgnoredReportCount"] = int32_t(m_ignoredReportCount);
    out["PilotAddress"] = int32_t(m_addrN2kSailPilot);
    send(&out, STATUS_OUTPUT);
}
