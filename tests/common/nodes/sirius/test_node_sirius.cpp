// The "sirius" node receiving datagrams on loopback: frames built by a
// python3 oracle with struct (three buses, random contacts and temperatures,
// scale 0.1) arrive whole, split over two datagrams, two in one datagram,
// behind garbage and a pattern broken by a repeated S; frames with a sensor
// count of 200, a logical id of 64 or a control character in a bus name are
// logged and abandoned without a send.

#include "../CaptureDeployTest.h"
#include "../stream/InertialOracle.h"
#include "../stream/OracleValues.h"
#include "nodes/sirius/NodeSirius.h"
#include "support/LoopbackSocket.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <map>

using namespace nodetest;
using deploytest::node;
using testsupport::waitFor;

namespace {

struct Frame {
    std::string bytes;
    Json::Value values;
};

std::map<std::string, Frame> oracle()
{
    std::map<std::string, Frame> frames;
    for (const Json::Value& v : inertialtest::oracleLines("tests/common/nodes/sirius/sirius_oracle.py", "63"))
        frames[v["name"].asString()] = {inertialtest::fromHex(v["frame"].asString()), v["values"]};
    return frames;
}

class SiriusTest : public CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        m_frames = oracle();
        m_port = testsupport::freePort();
        m_peer = testsupport::udpSocket();
    }
    void TearDown() override
    {
        close(m_peer);
        CaptureDeployTest::TearDown();
    }
    bool startNode()
    {
        return start(R"([{"id":"s","type":"sirius","name":"bus","revision":1,"localport":")" +
                     std::to_string(m_port) + R"(","wires":[[{"node":"cap","targetPort":0}]]},
                        {"id":"cap","type":"capture","name":"cap","wires":[]}])");
    }
    void send(const std::string& bytes)
    {
        const sockaddr_in to = testsupport::loopback(m_port);
        ASSERT_EQ(sendto(m_peer, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
    }
    // Sends `bytes` and waits until `sends` messages in all have come out.
    std::vector<Captured> sendAndWait(const std::string& bytes, size_t sends)
    {
        send(bytes);
        EXPECT_TRUE(waitFor([&] { return capture()->count() >= sends; }, 10000)) << capture()->count();
        return capture()->captured();
    }
    void expectFrame(const Captured& c, const std::string& name)
    {
        SCOPED_TRACE(name);
        const Json::Value& values = m_frames.at(name).values;
        ASSERT_FALSE(values.empty());
        for (const std::string& v : values.getMemberNames()) {
            SCOPED_TRACE(v);
            ASSERT_TRUE(c.has(v));
            EXPECT_EQ(int(c.units.at(v)), values[v][2].asInt());
            inertialtest::expectOracleValue(c.value(v), values[v]);
        }
    }
    const std::string& bytes(const std::string& name) { return m_frames.at(name).bytes; }
    bool loggedSoon(const std::string& text)
    {
        return waitFor([&] { return logged(text); }, 10000);
    }

    std::map<std::string, Frame> m_frames;
    uint16_t m_port = 0;
    int m_peer = -1;
};

} // namespace

