/*
 * Incoming messages and a periodic timer drive one small state machine per configured variable.
 * The constructor fills the table of variables, and onInput converts each matching value to a
 * boolean, then either writes it to the output buffer at once or records a deadline. timerCallback
 * later completes the edges whose deadline has passed. Both paths share the table and the buffer
 * m_nodeData[0], which also serves as the memory of the last debounced value, so a new input is
 * compared with what was last written there.
 */
#include "nodes/debounce/NodeDebounce.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TimerGate.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <cctype>

CORVANE_NODE_KIND(NodeDebounce, "debounce");

bool NodeDebounce::textIsTrue(const std::string& text)
{
    // Blank text has no first character to keep, and substr with npos would throw, so it is
    // answered before the trim. For "  On \n" first is 2 and last is 3, which cuts out "On" and
    // lowers it to "on".
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return false;
    size_t last = text.find_last_not_of(" \t\r\n");
    std::string word = text.substr(first, last - first + 1);
    // The lambda takes an unsigned char because tolower is undefined for negative char values,
    // which bytes above 127 can be.
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* t : {"yes", "on", "enabled", "1", "true"})
        if (word == t)
            return true;
    return false;
}

uint32_t NodeDebounce::readDelay(const Json::Value& item, const char* key, std::string& refused)
{
    // A negative delay is none, a longer one than 32 bits hold the longest;
    // one that is no whole number ("2.5", "1e3") is refused rather than cut.
    const long long v = NodeSettings::integer(item, key, refused);
    return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
}

