#pragma once
// Takes the place in the graph of a node whose kind threw while it was made
// (a setting of a type its code did not expect, a resource it could not
// get): same identifier, type, name and outputs, so the wires to and from it
// still connect, permanently in ERROR with the exception's text, and inert.
// One faulty node never stops the others.

#include "nodes/Node.h"

#include <string>

class UnmadeNode : public Node
{
public:
    UnmadeNode(const Json::Value& object, const std::string& reason) : Node(object)
    {
        setState(ERROR, reason, true);
    }
    void onInput(const NodeData*, uint8_t, uint8_t) override {}
};
