// The on-board assistant's messages: the sail and phase forms read into
// their records (a table over the text reader), then "on_board_assistant"
// deployed and fed real datagrams on loopback: the records it sends, the
// datagram sizes, zero bytes, empty datagrams and a port it cannot bind.
#include "../CaptureDeployTest.h"

#include "nodes/OBA/OBAMessage.h"
#include "nodes/OBA/NodeOBA.h"
#include "tests/common/support/LoopbackSocket.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

using OBAMessage::Kind;

struct Records {
    OBAMessage::Sails sails;
    OBAMessage::Phase phase;
};

// Sails as "Main|MainReefs|HeadSail|StaySail|Spinnaker|Time" ("-" for no time).
std::string sailsText(const OBAMessage::Sails& s)
{
    return s.main + "|" + s.mainReefs + "|" + s.headSail + "|" + s.staySail + "|" + s.spinnaker + "|" +
           (s.hasTime ? s.time : "-");
}

std::string phaseText(const OBAMessage::Phase& p)
{
    return p.subject + "|" + p.startDate + "|" + p.status + "|" + p.comment;
}

} // namespace

TEST(OBAMessageText, EachFormChangesOnlyItsFields)
{
    // Every case starts from the same records: sails "m|r|h|s|k" at 09:00:00.000,
    // phase "Old|d|Running|c".
    const struct {
        const char* text;
        Kind kind;
        const char* sails;
        const char* phase;
    } cases[] = {
        {"@Mainsail;Full(1)@Jib;J2@Staysail;none@Spinnaker;A2@Time;12:30:05", Kind::Sails,
         "Full|1|J2|none|A2|12:30:05.000", nullptr},
        {"@Mainsail;Full@Jib;J2@Staysail;@Spinnaker;A2", Kind::Sails, "Full||J2||A2|09:00:00.000", nullptr},
        // Missing tags leave their fields as they were.
        {"@Mainsail;Full(2)", Kind::Sails, "Full|2|h|s|k|09:00:00.000", nullptr},
        {"@Mainsail;Full@Spinnaker;A3@Jib;J1", Kind::Sails, "Full||J1|s|A3|09:00:00.000", nullptr},
        {"@Sails;M/S/H/T/R@Time;10:00:00", Kind::Sails, "M|R|H|T|S|10:00:00.000", nullptr},
        {"@Sails;M/S/H/T", Kind::Sails, "M|r|H|T|S|09:00:00.000", nullptr},
        {"@Sails;M/S/H/T/R", Kind::Sails, "M|R|H|T|S|09:00:00.000", nullptr},
        {"@Sails;M/S", Kind::Sails, "M|r|||S|09:00:00.000", nullptr},
        {"SAILSUP=M;R;H;;T;S", Kind::Sails, "M|R|H|T|S|09:00:00.000", nullptr},
        {"SAILSUP=M;R;H;T;S", Kind::Sails, "M|R|H|T|S|09:00:00.000", nullptr},
        {"SAILSUP=M;R", Kind::Sails, "M|R||||09:00:00.000", nullptr},
        // The first key of the list wins wherever it stands.
        {"PHASESTOP=x SAILSUP=M;R;H;T;S", Kind::Sails, "M|R|H|T|S|09:00:00.000", nullptr},
        // A ";" before the key ends no field: they are read after the key.
        {"crew;2 SAILSUP=M;R;H;T;S", Kind::Sails, "M|R|H|T|S|09:00:00.000", nullptr},
        {"PHASESTART=01Upwind_2024-05-01_10:00", Kind::Phase, nullptr, "Upwind|2024-05-01_10:00|Running|"},
        {"PHASESTART=2024-05-01_10:00", Kind::Phase, nullptr, "|2024-05-01_10:00|Running|"},
        {"PHASESTART=2024-05-01", Kind::None, nullptr, "Old|d|Running|c"},
        // The first "_" among the two skipped characters: no subject.
        {"PHASESTART=_x_y", Kind::Phase, nullptr, "|x_y|Running|"},
        {"PHASESTOP=", Kind::Phase, nullptr, "Old|d|Completed|c"},
        {"PHASECANCEL=1", Kind::Phase, nullptr, "Old|d|Canceled|c"},
        {"PHASECOMMENT=Old wind shift", Kind::Phase, nullptr, "Old|d|Running|wind shift"},
        {"PHASECOMMENT=x;Downwind", Kind::Phase, nullptr, "Downwind|d|Running|"},
        {"PHASECOMMENT=nothing", Kind::Phase, nullptr, "PHASECOMMENT=nothing|d|Running|"},
        {"hello", Kind::None, nullptr, nullptr},
        // Fields keep 31 characters, as the engine's text values do.
        {"SAILSUP=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789;R", Kind::Sails, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234|R||||09:00:00.000",
         nullptr},        // ... cut between whole UTF-8 characters: 15 of 20 two-byte ones, 10
        // of 11 three-byte ones, 7 of 8 four-byte ones.
        {"@Sails;éééééééééééééééééééé/S", Kind::Sails, "ééééééééééééééé|r|||S|09:00:00.000", nullptr},
        {"SAILSUP=€€€€€€€€€€€;R", Kind::Sails, "€€€€€€€€€€|R||||09:00:00.000", nullptr},
        {"PHASESTART=01🌊🌊🌊🌊🌊🌊🌊🌊_d_t", Kind::Phase, nullptr, "🌊🌊🌊🌊🌊🌊🌊|d_t|Running|"},
    };
    for (const auto& c : cases) {
        Records r;
        r.sails = {"m", "r", "h", "s", "k", "09:00:00.000", true};
        r.phase = {"Old", "d", "Running", "c"};
        const std::string sailsBefore = sailsText(r.sails), phaseBefore = phaseText(r.phase);
        EXPECT_EQ(OBAMessage::apply(c.text, r.sails, r.phase), c.kind) << c.text;
        EXPECT_EQ(sailsText(r.sails), c.sails ? c.sails : sailsBefore) << c.text;
        EXPECT_EQ(phaseText(r.phase), c.phase ? c.phase : phaseBefore) << c.text;
    }
}

