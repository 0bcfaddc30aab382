#pragma once
// The elements that hold nodes without being nodes: flow pages ("tab") and
// subflow templates ("subflow"). They have no outputs, no input thread and no
// state; their start, stop and cycle entry do nothing.

#include "nodes/NodeBase.h"

class NodeContainer : public NodeBase
{
public:
    explicit NodeContainer(const Json::Value& object) : NodeBase(object) {}

    Json::Value getNodeDataAlarmSettingsJson() override { return Json::Value(); }
    Json::Value getNodeDataAlarmSettingsJsonForConf() override { return Json::Value(); }
    bool connect() override { return true; }
    bool DFS() override { return false; }
};

// "tab": a flow page of the editor. A page whose "disabled" is the boolean
// true keeps all of its nodes out of the graph.
class Flow : public NodeContainer
{
public:
    explicit Flow(const Json::Value& object) : NodeContainer(object) {}

    // The page's "label".
    std::string getName() const override;

    // True only for a boolean true "disabled" (a string "true" does not count).
    bool disabled() const;

    // Gives the node model its answers about pages and subflow instances
    // (whether a page disables its nodes, clone state changes). Called by the
    // deployer before it makes any element.
    static void installHooks();
};
