#include "nodes/min_max/NodeMinMax.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/math/Statistic.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

CORVANE_NODE_KIND(NodeMinMax, "min", "max");

NodeMinMax::NodeMinMax(const Json::Value& object) : Node(object)
{
    m_mode = TopologyFile::member(object, "type") == "max" ? MAX : MIN;
    // A range that is no whole number ("2.5", "1e20") is refused rather than
    // cut; the refusal, not the deprecation, is then the permanent state.
    const std::string text = TopologyFile::member(object, "time_range");
    long long t = 0;
    std::string error;
    if (!NodeSettings::integer(object, "time_range", LLONG_MIN, LLONG_MAX, 0, t, error)) {
        Log << getName() << ": " << error << std::endl;
        setState(ERROR, error, true);
        return;
    }
    setState(WARNING, "DEPRECATED, replaced by MovingMean", true);
    if (t < 0)
        Log << getName() << ": time_range '" << text << "' is negative, 0 is used" << std::endl;
    m_timeRangeSec = t < 0 ? 0 : uint64_t(t);
}

FloatVector NodeMinMax::extrema(const timespec& now)
{
    const float start = m_mode == MAX ? -INFINITY : INFINITY;
    FloatVector result(m_names.size(), start);
    const uint64_t nowMs = Utils::timespec2msec(&now);
    // A range too long to count in milliseconds keeps everything.
    const uint64_t rangeMs = m_timeRangeSec > std::numeric_limits<uint64_t>::max() / 1000
                                 ? std::numeric_limits<uint64_t>::max()
                                 : m_timeRangeSec * 1000;
    while (m_dataBuffer.size() > 1 &&
           Statistic::leftWindow(Utils::timespec2msec(&m_dataBuffer.front().date), nowMs, rangeMs))
        m_dataBuffer.pop_front();
    // Names an entry did not hold are NaN there, and NaN never wins.
    for (const DoubleDatedVector& e : m_dataBuffer)
        for (size_t i = 0; i < result.size() && i < e.v.size(); ++i)
            result[i] = m_mode == MAX ? std::max(result[i], e.v[i]) : std::min(result[i], e.v[i]);
    return result;
}

void NodeMinMax::onInput(const NodeData* message, uint8_t, uint8_t)
{
    timespec now;
    Utils::now_monotonic(&now);
    if (!m_once) {
        // The first message fixes the names (and output 0's values); values
        // are paired by name, a message's values coming in no fixed order.
        m_once = true;
        m_start = now;
        m_names = valueNames(message);
        m_nodeData[0].updateFrom(*message);
    }
    FloatVector v;
    vectorize(message, m_names, &v, NAN);
    m_dataBuffer.push_back({now, std::move(v)});
    const FloatVector all = extrema(now);
    // Only the names of this message get a new result.
    std::vector<std::string> names;
    FloatVector result;
    for (size_t i = 0; i < m_names.size(); ++i) {
        if (message->has(m_names[i])) {
            names.push_back(m_names[i]);
            result.push_back(all[i]);
        }
    }
    updateNodeData(&m_nodeData[0], names, &result);
    send(&m_nodeData[0], 0);
}