NodeDebounce::NodeDebounce(const Json::Value& object) : Node(object)
{
    if (!NodeRevision::matches(object, 1)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    const Json::Value& vars = TopologyFile::at(object, "variables");
    if (!vars.isArray())
        return;
    std::string refused;
    // Entries fill the table from slot 0 without gaps. The counter moves on only at the end of the
    // body, so the duplicate check on the output name compares the current entry with earlier ones
    // and not with itself.
    for (Json::ArrayIndex i = 0; i < vars.size(); ++i) {
        if (m_nbDebounceVars >= MAX_DEBOUNCES) {
            setState(WARNING, "Maximum number of input variables is reached (max " + std::to_string(MAX_DEBOUNCES) + ")",
                     false);
            break;
        }
        const Json::Value& item = TopologyFile::at(vars, i);
        DebounceInfo& info = m_debounceInfo[m_nbDebounceVars];
        info.varName = TopologyFile::member(item, "name");
        std::string out = TopologyFile::member(item, "outname");
        checkIfOutputVariableUsedTwice(out);
        info.outName = out;
        info.risingDelay = readDelay(item, "rising", refused);
        info.fallingDelay = readDelay(item, "falling", refused);
        const Json::Value& invert = TopologyFile::at(item, "invert");
        // Both a JSON boolean and the exact text "true" switch inversion on; other texts leave it
        // off.
        info.invert = invert.isBool() ? invert.asBool() : TopologyFile::member(item, "invert") == "true";
        ++m_nbDebounceVars;
    }
    // Reported after the loop, so one bad delay does not keep the remaining variables from being
    // read.
    if (!refused.empty())
        setState(ERROR, refused, true);
}

NodeDebounce::~NodeDebounce() = default;

bool NodeDebounce::checkIfOutputVariableUsedTwice(const std::string& out)
{
    for (uint8_t i = 0; i < m_nbDebounceVars; ++i) {
        if (m_debounceInfo[i].outName == out) {
            setState(ERROR, "Configuration error: output variable '" + out + "' is used twice.", true);
            return true;
        }
    }
    return false;
}

bool NodeDebounce::connect()
{
    // A configuration that ended in ERROR gets no timer. The period is passed in microseconds: 10
    // ms becomes 10000.
    if (!disabled() && getState() != ERROR) {
        m_timer.create("Timer-" + getName(), TIMER_PERIOD_MS * 1000, &NodeDebounce::timerCallback, this);
    }
    return Node::connect();
}

void NodeDebounce::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeDebounce::onStop()
{
    Node::onStop();
    m_timer.stop();
}

// Lets onInput stop walking a message early. With no configured variables it is true at once, so
// the message is not searched.
bool NodeDebounce::allDone() const
{
    for (uint8_t i = 0; i < m_nbDebounceVars; ++i)
        if (!m_debounceInfo[i].done)
            return false;
    return true;
}

bool NodeDebounce::inputValue(const NodeDataValue& value, bool& ok)
{
    ok = true;
    switch (value.type()) {
    case DataValue::Boolean:
        return value.asBoolean();
    case DataValue::Integer:
    case DataValue::Float:
    case DataValue::Double:
        // Numbers count as true from 1 upward: 2 is true, while 0 and -3 are false.
        return value >= NodeDataValue(int32_t(1));
    case DataValue::String:
        return textIsTrue(value.asString());
    default:
        ok = false;
        return false;
    }
}

// Inversion is applied here alone. The rest of the state machine works on values that are not
// inverted, and must undo the inversion when it reads the buffer back.
void NodeDebounce::writeOutput(DebounceInfo& info, bool debounced)
{
    m_nodeData[0][info.outName] = info.invert ? !debounced : debounced;
}

void NodeDebounce::onInput(const NodeData* msg, uint8_t, uint8_t channel)
{
    // The done flags belong to a single message and are cleared before each one.
    for (uint8_t i = 0; i < m_nbDebounceVars; ++i)
        m_debounceInfo[i].done = false;
    timespec now;
    Utils::now_monotonic(&now);
    bool written = false;

    for (const auto& kv : *msg) {
        if (allDone())
            break;
        const std::string& name = kv.first;
        const NodeDataValue& value = *kv.second;
        // The scan goes on after a match, so one input may feed several entries, each with its own
        // delays and output.
        for (uint8_t i = 0; i < m_nbDebounceVars; ++i) {
            DebounceInfo& info = m_debounceInfo[i];
            if (info.done || info.varName != name)
                continue;
            // The first channel that delivers a variable is remembered and not replaced. A value
            // from another channel raises the warning but is still processed.
            auto seen = m_channelMap.find(name);
            if (seen == m_channelMap.end())
                m_channelMap[name] = channel;
            else if (seen->second != channel)
                setState(WARNING, "Configuration error: Variable '" + name + "' comes from different boxes.", true);

            bool ok = true;
            bool v = inputValue(value, ok);
            // An unusable type leaves the entry as it was: a pending edge keeps running and
            // lastInputValue is unchanged.
            if (!ok) {
                setState(WARNING, "Variable '" + name + "' is not boolean, an integer or a string", false);
                continue;
            }
            // The first value goes out without a delay, since there is no earlier output to hold.
            // While an edge is pending, a repeated value keeps the original deadline instead of
            // restarting it.
            if (!info.initialized) {
                writeOutput(info, v);
                info.initialized = true;
                written = true;
            } else if (info.edgeInProcess) {
                // Back to the value the output holds: the edge never happened.
                if (v != info.lastInputValue)
                    info.edgeInProcess = false;
            } else {
                // The buffer holds the value after inversion, so it is turned back before being
                // compared with the input.
                const NodeDataValue& out = m_nodeData[0].get(info.outName);
                bool current = out.asBoolean();
                if (info.invert)
                    current = !current;
                // An unchanged value is written again so that the message still produces an
                // output.
                if (v == current) {
                    writeOutput(info, v);
                    written = true;
                } else {
                    uint32_t delay = v ? info.risingDelay : info.fallingDelay;
                    if (delay == 0) {
                        writeOutput(info, v);
                        written = true;
                    } else {
                        // With a rising delay of 50 ms, a true arriving at 1000 ms sets the
                        // deadline to 1050 ms. The output stays false until a timer tick later
                        // than that.
                        info.endOfDelay = now;
                        Utils::addMsec(&info.endOfDelay, delay);
                        info.edgeInProcess = true;
                    }
                }
            }
            // Updated in every branch: during a pending edge it is the value the timer will write.
            info.lastInputValue = v;
            info.done = true;
        }
    }
    if (written) {
        // The state first: whoever sees the values sees the node working.
        if (!m_once) {
            m_once = true;
            setState(OPERATIONAL, "", false);
        }
        send(&m_nodeData[0], 0);
    }
}

void NodeDebounce::timerCallback(void* node)
{
    NodeDebounce* n = static_cast<NodeDebounce*>(node);
    if (!n || !timerMayRun(*n))
        return;
    // Sent under the node mutex, as onInput sends: the output buffer is
    // never written by one thread while the other sends it.
    MutexLock lock(n->m_nodeMutex);
    timespec now;
    Utils::now_monotonic(&now);
    uint64_t nowUs = Utils::timespec2usec(&now);
    bool written = false;
    for (uint8_t i = 0; i < n->m_nbDebounceVars; ++i) {
        DebounceInfo& info = n->m_debounceInfo[i];
        // The comparison is strict, so an edge completes on the first tick after its deadline.
        // lastInputValue is still the pending value here, because a differing input would have
        // cleared edgeInProcess.
        if (info.initialized && info.edgeInProcess && Utils::timespec2usec(&info.endOfDelay) < nowUs) {
            n->writeOutput(info, info.lastInputValue);
            info.edgeInProcess = false;
            written = true;
        }
    }
    if (written)
        n->send(&n->m_nodeData[0], 0);
}
