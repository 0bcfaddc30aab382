// Network-management answers of a stack: ISO requests and group functions.
#include <gtest/gtest.h>

#include <fstream>

#include "libn2kstack/nvm_drivers/nvm_file.h"
#include "n2k_fresh_stack.h"
#include "n2k_test_frames.h"

using namespace n2ktest;

namespace {

constexpr uint8_t kUs = 20;
constexpr uint8_t kRequester = 7;

struct Unit {
    TestBus bus;
    RawMember* peer = nullptr;
    int h = -1;
    N2KProfile prof = profile(2000, kUs, 130, 25);
    Unit()
    {
        peer = &bus.raw();
        h = bus.open(prof, Table::standard().finish());
        bus.claimAll();
        nmea2000_set_productCode(h, 42);
        nmea2000_set_databaseVersion(h, 2101);
        nmea2000_set_modelId(h, "Unit model");
        nmea2000_set_manufacturerSoftwareVersion(h, std::string(40, 'v').c_str());
        nmea2000_set_manufacturerModelVersion(h, "rev B");
        nmea2000_set_manufacturerModelSerialCode(h, "SN-0042");
        nmea2000_set_certifLevel(h, 1);
        nmea2000_set_loadEqui(h, 150);
        peer->drain();
        peer->inbox.clear();
    }
    void isoRequest(uint32_t pgn, uint8_t dest)
    {
        peer->send(makeFrame(frameId(59904, 6, kRequester, dest), {uint8_t(pgn), uint8_t(pgn >> 8), uint8_t(pgn >> 16)}));
        bus.settle();
    }
    void groupFunction(const std::vector<uint8_t>& payload, uint8_t dest = kUs)
    {
        for (const can_frame& f : fastPacketFrames(frameId(126208, 3, kRequester, dest), 1, payload))
            peer->send(f);
        bus.settle();
    }
    std::vector<Sent> acks() { return fastPackets(peer->inbox, 126208, kUs); }
};

std::vector<uint8_t> pgnBytes(uint32_t pgn) { return {uint8_t(pgn), uint8_t(pgn >> 8), uint8_t(pgn >> 16)}; }

// Byte 0 is function 0, bytes 1 to 3 the PGN, bytes 4 to 9 interval fields left at 0xFF and byte
// 10 the count; pairs of field number and value follow. The count is passed separately so that it
// can disagree with the parameters.
std::vector<uint8_t> request(uint32_t pgn, std::vector<uint8_t> params, uint8_t count)
{
    std::vector<uint8_t> d = {0};
    auto p = pgnBytes(pgn);
    d.insert(d.end(), p.begin(), p.end());
    d.insert(d.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, count});
    d.insert(d.end(), params.begin(), params.end());
    return d;
}

// A command has a single byte between the PGN and the count, so the parameters start at byte 6
// instead of 11.
std::vector<uint8_t> command(uint32_t pgn, std::vector<uint8_t> params, uint8_t count)
{
    std::vector<uint8_t> d = {1};
    auto p = pgnBytes(pgn);
    d.insert(d.end(), p.begin(), p.end());
    d.insert(d.end(), {0xFF, count});
    d.insert(d.end(), params.begin(), params.end());
    return d;
}

std::vector<uint32_t> listed(const std::vector<uint8_t>& list)
{
    std::vector<uint32_t> out;
    // Starts at 1 to skip the byte that tells the receive list from the transmit list, and ignores
    // an incomplete group of three at the end.
    for (size_t i = 1; i + 2 < list.size(); i += 3)
        out.push_back(list[i] | (list[i + 1] << 8) | (uint32_t(list[i + 2]) << 16));
    return out;
}

} // namespace

