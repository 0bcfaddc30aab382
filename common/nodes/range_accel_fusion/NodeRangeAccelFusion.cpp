#include "nodes/range_accel_fusion/NodeRangeAccelFusion.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

CORVANE_NODE_KIND(NodeRangeAccelFusion, "range_accel_fusion");

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// The value `name` of `msg` when it is a finite number; `current` otherwise:
// an infinity is no reading (in the filter it would stay for good).
float numberOr(const NodeData& msg, const std::string& name, float current)
{
    if (!msg.has(name) || !msg.get(name).isScalar())
        return current;
    const float v = msg.get(name).asFloat();
    return std::isfinite(v) ? v : current;
}

} // namespace

NodeRangeAccelFusion::NodeRangeAccelFusion(const Json::Value& object)
    : Node(object), m_rangeData(NaN), m_accelData(NaN)
{
    const std::string frequency = TopologyFile::member(object, "frequency");
    const char* begin = frequency.c_str();
    char* end = nullptr;
    errno = 0;
    const double f = strtod(begin, &end);
    // The period in whole microseconds, from 1 us to the 32-bit limit.
    const double period = f > 0 ? 1e6 / f : 0;
    if (end != begin && errno == 0 && std::isfinite(f) && period >= 1 && period <= 4294967295.0)
        m_periodUs = uint32_t(period);
    else
        // Set first: a permanent state is never replaced, so the node stays
        // in this ERROR rather than the deprecation WARNING.
        setState(ERROR, "Invalid frequency '" + frequency + "', expected a positive number of Hz", true);
    // A number that single precision cannot hold is refused naming its key
    // (the first one kept), before the deprecation can take the state.
    std::string refused;
    auto number = [&](const char* key) { return NodeSettings::lenientNumber(object, key, refused); };
    m_rangeAccelFusion.Init(number("coVarErrSonic"), number("coVarErrAccel"), number("accelfilterDuration"));
    if (!refused.empty()) {
        Log << getName() << ": " << refused << std::endl;
        setState(ERROR, refused, true);
    }
    setState(WARNING, "DEPRECATED, replaced by HeightEstimation", true);
    m_rangeName = TopologyFile::member(object, "mappingNameRange");
    m_accelName = TopologyFile::member(object, "mappingNameAccel");
    m_fusedName = TopologyFile::member(object, "mappingNameFused");
    m_nodeData[0][m_fusedName] = 0.0f;
    m_nodeData[0][m_fusedName].setUnit(PhysicalUnit::METERS);
}

bool NodeRangeAccelFusion::connect()
{
    if (m_periodUs && !disabled() && getState() != ERROR)
        m_timer.create("Timer-" + getName(), m_periodUs, &NodeRangeAccelFusion::timerCallback, this);
    return Node::connect();
}

void NodeRangeAccelFusion::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeRangeAccelFusion::onStop()
{
    Node::onStop();
    m_timer.stop();
}

void NodeRangeAccelFusion::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (input == 0)
        m_rangeData = numberOr(*msg, m_rangeName, m_rangeData);
    else if (input == 1)
        m_accelData = numberOr(*msg, m_accelName, m_accelData);
}

void NodeRangeAccelFusion::timerCallback(void* self)
{
    NodeRangeAccelFusion* n = static_cast<NodeRangeAccelFusion*>(self);
    MutexLock lock(n->m_nodeMutex);
    n->step();
}

void NodeRangeAccelFusion::step()
{
    const double now = m_clock.advance();
    NodeData& out = m_nodeData[0];
    if (std::isnan(m_accelData)) {
        send(&out, 0);
        return;
    }
    if (!m_rangeAccelFusion.Process(now, m_accelData, m_rangeData)) {
        out[m_fusedName] = 0.0f;
        setState(WARNING, "No valid input data (Accel & Range)", false);
        send(&out, 0);
        return;
    }
    const float fused = m_rangeAccelFusion.GetPredictedRange();
    out[m_fusedName] = fused;
    m_rangeData = NaN; // each range is used at one step
    if (std::isnan(fused)) {
        setState(WARNING, "Could not compute fused range", false);
        return;
    }
    setState(OPERATIONAL, "", false);
    send(&out, 0);
}
