/*
 * Reduces the states of a node's checks to the one state set on the node: errors come before
 * warnings, and warnings before operational. A separate helper maps numeric report levels to a
 * state and its permanence.
 */
#include "nodes/StateManagement.h"

#include "nodes/Node.h"

// Ownership is shared: the list keeps the check for later updateNodeState() calls, whatever the
// caller does with its pointer.
std::shared_ptr<StateCheck> StateManagement::newStateCheck()
{
    m_checks.push_back(std::make_shared<StateCheck>());
    return m_checks.back();
}

void StateManagement::updateNodeState(Node* node) const
{
    const StateCheck* firstError = nullptr;
    const StateCheck* firstWarning = nullptr;
    const std::string* operationalReason = nullptr;
    for (const std::shared_ptr<StateCheck>& check : m_checks) {
        // The first error in creation order wins: checks in WARNING, ERROR, ERROR report the
        // second one, with its reason and permanence.
        if (check->getState() == NodeBase::ERROR) {
            if (!firstError)
                firstError = check.get();
        } else if (check->getState() == NodeBase::WARNING) {
            if (!firstWarning)
                firstWarning = check.get();
        } else if (check->getState() == NodeBase::OPERATIONAL && !operationalReason && !check->getReason().empty()) {
            operationalReason = &check->getReason();
        }
    }
    const StateCheck* chosen = firstError ? firstError : firstWarning;
    if (chosen)
        node->setState(chosen->getState(), chosen->getReason(), chosen->isPermanentState());
    else
        node->setState(NodeBase::OPERATIONAL, operationalReason ? *operationalReason : std::string(), false);
}

bool reportLevelState(int level, NodeBase::NodeState& state, bool& permanent)
{
    // Levels outside 1 to 4 return false and leave both outputs untouched.
    switch (level) {
    case 1:
    case 2:
        state = NodeBase::WARNING;
        permanent = level == 2;
        return true;
    case 3:
    case 4:
        state = NodeBase::ERROR;
        permanent = level == 4;
        return true;
    default:
        return false;
    }
}
