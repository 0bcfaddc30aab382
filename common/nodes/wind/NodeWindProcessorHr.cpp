#include "nodes/wind/NodeWindProcessorHr.h"

#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

CORVANE_NODE_KIND(NodeWindProcessorHr, "wind_processor_hr");

namespace {

enum class Treatment { Wrap360, Wrap180, Clamp99, ClampPositive99 };

// By index: the settings key that names the value and its treatment.
struct Slot {
    const char* key;
    Treatment treatment;
};
const Slot SLOTS[NodeWindProcessorHr::NB_NKE_WD] = {
    {"Yaw", Treatment::Wrap360},         {"Pitch", Treatment::Wrap180},       {"Roll", Treatment::Wrap180},
    {"YawRate", Treatment::Clamp99},     {"PitchRate", Treatment::Clamp99},   {"RollRate", Treatment::Clamp99},
    {"AWA", Treatment::Wrap180},         {"AWS", Treatment::ClampPositive99}, {"TWA", Treatment::Wrap180},
    {"TWS", Treatment::ClampPositive99}, {"SOW", Treatment::ClampPositive99}, {"Declination", Treatment::Clamp99},
};

const size_t HEADER_LENGTH = 8;

float treat(Treatment t, float v)
{
    switch (t) {
    case Treatment::Wrap360: return MathUtils::modulo360(v);
    case Treatment::Wrap180: return MathUtils::modulo180(v);
    case Treatment::Clamp99: return std::min(99.0f, std::max(-99.0f, v));
    case Treatment::ClampPositive99: return std::min(99.0f, std::max(0.0f, v));
    }
    return v;
}

} // namespace

NodeWindProcessorHr::NodeWindProcessorHr(const Json::Value& object) : WindNode(object)
{
    // "revision" is read and ignored.
    for (size_t i = 0; i < NB_NKE_WD; ++i)
        nkeWDName[i] = TopologyFile::member(object, SLOTS[i].key);
    memset(m_frame, 0, sizeof m_frame);
    memcpy(m_frame, HEADER, HEADER_LENGTH);
    m_nodeData[0]["Frame"].setOpaque("", 0);
}

NodeWindProcessorHr::~NodeWindProcessorHr()
{
    // Before any member the callback reads goes.
    m_timer.stop();
}

bool NodeWindProcessorHr::connect()
{
    if (!disabled() && getState() != ERROR && !m_timer.exists())
        m_timer.create("Timer-" + getName(), PERIOD_US, &NodeWindProcessorHr::timerCallback, this);
    return Node::connect();
}

void NodeWindProcessorHr::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeWindProcessorHr::onStop()
{
    Node::onStop();
    m_timer.stop();
}

std::string NodeWindProcessorHr::fieldText(NkeWindData index, float value)
{
    // Tested before the treatment: a clamp turns NaN into its bound and an
    // infinity into 99, a reading the sender never gave. Whatever its sign
    // bit, a value that is not a finite number is an empty field.
    if (!std::isfinite(value))
        return std::string();
    const float v = treat(SLOTS[index].treatment, value);
    char text[64];
    const int length = snprintf(text, sizeof text, "%f", double(v));
    // Six decimals printed, the last four cut: two decimals, not rounded.
    if (length < 4 || size_t(length) >= sizeof text)
        return std::string();
    return std::string(text, size_t(length) - 4);
}

void NodeWindProcessorHr::onInput(const NodeData* msg, uint8_t, uint8_t)
{
    bool found = false;
    for (uint8_t i = 0; i < NB_NKE_WD; ++i) {
        if (nkeWDName[i].empty() || !msg->has(nkeWDName[i]))
            continue;
        const NodeDataValue& v = msg->get(nkeWDName[i]);
        if (!v.isScalar())
            continue;
        nkeWindData[i] = fieldText(NkeWindData(i), v.asFloat());
        found = true;
    }
    if (found) {
        rebuildFrame();
        setState(OPERATIONAL, "", false);
    }
    handled();
}

void NodeWindProcessorHr::rebuildFrame()
{
    // Under the node mutex (onInput): the timer never copies half a frame.
    size_t at = HEADER_LENGTH;
    for (const std::string& text : nkeWindData) {
        // At most 7 characters each (the treatments bound the values), so the
        // 108 bytes of a full frame always fit.
        memcpy(m_frame + at, text.data(), text.size());
        at += text.size();
        m_frame[at++] = ',';
    }
    m_frame[at - 1] = '*';
    const uint8_t check = Utils::lrc8(reinterpret_cast<const uint8_t*>(m_frame), at - 1);
    snprintf(m_frame + at, sizeof m_frame - at, "%02X\r\n", check);
    m_frameLength = uint8_t(at + 4);
    m_frameInitialized = true;
}

void NodeWindProcessorHr::timerCallback(void* arg)
{
    if (arg)
        static_cast<NodeWindProcessorHr*>(arg)->tick();
}

void NodeWindProcessorHr::tick()
{
    {
        MutexLock lock(m_nodeMutex);
        m_ticks.fetch_add(1, std::memory_order_acq_rel);
        if (!m_frameInitialized)
            return;
        m_nodeData[0]["Frame"].setOpaque(m_frame, m_frameLength);
    }
    // Only this thread writes output 0.
    sendResults();
}
