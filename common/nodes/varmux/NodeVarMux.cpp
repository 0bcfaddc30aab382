/*
 * Collects incoming values in m_held and moves them to output 0 only when a send is due.
 * handleInput stores each message, then mode and policy decide whether it triggers sendOutput. In
 * PERIODIC mode the timer thread or onCycleTick also sends, through periodicSend; in SLOWEST mode
 * delaySend, on the consumer thread, sends partial sets when a wire stays quiet. The held values,
 * flags and masks they share are guarded by m_nodeMutex. connect builds the threads, and
 * endThreads must join them before they are deleted.
 */
#include "nodes/varmux/NodeVarMux.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/ThreadConsumer.h"
#include "utils/system/ThreadTimer.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

CORVANE_NODE_KIND(NodeVarMux, "varmux");

namespace {

constexpr unsigned TRACKED_CHANNELS = 64;

bool flag(const Json::Value& object, const char* key, bool absent)
{
    const Json::Value& v = TopologyFile::at(object, key);
    if (v.isNull())
        return absent;
    return v.isBool() ? v.asBool() : TopologyFile::member(object, key) == "true";
}

struct PolicyName {
    const char* text;
    NodeVarMux::Policy policy;
};
// The texts of "policy", in the order of the enumeration.
const PolicyName POLICIES[] = {
    {"Standard", NodeVarMux::STD},
    {"Send only if refreshed", NodeVarMux::ONLY_IF_REFRESHED},
    {"Send immediately if refreshed", NodeVarMux::NOW_IF_REFRESHED},
    {"Send only if changed", NodeVarMux::ONLY_IF_CHANGED},
    {"Send immediately if changed", NodeVarMux::NOW_IF_CHANGED},
};

} // namespace

NodeVarMux::NodeVarMux(const Json::Value& object) : Node(object)
{
    // Staggers the nodes, so that equal long periods do not all end on the same tick. Node 23
    // starts at 3: with a period of 1000 ms its first turn comes after 7 ticks, later ones after
    // 10.
    m_cycleCount = m_nodeIndex % 10;
    unsigned rev = 0;
    if (!NodeRevision::low8(object, rev) || rev < 10 || rev > 19) {
        setState(ERROR, "Node revision mismatch, please replace this box", true);
        return;
    }
    // Timing errors first: a permanent WARNING of the mapping set before
    // them would hide them.
    const std::string period = TopologyFile::member(object, "period");
    if (!readPeriod(period) || !readPolicy(object, period)) {
        // readPeriod may have set a working mode before readPolicy failed.
        m_mode = Mode::INVALID;
        return;
    }
    m_through = flag(object, "through", true);
    m_disableChecks = flag(object, "disablechecks", false);
    readMapping(object);
}

NodeVarMux::~NodeVarMux()
{
    endThreads();
    delete m_pThreadTimer;
    delete m_pThreadConsumer;
}