TEST(N2kIsoRequest, ProductInformationGoesToAll)
{
    Unit u;
    u.isoRequest(126996, kUs);
    auto info = fastPackets(u.peer->inbox, 126996, kUs);
    ASSERT_EQ(info.size(), 1u);
    const auto& d = info[0].data;
    // 134 is 2 + 2 + 4 * 32 + 1 + 1: version, product code, four texts of 32 bytes, certification
    // level and load. The texts start at 4, 36, 68 and 100.
    ASSERT_EQ(d.size(), 134u);
    EXPECT_EQ(d[0] | (d[1] << 8), 2101);
    EXPECT_EQ(d[2], 42);
    EXPECT_EQ(d[3], 0);
    EXPECT_EQ(std::string(d.begin() + 4, d.begin() + 14), "Unit model");
    EXPECT_EQ(d[14], 0);
    std::vector<uint8_t> sw(32, 'v');
    sw[30] = 0;
    sw[31] = ' ';
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 36, d.begin() + 68), sw) << "30 characters, a zero, a space";
    EXPECT_EQ(std::string(d.begin() + 68, d.begin() + 73), "rev B");
    EXPECT_EQ(d[73], 0);
    EXPECT_EQ(d[74], ' ');
    EXPECT_EQ(d[132], 1);
    EXPECT_EQ(d[133], 3) << "load equivalency 150 / 50";
}

TEST(N2kIsoRequest, UnansweredPgnGetsNackOnlyWhenAddressed)
{
    Unit u;
    // A request to all gets no refusal, otherwise every node lacking the PGN would answer at once.
    // The addressed one gets control byte 1, and the reply ends with the PGN, 0x1F801, low byte
    // first.
    u.isoRequest(129025, 255);
    EXPECT_TRUE(u.peer->inbox.empty());
    u.isoRequest(129025, kUs);
    auto nack = framesOf(u.peer->inbox, 59392, kUs);
    ASSERT_EQ(nack.size(), 1u);
    EXPECT_EQ(nack[0].can_id & CAN_EFF_MASK, frameId(59392, 6, kUs, 255));
    EXPECT_EQ(std::vector<uint8_t>(nack[0].data, nack[0].data + 8),
              (std::vector<uint8_t>{1, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xF8, 0x01}));
}

TEST(N2kIsoRequest, PgnListsGoToTheRequester)
{
    Unit u;
    u.isoRequest(126464, kUs);
    auto lists = fastPackets(u.peer->inbox, 126464, kUs);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].dest, kRequester);
    EXPECT_EQ(lists[0].data[0], 1) << "receive list first";
    EXPECT_EQ(lists[1].data[0], 0);
    std::vector<uint32_t> rx = {59392, 59904, 60160, 60416, 60928, 126208, 65408, 65409, 65240, 127250};
    std::vector<uint32_t> tx = {59392, 59904, 60160, 60416, 60928, 126208, 126464, 126996, 126998,
                                59392, 59904, 60160, 60416, 60928, 126208, 126464, 126996, 126998,
                                65410, 65411, 130306, 129029};
    // The comparison is exact, so order and repeats count too: the transmit list is expected to
    // name the nine protocol PGNs twice before the four others.
    EXPECT_EQ(listed(lists[0].data), rx);
    EXPECT_EQ(listed(lists[1].data), tx);
    u.peer->inbox.clear();
    u.isoRequest(126464, 255);
    lists = fastPackets(u.peer->inbox, 126464, kUs);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].dest, 255);
}

TEST(N2kIsoRequest, EmptyConfigurationInformation)
{
    Unit u;
    u.isoRequest(126998, 255);
    auto info = fastPackets(u.peer->inbox, 126998, kUs);
    ASSERT_EQ(info.size(), 1u);
    // Three empty texts: each length of 3 counts itself, the type byte 1 and a zero.
    EXPECT_EQ(info[0].data, (std::vector<uint8_t>{3, 1, 0, 3, 1, 0, 3, 1, 0}));
}

TEST(N2kGroupFunction, ProductInformationRequestByProductCode)
{
    Unit u;
    // Field 2 is the product code, two bytes with the low one first. A match yields the product
    // information and no acknowledgement; 43 yields the refusal alone.
    u.groupFunction(request(126996, {2, 42, 0}, 1));
    EXPECT_EQ(fastPackets(u.peer->inbox, 126996, kUs).size(), 1u);
    EXPECT_TRUE(u.acks().empty());
    u.peer->inbox.clear();
    u.groupFunction(request(126996, {2, 43, 0}, 1));
    EXPECT_TRUE(fastPackets(u.peer->inbox, 126996, kUs).empty());
    auto acks = u.acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].dest, kRequester);
    // An acknowledgement is function 2, the PGN, a byte of error codes, the parameter count and
    // one nibble for each parameter, the first in the low half. 0xF3 is code 3 for the one
    // parameter, with F filling the unused half.
    EXPECT_EQ(acks[0].data, (std::vector<uint8_t>{2, 0x14, 0xF0, 0x01, 0x00, 1, 0xF3}));
}

