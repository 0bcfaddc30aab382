#pragma once
// Bases of the wind node kinds.
//
// WindNode counts the messages a node has handled and the results it has
// sent (read by any thread), so a caller can tell that a message was taken
// and whether it gave a result.
//
// WindStage adds the settings version check and the shared status rule of
// the correction stages: a "revision" whose tens digit differs leaves the
// node inert in a permanent ERROR; otherwise each message ends with the rule
// applied to its WindStatus.

#include "nodes/Node.h"
#include "nodes/NodeDataValue.h"
#include "nodes/wind/WindStatus.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <json/value.h>
#include <string>

class WindNode : public Node
{
public:
    struct Counts {
        uint32_t messages;
        uint32_t sends;
    };
    Counts counts() const
    {
        // Messages first: a send is counted before its message, so a reader
        // that sees a message counted also sees its send.
        uint32_t messages = m_messages.load(std::memory_order_acquire);
        return {messages, m_sends.load(std::memory_order_acquire)};
    }

protected:
    explicit WindNode(const Json::Value& object) : Node(object) {}
    // Sends output `output` (0 unless told).
    void sendResults(uint8_t output = 0);
    // The end of one message.
    void handled() { m_messages.fetch_add(1, std::memory_order_acq_rel); }
    // Output `output`'s value `name` with its unit, `initial` (NaN unless
    // told) until computed.
    void declareOutput(const char* name, PhysicalUnit::UNIT unit, float initial = NAN, uint8_t output = 0);
    // The value `name` of `msg` as a float: NaN when absent, and when not a
    // number (then its full name is logged).
    float readFloat(const NodeData* msg, const std::string& name) const;
    // readFloat into `dst`; a value absent, not a number or not finite (an
    // infinity is no reading either) sets ERROR `reason` and gives false.
    bool readOrFail(const NodeData* msg, const std::string& name, float& dst, const char* reason);

private:
    const NodeDataValue m_absent{NAN};
    std::atomic<uint32_t> m_messages{0};
    std::atomic<uint32_t> m_sends{0};
};

class WindStage : public WindNode
{
public:
    // Degrees to radians and back, in the single precision the stages compute in.
    static constexpr float D2R = 0.017453292f;
    static constexpr float R2D = 57.29578f;

    void onTimeoutTriggerCb(bool input, uint16_t port) override;
    // The input timed out and no message came on it since.
    bool inputTimedOut(uint8_t input) const { return m_status.timedOut(input); }

protected:
    WindStage(const Json::Value& object, unsigned revisionTens);
    // False when the settings version was refused: read nothing more.
    bool configured() const { return m_configured; }
    // A setting that cannot be used: permanent ERROR, the node stays inert.
    void refuse(const std::string& reason);
    // Status rule, then the message counted.
    void conclude();
    // Status rule, then output `output` sent: whoever sees the results sees
    // the state they go with (conclude() then finds it in force).
    void sendWithStatus(uint8_t output = 0);

    WindStatus m_status;

private:
    bool m_configured = true;
};
