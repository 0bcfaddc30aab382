// The frames the stack puts on the bus, decoded by the public canboat decoder.
#include <gtest/gtest.h>
#include <json/json.h>

#include "canboat_decoder.h"
#include "n2k_test_bus.h"
#include "tests/common/support/OracleSkip.h"

using namespace n2ktest;
using canboat::decode;
using canboat::decoderAvailable;

namespace {

// Gives the first message in log order with this PGN and source, or nullptr if there is none, so
// callers assert on the result before they dereference it. The pointer points into msgs and is
// valid only while that vector lives unchanged.
const Json::Value* find(const std::vector<Json::Value>& msgs, int pgn, int src)
{
    for (const Json::Value& m : msgs)
        if (m["pgn"].asInt() == pgn && m["src"].asInt() == src)
            return &m;
    return nullptr;
}

// Appends the low bytes of v, least significant first: put(gnss, 4800, 4) adds C0 12 00 00, since
// 4800 is 0x12C0. The cast to unsigned keeps the two's complement pattern of a negative value,
// such as the longitude. bytes may be at most 8, as a larger shift would exceed the 64-bit value.
void put(std::vector<uint8_t>& b, int64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

} // namespace

TEST(N2kCanboat, AddressClaimAndFastPacketDecodeAsSent)
{
    if (!decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat decoder not installed (run scripts/setup.sh: npm install in tools/npm)");
    TestBus bus;
    // Every identity field gets its own value, so a swap of two fields in the claim would show up
    // in the decoded text.
    N2KProfile p = profile(1001, 35, 130, 25);
    p.ecuInst = 3;
    p.funcInst = 2;
    p.dcInst = 5;
    int h = bus.open(p, Table::standard().finish());
    ASSERT_TRUE(bus.claimAll());

    std::vector<uint8_t> gnss;
    put(gnss, 7, 1);                     // SID
    put(gnss, 19849, 2);                 // days since 1970
    // 12:34:56 is 45296 s after midnight, times 10000 steps per second.
    put(gnss, 452960000, 4);             // 12:34:56 in 0.1 ms
    // Latitude and longitude count in steps of 1e-16 degree, so 47.5 becomes 4.75e17. That needs
    // the full 8 bytes and the LL suffix.
    put(gnss, 475000000000000000LL, 8);  // 47.5 deg
    put(gnss, -32500000000000000LL, 8);  // -3.25 deg
    put(gnss, 12500000, 8);              // 12.5 m
    put(gnss, 0x10, 1);                  // GPS, GNSS fix
    put(gnss, 0xFC, 1);                  // integrity none
    put(gnss, 9, 1);                     // satellites
    put(gnss, 120, 2);                   // HDOP 1.2
    put(gnss, 210, 2);                   // PDOP 2.1
    put(gnss, 4800, 4);                  // geoidal separation 48 m
    put(gnss, 0, 1);                     // no reference stations
    // The fields are packed without padding: 1+2+4+8+8+8+1+1+1+2+2+4+1 = 43. A wrong width in one
    // put would shift all fields after it, and this stops the test before the copy.
    ASSERT_EQ(gnss.size(), 43u);
    n2kMessageDef* def = findMsgDef(h, 129029);
    memcpy(def->pTxSignals, gnss.data(), gnss.size());
    // Read before sending, so that the wait below counts only frames routed from here on and not
    // those of the address claim.
    uint64_t routed = bus.hub().framesRouted();
    ASSERT_EQ(TransmitPGN(h, 129029, 43, 3, 255, def), 0);
    // A fast packet carries 6 data bytes in its first frame and 7 in each later one: 43 = 6 + 37,
    // and 37 bytes take 6 more frames, 7 in all.
    ASSERT_TRUE(bus.waitFrames(routed + 7));
    bus.settle();

    std::vector<Json::Value> msgs = decode(bus.logPath());
    const Json::Value* claim = find(msgs, 60928, 35);
    ASSERT_NE(claim, nullptr) << "no address claim decoded";
    const Json::Value& c = (*claim)["fields"];
    EXPECT_EQ(c["uniqueNumber"].asInt(), 1001);
    EXPECT_EQ(c["manufacturerCode"].asString(), "Simrad") << "code 1857";
    EXPECT_EQ(c["deviceFunction"].asInt(), 130);
    EXPECT_EQ(c["deviceClass"].asString(), "Internetwork device") << "class 25";
    // The lower instance comes back as ecuInst and the upper one as funcInst; dcInst returns as
    // the system instance.
    EXPECT_EQ(c["deviceInstanceLower"].asInt(), 3);
    EXPECT_EQ(c["deviceInstanceUpper"].asInt(), 2);
    EXPECT_EQ(c["systemInstance"].asInt(), 5);
    EXPECT_EQ(c["industryGroup"].asString(), "Marine Industry");
    EXPECT_EQ(c["arbitraryAddressCapable"].asString(), "Yes");

    const Json::Value* pos = find(msgs, 129029, 35);
    ASSERT_NE(pos, nullptr) << "no GNSS position decoded";
    const Json::Value& g = (*pos)["fields"];
    EXPECT_EQ(g["sid"].asInt(), 7);
    EXPECT_NEAR(g["latitude"].asDouble(), 47.5, 1e-9);
    EXPECT_NEAR(g["longitude"].asDouble(), -3.25, 1e-9);
    EXPECT_NEAR(g["altitude"].asDouble(), 12.5, 1e-6);
    EXPECT_EQ(g["numberOfSvs"].asInt(), 9);
    EXPECT_NEAR(g["hdop"].asDouble(), 1.2, 1e-9);
    EXPECT_EQ(g["time"].asString(), "12:34:56");
}

TEST(N2kCanboat, ProductAndConfigurationAnswersDecodeAsSet)
{
    if (!decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat decoder not installed (run scripts/setup.sh: npm install in tools/npm)");
    TestBus bus;
    RawMember& peer = bus.raw();
    int h = bus.open(profile(1001, 35), Table::standard().finish());
    ASSERT_TRUE(bus.claimAll());
    nmea2000_set_databaseVersion(h, 2101);
    nmea2000_set_productCode(h, 42);
    nmea2000_set_modelId(h, "Unit model");
    nmea2000_set_manufacturerSoftwareVersion(h, "4.2.1");
    nmea2000_set_manufacturerModelVersion(h, "rev B");
    nmea2000_set_manufacturerModelSerialCode(h, "SN-0042");
    nmea2000_set_certifLevel(h, 1);
    nmea2000_set_loadEqui(h, 150);
    nmea2000_set_installationDescription1(h, "Mast foot");
    nmea2000_set_installationDescription2(h, "Port side");
    nmea2000_set_manufacturerInfo(h, "Support line");
    // The request, then the answer: 134 bytes in 20 frames, 39 bytes in 6 frames.
    for (auto [pgn, frames] : {std::pair<uint32_t, int>{126996, 21}, {126998, 7}}) {
        // Taken anew in each round, since the expected count is relative to it. For 134 bytes, 6 +
        // 128 gives 1 + 19 frames, plus the request makes 21; for 39 bytes, 6 + 33 gives 1 + 5,
        // plus the request makes 7.
        uint64_t routed = bus.hub().framesRouted();
        // The requested PGN travels low byte first: 126996 is 0x1F014 and goes out as 14 F0 01.
        // The request is addressed from 7 to the stack at 35.
        peer.send(makeFrame(frameId(59904, 6, 7, 35), {uint8_t(pgn), uint8_t(pgn >> 8), uint8_t(pgn >> 16)}));
        bus.settle(); // the stack reads the request and queues its answer
        ASSERT_TRUE(bus.waitFrames(routed + frames));
        bus.settle();
    }
    std::vector<Json::Value> msgs = decode(bus.logPath());
    const Json::Value* info = find(msgs, 126996, 35);
    ASSERT_NE(info, nullptr) << "no product information decoded";
    const Json::Value& p = (*info)["fields"];
    // The database version is set in thousandths: 2101 decodes as 2.101.
    EXPECT_NEAR(p["nmea2000Version"].asDouble(), 2.101, 1e-9) << p;
    EXPECT_EQ(p["productCode"].asInt(), 42);
    EXPECT_EQ(p["modelId"].asString(), "Unit model");
    EXPECT_EQ(p["softwareVersionCode"].asString(), "4.2.1");
    EXPECT_EQ(p["modelVersion"].asString(), "rev B");
    EXPECT_EQ(p["modelSerialCode"].asString(), "SN-0042");
    // The 150 set above is sent as a number of 50 mA units: 150 / 50 = 3.
    EXPECT_EQ(p["loadEquivalency"].asInt(), 3);

    const Json::Value* config = find(msgs, 126998, 35);
    ASSERT_NE(config, nullptr) << "no configuration information decoded";
    const Json::Value& c = (*config)["fields"];
    EXPECT_EQ(c["installationDescription1"].asString(), "Mast foot") << c;
    EXPECT_EQ(c["installationDescription2"].asString(), "Port side");
    EXPECT_EQ(c["manufacturerInformation"].asString(), "Support line");
}

// Transport announcements and answers name a PDU1 PGN with its destination
// byte 0, and a CTS opens no more packets than the sender takes per CTS.
TEST(N2kCanboat, TransportFramesDecodeAsStandard)
{
    if (!decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat decoder not installed (run scripts/setup.sh: npm install in tools/npm)");
    constexpr uint8_t kUs = 35, kPeer = 7;
    // 126464 is 0x1EE00. Its low byte is 0, which leaves room for a destination in the message
    // identifier.
    constexpr uint32_t kPgnList = 126464;
    TestBus bus;
    RawMember& peer = bus.raw();
    int h = bus.open(profile(1001, kUs), Table::standard().finish());
    ASSERT_TRUE(bus.claimAll());
    // Builds an 8-byte connection management frame from the peer to the stack: up to five leading
    // bytes, filled with 0xFF if fewer are given, then the PGN low byte first. Bytes beyond the
    // fifth would be cut off by the resize.
    auto cm = [&](std::vector<uint8_t> d) {
        d.resize(5, 0xFF);
        d.insert(d.end(), {uint8_t(kPgnList), uint8_t(kPgnList >> 8), uint8_t(kPgnList >> 16)});
        return makeFrame(frameId(60416, 6, kPeer, kUs), d);
    };

    // A PGN list to the peer (announced only) and to everybody, stored as the responders store it.
    klvNmeaStatus broadcast = 0;
    // The peer leaves its announcement unanswered, while the broadcast needs no answer and can run
    // to its end. So one pass yields an RTS and the other a BAM.
    for (uint8_t dest : {kPeer, uint8_t(255)}) {
        klvNmea2KMsg* m = nullptr;
        ASSERT_EQ(klvGetNmea2KTxMsgObject(h, N2K_MSG_TRANSPORT, &m), 0);
        m->priority = 6;
        // The stored identifier holds the destination in its low byte, 0x1EE07 or 0x1EEFF. The
        // checks below expect plain 0x1EE00 in both announcements, so they fail if that byte leaks
        // onto the bus.
        m->msgId.pgn = kPgnList | dest;
        std::vector<uint8_t> list = {1}; // received PGNs
        for (int64_t pgn : {130306, 129029, 127250})
            put(list, pgn, 3);
        memcpy(m->data, list.data(), list.size());
        // One group byte and three PGNs of 3 bytes make 10 bytes, more than a single frame holds.
        m->lengthUsed = uint16_t(list.size());
        ASSERT_EQ(klvSendNmea2KTransport(h, &m, dest, dest == 255 ? &broadcast : nullptr), 0);
    }
    // Only the broadcast has a status variable to watch. The ticks let its data packets go out
    // before the log is read.
    ASSERT_TRUE(bus.ticksUntil([&] { return broadcast != N2K_TP_IN_PROGRESS; }, 100));

    // A sender that takes 1 packet per CTS: three CTS for three packets.
    peer.send(cm({16, 20, 0, 3, 1}));
    // The request to send announced 20 bytes (20, 0 low byte first) in 3 packets of 7. The stack
    // must have answered it before the first data packet goes out.
    bus.settle();
    // Sequence numbers start at 1. Settling after each packet gives the stack the chance to open
    // the next one with a CTS, as the sender takes just one at a time.
    for (uint8_t n = 1; n <= 3; ++n) {
        peer.send(makeFrame(frameId(60160, 6, kPeer, kUs), {n, 0, 0x00, 0xEE, 0x01, 0x06, 0xFD, 0x01}));
        bus.settle();
    }

    // Indexing a group function that was not seen creates an empty list, so the size checks report
    // 0 instead of failing on access. They are assertions because the lines after them read
    // element 0.
    std::map<std::string, std::vector<Json::Value>> fromUs; // by group function
    for (const Json::Value& m : decode(bus.logPath()))
        if (m["pgn"].asInt() == 60416 && m["src"].asInt() == kUs)
            fromUs[m["fields"]["groupFunctionCode"].asString()].push_back(m["fields"]);
    ASSERT_EQ(fromUs["RTS"].size(), 1u);
    EXPECT_EQ(fromUs["RTS"][0]["pgn"].asInt(), int(kPgnList)) << fromUs["RTS"][0];
    ASSERT_EQ(fromUs["BAM"].size(), 1u);
    EXPECT_EQ(fromUs["BAM"][0]["pgn"].asInt(), int(kPgnList)) << fromUs["BAM"][0];
    ASSERT_EQ(fromUs["CTS"].size(), 3u);
    for (const Json::Value& cts : fromUs["CTS"]) {
        EXPECT_EQ(cts["maxPackets"].asInt(), 1) << cts;
        EXPECT_EQ(cts["pgn"].asInt(), int(kPgnList)) << cts;
    }
    // One end-of-message acknowledgement closes the transfer after the third packet.
    ASSERT_EQ(fromUs["EOM"].size(), 1u);
}
