#pragma once
// A node kind "capture" for deployed topologies: it records every message it
// receives (input, the sender's stamp, its own arrival time, the values as
// text and as floats) so tests can wait on counts and compare sequences.

#include "nodes/Node.h"
#include "nodes/NodeFactory.h"
#include "utils/Utils.h"

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nodetest {

struct Captured {
    uint8_t input = 0;
    timespec stamp{0, 0};   // set by the sender
    uint64_t arrivalUs = 0; // monotonic, when onInput ran
    std::map<std::string, std::string> texts; // String values
    std::map<std::string, std::string> bytes; // Opaque values
    std::map<std::string, float> numbers; // scalars and booleans (0 or 1)
    std::map<std::string, DataValue::DataType> types;
    std::map<std::string, PhysicalUnit::UNIT> units;
    // Copies of every value, for the types the maps above leave out.
    std::map<std::string, std::shared_ptr<const NodeDataValue>> values;

    uint64_t stampUs() const { return Utils::timespec2usec(&stamp); }
    bool has(const std::string& name) const { return types.count(name) != 0; }
    float number(const std::string& name) const
    {
        auto it = numbers.find(name);
        return it == numbers.end() ? NAN : it->second;
    }
    float at(const std::string& name) const { return number(name); }
    // The copy of value `name`; the shared null value when absent.
    const NodeDataValue& value(const std::string& name) const
    {
        auto it = values.find(name);
        return it == values.end() ? NodeDataValue::NullNodeDataValue() : *it->second;
    }
};
using CapturedMessage = Captured;

class MessageCaptureNode : public Node
{
public:
    explicit MessageCaptureNode(const Json::Value& v) : Node(v) {}

    // Makes "capture" known to the factory, once per process.
    static void registerKind()
    {
        static const bool done = [] {
            NodeFactory::add("capture", [](const Json::Value& v) -> NodeBase* { return new MessageCaptureNode(v); });
            return true;
        }();
        (void)done;
    }

    void onInput(const NodeData* msg, uint8_t input, uint8_t) override
    {
        Captured c;
        c.input = input;
        msg->getTimeStamp(&c.stamp);
        timespec now;
        Utils::now_monotonic(&now);
        c.arrivalUs = Utils::timespec2usec(&now);
        for (const auto& kv : *msg) {
            const NodeDataValue& v = *kv.second;
            c.types[kv.first] = v.type();
            c.units[kv.first] = v.getUnit();
            c.values[kv.first] = std::make_shared<const NodeDataValue>(v);
            if (v.isString())
                c.texts[kv.first] = v.asString();
            if (v.isOpaque()) {
                char buf[NodeDataValue::MAX_OPAQUE_SIZE];
                v.getOpaqueBufferCopy(buf);
                c.bytes[kv.first].assign(buf, v.opaqueSize());
            }
            if (v.isScalar())
                c.numbers[kv.first] = float(v.asDouble());
            else if (v.isBoolean())
                c.numbers[kv.first] = v.asBoolean() ? 1.0f : 0.0f;
        }
        std::lock_guard<std::mutex> l(m_mutex);
        m_captured.push_back(c);
        m_received[input].fetch_add(1, std::memory_order_relaxed);
    }
    // Counted on the sender's thread as it hands a message over, before the
    // queue to this node's own thread: what one call of the sender (an engine
    // tick, say) sent is counted when that call returns.
    void onInputStore(const NodeData* msg, uint8_t input, uint8_t channel) override
    {
        m_handedOver[input].fetch_add(1, std::memory_order_relaxed);
        Node::onInputStore(msg, input, channel);
    }
    // How many messages senders have handed over on `input` so far.
    size_t handedOverOn(uint8_t input) const { return m_handedOver[input].load(std::memory_order_relaxed); }
    // How many of them this node took on `input` so far, those cleared since
    // included: the message numbered handedOverOn(input) + 1 at some moment
    // is the first one sent after it.
    size_t receivedOn(uint8_t input) const { return m_received[input].load(std::memory_order_relaxed); }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_captured.size();
    }
    std::vector<Captured> messages() { return captured(); }
    std::vector<Captured> captured()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_captured;
    }
    // How many messages came on `input`, and the last of them (false when
    // none came): cheap to poll, as a running node's messages pile up.
    size_t countOn(uint8_t input)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        size_t n = 0;
        for (const Captured& c : m_captured)
            n += c.input == input;
        return n;
    }
    bool lastOn(uint8_t input, Captured& last)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        for (auto it = m_captured.rbegin(); it != m_captured.rend(); ++it)
            if (it->input == input) {
                last = *it;
                return true;
            }
        return false;
    }
    // The messages from the `first` one on (cheap to poll for new ones).
    std::vector<Captured> capturedFrom(size_t first)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (first >= m_captured.size())
            return {};
        return std::vector<Captured>(m_captured.begin() + long(first), m_captured.end());
    }
    void clearCaptured()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_captured.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Captured> m_captured;
    std::array<std::atomic<size_t>, 256> m_handedOver{};
    std::array<std::atomic<size_t>, 256> m_received{};
};

// Clears output `output` of the node `sender`, lets `fill` write it, sends
// it and gives its stamp (monotonic, µs).
template <typename F>
uint64_t sendFrom(Node* sender, F fill, uint8_t output = 0)
{
    NodeData* out = sender->getOutput(output);
    out->clear();
    fill(*out);
    sender->send(out, output);
    timespec ts;
    out->getTimeStamp(&ts);
    return Utils::timespec2usec(&ts);
}

inline MessageCaptureNode* capture(const std::string& id = "cap")
{
    return dynamic_cast<MessageCaptureNode*>(NodeBase::getNodeBaseByID(id));
}

} // namespace nodetest
