// The "nmea0183_decoder" node in a deployed topology, fed by a "udp_in" node
// with datagrams sent on loopback.

#include "../DeployTestEnv.h"
#include "../../utils/network/NetTestSupport.h"
#include "nmea0183_parser/nmea.h"
#include "nodes/NodeDataValue.h"
#include "tests/common/support/NmeaSentence.h"

#include "corvane_test_paths.h"

using namespace deploytest;

namespace {

class Nmea0183NodeTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR);
        m_port = nettest::freePort();
        m_peer = nettest::udpSocket();
        ASSERT_GE(m_peer, 0);
    }
    void TearDown() override
    {
        close(m_peer);
        DeployTest::TearDown();
    }

    // A "udp_in" node on m_port wired to the decoder "d" of `decoder` (its
    // settings and wires, without the braces).
    bool deployDecoder(const std::string& decoder)
    {
        return deploy(R"([{"id":"u","type":"udp_in","name":"UIN","localport":")" + std::to_string(m_port) +
                      R"(","wires":[[{"node":"d","targetPort":0}]]},
                        {"id":"d","type":"nmea0183_decoder","name":"DEC",)" + decoder + "}]");
    }
    void sendText(const std::string& bytes)
    {
        sockaddr_in a = nettest::loopback(m_port);
        ASSERT_EQ(sendto(m_peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  ssize_t(bytes.size()));
    }
    // The text of value `name` on output `out` of the decoder, "" until it exists.
    std::string text(uint8_t out, const char* name)
    {
        NodeData* d = node("d")->getOutput(out);
        return d && d->has(name) ? d->get(name).toString() : std::string();
    }

    uint16_t m_port = 0;
    int m_peer = -1;
};

} // namespace

TEST_F(Nmea0183NodeTest, ListedSentencesWithoutAnOutputAreNamedInAWarning)
{
    // Three sentences listed, one output wired: MWV and RMC have nowhere to go.
    ASSERT_TRUE(deployDecoder(R"("sentences":["HDT","MWV","RMC"],"wires":[[]])"));
    Node* dec = node("d");
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->getNbOutputs(), 1);
    Deployer::getInstance()->start();
    EXPECT_EQ(dec->getState(), NodeBase::WARNING);
    EXPECT_EQ(dec->getStateReason(), "No output for NMEA sentences: MWV, RMC");

    sendText(nmeaSentence("IIMWV,270.0,R,10.0,M,A") + nmeaSentence("HEHDT,274.07,T"));
    ASSERT_TRUE(testsupport::waitFor([&] { return !text(0, "HDT_Heading").empty(); }));
    // The wired sentence goes out; the node keeps telling what it drops.
    EXPECT_EQ(dec->getState(), NodeBase::WARNING);
    EXPECT_EQ(dec->getStateReason(), "No output for NMEA sentences: MWV, RMC");
    EXPECT_FALSE(dec->getOutput(0)->has("MWV_AWA"));
}

TEST_F(Nmea0183NodeTest, EverySentenceWiredMakesTheNodeOperational)
{
    ASSERT_TRUE(deployDecoder(R"("sentences":["HDT","MWV"],"wires":[[],[]])"));
    Deployer::getInstance()->start();
    sendText(nmeaSentence("IIMWV,270.0,R,10.0,M,A") + nmeaSentence("HEHDT,274.07,T"));
    ASSERT_TRUE(testsupport::waitFor([&] { return !text(0, "HDT_Heading").empty(); }));
    ASSERT_TRUE(testsupport::waitFor([&] { return !text(1, "MWV_AWA").empty(); }));
    EXPECT_EQ(node("d")->getState(), NodeBase::OPERATIONAL);
}

TEST_F(Nmea0183NodeTest, PositionsReadBackExactlyToSevenDecimals)
{
    ASSERT_TRUE(deployDecoder(R"("sentences":["GGA","RMC"],"wires":[[],[]])"));
    Deployer::getInstance()->start();
    // 52.84796 N, 179.9876543 E; 33.8688197 S, 151.2092955 W.
    sendText(nmeaSentence("GPGGA,123519,5250.8776,N,17959.259258,E,1,08,0.9,545.4,M,46.9,M,,") +
             nmeaSentence("GPRMC,123519,A,3352.129182,S,15112.55773,W,022.4,084.4,230394,003.1,W"));
    ASSERT_TRUE(testsupport::waitFor([&] { return !text(1, "RMC_Longitude").empty(); }));
    EXPECT_EQ(text(0, "GGA_Latitude"), "52.8479600");
    EXPECT_EQ(text(0, "GGA_Longitude"), "179.9876543");
    EXPECT_EQ(text(1, "RMC_Latitude"), "-33.8688197");
    EXPECT_EQ(text(1, "RMC_Longitude"), "-151.2092955");
    const NodeDataValue& lat = node("d")->getOutput(0)->get("GGA_Latitude");
    EXPECT_EQ(lat.type(), DataValue::Double);
    EXPECT_DOUBLE_EQ(lat.asDouble(), 52.84796);
}