TEST(OBAMessageText, ACommentFollowsTheStartedSubject)
{
    Records r;
    ASSERT_EQ(OBAMessage::apply("PHASESTART=01Upwind_2024-05-01_10:00", r.sails, r.phase), Kind::Phase);
    OBAMessage::apply("PHASECOMMENT=Upwind good pace", r.sails, r.phase);
    EXPECT_EQ(phaseText(r.phase), "Upwind|2024-05-01_10:00|Running|good pace");
    OBAMessage::apply("PHASECOMMENT=2;Reach", r.sails, r.phase);
    EXPECT_EQ(phaseText(r.phase), "Reach|2024-05-01_10:00|Running|");
}

namespace {

class OBANode : public nodetest::CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        m_port = testsupport::freePort();
        m_sock = testsupport::udpSocket();
    }
    void TearDown() override
    {
        close(m_sock);
        CaptureDeployTest::TearDown();
    }
    bool startNode()
    {
        return start(R"([{"id":"a","type":"on_board_assistant","name":"oba","port":")" + std::to_string(m_port) +
                     R"(","revision":1,"wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":1}]]},
                        {"id":"cap","type":"capture","name":"cap","wires":[]}])");
    }
    void datagram(const std::string& bytes)
    {
        sockaddr_in to = testsupport::loopback(uint16_t(m_port));
        ASSERT_EQ(sendto(m_sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
    }
    // Sends `bytes` and waits for a new record on `output`.
    bool exchange(const std::string& bytes, uint8_t output)
    {
        const size_t before = capturedOn(output).size();
        datagram(bytes);
        return waitFor([&] { return capturedOn(output).size() > before; });
    }
    std::string text(uint8_t output, const char* name) { return capturedOn(output).back().texts[name]; }
    bool operational() { return node("a")->getState() == NodeBase::OPERATIONAL; }

    int m_port = 0;
    int m_sock = -1;
};

} // namespace

