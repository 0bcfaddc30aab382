/*
 * Turns keypad reports into press events and light requests into keypad commands, paced by a
 * periodic timer. Contact reports only set a pressed flag per key, and light requests enter a
 * bounded queue; the timer's tick consumes both, measuring how long keys are held and sending
 * queued commands one by one. Night mode changes are instead sent straight from the input. Input
 * is ignored until a tick has sent the set-up commands, so nothing works before connect has
 * created the timer and onStart has started it.
 */
#include "nodes/blinkManager/NodeBlinkManager.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <cstdint>

CORVANE_NODE_KIND(NodeBlinkManager, "blinkManager");

namespace {

// Each of these numbers is both the index of the message in m_nodeData and the output it is sent
// on.
constexpr uint8_t OUT_LED = 0;
constexpr uint8_t OUT_KEY = 1;
constexpr uint8_t OUT_BRIGHTNESS = 2;
constexpr uint8_t OUT_BACKLIGHT = 3;
constexpr uint8_t OUT_PERIODIC = 4;
constexpr uint8_t OUT_PERIOD = 5;

// An Integer, or a Float rounded half away from zero, held to 0..255 so that
// an out-of-range number never wraps onto a valid key; false for another
// type, NaN or a missing value.
bool byteValue(const NodeData* msg, const std::string& name, uint8_t& out)
{
    if (name.empty() || !msg->has(name))
        return false;
    const NodeDataValue& v = msg->get(name);
    if (!v.isInteger() && !v.isFloat() && !v.isDouble())
        return false;
    const double d = v.asDouble();
    // NaN fails every ordered comparison, so without this test it would slip past both limits into
    // lround. For other values 300 gives 255, -4 gives 0 and 2.5 gives 3.
    if (std::isnan(d))
        return false;
    out = d <= 0 ? 0 : d >= 255 ? 255 : uint8_t(std::lround(d));
    return true;
}

// A scalar as a whole number held to the int range; false when it is not one.
bool wholeValue(const NodeDataValue& v, long& out)
{
    if (!v.isInteger() && !v.isFloat() && !v.isDouble())
        return false;
    const double d = v.asDouble();
    if (std::isnan(d))
        return false;
    out = d <= -2147483648.0 ? -2147483647L : d >= 2147483647.0 ? 2147483647L : std::lround(d);
    return true;
}

} // namespace

uint8_t NodeBlinkManager::level(long percent)
{
    const long p = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    // Integer division rounds down: 33 gives 2079 / 100 = 20, 50 gives 31, and only 100 reaches
    // 63.
    return uint8_t(p * 63 / 100);
}

NodeBlinkManager::NodeBlinkManager(const Json::Value& object) : Node(object)
{
    // Checked as written: an address of 257 must not read as 1, nor 2.5
    // keys as 2. The first refusal is the node's state.
    std::string refused;
    m_SA = uint8_t(NodeSettings::integer(object, "address", 0, UINT8_MAX, 0, refused));
    const long long keys = NodeSettings::integer(object, "btnNumber", 0, INT32_MAX, 0, refused);
    // The clamp comes before the cast, since 257 cast first would become 1. m_keyNbr thus never
    // exceeds 16, the bound that the loops over the key arrays rely on.
    m_keyNbr = uint8_t(keys > static_cast<long long>(MAX_BUTTONS) ? MAX_BUTTONS : keys);
    const Json::Value& periodic = TopologyFile::at(object, "periodic");
    // Without "periodic", neither "multiplecmd" nor the four levels are read and the members keep
    // their defaults. A "periodic" that is no Boolean counts as false.
    if (!periodic.isNull()) {
        m_periodic = periodic.isBool() && periodic.asBool();
        const Json::Value& multiple = TopologyFile::at(object, "multiplecmd");
        m_multipleCmd = multiple.isBool() && multiple.asBool();
        auto levelSetting = [&](const char* key, uint8_t& out) {
            if (!TopologyFile::at(object, key).isNull())
                out = level(long(NodeSettings::integer(object, key, INT32_MIN, INT32_MAX, 0, refused)));
        };
        levelSetting("dayledlevel", m_dayLedLevel);
        levelSetting("daybacklight", m_dayBackLight);
        levelSetting("nightledlevel", m_nightLedLevel);
        levelSetting("nightbacklight", m_nightBacklight);
    }
    if (!refused.empty()) {
        Log << getName() << ": " << refused << std::endl;
        setState(ERROR, refused, true);
    }
    m_eraseAllStr = TopologyFile::member(object, "eraseAll");
    m_keyCodeStr = TopologyFile::member(object, "keyCode");
    m_ledColorStr = TopologyFile::member(object, "keyLedColor");
    m_ledStateStr = TopologyFile::member(object, "blinkMode");
    for (unsigned i = 1; i < MAX_BUTTONS; ++i) {
        m_ledColorStrTab[i - 1] = TopologyFile::member(object, ("LedColor" + std::to_string(i)).c_str());
        m_ledStateStrTab[i - 1] = TopologyFile::member(object, ("LedState" + std::to_string(i)).c_str());
    }
    for (unsigned i = 0; i < m_keyNbr; ++i)
        m_keyState[i].keyCode = uint8_t(i + 1);
    // 255 stands for nothing requested yet, so a first request of colour 0 and state 0 differs and
    // is queued.
    m_lastLedColor.fill(255);
    m_lastLedState.fill(255);
}

