#pragma once
// "comment": a note on the editor's canvas. Ignores what it receives.

#include "nodes/Node.h"

class NodeComment : public Node
{
public:
    explicit NodeComment(const Json::Value& object) : Node(object) {}
    void onInput(const NodeData*, uint8_t, uint8_t) override {}
    bool logNodeInfo() override { return false; }
    bool holdsValues() override { return false; }
};
