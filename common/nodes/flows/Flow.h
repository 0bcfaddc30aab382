#pragma once
// "tab": a flow page of the editor. Holds nodes (their "z"); a page whose
// "disabled" is the boolean true keeps all of its nodes out of the graph.

#include "nodes/NodeBase.h"

class Flow : public NodeBase
{
public:
    explicit Flow(const Json::Value& object);
    ~Flow() override;

    // The page's "label".
    std::string getName() const override;
    Json::Value getNodeDataAlarmSettingsJson() override;
    Json::Value getNodeDataAlarmSettingsJsonForConf() override;
    bool connect() override { return true; }
    bool DFS() override { return false; }

    // True only for a boolean true "disabled" (a string "true" does not count).
    bool disabled() const;

    // Gives the node model its answers about pages and subflow instances
    // (whether a page disables its nodes, clone state changes). Called by the
    // deployer before it makes any element.
    static void installHooks();
};
