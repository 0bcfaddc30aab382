#pragma once
// Deployments of one foil mode node "fm" whose input i is fed by the tube
// "in<i>" alone and whose output goes to the capture "cap".

#include "../DeployTestEnv.h"
#include "../MessageCaptureNode.h"

#include "nodes/TimedStepNode.h"

#include <functional>
#include <string>
#include <vector>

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

// One node "n<i>" of `type` per settings text (members without braces), all
// wired to the capture "cap".
inline std::string nodesTopology(const char* type, const std::vector<std::string>& settings)
{
    std::string topo = "[";
    for (size_t i = 0; i < settings.size(); ++i) {
        const std::string id = "n" + std::to_string(i);
        topo += R"({"id":")" + id + R"(","name":")" + id + R"(","type":")" + type + R"(",)" + settings[i] +
                R"(,"wires":[[{"node":"cap","targetPort":0}]]},)";
    }
    return topo + R"({"id":"cap","type":"capture","name":"cap"}])";
}

// Node "n<i>" refused (a permanent ERROR whose reason begins with `reason`,
// no timer) or, for an empty reason, stepping (it warns while no input came).
inline void expectRefused(size_t i, const std::string& reason)
{
    TimedStepNode* t = dynamic_cast<TimedStepNode*>(deploytest::node("n" + std::to_string(i)));
    ASSERT_NE(t, nullptr) << i;
    if (reason.empty()) {
        EXPECT_TRUE(t->hasTimer()) << i;
        EXPECT_TRUE(testsupport::waitFor([t] { return t->getState() == NodeBase::WARNING; })) << i;
        return;
    }
    EXPECT_EQ(t->getState(), NodeBase::ERROR) << i;
    EXPECT_TRUE(t->isStatePermanent()) << i;
    EXPECT_EQ(t->getStateReason().rfind(reason, 0), 0u) << i << ": " << t->getStateReason();
    EXPECT_FALSE(t->hasTimer()) << i;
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
