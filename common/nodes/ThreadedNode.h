#pragma once
// A node whose data comes from threads it owns (through Companion) rather
// than from its input wires.

#include "nodes/Node.h"

class ThreadedNode : public Node
{
public:
    explicit ThreadedNode(const Json::Value& value) : Node(value) {}

    void onInput(const NodeData*, uint8_t, uint8_t) override {}
    // Sends `data` on output 0.
    virtual void onCompanionSend(const NodeData* data) { send(data, 0); }
};