TEST(N2kGroupFunction, AddressClaimRequestByFunction)
{
    Unit u;
    u.groupFunction(request(60928, {5, 130}, 1));
    u.bus.ticks(2);
    EXPECT_EQ(framesOf(u.peer->inbox, 60928, kUs).size(), 1u);
    EXPECT_TRUE(u.acks().empty());
    u.peer->inbox.clear();
    u.groupFunction(request(60928, {5, 131}, 1));
    u.bus.ticks(2);
    EXPECT_TRUE(framesOf(u.peer->inbox, 60928, kUs).empty());
    auto acks = u.acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].data, (std::vector<uint8_t>{2, 0x00, 0xEE, 0x00, 0x00, 1, 0xF3}));
}

TEST(N2kGroupFunction, CommandSetsEcuInstance)
{
    Unit u;
    u.groupFunction(command(60928, {3, 2}, 1));
    auto acks = u.acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].data, (std::vector<uint8_t>{2, 0x00, 0xEE, 0x00, 0x33, 1, 0xF5}));
    // The acknowledgement does not prove that the instance changed, so a new claim is asked for
    // and the low three bits of its byte 4 are read.
    u.isoRequest(60928, 255);
    u.bus.ticks(2);
    auto claims = framesOf(u.peer->inbox, 60928, kUs);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].data[4] & 0x07, 2);
}

// Requests whose parameters run past the received bytes are refused with the
// count cut where they end, and nothing is read or written past the message.
TEST(N2kGroupFunction, TruncatedRequestsAreRefused)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> ack;
    };
    // In the first case field 2 with 42 is accepted as code 0 and the second pair is missing, so
    // the count of 200 becomes 2 and the nibbles 0 and 1 give 0x10. The other cases stop at their
    // first parameter: count 1 and 0xF1.
    const Case cases[] = {
        {"count far above the pairs present", request(126996, {2, 42, 0}, 200),
         {2, 0x14, 0xF0, 0x01, 0x00, 2, 0x10}},
        {"32-byte field cut short", request(126996, {3, 'a', 'b'}, 1), {2, 0x14, 0xF0, 0x01, 0x00, 1, 0xF1}},
        {"list selector without its value", request(126464, {1}, 1), {2, 0x00, 0xEE, 0x01, 0x00, 1, 0xF1}},
        {"unknown field", request(126464, {9, 0}, 3), {2, 0x00, 0xEE, 0x01, 0x00, 1, 0xF1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a new Unit inside inChild, so none sees what an earlier one left
        // behind.
        EXPECT_TRUE(inChild([&] {
            Unit u;
            u.groupFunction(c.payload);
            auto acks = u.acks();
            bool ok = acks.size() == 1 && acks[0].data == c.ack && fastPackets(u.peer->inbox, 126996, kUs).empty() &&
                      fastPackets(u.peer->inbox, 126464, kUs).empty();
            return ok;
        }));
    }
}

// Installation description 2 commanded by 126208 goes to the NVM page from byte
// 1, clamped to the characters present and to the description's size.
TEST(N2kGroupFunction, ConfigurationCommandTextIsClamped)
{
    Unit u;
    std::vector<uint8_t> text(10, 'Q');
    // The length byte counts itself and the type byte: 250 declares 248 characters with 10 present
    // and is refused, while 102 below matches its 100 characters.
    std::vector<uint8_t> param = {2, 250, 1};
    param.insert(param.end(), text.begin(), text.end());
    u.groupFunction(command(126998, param, 1));
    std::vector<uint8_t> longParam = {2, 102, 1};
    longParam.insert(longParam.end(), 100, 'L');
    u.groupFunction(command(126998, longParam, 1));
    auto acks = u.acks();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].data, (std::vector<uint8_t>{2, 0x16, 0xF0, 0x01, 0x33, 1, 0xF1})) << "declared 248 characters";
    EXPECT_EQ(acks[1].data, (std::vector<uint8_t>{2, 0x16, 0xF0, 0x01, 0x33, 1, 0xF5}));
    char path[4096];
    ASSERT_TRUE(nvm_file_path(path, sizeof(path)));
    std::ifstream f(path, std::ios::binary);
    std::vector<char> page(304);
    f.read(page.data(), 304);
    EXPECT_EQ(page[0], 'a');
    // The description keeps 68 of the 100 characters, in bytes 1 to 68, with a zero at 69. Byte 70
    // still holds the letter s of the fresh file, as 70 % 26 is 18.
    EXPECT_EQ(std::string(page.data() + 1, 68), std::string(68, 'L'));
    EXPECT_EQ(page[69], 0);
    EXPECT_EQ(page[70], char('a' + 70 % 26)) << "nothing written past the description";
}

