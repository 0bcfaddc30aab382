#pragma once
// Deployment tests of CAN device kinds: a "tube" "src" feeds frames to the
// device "dev" as a "canbus in" node would (the value "can"), both outputs
// of the device go to inputs 0 and 1 of the capture "cap", and the engine's
// cycle ticks are driven by hand.

#include "CaptureDeployTest.h"
#include "tests/common/support/TestSupport.h"

#include <linux/can.h>

#include <cstring>
#include <string>
#include <vector>

namespace nodetest {

class CanDeviceTest : public CaptureDeployTest
{
protected:
    // Deploys and starts a device of `type` with the settings `settings`
    // (JSON members, without braces).
    bool startDevice(const std::string& type, const std::string& settings)
    {
        return start(R"([{"id":"cap","type":"capture","name":"cap","wires":[[]]},
            {"id":"src","type":"tube","name":"src","wires":[[{"node":"dev","targetPort":0}]]},
            {"id":"dev","type":")" + type + R"(","name":"dev",)" + settings + (settings.empty() ? "" : ",") +
                     R"("wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":1}]]}])");
    }
    Node* device() { return deploytest::node("dev"); }

    static can_frame makeFrame(canid_t id, const std::vector<uint8_t>& data)
    {
        can_frame cf;
        memset(&cf, 0, sizeof cf);
        cf.can_id = id;
        cf.can_dlc = uint8_t(data.size());
        if (!data.empty())
            memcpy(cf.data, data.data(), data.size() < 8 ? data.size() : 8);
        return cf;
    }
    // Sends one frame to the device, as a "canbus in" node does.
    void feed(canid_t id, const std::vector<uint8_t>& data)
    {
        const can_frame cf = makeFrame(id, data);
        sendFrom(deploytest::node("src"), [&](NodeData& d) { d["can"] = cf; });
    }
    // Sends a message of other values.
    template <typename F>
    void feedValues(F fill)
    {
        sendFrom(deploytest::node("src"), fill);
    }
    // Waits for the device's state and reason; a message that sets them
    // also tells that the device went through everything sent before it.
    bool stateIs(NodeBase::NodeState state, const std::string& reason = "")
    {
        return testsupport::waitFor(
            [&] { return device()->getState() == state && device()->getStateReason() == reason; }, 10000);
    }
    // The frame of a captured request.
    static can_frame frameOf(const Captured& c)
    {
        can_frame cf;
        memset(&cf, 0, sizeof cf);
        c.value("can").asCanFrame(cf);
        return cf;
    }
    static std::vector<uint8_t> bytesOf(const can_frame& cf)
    {
        return std::vector<uint8_t>(cf.data, cf.data + (cf.can_dlc < 8 ? cf.can_dlc : 8));
    }
};

} // namespace nodetest
