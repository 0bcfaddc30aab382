/*
 * Forwards the calls of a node-owned thread to its owner; without an owner, setters do nothing and
 * getters return null, UNKNOWN or an empty string.
 */
#include "nodes/Companion.h"

#include "nodes/ThreadedNode.h"

NodeData* Companion::getData() { return m_pOwner ? m_pOwner->getOutput(0) : nullptr; }

pthread_mutex_t* Companion::getMutex() { return m_pOwner ? m_pOwner->getNodeMutex() : nullptr; }

void Companion::setState(NodeBase::NodeState state) { setState(state, "", false); }

// The other two overloads end here, so the test for a missing owner is needed only once.
void Companion::setState(NodeBase::NodeState state, const std::string& reason, bool permanent)
{
    if (m_pOwner)
        m_pOwner->setState(state, reason, permanent);
}

void Companion::setState(NodeBase::NodeState state, const std::stringstream& reason, bool permanent)
{
    setState(state, reason.str(), permanent);
}

NodeBase::NodeState Companion::getState() const { return m_pOwner ? m_pOwner->getState() : NodeBase::UNKNOWN; }

std::string Companion::getStateReason() const { return m_pOwner ? m_pOwner->getStateReason() : std::string(); }
