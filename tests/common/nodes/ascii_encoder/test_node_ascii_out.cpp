// The "ascii_encoder" node in a graph: sentences out to a "udp_out" node and
// a real listener, and the node states of its checksum and field problems.

#include "../ByteCaptureNode.h"
#include "../NodeTestEnv.h"
#include "../../utils/network/NetTestSupport.h"
#include "ChecksumOracle.h"
#include "nodes/ascii_encoder/NodeAsciiOut.h"
#include "nodes/udp/NodeUdp.h"

using namespace nodetest;

// Sends two wind messages through feed, encoder and "udp_out", and compares each datagram with a
// sentence put together from the expected body and the oracle's checksum.
TEST_F(NodeTest, EncodedSentencesReachAUdpListener)
{
    // The listener comes first because its port goes into the settings of the "udp_out" node.
    int listener = nettest::udpSocket();
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("e") + "}");
    auto* enc = makeAs<NodeAsciiOut>(R"({"id":"e","type":"ascii_encoder","name":"ENC","decsep":".","fields":[
        {"nature":"Constant","hexa":false,"cstvalue":"$IIMWV,"},
        {"nature":"Variable","varname":"AWA","digits":"3","decimals":"1"},
        {"nature":"Constant","hexa":false,"cstvalue":",R,"},
        {"nature":"Variable","varname":"AWS","digits":"0","decimals":"1"},
        {"nature":"Constant","hexa":false,"cstvalue":",N,A*"},
        {"nature":"Checksum","chktype":"LRC-8","chkbegin":"1","chkend":"-1"},
        {"nature":"Constant","hexa":true,"cstvalue":"0x0D0A"}],)" +
                                     wireTo("u") + "}");
    makeAs<NodeUdp>(R"({"id":"u","type":"udp_out","name":"OUT","serverip":"127.0.0.1","serverport":")" +
                    std::to_string(nettest::portOf(listener)) + R"("})");
    deploy();
    // Deployed without a message the encoder is only STARTED; it takes a sentence to make it
    // OPERATIONAL, as checked at the end.
    EXPECT_EQ(enc->getState(), NodeBase::STARTED);

    // `body` is the text between "$" and "*", just what the checksum's begin 1 and end -1 cover,
    // so it serves both as the oracle's input and as part of the expected datagram. 45.04 with 3
    // digits and 1 decimal gives 045.0. 10.55f is stored slightly above 10.55 and so rounds to
    // 10.6.
    struct Wind {
        float awa, aws;
        std::string body;
    } winds[] = {{45.04f, 10.55f, "IIMWV,045.0,R,10.6,N,A"}, {312.0f, 0.0f, "IIMWV,312.0,R,0.0,N,A"}};
    std::vector<std::pair<std::string, std::string>> oracleIn;
    for (const Wind& w : winds)
        oracleIn.emplace_back("LRC-8", w.body);
    std::vector<std::string> sums = oracle(oracleIn);
    ASSERT_EQ(sums.size(), std::size(winds));
    // Each datagram is received before the next message is sent, so a wrong sentence is reported
    // against its own wind values.
    for (size_t i = 0; i < std::size(winds); ++i) {
        feed->out()["AWA"] = winds[i].awa;
        feed->out()["AWS"] = winds[i].aws;
        feed->send(&feed->out(), 0);
        bool got;
        EXPECT_EQ(nettest::recvDatagram(listener, 5000, &got), "$" + winds[i].body + "*" + sums[i] + "\r\n");
    }
    EXPECT_EQ(enc->getState(), NodeBase::OPERATIONAL);
    close(listener);
}

TEST_F(NodeTest, EncoderStates)
{
    // 251 one-character fields, one over the maximum.
    const std::string tooMany = [] {
        std::string f;
        for (int i = 0; i < 251; ++i)
            f += std::string(i ? "," : "") + R"({"nature":"Constant","hexa":false,"cstvalue":"x"})";
        return f;
    }();
    // In "empty" the range ends at 10 - 10 = 0, before its begin 5. That warning is permanent but,
    // unlike the permanent ERROR of "many", does not stop the node: both sentences go out with
    // their 10 constant bytes and no checksum.
    struct Case {
        const char* name;
        std::string fields;
        NodeBase::NodeState state; // after two messages
        std::string reason;
        bool permanent;
        size_t length; // of the sentence sent
        size_t sent;   // sentences out of two messages
    } cases[] = {
        // On the first message OPERATIONAL replaces the warning; it is not
        // set again, so the second message's warning stays.
        {"first", R"({"nature":"Checksum","chktype":"LRC-8","chkbegin":"0","chkend":"0"},
                     {"nature":"Constant","hexa":false,"cstvalue":"$GP"})",
         NodeBase::WARNING, "Unable to process checksum, not enough characters", false, 3, 2},
        {"empty", R"({"nature":"Constant","hexa":false,"cstvalue":"0123456789"},
                     {"nature":"Checksum","chktype":"CRC-8-CCITT","chkbegin":"5","chkend":"-10"})",
         NodeBase::WARNING, "Unable to process checksum, begin > end", true, 10, 2},
        // A node in permanent ERROR takes no messages.
        {"many", tooMany, NodeBase::ERROR, "Configuration error: Maximum number of fields is reached (max 250).", true,
         250, 0},
        // No fields: an empty "data" per message.
        {"none", "", NodeBase::OPERATIONAL, "", false, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name is part of every id, so each case has its own chain: feed "f...",
        // encoder "e...", capture "c...".
        RecordingNode* feed = make(std::string(R"({"id":"f)") + c.name + R"(","type":"feed","name":"F)" + c.name +
                                   R"(",)" + wireTo(std::string("e") + c.name) + "}");
        auto* enc = makeAs<NodeAsciiOut>(std::string(R"({"id":"e)") + c.name + R"(","type":"ascii_encoder","name":"E)" +
                                         c.name + R"(","fields":[)" + c.fields + "]," +
                                         wireTo(std::string("c") + c.name) + "}");
        auto* cap = makeAs<ByteCaptureNode>(std::string(R"({"id":"c)") + c.name + R"(","type":"capture","name":"C)" +
                                            c.name + R"("})");
        deploy();
        // No field refers to "tick": the encoder writes a sentence for each message it takes, even
        // if none of its values are used.
        feed->out()["tick"] = int32_t(1);
        for (int i = 0; i < 2; ++i)
            feed->send(&feed->out(), 0);
        // Where nothing may be sent there is no count to wait for, so the test gives a wrongly
        // sent sentence 200 ms to arrive before it looks.
        if (c.sent)
            ASSERT_TRUE(cap->waitCount(c.sent));
        else
            usleep(200000);
        EXPECT_EQ(cap->captures().size(), c.sent);
        for (const Capture& got : cap->captures()) {
            // Tells a "data" that is present but empty, as in "none", from one that is absent; the
            // length alone would not.
            EXPECT_TRUE(got.hasData);
            EXPECT_EQ(got.data.size(), c.length);
        }
        // Read only after both messages have gone through, since the first message can leave a
        // different state from the second.
        EXPECT_EQ(enc->getState(), c.state);
        EXPECT_EQ(enc->getStateReason(), c.reason);
        EXPECT_EQ(enc->isStatePermanent(), c.permanent);
        // Takes this case's nodes down before the next case makes and deploys its own.
        undeploy();
    }
}