bool NodeVarMux::readPeriod(const std::string& text)
{
    if (text == "none") {
        m_mode = Mode::NONE;
        return true;
    }
    if (text == "fastest") {
        m_mode = Mode::FASTEST;
        return true;
    }
    // The two part in readPolicy: without a "policy", "slowest" becomes ONLY_IF_REFRESHED, for
    // which connect builds no consumer, so a quiet wire holds back the output. "slowestsafe"
    // becomes STD, unless "sendifrefreshed" is set, and gets the safety sends.
    if (text == "slowest" || text == "slowestsafe") {
        m_mode = Mode::SLOWEST;
        return true;
    }
    // A whole number of milliseconds, above 0 (a timer of period 0 would
    // fire without pause) and within 32 bits.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long ms = strtoll(begin, &end, 10);
    while (end != begin && isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (end == begin || *end != '\0' || errno != 0 || ms <= 0 || ms > 0xFFFFFFFFLL) {
        setState(ERROR,
                 "Invalid period '" + text +
                     "': expected none, fastest, slowest, slowestsafe or a number of milliseconds above 0",
                 true);
        return false;
    }
    m_periodMs = uint32_t(ms);
    m_mode = Mode::PERIODIC;
    return true;
}

bool NodeVarMux::readPolicy(const Json::Value& object, const std::string& period)
{
    const std::string text = TopologyFile::member(object, "policy");
    if (text.empty()) {
        // Older boxes: "slowest" only sends complete sets that brought
        // something; otherwise "sendifrefreshed" decides.
        if (period == "slowest" || flag(object, "sendifrefreshed", false))
            m_policy = ONLY_IF_REFRESHED;
        else
            m_policy = STD;
        return true;
    }
    for (const PolicyName& p : POLICIES) {
        if (text == p.text) {
            m_policy = p.policy;
            m_checkChange = p.policy == ONLY_IF_CHANGED || p.policy == NOW_IF_CHANGED;
            return true;
        }
    }
    setState(ERROR, "Unknown policy '" + text + "'", true);
    return false;
}

void NodeVarMux::readMapping(const Json::Value& object)
{
    const Json::Value& variables = TopologyFile::at(object, "variables");
    if (!variables.isArray())
        return;
    for (const Json::Value& item : variables) {
        const Json::Value& name = TopologyFile::at(item, "name");
        const Json::Value& out = TopologyFile::at(item, "out");
        if (!name.isString() || !out.isString() || name.asString().empty() || out.asString().empty())
            continue;
        // The first mapping of a name stays. Two names may share one "out": they fill the same
        // held value, and the later one wins.
        if (!m_outNameMap.emplace(name.asString(), out.asString()).second)
            setState(WARNING, "Configuration error: Variable '" + name.asString() + "' is already mapped.", true);
    }
}

bool NodeVarMux::connect()
{
    if (m_mode != Mode::INVALID && !disabled() && getState() != ERROR) {
        if (m_mode == Mode::PERIODIC && m_periodMs <= MAX_TIMER_PERIOD_MS) {
            m_pThreadTimer = new ThreadTimer("Timer-" + getName(), m_periodMs * 1000);
            m_pThreadTimer->setTimerCallback(&NodeVarMux::timerCallback, this);
        } else if (m_mode == Mode::SLOWEST &&
                   (m_policy == STD || m_policy == NOW_IF_REFRESHED || m_policy == NOW_IF_CHANGED)) {
            m_pThreadConsumer = new ThreadConsumer("Consumer-" + getName());
            m_pThreadConsumer->setCallback([this] { delaySend(); });
            m_pThreadConsumer->start();
        }
    }
    return Node::connect();
}

void NodeVarMux::onStart()
{
    Node::onStart();
    if (m_pThreadTimer)
        m_pThreadTimer->start();
}

void NodeVarMux::onStop()
{
    Node::onStop();
    endThreads();
}

// Runs from both onStop and the destructor. The caller must not hold m_nodeMutex: periodicSend and
// delaySend take it, and the join would wait for them forever.
void NodeVarMux::endThreads()
{
    m_stopping = true;
    if (m_pThreadTimer) {
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
    }
    if (m_pThreadConsumer) {
        m_pThreadConsumer->stop();
        // Needs m_stopping set first: a delaySend asleep until its deadline wakes, sees the flag
        // and returns, so the join need not wait that long.
        m_sleeper.stopSleep();
        m_pThreadConsumer->join();
    }
}

uint8_t NodeVarMux::reserveChannel(uint8_t input)
{
    uint8_t channel = Node::reserveChannel(input);
    // One bit per wire; a shift by 64 or more would be undefined. Channels 0, 1 and 2 make the
    // mask 7; messages on 0 and 2 give 5, so the set still lacks channel 1.
    if (input == 0 && channel < TRACKED_CHANNELS)
        m_waitMask |= uint64_t(1) << channel;
    return channel;
}

void NodeVarMux::onInput(const NodeData* data, uint8_t input, uint8_t channel)
{
    handleInput(data, input, channel);
    ++m_messagesHandled;
}

void NodeVarMux::handleInput(const NodeData* data, uint8_t input, uint8_t channel)
{
    if (m_mode == Mode::INVALID)
        return;
    if (!m_once) {
        setState(OPERATIONAL, "", false);
        m_once = true;
    }
    for (const auto& entry : *data) {
        const std::string& name = entry.first;
        const NodeDataValue& value = *entry.second;
        if (!m_disableChecks)
            m_origins.note(*this, name, VariableOrigins::origin(input, channel));
        auto mapped = m_outNameMap.find(name);
        if (mapped == m_outNameMap.end() && !m_through)
            continue;
        const std::string& target = mapped != m_outNameMap.end() ? mapped->second : name;
        auto held = m_held.find(target);
        // Compared before the value is overwritten. A name not held yet counts as a change; a new
        // value on another input does not.
        if (m_checkChange && !m_dataChanged && input == 0 && (held == m_held.end() || held->second.value != value))
            m_dataChanged = true;
        Held& h = held != m_held.end() ? held->second : m_held[target];
        h.value = value;
        h.fresh = true;
    }
    if (input != 0)
        return;

    m_onTimeout = false;
    m_dataRefreshed = true;
    switch (m_mode) {
    case Mode::SLOWEST:
        if (channel < TRACKED_CHANNELS)
            m_recvMask |= uint64_t(1) << channel;
        // A complete but unchanged set under ONLY_IF_CHANGED keeps its full mask, so the next
        // message that changes a value is sent at once, without waiting for the other wires.
        if (m_recvMask == m_waitMask && !(m_policy == ONLY_IF_CHANGED && !m_dataChanged)) {
            // A complete set: every wire of input 0 delivered.
            sendOutput();
            if (m_pThreadConsumer) {
                m_pThreadConsumer->addOneCall();
                m_sleeper.stopSleep();
                // After a safety send, the gap to this complete one says nothing about the wires'
                // rhythm, so delaySend has to measure the period anew.
                if (!m_isLastSendStd) {
                    m_isLastSendStd = true;
                    m_delaySendInitialized = false;
                }
            }
            m_recvMask = 0;
        }
        break;
    case Mode::FASTEST:
        if (!(m_policy == ONLY_IF_CHANGED && !m_dataChanged))
            sendOutput();
        break;
    default:
        // NONE and PERIODIC come here. Without a NOW_ policy the values wait for periodicSend,
        // which neither the timer nor the ticks call in NONE.
        if (m_policy == NOW_IF_REFRESHED || (m_policy == NOW_IF_CHANGED && m_dataChanged))
            sendOutput();
        break;
    }
}

void NodeVarMux::sendOutput()
{
    NodeData& out = m_nodeData[0];
    for (auto& entry : m_held) {
        Held& h = entry.second;
        if (!h.fresh)
            continue;
        h.fresh = false;
        if (h.value.type() != DataValue::UnknownDt)
            out[entry.first] = h.value;
    }
    send(&out, 0);
    m_dataRefreshed = false;
    m_dataChanged = false;
}

void NodeVarMux::timerCallback(void* arg)
{
    if (arg)
        static_cast<NodeVarMux*>(arg)->periodicSend();
}

void NodeVarMux::periodicSend()
{
    ++m_periodicTurns;
    if (m_onTimeout)
        return;
    MutexLock lock(m_nodeMutex);
    // m_onTimeout is tested again because it can change while this thread waits for the mutex.
    // Before the first message, on whichever input, there is nothing to send.
    if (!m_once || m_onTimeout)
        return;
    if ((m_policy == ONLY_IF_REFRESHED && !m_dataRefreshed) || (m_policy == ONLY_IF_CHANGED && !m_dataChanged))
        return;
    sendOutput();
}

void NodeVarMux::onCycleTick()
{
    // Counted in 32 bits: every period up to the 32-bit limit is reached.
    if (m_mode != Mode::PERIODIC || m_periodMs <= MAX_TIMER_PERIOD_MS)
        return;
    // Rounded down to whole ticks: 250 ms gives 2, 1000 ms gives 10.
    if (++m_cycleCount < m_periodMs / CYCLE_MS)
        return;
    m_cycleCount = 0;
    periodicSend();
}

void NodeVarMux::onTimeoutTriggerCb(bool input, uint16_t port)
{
    // Pauses periodicSend until the next message on input 0 clears the flag.
    if (input && port == 0)
        m_onTimeout = true;
    Node::onTimeoutTriggerCb(input, port);
}

bool NodeVarMux::sentSince(const timespec& ts) const
{
    timespec last;
    m_nodeData[0].getTimeStamp(&last);
    // isOlder is true when its second argument is the earlier time, as in the wait loop of
    // delaySend.
    return Utils::isOlder(&last, &ts);
}

void NodeVarMux::delaySend()
{
    MutexLock lock(m_nodeMutex);
    timespec t;
    m_nodeData[0].getTimeStamp(&t);
    // The first turn only notes the time, since a period needs two sends.
    if (!m_delaySendInitialized) {
        m_lastTs = t;
        m_delaySendInitialized = true;
        return;
    }
    timespec deadline = t;
    // Complete sends at 1000 and 1100 ms give a period of 100 ms and a deadline at 1250. If a
    // safety send leaves then, the next deadline is one plain period later, at 1350, and the
    // measured period is kept.
    if (m_isLastSendStd) {
        m_sendPeriodUs = Utils::usecDiff(&t, &m_lastTs);
        Utils::addUsec(&deadline, m_sendPeriodUs * 3 / 2);
    } else {
        Utils::addUsec(&deadline, m_sendPeriodUs);
    }
    m_lastTs = t;

    // A wake-up before the deadline ends the wait only when a send came
    // meanwhile (the complete set's own post takes over) or the node stops.
    timespec now;
    Utils::now_monotonic(&now);
    while (Utils::isOlder(&deadline, &now)) {
        // Released so that onInput can run during the sleep, and taken again before a return
        // because the MutexLock unlocks it at the end.
        pthread_mutex_unlock(&m_nodeMutex);
        m_sleeper.sleepUntil(deadline);
        pthread_mutex_lock(&m_nodeMutex);
        if (m_stopping || sentSince(m_lastTs))
            return;
        Utils::now_monotonic(&now);
    }
    if (m_stopping || sentSince(m_lastTs) || m_recvMask == 0)
        return;
    // Some, not all, wires delivered: send what has come (a safety send).
    sendOutput();
    // Posts its own next turn, so partial sets keep leaving at the measured period. Once a
    // deadline passes with m_recvMask at 0, the chain ends until a complete set posts again.
    m_pThreadConsumer->addOneCall();
    m_isLastSendStd = false;
    m_recvMask = 0;
}
