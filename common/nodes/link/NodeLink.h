#pragma once
// "link in" and "link out": the two ends of a wireless connection between
// flows. They have no input thread: a message crosses both ends on the
// sender's thread and is queued only at the first ordinary node behind them.

#include "nodes/Node.h"

class NodeLink : public Node
{
public:
    explicit NodeLink(const Json::Value& object);

    // "link out" first joins output 0 to the "link in" nodes named in "links".
    bool connect() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
    bool logNodeInfo() override { return false; }

private:
    bool m_once = false;
};
