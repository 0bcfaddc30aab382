#include "nodes/wind/WindStatus.h"

#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"

#include <algorithm>
#include <cmath>

WindStatus::WindStatus()
{
    for (std::atomic<bool>& flag : m_timedOut)
        flag.store(false, std::memory_order_relaxed);
}

void WindStatus::reset()
{
    for (std::atomic<bool>& flag : m_timedOut)
        flag.store(false, std::memory_order_relaxed);
    m_warning = 0;
    m_error = 0;
    m_pending.clear();
    m_reason.clear();
    m_awaitedShown = nullptr;
}

void WindStatus::expect(const Value& value)
{
    if (value.pendingText)
        m_pending.push_back(&value);
}

void WindStatus::onTimeout(bool input, uint16_t index)
{
    // Set here on the cycle thread, read and cleared by the input thread.
    if (input && index < Node::MAX_PORTS)
        m_timedOut[index].store(true, std::memory_order_release);
}

void WindStatus::begin(uint8_t input, const Timeout* timeouts, size_t count)
{
    m_timedOut[input].store(false, std::memory_order_release);
    for (size_t i = 0; i < count; ++i) {
        const Timeout& t = timeouts[i];
        if (timedOut(t.input)) {
            m_reason = t.text;
            m_warning |= t.bit;
        } else {
            m_warning &= uint16_t(~t.bit);
        }
    }
}

bool WindStatus::read(const NodeData* msg, const std::string& name, float& dst, const Value& value)
{
    const NodeDataValue& v = msg->get(name);
    // An infinity (a Double beyond the float range too) is no reading: taken,
    // it would pass as a good value and every result built on it would be
    // infinite or NaN.
    const float f = v.isScalar() ? v.asFloat() : NAN;
    if (!v.isScalar() || std::isinf(f)) {
        m_reason = value.noDataText;
        m_error |= value.errBit;
        return false;
    }
    dst = f;
    m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), &value), m_pending.end());
    if (std::isnan(dst)) {
        m_reason = value.nanText;
        m_warning |= value.warnBit;
    } else {
        m_error &= uint16_t(~value.errBit);
        m_warning &= uint16_t(~value.warnBit);
    }
    return true;
}

void WindStatus::fail(uint16_t errBit, const char* text)
{
    m_reason = text;
    m_error |= errBit;
}

void WindStatus::apply(Node& node)
{
    const Node::NodeState state = node.getState();
    const char* awaited = nullptr;
    if (m_error) {
        if (state != Node::ERROR)
            node.setState(Node::ERROR, m_reason, false);
    } else if (m_warning) {
        // A warning shown while values were awaited gives way to the event's text.
        if (state != Node::WARNING || m_awaitedShown)
            node.setState(Node::WARNING, m_reason, false);
    } else if (!m_pending.empty()) {
        // A standing condition rather than an event: its reason always names
        // the first value still awaited.
        awaited = m_pending.front()->pendingText;
        if (state != Node::WARNING || m_awaitedShown != awaited)
            node.setState(Node::WARNING, awaited, false);
    } else if (state != Node::OPERATIONAL) {
        node.setState(Node::OPERATIONAL, "", false);
    }
    m_awaitedShown = awaited;
}
