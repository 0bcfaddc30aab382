#pragma once
// A node kind for deployed test topologies ("capture"): records every message
// it receives (input, time stamp, values as floats with their units), so
// tests count sends and read what each one carried.

#include "nodes/Node.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nodetest {

struct CapturedValue {
    float value;
    PhysicalUnit::UNIT unit;
};

struct CapturedMessage {
    uint8_t input;
    timespec stamp;
    std::map<std::string, CapturedValue> values;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    float at(const std::string& name) const
    {
        auto it = values.find(name);
        return it == values.end() ? NAN : it->second.value;
    }
};

class MessageCaptureNode : public Node
{
public:
    // Registers the kind under "capture" (once per process).
    static void registerKind()
    {
        static bool done = false;
        if (!done)
            NodeFactory::add<MessageCaptureNode>({"capture"});
        done = true;
    }

    explicit MessageCaptureNode(const Json::Value& v) : Node(v) {}

    void onInput(const NodeData* msg, uint8_t input, uint8_t) override
    {
        CapturedMessage m{input, {0, 0}, {}};
        msg->getTimeStamp(&m.stamp);
        for (const auto& entry : *msg) {
            const NodeDataValue& v = *entry.second;
            m.values[entry.first] = {v.isScalar() ? v.asFloat() : NAN, v.getUnit()};
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(m);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages.size();
    }
    std::vector<CapturedMessage> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<CapturedMessage> m_messages;
};

inline MessageCaptureNode* capture(const std::string& id)
{
    return dynamic_cast<MessageCaptureNode*>(NodeBase::getNodeBaseByID(id));
}

} // namespace nodetest
