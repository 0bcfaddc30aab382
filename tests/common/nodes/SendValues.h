#pragma once
// Feeding a deployed graph from a test: values sent on output 0 of a node
// (a tube, say) as if that node had produced them.

#include "nodes/Node.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeData.h"
#include "utils/system/MutexAttr.h"

#include <string>
#include <utility>
#include <vector>

namespace deploytest {

// Sends `values` on output 0 of node `id`, that output cleared first. The
// node's lock is held as for the node's own sends: a node that also sends
// from its input thread (a plant in a loop) writes the same buffer.
inline void sendValues(const std::string& id, const std::vector<std::pair<const char*, NodeDataValue>>& values)
{
    Node* n = dynamic_cast<Node*>(NodeBase::getNodeBaseByID(id));
    MutexLock lock(*n->getNodeMutex());
    NodeData* out = n->getOutput(0);
    out->clear();
    for (const auto& v : values)
        (*out)[v.first] = v.second;
    n->send(out, 0);
}

} // namespace deploytest
