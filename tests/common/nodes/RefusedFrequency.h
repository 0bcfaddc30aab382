#pragma once
// One node of `type` per frequency setting (a JSON member text such as
// R"("frequency":"0")"), "n0", "n1"..., all wired to the capture "cap"; once
// deployed and started, each must be in a permanent ERROR naming "frequency",
// without a timer, and nothing may reach the capture.

#include "DeployTestEnv.h"
#include "MessageCaptureNode.h"

#include "nodes/TimedStepNode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deploytest {

inline std::string refusedFrequencyTopology(const char* type, const std::vector<std::string>& settings)
{
    std::string topo = "[";
    for (size_t i = 0; i < settings.size(); ++i) {
        const std::string id = "n" + std::to_string(i);
        topo += R"({"id":")" + id + R"(","name":")" + id + R"(","type":")" + type + R"(",)" + settings[i] +
                R"(,"wires":[[{"node":"cap","targetPort":0}]]},)";
    }
    return topo + R"({"id":"cap","type":"capture","name":"cap"}])";
}

inline void expectRefusedFrequencies(const std::vector<std::string>& settings)
{
    for (size_t i = 0; i < settings.size(); ++i) {
        TimedStepNode* t = dynamic_cast<TimedStepNode*>(node("n" + std::to_string(i)));
        ASSERT_NE(t, nullptr) << i;
        EXPECT_EQ(t->getState(), NodeBase::ERROR) << settings[i];
        EXPECT_TRUE(t->isStatePermanent()) << settings[i];
        EXPECT_NE(t->getStateReason().find("frequency"), std::string::npos) << t->getStateReason();
        EXPECT_FALSE(t->hasTimer()) << settings[i];
    }
    EXPECT_EQ(nodetest::capture()->count(), 0u);
}

} // namespace deploytest
