#pragma once
// A node's state contributions: each input manager (or any check of the
// node) owns one or more StateCheck records in the node's StateManagement,
// and the node folds them into its state after handling its inputs or in its
// cycle. No locks of their own: the node uses them under its node mutex.

#include "nodes/NodeBase.h"

#include <memory>
#include <string>
#include <vector>

class Node;

class StateCheck
{
public:
    void setState(NodeBase::NodeState state, const std::string& reason, bool permanent)
    {
        m_nodeState = state;
        m_reason = reason;
        m_isPermanentState = permanent;
    }
    NodeBase::NodeState getState() const { return m_nodeState; }
    const std::string& getReason() const { return m_reason; }
    bool isPermanentState() const { return m_isPermanentState; }

private:
    NodeBase::NodeState m_nodeState = NodeBase::OPERATIONAL;
    std::string m_reason;
    bool m_isPermanentState = false;
};

// The reporting levels of input and parameter checks (None 0, Warning 1,
// PersistentWarning 2, Error 3, PersistentError 4) as a state and its
// permanence; false for None (nothing is reported).
bool reportLevelState(int level, NodeBase::NodeState& state, bool& permanent);

class StateManagement
{
public:
    // A new check (OPERATIONAL, no reason), kept in creation order.
    std::shared_ptr<StateCheck> newStateCheck();
    // Sets the node to the first ERROR check, else the first WARNING check,
    // else OPERATIONAL with the first non-empty reason of the OPERATIONAL checks.
    void updateNodeState(Node* node) const;

private:
    std::vector<std::shared_ptr<StateCheck>> m_checks;
};
