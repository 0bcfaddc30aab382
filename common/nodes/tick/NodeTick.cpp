/*
 * Sends a running count with the measured frequency and period at a configured interval. connect()
 * chooses the source of the ticks: a ThreadTick for a period up to MAX_THREAD_PERIOD_MS, or else
 * onCycleTick(), which counts engine cycles. Both fill the message through writeTick(), each with
 * its own count. A period that can't be used puts the node in the error state and neither source
 * runs.
 */
#include "nodes/tick/NodeTick.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/tick/ThreadTick.h"
#include "utils/Utils.h"

#include <cmath>
#include <json/value.h>

CORVANE_NODE_KIND(NodeTick, "tick");

namespace {

constexpr uint32_t CYCLE_MS = 100;
constexpr uint32_t COUNT_MAX = 2147483647u;

// "periodms" as the editor writes it (a text), or a number; 0 when it is not
// a whole number of milliseconds in range.
uint32_t parsePeriod(const Json::Value& object, std::string& text)
{
    // A missing key gives the default and leaves text empty; 0, 30000 or a text that is no number
    // gives 0, which the constructor turns into an error.
    if (!object.isMember("periodms"))
        return NodeTick::DEFAULT_PERIOD_MS;
    text = TopologyFile::member(object, "periodms");
    long long ms = 0;
    std::string notWhole;
    if (!NodeSettings::integer(object, "periodms", ms, notWhole) || ms < 1 || ms > NodeTick::MAX_PERIOD_MS)
        return 0;
    return uint32_t(ms);
}

} // namespace

NodeTick::NodeTick(const Json::Value& object) : ThreadedNode(object)
{
    std::string text;
    m_period = parsePeriod(object, text);
    const Json::Value& once = TopologyFile::at(object, "once");
    m_send_once = once.isBool() && once.asBool();
    // Spreads nodes over the cycles: with 1000 ms and index 3 the count starts at 3 and the first
    // tick comes on the 7th call, not the 10th.
    m_cycleCount = uint8_t(getNodeIndex() % 10);
    Utils::now_monotonic(&m_lastNow);

    NodeData& out = m_nodeData[0];
    out["count"] = int32_t(0);
    out["frequency"] = NAN;
    out["frequency"].setUnit(PhysicalUnit::HERTZ);
    out["period"] = NAN;
    out["period"].setUnit(PhysicalUnit::MILLISECONDS);

    if (m_period == 0) {
        // No sound schedule exists for it: refuse rather than tick at some
        // other rate than the one asked for.
        m_validPeriod = false;
        setState(ERROR,
                 "Invalid periodms '" + text + "', expected 1 to " + std::to_string(MAX_PERIOD_MS) + " ms", true);
    }
}

NodeTick::~NodeTick()
{
    if (m_pThreadTick) {
        // Ends a thread that never ran too (deployment failed before start).
        m_pThreadTick->stop();
        m_pThreadTick->join();
        delete m_pThreadTick;
    }
}

bool NodeTick::connect()
{
    if (m_validPeriod && !disabled() && getState() != ERROR && !m_send_once && m_period <= MAX_THREAD_PERIOD_MS)
        m_pThreadTick = new ThreadTick(this, "Tick-" + getName(), m_period);
    return Node::connect();
}

void NodeTick::onStart()
{
    Node::onStart();
    if (m_pThreadTick)
        m_pThreadTick->start();
}

void NodeTick::onStop()
{
    Node::onStop();
    if (m_pThreadTick) {
        m_pThreadTick->stop();
        m_pThreadTick->join();
    }
}

void NodeTick::writeTick(NodeData& data, uint32_t& count, uint32_t intervalUs)
{
    count = count >= COUNT_MAX ? 0 : count + 1;
    data["count"] = count;
    // An interval of 20000 us gives 50 Hz and 20 ms; 0 gives NAN instead of a division by zero.
    data["frequency"] = intervalUs ? 1e6f / float(intervalUs) : NAN;
    data["period"] = float(intervalUs) / 1000.0f;
}

void NodeTick::onCycleTick()
{
    // A refused period is 0, and 0 / 100 = 0 cycles would tick on every call.
    if (!m_validPeriod)
        return;
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
        if (m_send_once) {
            m_nodeData[0]["count"] = int32_t(1);
            send(&m_nodeData[0], 0);
            return;
        }
    }
    if (m_pThreadTick)
        return;
    if (++m_cycleCount < m_period / CYCLE_MS)
        return;
    m_cycleCount = 0;

    timespec now;
    Utils::now_monotonic(&now);
    // Unsigned wrap-around makes a negative nanosecond part come out right: from 1.9 s to 3.1 s it
    // is 2000000 - 800000 = 1200000 us.
    uint32_t interval = uint32_t(now.tv_sec - m_lastNow.tv_sec) * 1000000u +
                        uint32_t((now.tv_nsec - m_lastNow.tv_nsec) / 1000);
    m_lastNow = now;
    writeTick(m_nodeData[0], m_count, interval);
    send(&m_nodeData[0], 0);
}
