#pragma once
// "subflow": a template of nodes drawn once and used through instances
// ("subflow:<id>"). The inner nodes (whose "z" is the template's id) are made
// and run like any node; each instance makes its own clones of them.

#include "nodes/flows/Flow.h"

class SubFlow : public NodeContainer
{
public:
    explicit SubFlow(const Json::Value& object) : NodeContainer(object) {}

    // The template's "name".
    std::string getName() const override;
};
