#pragma once
// Node kind "ascii_encoder": one text sentence per received message, built
// from the configured fields, sent as the opaque value "data" on output 0.

#include "nodes/Node.h"
#include "nodes/ascii_encoder/AsciiSentence.h"

class NodeAsciiOut : public Node
{
public:
    static constexpr const char* TYPE = "ascii_encoder";

    explicit NodeAsciiOut(const Json::Value& value);
    ~NodeAsciiOut() override = default;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

private:
    bool m_once = false;
    AsciiSentence::Layout m_layout;
};