uint8_t NodeBlinkManager::pressTicks(unsigned key)
{
    MutexLock lock(m_nodeMutex);
    return key >= 1 && key <= MAX_BUTTONS ? m_keyState[key - 1].pressTicks : 0;
}

// The timer is stopped while the object is still whole, because its callback reaches the key table
// and the queue through a raw pointer.
NodeBlinkManager::~NodeBlinkManager() { m_pThreadTimer.stop(); }

bool NodeBlinkManager::connect()
{
    // A node refused in its constructor gets no timer, so its set-up never runs and onInput keeps
    // dropping messages; the base connect runs either way.
    if (!disabled() && getState() != ERROR)
        m_pThreadTimer.create("Timer-" + getName(), TICK_US, &NodeBlinkManager::onTimerCallback, this);
    return Node::connect();
}

void NodeBlinkManager::onStart()
{
    Node::onStart();
    m_pThreadTimer.start();
}

void NodeBlinkManager::onStop()
{
    Node::onStop();
    m_pThreadTimer.stop();
}

void NodeBlinkManager::onTimerCallback(void* node)
{
    auto* self = static_cast<NodeBlinkManager*>(node);
    const NodeState state = self->getState();
    // A temporary error, such as a message without a key code, must not stop the ticks, or held
    // keys and queued commands would stall. A permanent error does stop them.
    if ((state != STARTED && state != OPERATIONAL && state != WARNING && state != ERROR) ||
        (state == ERROR && self->isStatePermanent()))
        return;
    MutexLock lock(self->m_nodeMutex);
    self->tick();
}

void NodeBlinkManager::tick()
{
    if (!m_once) {
        // The 50th tick falls through: it sends the set-up and then goes on to the keys and the
        // queue.
        if (++m_count < START_TICKS)
            return;
        // The state first: whoever sees the set-up commands sees the node working.
        setState(OPERATIONAL, "", false);
        eraseAllLed();
        sendBrightness(m_dayLedLevel);
        sendBacklight(m_dayBackLight);
        sendPeriod(1.0f);
        sendEnablePeriodic(m_periodic);
        m_once = true;
    }
    for (unsigned i = 0; i < m_keyNbr; ++i) {
        KeyState& k = m_keyState[i];
        if (k.isPressed) {
            // The count stops at m_duration, so a long press is reported once per hold and the
            // 8-bit counter cannot wrap.
            if (k.pressTicks < m_duration && ++k.pressTicks == m_duration) {
                k.isLongPressed = true;
                sendKeyStatus(k.keyCode, true, true);
            }
            continue;
        }
        // Zero means released and already reported, or never counted: a contact that closes and
        // opens between two ticks leaves no trace.
        if (k.pressTicks == 0)
            continue;
        // A long press was announced while held and needs only its release. A short one is known
        // to be short only now, so 10 ticks held sends Pressed true, then false, together on the
        // first tick after release.
        if (k.isLongPressed) {
            sendKeyStatus(k.keyCode, false, true);
            k.isLongPressed = false;
        } else {
            sendKeyStatus(k.keyCode, true, false);
            sendKeyStatus(k.keyCode, false, false);
        }
        k.pressTicks = 0;
    }
    if (!m_ledCmdFifo.empty()) {
        const LedCmd cmd = m_ledCmdFifo.front();
        m_ledCmdFifo.pop_front();
        if (cmd.eraseAll)
            eraseAllLed();
        // The erase has run by now, so the command's own light survives it. A key code outside the
        // keypad is dropped; key code 0 with the erase flag thus only clears the lights.
        if (cmd.keyCode >= 1 && cmd.keyCode <= m_keyNbr)
            sendLedCmd(cmd.keyCode, cmd.ledColor, cmd.ledState);
    }
}

