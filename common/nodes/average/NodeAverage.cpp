#include "nodes/average/NodeAverage.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <algorithm>
#include <climits>
#include <cmath>

CORVANE_NODE_KIND(NodeAverage, "average");

NodeAverage::NodeAverage(const Json::Value& object) : Node(object)
{
    // A count that is no whole number, or one beyond 32 bits, is refused
    // rather than cut ("2.5", "1e20"); the refusal, not the deprecation, is
    // then the node's permanent state.
    const std::string text = TopologyFile::member(object, "samples");
    long long n = 0;
    std::string error;
    if (!NodeSettings::integer(object, "samples", INT32_MIN, UINT32_MAX, 0, n, error)) {
        Log << getName() << ": " << error << std::endl;
        setState(ERROR, error, true);
        return;
    }
    setState(WARNING, "DEPRECATED, replaced by MovingMean", true);
    if (n < 0)
        Log << getName() << ": samples '" << text << "' is negative, no average is made" << std::endl;
    m_nbSamples = n < 0 ? 0 : uint32_t(n);
}

void NodeAverage::Sum::add(float v, int sign)
{
    uint32_t* counter = std::isnan(v) ? &nan : v == INFINITY ? &positiveInf : v == -INFINITY ? &negativeInf : nullptr;
    if (!counter)
        finite += sign * double(v);
    else if (sign > 0)
        ++*counter;
    else
        --*counter;
}

double NodeAverage::Sum::mean(size_t count) const
{
    if (nan || (positiveInf && negativeInf))
        return NAN;
    if (positiveInf)
        return INFINITY;
    if (negativeInf)
        return -INFINITY;
    return finite / double(count);
}

void NodeAverage::onInput(const NodeData* message, uint8_t, uint8_t channel)
{
    if (channel >= 1) {
        // The deprecation warning is permanent and hides this error: the log tells it, once.
        if (!m_secondWireLogged)
            Log << getName() << ": Configuration error: At least 2 wires are connected on input" << std::endl;
        m_secondWireLogged = true;
        setState(ERROR, "Configuration error: At least 2 wires are connected on input", true);
        return;
    }
    // No message is averaged over no message: nothing is kept or sent.
    if (m_nbSamples == 0)
        return;
    size_t count = m_dataBuffer.size();
    if (count >= m_nbSamples) {
        const FloatVector& oldest = m_dataBuffer.front();
        for (size_t i = 0; i < oldest.size() && i < m_dataSum.size(); ++i)
            m_dataSum[i].add(oldest[i], -1);
        m_dataBuffer.pop_front();
        --count;
    }
    // Values are paired by name: a message's values come in no fixed order.
    // The message that starts the buffer fixes the names (and output 0's
    // values); a later message without one of them counts 0 there.
    if (count == 0) {
        m_names = valueNames(message);
        m_nodeData[0].updateFrom(*message);
    }
    FloatVector v;
    vectorize(message, m_names, &v, 0.0f);
    if (count == 0)
        m_dataSum.assign(v.size(), Sum());
    for (size_t i = 0; i < v.size() && i < m_dataSum.size(); ++i)
        m_dataSum[i].add(v[i], 1);
    m_dataBuffer.push_back(std::move(v));
    FloatVector average(m_dataSum.size());
    for (size_t i = 0; i < m_dataSum.size(); ++i)
        average[i] = float(m_dataSum[i].mean(count + 1));
    updateNodeData(&m_nodeData[0], m_names, &average);
    send(&m_nodeData[0], 0);
}
