/*
 * Turns incoming named values into two message streams paced by onCycleTick(): channel
 * definitions, and current values at a configurable period. configure() builds the variable list
 * and its name index once, and input and ticks are ignored unless it ran to its end. onInput()
 * stores the latest value per variable, and the tick later walks the list to send. Values wait
 * until one whole pass of definitions is out, and pause while an input time-out lasts. A permanent
 * ERROR ends both streams, since each sender asks stopped() under the node's mutex.
 */
#include "nodes/display_bandg/NodeDisplayBandG.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <cmath>

CORVANE_NODE_KIND(NodeDisplayBandG, "display_bandg");

NodeDisplayBandG::NodeDisplayBandG(const Json::Value& object) : Node(object)
{
    // A mismatch returns before configure(), so m_configured stays false and both input and ticks
    // do nothing.
    if (!NodeRevision::matches(object, 2)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    configure(object);
}

NodeDisplayBandG::~NodeDisplayBandG() = default;

std::string NodeDisplayBandG::cutCaption(const std::string& text, size_t bytes)
{
    return Utils::utf8Prefix(text, bytes);
}

void NodeDisplayBandG::configure(const Json::Value& object)
{
    m_name = TopologyFile::member(object, "name");
    std::string error;
    double period = 0;
    if (!NodeSettings::number(object, "period", 0.0, period, error) || period < 0 || period > MAX_PERIOD_S) {
        setState(ERROR, "Configuration error: \"period\" must be a number of seconds from 0 to 6553", true);
        return;
    }
    m_valuePeriod = float(period);
    // Counts ticks of 100 ms, rounded to the nearest: 0.25 s gives 2.5 + 0.5, so 3 ticks. A period
    // of 0 gives 0, which sends at every tick, and 6553 s gives 65530, which still fits 16 bits.
    m_nbValueCycle = uint16_t(period * 1000.0 / 100.0 + 0.5);

    const Json::Value& variables = TopologyFile::at(object, "variables");
    // Anything but an array counts as no variables. The node is then still configured: its first
    // definition pass ends at once and no values are sent.
    const Json::ArrayIndex count = variables.isArray() ? variables.size() : 0;
    std::unordered_map<std::string, bool> channels;
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const Json::Value& element = variables[i];
        VariableInfo info;
        info.name = TopologyFile::member(element, "name");
        info.channel = TopologyFile::member(element, "channel");
        const std::string longCaption = TopologyFile::member(element, "longCaption");
        const std::string shortCaption = TopologyFile::member(element, "shortCaption");
        info.longCaption = cutCaption(longCaption.empty() ? info.name : longCaption, LONG_CAPTION_BYTES);
        info.shortCaption = cutCaption(shortCaption.empty() ? info.name : shortCaption, SHORT_CAPTION_BYTES);
        long long decimals = 0;
        if (!NodeSettings::integer(element, "decimals", 0, 255, 0, decimals, error)) {
            setState(ERROR, "Configuration error: \"decimals\" of '" + info.name + "' must be a whole number from 0 to 255",
                     true);
            return;
        }
        info.decimals = int(decimals);

        // A repeated channel or name does not end the loop, so the later elements are still read.
        // The permanent ERROR it sets is what makes stopped() hold back all sending.
        if (!channels.emplace(info.channel, true).second)
            setState(ERROR, "Configuration error: Channel '" + info.channel + "' is used twice.", true);
        auto known = m_index.find(info.name);
        if (known != m_index.end()) {
            setState(ERROR, "Configuration error: Variable '" + info.name + "' is defined twice.", true);
            // The later element replaces the earlier one, in its place.
            m_variables[known->second] = info;
        } else {
            // The index is the position the variable is about to take, so the insertion into
            // m_index must come before the push_back.
            m_index.emplace(info.name, m_variables.size());
            m_variables.push_back(info);
        }
    }
    m_configured = true;
}

void NodeDisplayBandG::onInput(const NodeData* data, uint8_t, uint8_t channel)
{
    if (!m_configured)
        return;
    for (const auto& kv : *data) {
        auto known = m_index.find(kv.first);
        if (known == m_index.end())
            continue;
        m_channelMap.note(*this, kv.first, channel);
        const NodeDataValue& value = *kv.second;
        if (!value.isScalar()) {
            setState(ERROR, "Configuration error: '" + kv.first + "' is not a scalar", true);
            continue;
        }
        VariableInfo& info = m_variables[known->second];
        info.data = value.asFloat();
        info.initialized = true;
        // Only a scalar for a configured variable ends the time-out; a message with nothing but
        // unknown names leaves the values paused.
        m_onTimeout.store(false, std::memory_order_release);
    }
}