TEST_F(OBANode, RecordsOnTheirOutputs)
{
    ASSERT_TRUE(startNode());
    // Empty records first: the phase, then the sails, without a time.
    ASSERT_TRUE(waitFor([&] { return capturedOn(0).size() == 1 && capturedOn(1).size() == 1 && operational(); }));
    EXPECT_LT(capturedOn(1)[0].arrivalUs, capturedOn(0)[0].arrivalUs);
    EXPECT_EQ(capturedOn(0)[0].texts.size(), 5u);
    EXPECT_EQ(text(0, "Main"), "");
    EXPECT_EQ(text(1, "Status"), "");

    ASSERT_TRUE(exchange("@Mainsail;Full(1)@Jib;J2@Staysail;none@Spinnaker;A2@Time;12:30:05", 0));
    EXPECT_EQ(text(0, "Main"), "Full");
    EXPECT_EQ(text(0, "Time"), "12:30:05.000");
    EXPECT_EQ(capturedOn(0).back().units.at("Time"), PhysicalUnit::TIME);

    // Text after a zero byte is not part of the message.
    ASSERT_TRUE(exchange(std::string("PHASESTART=01Upwind_2024-05-01_10:00\0@Sails;X/Y/Z/W", 51), 1));
    EXPECT_EQ(text(1, "Subject"), "Upwind");
    EXPECT_EQ(text(1, "Status"), "Running");
    EXPECT_EQ(capturedOn(0).size(), 2u);

    // A datagram of 512 bytes is read whole; a longer one is refused rather
    // than read cut.
    std::string full = "PHASECOMMENT=Upwind " + std::string(512 - 20 - 3, ' ') + "end";
    ASSERT_EQ(full.size(), 512u);
    ASSERT_TRUE(exchange(full, 1));
    EXPECT_EQ(text(1, "Comment").substr(0, 2), "  ");
    datagram("PHASECANCEL=" + std::string(600 - 12, 'x'));
    // An empty datagram is no read error.
    datagram("");
    ASSERT_TRUE(exchange("PHASESTOP=", 1));
    EXPECT_EQ(text(1, "Status"), "Completed");
    EXPECT_EQ(text(1, "Subject"), "Upwind");
    EXPECT_TRUE(logged("OBA-oba: message of 600 bytes ignored")) << log();
    EXPECT_EQ(capturedOn(1).size(), 4u);
    EXPECT_TRUE(operational());

    // Long fields keep 31 characters.
    ASSERT_TRUE(exchange("SAILSUP=" + std::string(40, 'M') + ";R;H;T;S", 0));
    EXPECT_EQ(text(0, "Main"), std::string(31, 'M'));
    // ... and whole UTF-8 characters: 15 of 20 two-byte ones (30 bytes).
    ASSERT_TRUE(exchange("@Sails;éééééééééééééééééééé/S/H/T", 0));
    EXPECT_EQ(text(0, "Main"), "ééééééééééééééé");
    EXPECT_EQ(text(0, "Time"), "12:30:05.000");
}

TEST_F(OBANode, APortHeldWithoutAddressReuse)
{
    // Bound without SO_REUSEADDR: the node's bind with it still fails.
    int holder = testsupport::udpSocket("0.0.0.0", uint16_t(m_port));
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(startNode());
    EXPECT_TRUE(waitFor([&] { return node("a")->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(node("a")->getStateReason(), "Unable to create the communication link");
    EXPECT_TRUE(waitFor([&] { return logged("ThreadOBA: Bind failed on port " + std::to_string(m_port)); })) << log();
    // The empty records went out before (the capture takes them on its own
    // thread, so they may be seen after the state).
    EXPECT_TRUE(waitFor([&] { return capturedOn(0).size() == 1u; })) << capturedOn(0).size();
    close(holder);
}
