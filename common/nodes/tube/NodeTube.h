#pragma once
// "tube": a deprecated copying pass-through, kept so old topologies deploy.

#include "nodes/Node.h"

class NodeTube : public Node
{
public:
    explicit NodeTube(const Json::Value& object);
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
};
