#pragma once
// Whether the periodic thread of a node kind may work: the node is started
// and not stopped by a permanent ERROR (an ERROR that is not permanent is a
// passing input fault the timer works through).

#include "nodes/Node.h"
#include "utils/system/MutexAttr.h"

inline bool timerMayRun(const Node& node)
{
    switch (node.getState()) {
    case NodeBase::STARTED:
    case NodeBase::OPERATIONAL:
    case NodeBase::WARNING:
        return true;
    case NodeBase::ERROR:
        return !node.isStatePermanent();
    default:
        return false;
    }
}

// A timer callback that runs `Step` of the node `self` under its node mutex
// while the node's thread may work.
template <typename N, void (N::*Step)()>
void lockedTimerStep(void* self)
{
    N* n = static_cast<N*>(self);
    if (!timerMayRun(*n))
        return;
    MutexLock lock(*n->getNodeMutex());
    (n->*Step)();
}