// A request that came by transport protocol is answered by transport protocol.
TEST(N2kGroupFunction, TransportRequestGetsTransportAnswers)
{
    Unit u;
    // Five control bytes, filled up with 0xFF where fewer are given, then the PGN of the message
    // being transferred, not that of the frame.
    auto cm = [](std::vector<uint8_t> d, uint32_t pgn) {
        d.resize(5, 0xFF);
        d.insert(d.end(), {uint8_t(pgn), uint8_t(pgn >> 8), uint8_t(pgn >> 16)});
        return makeFrame(frameId(60416, 6, kRequester, kUs), d);
    };
    const std::vector<uint8_t> req = request(126464, {}, 0);
    // 16 announces the transfer. The request without parameters is 11 bytes, so two packets: the
    // second carries bytes 7 to 10 and three of 0xFF.
    u.peer->send(cm({16, uint8_t(req.size()), 0, 2, 0xFF}, 126208));
    u.bus.settle();
    for (uint8_t n = 1; n <= 2; ++n) {
        std::vector<uint8_t> d(8, 0xFF);
        d[0] = n;
        for (size_t i = 0; i < 7 && (n - 1) * 7 + i < req.size(); ++i)
            d[1 + i] = req[(n - 1) * 7 + i];
        u.peer->send(makeFrame(frameId(60160, 6, kRequester, kUs), d));
        u.bus.settle();
    }
    // Play the receiving side of each announced list: one CTS for all packets, then the acknowledgement.
    std::vector<std::vector<uint8_t>> lists;
    size_t seen = 0, expected = 0;
    int complete = 0;
    // The rounds are bounded so that a stack that stops answering fails the assertion below
    // instead of hanging the test. seen lives outside the loop, so each frame is handled once.
    for (int round = 0; round < 40 && complete < 2; ++round) {
        u.bus.ticks(1);
        for (; seen < u.peer->inbox.size(); ++seen) {
            const can_frame& f = u.peer->inbox[seen];
            if ((f.can_id & 0xFF) != kUs)
                continue;
            if (pgnOf(f) == 60416 && f.data[0] == 16) {
                EXPECT_EQ(f.data[5] | (f.data[6] << 8) | (f.data[7] << 16), 126464) << "destination byte 0";
                lists.push_back({});
                // The low byte of the size is enough for lists under 256 bytes. expected belongs
                // to the latest announcement, so the lists have to come one after the other.
                expected = f.data[1];
                u.peer->send(cm({17, f.data[3], 1, 0xFF, 0xFF}, 126464));
            } else if (pgnOf(f) == 60160 && !lists.empty()) {
                lists.back().insert(lists.back().end(), f.data + 1, f.data + 8);
                // Packets bring 7 bytes each, so the last one can overshoot: a list of ten PGNs
                // has 31 bytes and arrives as 35, and the filler is cut off before the size is
                // acknowledged.
                if (lists.back().size() >= expected) {
                    lists.back().resize(expected);
                    ++complete;
                    u.peer->send(cm({19, uint8_t(lists.back().size()), 0, f.data[0], 0xFF}, 126464));
                }
            }
        }
    }
    ASSERT_EQ(complete, 2);
    // The order is the reverse of the one for an ISO request, where the receive list comes first.
    EXPECT_EQ(lists[0][0], 0) << "transmit list first";
    EXPECT_EQ(lists[1][0], 1);
    EXPECT_EQ(listed(lists[1]).size(), 10u);
    EXPECT_TRUE(fastPackets(u.peer->inbox, 126464, kUs).empty());
}
