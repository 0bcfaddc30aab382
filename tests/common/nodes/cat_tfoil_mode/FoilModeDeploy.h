#pragma once
// Deployments of one foil mode node "fm" whose input i is fed by the tube
// "in<i>" alone and whose output goes to the capture "cap".

#include "../DeployTestEnv.h"
#include "../MessageCaptureNode.h"

#include "nodes/TimedStepNode.h"

#include <functional>
#include <string>

namespace foiltest {

inline std::string topology(const char* type, int inputs, const std::string& settings)
{
    std::string nodes;
    for (int i = 0; i < inputs; ++i)
        nodes += R"({"id":"in)" + std::to_string(i) + R"(","type":"tube","name":"in)" + std::to_string(i) +
                 R"(","wires":[[{"node":"fm","targetPort":)" + std::to_string(i) + "}]]},";
    return "[" + nodes + R"({"id":"fm","name":"fm","type":")" + type + R"(",)" + settings +
           R"(,"wires":[[{"node":"cap","targetPort":0}]]},{"id":"cap","type":"capture","name":"cap"}])";
}

inline TimedStepNode* fm()
{
    return dynamic_cast<TimedStepNode*>(deploytest::node("fm"));
}

// Sends on input i a message that `fill` writes.
inline void input(int i, const std::function<void(NodeData&)>& fill)
{
    nodetest::sendFrom(deploytest::node("in" + std::to_string(i)), fill);
}

inline std::string state()
{
    Node* n = deploytest::node("fm");
    return NodeBase::nodeStateName(n->getState()) + " " + n->getStateReason();
}

// Steps that the node took from now on: waits for `steps` more timer ticks.
inline bool ticks(uint64_t steps)
{
    TimedStepNode* n = fm();
    const uint64_t from = n->counts().ticks;
    return testsupport::waitFor([n, from, steps] { return n->counts().ticks >= from + steps; });
}

inline std::string outText(const char* name)
{
    NodeData* out = deploytest::node("fm")->getOutput(0);
    return out->has(name) ? out->get(name).asString() : "<absent>";
}

} // namespace foiltest