TEST_F(SiriusTest, FramesWholeSplitPairedAndBehindGarbage)
{
    if (m_frames.size() != 9)
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    ASSERT_TRUE(startNode()) << log();
    EXPECT_EQ(node("s")->getState(), NodeBase::STARTED);

    // One frame, one datagram.
    std::vector<Captured> got = sendAndWait(bytes("good0"), 1);
    expectFrame(got[0], "good0");
    EXPECT_EQ(node("s")->getState(), NodeBase::OPERATIONAL);

    // Split 400 + 413: nothing until the second part.
    send(bytes("good1").substr(0, 400));
    ASSERT_TRUE(waitFor([&] { return dynamic_cast<NodeSirius*>(node("s"))->buffered() == 400 - 7; }, 10000));
    EXPECT_EQ(capture()->count(), 1u);
    got = sendAndWait(bytes("good1").substr(400), 2);
    expectFrame(got[1], "good1");

    // Split inside the opening pattern.
    send(bytes("good2").substr(0, 3));
    ASSERT_TRUE(waitFor([&] { return dynamic_cast<NodeSirius*>(node("s"))->buffered() == 3; }, 10000));
    got = sendAndWait(bytes("good2").substr(3), 3);
    expectFrame(got[2], "good2");

    // Two frames in one datagram: both decoded at once, in order.
    got = sendAndWait(bytes("good3") + bytes("good4"), 5);
    ASSERT_EQ(got.size(), 5u);
    expectFrame(got[3], "good3");
    expectFrame(got[4], "good4");
    EXPECT_EQ(dynamic_cast<NodeSirius*>(node("s"))->buffered(), 0u);

    // Garbage and "SSIRIUS" + NUL, which the repeated S breaks, before a
    // frame: only that frame is sent.
    got = sendAndWait(std::string("\x01SIRIU\x02", 7) + std::string("SSIRIUS\0", 8) + "xyz" + bytes("good5"), 6);
    ASSERT_EQ(got.size(), 6u);
    expectFrame(got[5], "good5");
    EXPECT_FALSE(logged("SIRIUS:"));
    EXPECT_FALSE(logged("overflow"));
}

TEST_F(SiriusTest, BadFramesAreLoggedAndAbandonedWithoutASend)
{
    if (m_frames.size() != 9)
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    ASSERT_TRUE(startNode()) << log();
    // A sensor count of 200 on bus 1 would read past the frame.
    send(bytes("count200"));
    EXPECT_TRUE(loggedSoon("SIRIUS: Invalid data")) << log();
    send(bytes("id64"));
    EXPECT_TRUE(loggedSoon("SIRIUS: Invalid Sensor logicalID")) << log();
    send(bytes("badchar"));
    EXPECT_TRUE(loggedSoon("SIRIUS: Invalid character in bus name:P\\x01RT in pos 1")) << log();
    // The datagrams were taken (OPERATIONAL) but nothing was sent; the next
    // good frame goes out with the values bus 0 of the abandoned frames set.
    EXPECT_EQ(node("s")->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(capture()->count(), 0u);
    const std::vector<Captured> got = sendAndWait(bytes("good0"), 1);
    ASSERT_EQ(got.size(), 1u);
    expectFrame(got[0], "good0");
    EXPECT_EQ(got[0].value("PORT_ 5").asInteger(), 1);
    EXPECT_EQ(got[0].value("PORT_err").asInteger(), 2);
}

TEST_F(SiriusTest, OverflowDropsTheBufferAndTheDatagram)
{
    if (m_frames.size() != 9)
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    ASSERT_TRUE(startNode()) << log();
    NodeSirius* s = dynamic_cast<NodeSirius*>(node("s"));
    // 700 bytes of a frame wait; 1000 more do not fit.
    send(bytes("good0").substr(0, 707));
    ASSERT_TRUE(waitFor([&] { return s->buffered() == 700; }, 10000));
    send(bytes("good1").substr(0, 1000 - 813) + bytes("good1"));
    EXPECT_TRUE(loggedSoon("SIRIUS input buffer overflow")) << log();
    EXPECT_EQ(s->buffered(), 0u);
    // The frame's body is not taken from what follows: the next whole frame
    // is decoded as it is.
    const std::vector<Captured> got = sendAndWait(std::string(106, '\x55') + bytes("good2"), 1);
    ASSERT_EQ(got.size(), 1u);
    expectFrame(got[0], "good2");
}

TEST_F(SiriusTest, PortOutOfRangeIsRefused)
{
    ASSERT_TRUE(start(R"([{"id":"s","type":"sirius","name":"bus","localport":"70000","wires":[[]]}])")) << log();
    EXPECT_EQ(node("s")->getState(), NodeBase::ERROR);
    EXPECT_EQ(node("s")->getStateReason(), "Configuration error: \"localport\" is not a port number: 70000");
}