void NodeDisplayBandG::onTimeoutTriggerCb(bool input, uint16_t port)
{
    if (input)
        m_onTimeout.store(true, std::memory_order_release);
    Node::onTimeoutTriggerCb(input, port);
}

void NodeDisplayBandG::onCycleTick()
{
    if (!m_configured)
        return;
    // Both counters stop at their maximum instead of wrapping. A stopped node never resets
    // m_defCount, and a wrap would restart the wait from 0.
    if (m_defCount < UINT16_MAX)
        ++m_defCount;
    if (m_defCount >= m_nbDefCycle)
        sendNextDefinition();

    if (m_valueCount < UINT16_MAX)
        ++m_valueCount;
    if (m_valueCount >= m_nbValueCycle) {
        // The count restarts even when sending is held back, so values resume on the same period
        // grid after a time-out.
        m_valueCount = 0;
        if (m_defSentOnce && !m_onTimeout.load(std::memory_order_acquire))
            sendValues();
    }
}

bool NodeDisplayBandG::stopped() const
{
    // A message that put the node in permanent ERROR may have ended while
    // this tick waited for it: nothing is shown from then on.
    return getState() == ERROR && isStatePermanent();
}

void NodeDisplayBandG::sendNextDefinition()
{
    MutexLock lock(m_nodeMutex);
    if (stopped())
        return;
    // The count keeps rising during a pass and so tells its start from its continuation: 150
    // selects variable 0, 151 variable 1. With two variables, tick 152 finds the list exhausted
    // and sets the count back to 0 for the pause.
    if (m_defCount == m_nbDefCycle)
        m_itVarDef = 0;
    else
        ++m_itVarDef;
    if (m_itVarDef < m_variables.size()) {
        const VariableInfo& info = m_variables[m_itVarDef];
        NodeData& out = m_nodeData[OUT_PGN_130833];
        out["DataType"] = info.channel;
        out["Decimals"] = int32_t(info.decimals);
        out["UserShortCaption"] = info.shortCaption;
        out["UserLongCaption"] = info.longCaption;
        send(&out, OUT_PGN_130833);
        return;
    }
    m_defCount = 0;
    if (!m_defSentOnce) {
        m_defSentOnce = true;
        setState(OPERATIONAL, "", false);
    }
}

void NodeDisplayBandG::sendValues()
{
    MutexLock lock(m_nodeMutex);
    // The empty check also protects the size() - 1 below, which would wrap around for an empty
    // list.
    if (m_variables.empty() || stopped())
        return;
    // The last output in use: 13 variables give 12 / 13 + 1 = 1, 14 give 2, and 60 give 5, which
    // is capped to 4.
    const uint8_t outputs = uint8_t(OUT_PGN_130824_1 - 1 + std::min<size_t>(OUT_PGN_130824_4,
                                                                           (m_variables.size() - 1) / CHANNELS_PER_OUTPUT + 1));
    // Each send carries exactly the values of this walk: an output keeps no
    // value of an earlier one, so a variable gone NaN is not repeated.
    for (uint8_t o = OUT_PGN_130824_1; o <= outputs; ++o)
        m_nodeData[o].clear();
    bool written = false;
    for (size_t i = 0; i < m_variables.size(); ++i) {
        const VariableInfo& info = m_variables[i];
        if (!info.initialized || std::isnan(info.data))
            continue;
        // Uses the same grouping as the output count: index 12 goes to output 1, index 13 to
        // output 2. From index 39 on everything lands on output 4, also beyond its 13 channels.
        const uint8_t o = uint8_t(OUT_PGN_130824_1 + std::min<size_t>(i / CHANNELS_PER_OUTPUT, OUT_PGN_130824_4 - 1));
        m_nodeData[o][info.channel] = info.data;
        written = true;
    }
    // With no usable value at all nothing is sent. With at least one, all outputs in use are sent,
    // even those left empty by the walk.
    if (!written)
        return;
    for (uint8_t o = OUT_PGN_130824_1; o <= outputs; ++o)
        send(&m_nodeData[o], o);
}
