/*
 * Decides which overlay's offset reaches the autopilot and what the displays show. onInput applies
 * one message to the overlay states, then works out the safety priority, the managed states and
 * the control values in that order, as each step reads what the one before it wrote. It sends
 * nothing itself: changes raise the m_bSend flags, and the timer's tick() sends what is flagged.
 * The selected state is the user's wish, the required state the overlay's own request, and the
 * managed state the outcome of both.
 */
#include "nodes/pilot_overlay/NodeOverlayManager.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TimerGate.h"
#include "nodes/TopologyFile.h"
#include "nodes/pilot_overlay/PilotMessages.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <cmath>

CORVANE_NODE_KIND(NodeOverlayManager, "overlay_manager");

namespace {

constexpr uint8_t CONTROL_OUTPUT = 0;
constexpr uint8_t STATUS_OUTPUT = 1;
constexpr uint8_t FIRST_STATE_OUTPUT = 2;

// Indexed by OverlayState.
const char* const STATE_NAMES[] = {"undef", "off", "stall", "paused", "on", "standby", "active"};
// A state added to the enum needs an entry at the same position in all three tables, and the
// bounds in stateName() and colour() must then reach its value.
const char* const SAFETY_COLOURS[] = {"dimgray", "dimgray", "dimgray", "orange", "dimgray", "lime", "red"};
const char* const PERFO_COLOURS[] = {"dimgray", "dimgray", "dimgray", "orange", "dimgray", "dimgray", "lime"};

struct RequiredStateName {
    const char* text;
    NodeOverlayManager::OverlayState state;
};
// The only requests an overlay can make. Texts such as "paused" or "stall" are refused, since
// those states are not an overlay's to choose.
const RequiredStateName REQUIRED_STATES[] = {
    {"off", NodeOverlayManager::STATE_OFF},
    {"on", NodeOverlayManager::STATE_ON},
    {"standby", NodeOverlayManager::STANDBY},
    {"active", NodeOverlayManager::ACTIVE},
};

// A performance overlay steers as soon as it is on, not just when active. Paused and standby
// overlays do not contribute an offset.
bool engagedState(NodeOverlayManager::OverlayState s)
{
    return s == NodeOverlayManager::STATE_ON || s == NodeOverlayManager::ACTIVE;
}

} // namespace

const char* NodeOverlayManager::stateName(OverlayState s)
{
    return s >= UNDEF && s <= ACTIVE ? STATE_NAMES[s] : STATE_NAMES[UNDEF];
}

const char* NodeOverlayManager::colour(OverlayType type, OverlayState s)
{
    if (s < UNDEF || s > ACTIVE)
        s = UNDEF;
    return type == SAFETY ? SAFETY_COLOURS[s] : PERFO_COLOURS[s];
}

