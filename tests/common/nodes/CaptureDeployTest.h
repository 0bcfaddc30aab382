#pragma once
// Deployment tests whose graphs end in "capture" nodes: the kind is made
// known to the factory, the graph is deployed and started, and what a
// capture received on one input can be read back.

#include "DeployTestEnv.h"
#include "MessageCaptureNode.h"

#include <string>
#include <vector>

namespace nodetest {

// What the capture `id` received on `input`, in order.
inline std::vector<Captured> capturedOn(uint8_t input, const std::string& id = "cap")
{
    std::vector<Captured> out;
    for (const Captured& c : capture(id)->captured())
        if (c.input == input)
            out.push_back(c);
    return out;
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
