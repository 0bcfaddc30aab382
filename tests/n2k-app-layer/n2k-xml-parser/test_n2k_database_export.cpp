// The table exported from a database runs a real stack instance: a second
// instance on the test bus hub asks it for its PGN lists (ISO request for
// 126464), and the public canboat decoder reads the answer from the hub's log.
#include <gtest/gtest.h>

#include "N2kModelJson.h"
#include "canboat_decoder.h"
#include "n2k_test_bus.h"
#include "tests/common/support/OracleSkip.h"

using namespace n2ktest;

namespace {

const std::string kTable = std::string(CORVANE_TEST_DATA_DIR) + "/export/stack_table.xml";

std::vector<uint32_t> listedPgns(const Json::Value& fields)
{
    std::vector<uint32_t> pgns;
    for (const Json::Value& item : fields["list"])
        pgns.push_back(item["pgn"].asUInt());
    return pgns;
}

// The decoder also reads the 0xFF fill of the last frame as one or two more
// entries; the PGNs the list holds come first.
void expectListed(const std::vector<uint32_t>& decoded, const std::vector<uint32_t>& expected, const char* list)
{
    ASSERT_GE(decoded.size(), expected.size()) << list;
    EXPECT_LE(decoded.size(), expected.size() + 2) << list;
    EXPECT_EQ(std::vector<uint32_t>(decoded.begin(), decoded.begin() + long(expected.size())), expected) << list;
}

} // namespace

TEST(N2kDatabaseExport, StackAnswersPgnListsFromTheExportedTable)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat decoder not installed (run scripts/setup.sh: npm install in tools/npm)");
    bool parsed = false;
    N2kXmlParser parser;
    n2kdbtest::capture([&] {
        parser.setInputFile(QString::fromStdString(kTable));
        parsed = parser.parse();
    });
    ASSERT_TRUE(parsed);

    // One table per instance, as each bus gets its own; the stack keeps them.
    n2kMessageDef* ours = nullptr;
    n2kMessageDef* theirs = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(parser.getParsedMsgs(&ours, &n));
    ASSERT_EQ(n, 13u);
    ASSERT_TRUE(parser.getParsedMsgs(&theirs, &n));
    EXPECT_EQ(ours[11].cycleTime, 1000) << "129029 every second";
    EXPECT_EQ(ours[5].cycleTime, 0xFFFF) << "65240 received only";

    TestBus bus;
    const int us = bus.open(profile(1001, 35), ours);
    const int peer = bus.open(profile(1002, 36), theirs);
    ASSERT_GE(us, 0);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(bus.claimAll());

    n2kMessageDef* request = findMsgDef(peer, 59904);
    ASSERT_NE(request, nullptr);
    const uint8_t pgnList[3] = {uint8_t(126464 & 0xFF), uint8_t((126464 >> 8) & 0xFF), uint8_t(126464 >> 16)};
    memcpy(request->pTxSignals, pgnList, sizeof pgnList);
    const uint64_t routed = bus.hub().framesRouted();
    ASSERT_EQ(TransmitPGN(peer, 59904, 3, 6, nmea2000_getSA(us), request), 0);
    bus.settle(); // the stack reads the request and queues both lists
    // The request, the receive list (8 PGNs, 25 bytes in 4 frames) and the
    // transmit list (20 PGNs, 61 bytes in 9 frames).
    ASSERT_TRUE(bus.waitFrames(routed + 1 + 4 + 9));
    bus.settle();

    std::vector<uint32_t> rx, tx;
    for (const Json::Value& m : canboat::decode(bus.logPath())) {
        if (m["pgn"].asUInt() != 126464 || m["src"].asInt() != nmea2000_getSA(us))
            continue;
        EXPECT_EQ(m["dst"].asInt(), nmea2000_getSA(peer)) << m;
        const std::string function = m["fields"]["functionCode"].asString();
        if (function == "Receive PGN list")
            rx = listedPgns(m["fields"]);
        else if (function == "Transmit PGN list")
            tx = listedPgns(m["fields"]);
        else
            ADD_FAILURE() << "unexpected list " << m;
    }
    // The fixed protocol PGNs, then the table's received-only (period 0xFFFF)
    // and sent PGNs in table order.
    expectListed(rx, {59392, 59904, 60160, 60416, 60928, 126208, 65240, 127250}, "receive list");
    expectListed(tx,
                 {59392, 59904, 60160, 60416, 60928, 126208, 126464, 126996, 126998, 59392, 59904, 60160, 60416,
                  60928, 126208, 126464, 126996, 126998, 129029, 130306},
                 "transmit list");
}
