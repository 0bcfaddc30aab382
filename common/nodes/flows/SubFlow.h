#pragma once
// "subflow": a template of nodes drawn once and used through instances
// ("subflow:<id>"). The inner nodes (whose "z" is the template's id) are made
// and run like any node; each instance makes its own clones of them.

#include "nodes/NodeBase.h"

class SubFlow : public NodeBase
{
public:
    explicit SubFlow(const Json::Value& object);
    ~SubFlow() override;

    // The template's "name".
    std::string getName() const override;
    Json::Value getNodeDataAlarmSettingsJson() override;
    Json::Value getNodeDataAlarmSettingsJsonForConf() override;
    bool connect() override { return true; }
    bool DFS() override { return false; }
};