void NodeBlinkManager::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_once)
        return;
    switch (input) {
    case INPUT_N2K: keypadInput(msg); break;
    case INPUT_LED_CMD: ledCommandInput(msg); break;
    case INPUT_NIGHT_MODE: nightModeInput(msg); break;
    default: break;
    }
}

void NodeBlinkManager::keypadInput(const NodeData* msg)
{
    const NodeDataValue& sa = msg->get("SourceAddress");
    if (!sa.isInteger()) {
        setState(ERROR, "No SourceAddress at N2k input", false);
        return;
    }
    if (uint8_t(sa.asInteger()) != m_SA)
        return;
    std::string function;
    if (msg->has("GroupFunction")) {
        const NodeDataValue& f = msg->get("GroupFunction");
        if (f.isString())
            function = f.asString();
        else
            Log << f.getName() << " is not string" << std::endl;
    }
    if (function == "HeartBeat")
        return;
    if (function != "ContactStatusAndLedCmd") {
        setState(WARNING, "Receive unsupported Group Function", false);
        return;
    }
    long key = 0;
    if (!wholeValue(msg->get("KeyCodeID"), key)) {
        setState(ERROR, "No KeyCodeID at N2k input", false);
        return;
    }
    // A key the settings do not know has no entry to update.
    if (key > long(m_keyNbr)) {
        setState(WARNING, "Receive data from button above number of buttons", false);
        return;
    }
    long contact = 0;
    if (!wholeValue(msg->get("ContactState_Ledcolor"), contact)) {
        setState(ERROR, "No ContactState_Ledcolor at N2k input", false);
        return;
    }
    // Key 0 or below passes the upper check and would index before the array; it is dropped
    // without a state change.
    if (key < 1)
        return;
    // Only the flag changes here; tick turns it into events. Any contact value other than 1 counts
    // as released.
    m_keyState[size_t(key - 1)].isPressed = contact == 1;
}

void NodeBlinkManager::queue(const LedCmd& cmd)
{
    // With 256 commands waiting, the oldest gives way to the newest. At one command per 20 ms
    // tick, a full queue takes about 5.1 s to drain.
    if (isLedCmdFifoFull())
        m_ledCmdFifo.pop_front();
    m_ledCmdFifo.push_back(cmd);
}

void NodeBlinkManager::ledCommandInput(const NodeData* msg)
{
    bool erase = false;
    if (!m_eraseAllStr.empty() && msg->has(m_eraseAllStr)) {
        const NodeDataValue& e = msg->get(m_eraseAllStr);
        erase = e.isBoolean() && e.asBoolean();
    }
    if (m_multipleCmd) {
        bool first = true;
        for (unsigned key = 1; key <= m_keyNbr; ++key) {
            uint8_t color = 0, state = 0;
            // A key needs both its colour and its state; otherwise it is skipped without an error,
            // so a message may carry just some of the keys.
            if (!byteValue(msg, m_ledColorStrTab[key - 1], color) || !byteValue(msg, m_ledStateStrTab[key - 1], state))
                continue;
            const bool carriesErase = first && erase;
            first = false;
            // An unchanged pair is not queued again, so a message that repeats the same lights
            // adds nothing to the queue.
            if (color == m_lastLedColor[key - 1] && state == m_lastLedState[key - 1])
                continue;
            m_lastLedColor[key - 1] = color;
            m_lastLedState[key - 1] = state;
            queue({uint8_t(carriesErase), uint8_t(key), color, state});
        }
        return;
    }
    // This mode needs all three values and queues every request, repeats included.
    uint8_t key = 0, color = 0, state = 0;
    if (!byteValue(msg, m_keyCodeStr, key)) {
        setState(ERROR, "No Key code at Led cmd input", false);
        return;
    }
    if (!byteValue(msg, m_ledColorStr, color)) {
        setState(ERROR, "No Led color at Led cmd input", false);
        return;
    }
    if (!byteValue(msg, m_ledStateStr, state)) {
        setState(ERROR, "No Led state at Led cmd input", false);
        return;
    }
    queue({uint8_t(erase), key, color, state});
}