NodeOverlayManager::NodeOverlayManager(const Json::Value& object) : Node(object)
{
    // Returning here leaves the overlay count at zero, and the ERROR state keeps connect() from
    // creating the timer.
    if (!NodeRevision::matches(object, 2)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    m_nodeData[CONTROL_OUTPUT]["Offset"].setUnit(PhysicalUnit::ANGULAR_DEGREES_180);

    const Json::Value& list = TopologyFile::at(object, "listOfOverlay");
    if (list.isNull()) {
        setState(WARNING, "Error: No overlay configured ", false);
        return;
    }
    if (!list.isArray()) {
        setState(ERROR, "Error: listOfOverlay is not a list", true);
        return;
    }
    for (Json::ArrayIndex k = 0; k < list.size(); ++k) {
        if (m_iNumberOfOverlay >= MAX_OVRL_NBR) {
            setState(ERROR,
                     "Error: Maximum number of overlay is reached (max =" + std::to_string(MAX_OVRL_NBR) + ").",
                     true);
            break;
        }
        const Json::Value& entry = TopologyFile::at(list, k);
        const std::string pref = entry.isObject() ? TopologyFile::member(entry, "pref") : std::string();
        // Anything but the exact text "Safety", a missing "pref" included, makes a performance
        // overlay. Even an entry that is no object takes a number, so the inputs and outputs of
        // later overlays do not shift.
        m_overlays[m_iNumberOfOverlay++].m_iType = pref == "Safety" ? SAFETY : PERFO;
    }
}

bool NodeOverlayManager::connect()
{
    if (!disabled() && getState() != ERROR)
        m_timer.create("Timer-" + getName(), TIMER_PERIOD_US, &NodeOverlayManager::timerCallback, this);
    return Node::connect();
}

void NodeOverlayManager::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeOverlayManager::onStop()
{
    Node::onStop();
    m_timer.stop();
}

void NodeOverlayManager::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_iStarted) {
        m_iStarted = true;
        setState(OPERATIONAL, "", false);
    }
    const int n = m_iNumberOfOverlay;
    // With three overlays, input 0 is the pilot, 1 to 3 are buttons and 4 to 6 are overlay
    // messages, so input 5 is overlay index 1. A higher input changes no overlay, but the states
    // are still worked out again.
    if (input == 0)
        HandlePilotOverlayMsg(msg);
    else if (input <= n)
        ToogleSelectedState(msg, int8_t(input - 1));
    else if (input <= 2 * n)
        HandleOverlayMsg(msg, int8_t(input - n - 1));

    // Must come before ManageManagedSate, which compares each overlay's index with this priority.
    m_iOverlayPriority = IsSafetyOverlayTriggered();
    ManageManagedSate();

    bool feedbackError = false;
    for (int8_t i = 0; i < m_iNumberOfOverlay; ++i) {
        OverlayStates& o = m_overlays[i];
        // The feedback error raised by a button press lasts until that overlay has sent a required
        // state; one such error left is enough to hold back OPERATIONAL.
        if (o.m_iRequiredState != UNDEF)
            o.m_bOvlFbError = false;
        feedbackError = feedbackError || o.m_bOvlFbError;
    }
    if (!feedbackError)
        setState(OPERATIONAL, "", false);

    ProcessOverlayControl();
}

void NodeOverlayManager::HandlePilotOverlayMsg(const NodeData* msg)
{
    const std::string mode = pilotmsg::text(msg, "Mode");
    if (mode.empty()) {
        setState(ERROR, "AutoPilot Mode not readable on port 1", false);
        return;
    }
    const std::string event = pilotmsg::text(msg, "OverlayDisengageEvent");
    if (event.empty()) {
        setState(ERROR, " Disengage Event not readable on port 1", false);
        return;
    }
    struct Flag {
        const char* name;
        const char* error;
        bool value;
    };
    Flag flags[] = {
        {"PilotEngaged", "AutoPilot engagement not readable on port 1", false},
        {"PilotSuperModeOn", "PilotSuperModeOn not readable on port 1", false},
        {"PilotComTimeout", "PilotComTimeout not readable on port 1", false},
    };
    // The selections are touched only after all five fields were read, so an unreadable message
    // leaves them as they were.
    for (Flag& f : flags) {
        if (!msg->has(f.name) || !msg->get(f.name).isBoolean()) {
            setState(ERROR, f.error, false);
            return;
        }
        f.value = msg->get(f.name).asBoolean();
    }
    const bool engaged = flags[0].value, superMode = flags[1].value, comTimeout = flags[2].value;
    const bool keep = (mode == "TrueWind" || mode == "Heading") && engaged && !comTimeout &&
                      (event == "None" || event == "EngageOverlayInput") && !superMode;
    // Any other event, such as "Port10" or "ChangeMode", deselects all overlays even while the
    // pilot stays engaged. The user then has to press a button again to bring one back.
    if (!keep)
        for (int8_t i = 0; i < m_iNumberOfOverlay; ++i)
            m_overlays[i].m_iSelectedState = STATE_OFF;
}

