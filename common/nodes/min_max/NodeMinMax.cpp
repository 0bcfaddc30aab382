#include "nodes/min_max/NodeMinMax.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/math/Statistic.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

CORVANE_NODE_KIND(NodeMinMax, "min", "max");

NodeMinMax::NodeMinMax(const Json::Value& object) : Node(object)
{
    setState(WARNING, "DEPRECATED, replaced by MovingMean", true);
    m_mode = TopologyFile::member(object, "type") == "max" ? MAX : MIN;
    const std::string text = TopologyFile::member(object, "time_range");
    const long long t = strtoll(text.c_str(), nullptr, 10);
    if (t < 0)
        Log << getName() << ": time_range '" << text << "' is negative, 0 is used" << std::endl;
    m_timeRangeSec = t < 0 ? 0 : uint64_t(t);
}

FloatVector NodeMinMax::extrema(const timespec& now, size_t length)
{
    const float start = m_mode == MAX ? -INFINITY : INFINITY;
    FloatVector result(length, start);
    const uint64_t nowMs = Utils::timespec2msec(&now);
    // A range too long to count in milliseconds keeps everything.
    const uint64_t rangeMs = m_timeRangeSec > std::numeric_limits<uint64_t>::max() / 1000
                                 ? std::numeric_limits<uint64_t>::max()
                                 : m_timeRangeSec * 1000;
    while (m_dataBuffer.size() > 1 &&
           Statistic::leftWindow(Utils::timespec2msec(&m_dataBuffer.front().date), nowMs, rangeMs))
        m_dataBuffer.pop_front();
    for (const DoubleDatedVector& e : m_dataBuffer) {
        const size_t common = std::min(result.size(), e.v.size());
        for (size_t i = 0; i < common; ++i)
            result[i] = m_mode == MAX ? std::max(result[i], e.v[i]) : std::min(result[i], e.v[i]);
    }
    return result;
}

void NodeMinMax::onInput(const NodeData* message, uint8_t, uint8_t)
{
    timespec now;
    Utils::now_monotonic(&now);
    if (!m_once) {
        m_once = true;
        m_start = now;
        m_nodeData[0].updateFrom(*message);
    }
    FloatVector v(message->size());
    vectorize(message, &v);
    const size_t length = v.size();
    m_dataBuffer.push_back({now, std::move(v)});
    const FloatVector result = extrema(now, length);
    updateNodeData(&m_nodeData[0], &result);
    send(&m_nodeData[0], 0);
}