void NodeBlinkManager::nightModeInput(const NodeData* msg)
{
    const NodeDataValue* first = nullptr;
    // The value with the lowest id is taken, so the choice does not depend on the order in which
    // the message is walked.
    for (const auto& kv : *msg)
        if (!first || kv.second->getVarId() < first->getVarId())
            first = kv.second;
    if (!first || !first->isBoolean()) {
        setState(WARNING, "Only boolean are allowed at Night mode input", false);
        return;
    }
    const bool night = first->asBoolean();
    // m_nightMode starts as false and the set-up sends the day levels, so a first false sends
    // nothing.
    if (night == m_nightMode)
        return;
    sendBrightness(night ? m_nightLedLevel : m_dayLedLevel);
    sendBacklight(night ? m_nightBacklight : m_dayBackLight);
    m_nightMode = night;
}

void NodeBlinkManager::eraseAllLed()
{
    // Clearing takes one command per key, all sent in the same tick, outside the pacing of the
    // queue.
    for (unsigned key = 1; key <= m_keyNbr; ++key)
        sendLedCmd(uint8_t(key), 0, 0);
}

void NodeBlinkManager::sendLedCmd(unsigned char keyCode, unsigned char ledColor, unsigned char ledState)
{
    NodeData& out = m_nodeData[OUT_LED];
    out["GroupFunction"] = "ContactStatusAndLedCmd";
    out["KeyCodeID"] = int32_t(keyCode);
    out["ContactState_Ledcolor"] = int32_t(ledColor);
    out["KeypadIdent_LEDstate"] = int32_t(ledState);
    out["LEDsecondaryColor"] = int32_t(0);
    out["NotUsed"] = int32_t(255);
    send(&out, OUT_LED);
}

void NodeBlinkManager::sendKeyStatus(unsigned char keyCode, bool isPressed, bool isLongPressed)
{
    NodeData& out = m_nodeData[OUT_KEY];
    out["KeyCodeID"] = int32_t(keyCode);
    out["Pressed"] = isPressed;
    out["LongPressed"] = isLongPressed;
    send(&out, OUT_KEY);
}

// The level is the scaled 0..63 value, not the percent of the settings; both the set-up and a
// night mode change pass it.
void NodeBlinkManager::sendBrightness(unsigned char level)
{
    NodeData& out = m_nodeData[OUT_BRIGHTNESS];
    out["GroupFunction"] = "DimLevel";
    out["DimBrightness"] = int32_t(level);
    send(&out, OUT_BRIGHTNESS);
}

void NodeBlinkManager::sendBacklight(unsigned char level)
{
    NodeData& out = m_nodeData[OUT_BACKLIGHT];
    out["GroupFunction"] = "BackLightLevel";
    out["BacklightBrightness"] = int32_t(level);
    send(&out, OUT_BACKLIGHT);
}

void NodeBlinkManager::sendEnablePeriodic(bool enable)
{
    NodeData& out = m_nodeData[OUT_PERIODIC];
    out["GroupFunction"] = "ConfPeriodicStatusTrans";
    out["PeriodicStatusTransFlag"] = enable;
    send(&out, OUT_PERIODIC);
}

void NodeBlinkManager::sendPeriod(float period)
{
    NodeData& out = m_nodeData[OUT_PERIOD];
    out["GroupFunction"] = "PeriodicKeyMessagePeriod";
    out["KeyStatusPeriod"] = period;
    send(&out, OUT_PERIOD);
}
