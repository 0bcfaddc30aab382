#pragma once
// Deployments of one foil mode node "fm" whose input i is fed by the tube
// "in<i>" alone and whose output goes to the capture "cap".

#include "../DeployTestEnv.h"
#include "../MessageCaptureNode.h"
#include "../SettingsPatch.h"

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

// Nodes "n0", "n1"... of `type`, one per settings text (members without
// braces), each fed on input i by the tube "in<i>" (see `input`) and sending
// to its own capture "cap0", "cap1"...
inline std::string fedNodesTopology(const char* type, int inputs, const std::vector<std::string>& settings)
{
    std::string topo = "[";
    for (int i = 0; i < inputs; ++i) {
        std::string wires;
        for (size_t k = 0; k < settings.size(); ++k)
            wires += std::string(k ? "," : "") + R"({"node":"n)" + std::to_string(k) + R"(","targetPort":)" +
                     std::to_string(i) + "}";
        topo += R"({"id":"in)" + std::to_string(i) + R"(","type":"tube","name":"in)" + std::to_string(i) +
                R"(","wires":[[)" + wires + "]]},";
    }
    for (size_t k = 0; k < settings.size(); ++k) {
        const std::string n = std::to_string(k);
        topo += R"({"id":"n)" + n + R"(","name":"n)" + n + R"(","type":")" + type + R"(",)" + settings[k] +
                R"(,"wires":[[{"node":"cap)" + n + R"(","targetPort":0}]]},{"id":"cap)" + n +
                R"(","type":"capture","name":"cap)" + n + R"("},)";
    }
    topo.back() = ']';
    return topo;
}

// The settings of a fedNodesTopology: `base` (a JSON object) with the
// member `change` of each case set, then `base` itself, the last node.
template <typename Cases>
std::vector<std::string> settingsWithEachChange(const std::string& base, const Cases& cases)
{
    std::vector<std::string> out;
    for (const auto& c : cases)
        out.push_back(deploytest::membersText(deploytest::patchedSettings(base, c.change)));
    out.push_back(deploytest::membersText(deploytest::parseJson(base)));
    return out;
}

// Node "n<k>" of `Kind` (in a fedNodesTopology) refused with `reason`: a
// permanent ERROR, no timer, and nothing sent to "cap<k>" however it was fed.
template <typename Kind>
void expectRefusedThoughFed(size_t k, const std::string& reason)
{
    const std::string n = std::to_string(k);
    Kind* made = dynamic_cast<Kind*>(deploytest::node("n" + n));
    ASSERT_NE(made, nullptr) << k;
    EXPECT_EQ(made->getState(), NodeBase::ERROR) << reason;
    EXPECT_TRUE(made->isStatePermanent()) << reason;
    EXPECT_EQ(made->getStateReason(), reason);
    EXPECT_FALSE(made->hasTimer()) << reason;
    EXPECT_EQ(nodetest::capture("cap" + n)->count(), 0u) << reason;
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