void NodeOverlayManager::ToogleSelectedState(const NodeData* msg, int8_t i)
{
    OverlayStates& o = m_overlays[i];
    const NodeDataValue* v = pilotmsg::firstValue(msg);
    const bool pressed = v && v->isBoolean() && v->asBoolean();
    // Only the change from released to pressed toggles. A held button that repeats true does
    // nothing more, and a value that is not boolean counts as released.
    if (pressed && !o.m_bPBMemo) {
        if (o.m_iSelectedState == STATE_ON) {
            o.m_iSelectedState = STATE_OFF;
        } else {
            // Remembered for performance overlays only: ManageManagedSate switches off those that
            // are not the last selected, while several safety overlays can stay selected together.
            if (o.m_iType == PERFO)
                m_iOvelayLastSelected = i;
            if (o.m_iRequiredState == UNDEF || o.m_iRequiredState == STATE_OFF) {
                o.m_activationFailed = true;
                m_sActivationMsg = "Activation impossible";
                m_bSendStatus = true;
                // Each failed press starts the display time again: 150 ticks of 20 ms.
                m_activationMsgTimer = ACTIVATION_MSG_TICKS;
                if (o.m_iRequiredState == UNDEF) {
                    setState(ERROR, "No feedback received from overlay number " + std::to_string(i + 1), false);
                    o.m_bOvlFbError = true;
                }
            }
            // Turned back off by ManageManagedSate while the overlay does
            // not ask to be on.
            o.m_iSelectedState = STATE_ON;
        }
    }
    o.m_bPBMemo = pressed;
}

void NodeOverlayManager::HandleOverlayMsg(const NodeData* msg, int8_t i)
{
    OverlayStates& o = m_overlays[i];
    const std::string required = pilotmsg::text(msg, "RequiredState");
    const float offset = pilotmsg::scalar(msg, "Offset");
    const std::string number = std::to_string(i + 1);
    if (required.empty()) {
        setState(ERROR, "No \"RequiredState\" receveid from overlay number " + number, false);
        return;
    }
    // Both fields are checked before either is stored, so a message without an offset also leaves
    // the required state alone.
    if (std::isnan(offset)) {
        setState(ERROR, "No \"Offset\" value receveid from overlay number " + number, false);
        return;
    }
    o.m_fOffset = offset;
    for (const RequiredStateName& r : REQUIRED_STATES)
        if (required == r.text) {
            o.m_iRequiredState = r.state;
            return;
        }
    setState(ERROR, "Wrong state receveid from overlay", false);
}

int8_t NodeOverlayManager::IsSafetyOverlayTriggered() const
{
    // The lowest index wins: with safety overlays 1 and 3 both selected and asking to be active,
    // the result is 1. An unselected overlay never triggers.
    for (int8_t i = 0; i < m_iNumberOfOverlay; ++i) {
        const OverlayStates& o = m_overlays[i];
        if (o.m_iType == SAFETY && o.m_iSelectedState == STATE_ON && o.m_iRequiredState == ACTIVE)
            return i;
    }
    return -1;
}

void NodeOverlayManager::ManageManagedSate()
{
    const int8_t P = m_iOverlayPriority;
    const int8_t L = m_iOvelayLastSelected;
    for (int8_t i = 0; i < m_iNumberOfOverlay; ++i) {
        OverlayStates& o = m_overlays[i];
        // The branches below test these copies, so that the comparison at the end can tell whether
        // anything changed.
        const OverlayState S0 = o.m_iSelectedState, M0 = o.m_iManagedState, R = o.m_iRequiredState;
        OverlayState S = S0, M = M0;
        // Clears the selection too, so an overlay that asks for "off" and later for "on" again
        // stays off until the user presses its button.
        if (S0 == STATE_OFF || R == UNDEF || R == STATE_OFF) {
            S = M = STATE_OFF;
        } else if (o.m_iType == PERFO) {
            // The order of the tests is the rule: not being the last selected beats a safety
            // pause, which beats the overlay's own request. From off the state first becomes on,
            // even if the overlay asks to be active; the next input makes it active. When no
            // branch applies the state is kept.
            if (i != L)
                S = M = STATE_OFF;
            else if (P >= 0)
                M = PAUSED;
            else if (M0 == STATE_OFF)
                M = STATE_ON;
            else if (R == ACTIVE)
                M = ACTIVE;
            else if (M0 == PAUSED)
                M = STATE_ON;
        } else {
            // The overlay that holds the priority also starts paused. For i = 2 and P = 2 the
            // first pass gives PAUSED, and the next one, no longer coming from off, gives ACTIVE.
            if (M0 == STATE_OFF)
                M = (P >= 0 && P <= i) ? PAUSED : STATE_ON;
            else if (R == ACTIVE && P == i)
                M = ACTIVE;
            else if (P >= 0 && P < i)
                M = PAUSED;
            else if (R == STANDBY)
                M = STANDBY;
            else if (M0 == PAUSED)
                M = STATE_ON;
        }
        if (S != S0 || M != M0) {
            o.m_iSelectedState = S;
            o.m_iManagedState = M;
            m_bSendStatus = true;
            m_bSendStates = true;
        }
    }
}

