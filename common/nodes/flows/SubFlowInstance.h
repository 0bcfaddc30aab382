#pragma once
// An instance of a subflow: any element whose type contains "subflow:". At
// deployment it clones the template's inner nodes (ids "<instance>.<inner>"),
// wires the clones like the inner nodes, passes what it receives to the
// clones named by the template's input, and passes what the clones send to
// the template's output ports on to its own wires.

#include "nodes/Node.h"

#include <list>
#include <string>
#include <vector>

class SubFlow;
class SubFlowInstanceOut;

class SubFlowInstance : public Node
{
public:
    explicit SubFlowInstance(const Json::Value& object);
    ~SubFlowInstance() override;

    // The "name"; when empty, the template's name, "-" and the id.
    std::string getName() const override;
    // Its clones hold the values; the instance only passes messages on.
    bool holdsValues() override { return false; }
    bool connect() override;
    bool link(uint8_t output, Node* target, uint8_t input) override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
    void onStart() override;
    void onStop() override;

    // Whether instanciateTemplateObjects() ran. NodeBase::instanciateAllSubflowsObjects
    // (in SubFlowInstance.cpp) expands every instance, those cloned from
    // inside templates too, level by level.
    bool expanded() const { return m_expanded; }

    // Makes the output ports and the clones.
    bool instanciateTemplateObjects();
    bool connectTemplateObjects();
    bool connectIN();
    bool connectOUT();

    // The instance's state follows its clones: ERROR when one is, else the
    // lowest of their states.
    void notifyStateChange(const Node* clone, NodeState state);

    // The template's id: what follows the first "subflow:" of the type.
    std::string templateId() const;
    const std::list<Node*>& clones() const { return m_nodesInstances; }
    SubFlowInstanceOut* outputPort(size_t index) const;
    size_t outputPortCount() const { return m_ports.size(); }

private:
    Node* findClone(const std::string& innerId) const;

    bool m_expanded = false;
    std::list<Node*> m_nodesInstances;
    SubFlow* m_pSubFlow = nullptr;
    std::string m_SubFlowName;
    // The template's object, read by the connection steps.
    Json::Value m_template;
    Wires m_in;
    Wires m_out;
    // Owned; not in the node registry.
    std::vector<SubFlowInstanceOut*> m_ports;
};

// One output port of an instance: forwards what the clones send to it to the
// instance's wires of that output.
class SubFlowInstanceOut : public Node
{
public:
    explicit SubFlowInstanceOut(const Json::Value& object);
    ~SubFlowInstanceOut() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
    void setOutWires(Wires* wires) { m_pWires = wires; }

private:
    Wires* m_pWires = nullptr;
};
