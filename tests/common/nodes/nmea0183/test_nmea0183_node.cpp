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

// "checksumvalidation" of any type: true or false, as JSON or as text, take
// their meaning; anything else makes that decoder a permanent configuration
// error while the rest of the graph runs on.
TEST_F(Nmea0183NodeTest, ChecksumValidationOfAnyTypeNeverEndsTheUnit)
{
    const std::string longText(100000, 'x');
    struct Case {
        std::string value;
        bool valid;
        bool checks; // for a valid value: a bad checksum is refused
    } cases[] = {
        {"true", true, true},        {"false", true, false},   {R"("true")", true, true},
        {R"("false")", true, false}, {R"("")", true, true},    {"null", true, true},
        {R"("x")", false, true},     {R"("nan")", false, true}, {R"("1e999")", false, true},
        {"\"" + longText + "\"", false, true}, {"[1]", false, true}, {R"({"a":1})", false, true},
        {"[null]", false, true},     {"[[1]]", false, true},   {R"([{"a":[]}])", false, true},
        {"1", false, true},          {"0", false, true},       {"1e300", false, true},
        {"-1", false, true},         {"2147483648", false, true},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    std::string t = R"([{"id":"u","type":"udp_in","name":"UIN","localport":")" + std::to_string(m_port) +
                    R"(","wires":[[)";
    for (size_t i = 0; i < n; ++i)
        t += std::string(i ? "," : "") + R"({"node":"d)" + std::to_string(i) + R"(","targetPort":0})";
    t += "]]}";
    for (size_t i = 0; i < n; ++i)
        t += R"(,{"id":"d)" + std::to_string(i) + R"(","type":"nmea0183_decoder","name":"DEC)" + std::to_string(i) +
             R"(","sentences":["HDT","MWV"],"checksumvalidation":)" + cases[i].value + R"(,"wires":[[],[]]})";
    ASSERT_TRUE(deploy(t + "]")) << log();
    Deployer::getInstance()->start();
    // A good heading, a heading with a wrong checksum, then a good wind
    // sentence that tells when both were handled.
    std::string bad = nmeaSentence("HEHDT,111.00,T");
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    sendText(nmeaSentence("HEHDT,274.07,T"));
    sendText(bad);
    sendText(nmeaSentence("IIMWV,270.0,R,10.0,M,A"));
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].value.substr(0, 20));
        Node* d = node("d" + std::to_string(i));
        ASSERT_NE(d, nullptr);
        auto value = [d](uint8_t out, const char* name) {
            NodeData* data = d->getOutput(out);
            return data && data->has(name) ? data->get(name).toString() : std::string();
        };
        if (cases[i].valid) {
            ASSERT_TRUE(testsupport::waitFor([&] { return !value(1, "MWV_AWA").empty(); })) << log();
            EXPECT_EQ(value(0, "HDT_Heading").substr(0, 3), cases[i].checks ? "274" : "111");
            EXPECT_NE(d->getState(), NodeBase::ERROR) << d->getStateReason();
        } else {
            EXPECT_EQ(d->getState(), NodeBase::ERROR);
            EXPECT_EQ(d->getStateReason(), "Configuration error: \"checksumvalidation\" is not true or false");
            EXPECT_TRUE(d->isStatePermanent());
            EXPECT_EQ(value(0, "HDT_Heading"), "");
        }
    }
}