void NodeOverlayManager::ProcessOverlayControl()
{
    bool engage = false;
    float offset = 0;
    // When several overlays are engaged, the one with the highest number sets the offset. With
    // none engaged the offset returns to 0 and the pilot is told not to engage.
    for (int8_t i = 0; i < m_iNumberOfOverlay; ++i)
        if (engagedState(m_overlays[i].m_iManagedState)) {
            engage = true;
            offset = m_overlays[i].m_fOffset;
        }
    if (!MathUtils::float_equals(offset, m_fOffsetOut, 3) || engage != m_bEngageOverlay)
        m_bSendControl = true;
    m_fOffsetOut = offset;
    m_bEngageOverlay = engage;
}

void NodeOverlayManager::SendControl()
{
    NodeData& out = m_nodeData[CONTROL_OUTPUT];
    out["Offset"] = m_fOffsetOut;
    out["EngageOverlay"] = m_bEngageOverlay;
    send(&out, CONTROL_OUTPUT);
}

void NodeOverlayManager::SendStates()
{
    for (int8_t i = 0; i < m_iNumberOfOverlay; ++i) {
        const uint8_t output = uint8_t(FIRST_STATE_OUTPUT + i);
        NodeData& out = m_nodeData[output];
        out["ManagedState"] = std::string(stateName(m_overlays[i].m_iManagedState));
        send(&out, output);
    }
}

void NodeOverlayManager::SendStatus()
{
    NodeData& out = m_nodeData[STATUS_OUTPUT];
    // The output data is kept between sends, so both values are reset before the loop; otherwise
    // an overlay that is no longer active would still be shown.
    out["EngagedOverlayNumber"] = int32_t(0);
    out["SafetyTriggered"] = false;
    for (int8_t i = 0; i < m_iNumberOfOverlay; ++i) {
        OverlayStates& o = m_overlays[i];
        const std::string prefix = "Overlay" + std::to_string(i + 1);
        out[prefix + "State"] = std::string(colour(o.m_iType, o.m_iManagedState));
        if (o.m_iManagedState == ACTIVE) {
            out["EngagedOverlayNumber"] = int32_t(i + 1);
            if (o.m_iType == SAFETY)
                out["SafetyTriggered"] = true;
        }
        out[prefix + "ActivationFailed"] = o.m_activationFailed;
        // The failure is reported in one status message only.
        o.m_activationFailed = false;
    }
    out["ActivationMsg"] = m_sActivationMsg;
    send(&out, STATUS_OUTPUT);
}

void NodeOverlayManager::timerCallback(void* self)
{
    NodeOverlayManager* n = static_cast<NodeOverlayManager*>(self);
    // The gate is asked before the lock is taken, and tick() runs wholly under the node mutex.
    if (!timerMayRun(*n))
        return;
    MutexLock lock(n->m_nodeMutex);
    n->tick();
}

void NodeOverlayManager::tick()
{
    // Repeats the control output after 50 ticks of 20 ms even when nothing changed; the status
    // below does the same with its own counter.
    if (++m_controlCycleCounter >= CYCLES_PER_SECOND) {
        m_controlCycleCounter = 0;
        m_bSendControl = true;
    }
    if (++m_statusCycleCounter >= CYCLES_PER_SECOND) {
        m_statusCycleCounter = 0;
        m_bSendStatus = true;
    }
    // The message stays 3 s; the counter rests at 0 afterwards.
    if (m_activationMsgTimer > 0 && --m_activationMsgTimer == 0) {
        m_sActivationMsg.clear();
        m_bSendStatus = true;
    }
    // The flags start out true, so the first tick sends all three kinds of output. Each is cleared
    // before its send, so a request raised meanwhile would wait for the next tick instead of being
    // lost.
    if (m_bSendControl) {
        m_bSendControl = false;
        SendControl();
    }
    if (m_bSendStatus) {
        m_bSendStatus = false;
        SendStatus();
    }
    if (m_bSendStates) {
        m_bSendStates = false;
        SendStates();
    }
}
