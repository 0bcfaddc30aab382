#pragma once
// The link of a node-owned thread back to its node: the node's first output
// buffer, its node mutex and its state. Derive from it before Thread.

#include "nodes/Node.h"

#include <pthread.h>
#include <sstream>
#include <string>

class ThreadedNode;

class Companion
{
public:
    explicit Companion(ThreadedNode* owner) : m_pOwner(owner) {}
    virtual ~Companion() = default;

    // The owner's output 0 buffer; null without owner.
    NodeData* getData();
    // The owner's node mutex, for data shared with its onInput; null without owner.
    pthread_mutex_t* getMutex();
    void setState(NodeBase::NodeState state);
    void setState(NodeBase::NodeState state, const std::string& reason, bool permanent);
    void setState(NodeBase::NodeState state, const std::stringstream& reason, bool permanent);
    NodeBase::NodeState getState() const;
    std::string getStateReason() const;

protected:
    ThreadedNode* m_pOwner;
};
