#pragma once
// Deployment tests whose graphs end in "capture" nodes: the kind is made
// known to the factory, the graph is deployed and started, and what a
// capture received on one input can be read back.

#include "DeployTestEnv.h"
#include "MessageCaptureNode.h"

#include <functional>
#include <string>
#include <vector>

namespace nodetest {

// The messages of `all` (one copy of a capture) received on `input`, in order.
inline std::vector<Captured> capturedOn(const std::vector<Captured>& all, uint8_t input)
{
    std::vector<Captured> out;
    for (const Captured& c : all)
        if (c.input == input)
            out.push_back(c);
    return out;
}

// What the capture `id` received on `input`, in order.
inline std::vector<Captured> capturedOn(uint8_t input, const std::string& id = "cap")
{
    return capturedOn(capture(id)->captured(), input);
}

// Nodes of `type` with ids <prefix>0, <prefix>1, ... (settings `extras[i]`
// each), the `outputs` outputs of node i wired to inputs 0, 1, ... of its own
// capture "cap<i>".
inline std::string captureEachTopology(const std::string& type, const std::string& prefix,
                                       const std::vector<std::string>& extras, int outputs)
{
    std::string t = "[";
    for (size_t i = 0; i < extras.size(); ++i) {
        const std::string n = std::to_string(i);
        t += std::string(i ? "," : "") + R"({"id":"cap)" + n + R"(","type":"capture","name":"cap)" + n +
             R"(","wires":[[]]},{"id":")" + prefix + n + R"(","type":")" + type + R"(","name":")" + type + n +
             "\"," + extras[i] + R"(,"wires":[)";
        for (int o = 0; o < outputs; ++o)
            t += std::string(o ? "," : "") + R"([{"node":"cap)" + n + R"(","targetPort":)" + std::to_string(o) + "}]";
        t += "]}";
    }
    return t + "]";
}

// Whether the last message the capture `id` got on `input` satisfies `match`.
inline bool lastMatches(uint8_t input, const std::function<bool(const Captured&)>& match,
                        const std::string& id = "cap")
{
    Captured last;
    return capture(id)->lastOn(input, last) && match(last);
}

class CaptureDeployTest : public deploytest::DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        MessageCaptureNode::registerKind();
    }
    // Deploys `topology` and starts it.
    bool start(const std::string& topology)
    {
        if (!deploy(topology))
            return false;
        Deployer::getInstance()->start();
        return true;
    }
};

} // namespace nodetest
