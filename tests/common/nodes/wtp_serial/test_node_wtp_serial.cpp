// The "wtp_serial" node deployed between test senders (the NMEA 2000 input
// side) and a capture (the output side): the configuration request, the
// processor's confirmation, serial data both ways and its split into
// 200-byte messages.
#include "../CaptureDeployTest.h"
#include "../CycleTicks.h"
#include "../SendValues.h"

#include "tests/common/support/TestSupport.h"
#include "utils/system/MutexAttr.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nodetest;
using deploytest::node;
using deploytest::sendValues;
using deploytest::tickUntil;
using deploytest::ticks;
using testsupport::waitFor;

namespace {

constexpr int WAIT_MS = 15000;
constexpr uint8_t REPORT = 0, SERIAL = 1, REQUEST = 2, DATA = 3;

std::string wire(const std::string& target, int port)
{
    return R"({"node":")" + target + R"(","targetPort":)" + std::to_string(port) + "}";
}

std::string tube(const std::string& id, int port)
{
    return R"({"id":")" + id + R"(","type":"tube","name":")" + id + R"(","wires":[[)" + wire("w", port) + "]]},";
}

std::string topology(const std::string& settings)
{
    return "[" + tube("rep", REPORT) + tube("ser", SERIAL) + tube("dat", DATA) +
           R"({"id":"w","type":"wtp_serial","name":"wtp",)" + settings + R"(,"wires":[[)" + wire("cap", 0) + "],[" +
           wire("cap", 1) + "],[" + wire("cap", 2) + "],[" + wire("cap", 3) +
           R"(]]},{"id":"cap","type":"capture","name":"cap"}])";
}

NodeDataValue bytes(const std::string& s)
{
    return NodeDataValue(s.data(), uint16_t(s.size()));
}

class WtpSerial : public CaptureDeployTest
{
protected:
    static bool confirmed() { return node("w")->getState() == NodeBase::OPERATIONAL; }
    // Requests written so far (the output buffer is written on the cycle).
    static bool requested() { return node("w")->getOutput(REQUEST)->size() > 0; }
};

TEST_F(WtpSerial, RevisionMustBeANumberOfTheTens)
{
    // The whole number, not its low byte: 266 and 2^32 + 10 end in 10.
    for (const char* revision : {R"("15")", "20", "9", "266", "4294967306", "10.5", "-10"}) {
        ASSERT_TRUE(deploy(topology(std::string(R"("revision":)") + revision))) << log();
        EXPECT_EQ(node("w")->getState(), NodeBase::ERROR) << revision;
        EXPECT_EQ(node("w")->getStateReason(), "Node revision mismatch, please replace this box");
        finish();
    }
    ASSERT_TRUE(deploy(topology(R"("revision":19,"port":"baud")"))) << log();
    EXPECT_EQ(node("w")->getState(), NodeBase::ERROR);
    EXPECT_NE(node("w")->getStateReason().find("\"port\""), std::string::npos);
}

TEST_F(WtpSerial, DeviceNotOnTheBusDisablesWithoutStateChange)
{
    // No NMEA 2000 bus in this process: the name is never found.
    ASSERT_TRUE(start(topology(R"("revision":10,"device_name":"WTP","can_port":"can0")"))) << log();
    const NodeBase::NodeState before = node("w")->getState();
    // A report of its port from some device, before and after the look-ups,
    // handed over as the input thread does: never the processor's, as that
    // one was not found.
    auto report = [] {
        NodeData m;
        m["SourceAddress"] = int32_t(9);
        m["Port"] = "COM1";
        Node* w = dynamic_cast<Node*>(node("w"));
        MutexLock lock(*w->getNodeMutex());
        w->onInput(&m, REPORT, 0);
    };
    report();
    EXPECT_EQ(node("w")->getState(), before);
    ticks(250);
    report();
    EXPECT_FALSE(requested());
    EXPECT_EQ(node("w")->getState(), before);
}

TEST_F(WtpSerial, ForcedBroadcastAddressConfirmsOnItsPortOnly)
{
    ASSERT_TRUE(start(topology(R"("revision":10,"forced_addr":"1","address":"255","port":"1","instance":"3",)"
                               R"("baudrate":"5","data":"8","stop":"1","parity":"0","protocol":"2","mode":"4")")))
        << log();
    // COM2 asks on the 20th cycle (2 s), then every 100 cycles.
    ticks(19);
    EXPECT_FALSE(requested());
    ticks(1);
    EXPECT_TRUE(requested());
    ticks(100);
    ASSERT_TRUE(waitFor([] { return capturedOn(REQUEST).size() == 2; }, WAIT_MS));
    const Captured request = capturedOn(REQUEST).front();
    EXPECT_EQ(request.number("DestinationAddress"), 255.0f);
    EXPECT_EQ(request.number("Port"), 1.0f);
    EXPECT_EQ(request.number("Instance"), 3.0f);
    EXPECT_EQ(request.number("Baudrate"), 5.0f);
    EXPECT_EQ(request.number("Protocol"), 2.0f);
    // Input direction: the mode is not read.
    EXPECT_EQ(request.number("OutputMode"), 0.0f);

    sendValues("ser", {{"SourceAddress", NodeDataValue(int32_t(9))}, {"Port", NodeDataValue("COM2")},
                       {"SerialData", bytes("early")}});
    sendValues("rep", {{"SourceAddress", NodeDataValue(int32_t(9))}, {"Port", NodeDataValue("COM1")}});
    sendValues("rep", {{"SourceAddress", NodeDataValue(int32_t(9))}, {"Port", NodeDataValue("COM2")}});
    ASSERT_TRUE(waitFor([&] { return confirmed(); }, WAIT_MS));
    // Confirmed: no more requests.
    ticks(200);
    EXPECT_TRUE(waitFor([] { return capturedOn(REQUEST).size() == 2; }, WAIT_MS));
    // Serial data before the confirmation was dropped; now it is handed on.
    sendValues("ser", {{"SourceAddress", NodeDataValue(int32_t(40))}, {"Port", NodeDataValue("COM2")},
                       {"SerialData", bytes("$IIHDG,1*00\r\n")}});
    ASSERT_TRUE(waitFor([] { return !capturedOn(DATA).empty(); }, WAIT_MS));
    EXPECT_EQ(capturedOn(DATA).size(), 1u);
    EXPECT_EQ(capturedOn(DATA).front().bytes.at("SerialData"), "$IIHDG,1*00\r\n");
    // Data to send is ignored in the input direction.
    sendValues("dat", {{"Data", bytes("x")}});
    sendValues("ser", {{"SourceAddress", NodeDataValue(int32_t(40))}, {"Port", NodeDataValue("COM2")},
                       {"SerialData", bytes("end")}});
    ASSERT_TRUE(waitFor([] { return capturedOn(DATA).size() == 2; }, WAIT_MS));
    EXPECT_TRUE(capturedOn(SERIAL).empty());
    EXPECT_EQ(capturedOn(REQUEST).size(), 2u);
}

TEST_F(WtpSerial, OutputDirectionSplitsChunksInOrder)
{
    ASSERT_TRUE(start(topology(R"("revision":12,"forced_addr":"1","address":"7","direction":"0","mode":"4")")))
        << log();
    // COM1 asks on the 10th cycle (1 s).
    ticks(9);
    EXPECT_FALSE(requested());
    ticks(1);
    ASSERT_TRUE(waitFor([] { return !capturedOn(REQUEST).empty(); }, WAIT_MS));
    EXPECT_EQ(capturedOn(REQUEST).front().number("Port"), 0.0f);
    EXPECT_EQ(capturedOn(REQUEST).front().number("OutputMode"), 4.0f);
    // Before confirmation, and from another address: nothing.
    sendValues("dat", {{"Data", bytes("early")}});
    sendValues("rep", {{"SourceAddress", NodeDataValue(int32_t(8))}, {"Port", NodeDataValue("COM1")}});
    sendValues("rep", {{"Port", NodeDataValue("COM1")}});
    sendValues("rep", {{"SourceAddress", NodeDataValue(int32_t(7))}, {"Port", NodeDataValue("COM1")}});
    ASSERT_TRUE(waitFor([&] { return confirmed(); }, WAIT_MS));

    std::string chunk;
    for (int i = 0; i < 500; ++i)
        chunk += char('A' + i % 26);
    sendValues("dat", {{"Chunk", bytes(chunk)}});
    ASSERT_TRUE(waitFor([] { return capturedOn(SERIAL).size() >= 3; }, WAIT_MS));
    const std::vector<Captured> sent = capturedOn(SERIAL);
    ASSERT_EQ(sent.size(), 3u);
    std::string joined;
    for (const Captured& c : sent) {
        EXPECT_LE(c.bytes.at("SerialData").size(), 200u);
        EXPECT_EQ(c.number("DestinationAddress"), 7.0f);
        EXPECT_EQ(c.number("OutputMode"), 4.0f);
        joined += c.bytes.at("SerialData");
    }
    EXPECT_EQ(joined, chunk);

    sendValues("dat", {{"Speed", NodeDataValue(1.5f)}});
    ASSERT_TRUE(waitFor([] { return node("w")->getState() == NodeBase::ERROR; }, WAIT_MS));
    EXPECT_EQ(node("w")->getStateReason(), "No opaque variable on input");
    EXPECT_EQ(capturedOn(SERIAL).size(), 3u);
}

} // namespace
