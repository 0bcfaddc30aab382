#pragma once
// "keel": the CAN frames of a keel controller turned into named values. The
// controller sends three frames under their own identifiers ("systemcanid",
// "keelcanid", "capacanid", hexadecimal text, compared with a frame's 29-bit
// identifier): the system state (output 0, at least 3 data bytes), the keel's
// angle and ram pressures (output 1, at least 5) and the capacitor bank's
// voltages and current (output 2, at least 7). The tests go in that order and
// the first that holds decodes the frame, so a frame too short for one kind
// is still tried against the later identifiers. The node becomes OPERATIONAL
// at its first decoded frame, once in its life.

#include "nodes/Node.h"

#include <cstdint>
#include <string>

class NodeKeel : public Node
{
public:
    static constexpr const char* NOT_CAN = "Only CAN frames are allowed at CAN input";

    explicit NodeKeel(const Json::Value& value);
    ~NodeKeel() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    void decodeSystemState(const uint8_t* data);
    void decodeKeelState(const uint8_t* data);
    void decodeCapaState(const uint8_t* data);

private:
    void sent(NodeData* out, uint8_t output);

    bool m_once = false;
    bool m_refused = false; // an identifier setting was refused: frames are not decoded
    uint32_t m_systemCanId = 0;
    uint32_t m_keelCanId = 0;
    uint32_t m_capaCanId = 0;
};
