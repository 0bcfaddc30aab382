// Single frames and fast packets between stacks and hand-made peers.
#include <gtest/gtest.h>

#include "n2k_test_bus.h"

using namespace n2ktest;

namespace {

constexpr uint32_t kFastPgn = 130820; // proprietary fast-packet range
constexpr uint32_t kSinglePgn = 130306;

// The 223 bytes of the added definition are the most a fast packet can carry: 6 in the first frame
// and 7 in each of 31 followers.
n2kMessageDef* table()
{
    Table t = Table::standard();
    t.add(kFastPgn, 223, 0);
    return t.finish();
}

// Byte i is seed + 7i modulo 256. As 7 and 256 share no factor, no value repeats within 256 bytes,
// so a shifted, swapped or lost frame shows up in a comparison. Seed 1 gives 1, 8, 15 and so on.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

// Two claimed stacks and a raw peer on one bus; the second stack collects what it receives.
struct Pair {
    TestBus bus;
    RawMember* peer = nullptr;
    int a = -1, b = -1;
    std::vector<Received> got;
    // The peer joins before the stacks open, and its inbox is emptied last so that claim traffic
    // does not count in a test. The callbacks hold the address of got, so a Pair has to stay where
    // it was built.
    Pair()
    {
        peer = &bus.raw();
        a = bus.open(profile(2000, 20), table());
        b = bus.open(profile(3000, 30), table());
        bus.claimAll();
        for (uint32_t pgn : {kFastPgn, kSinglePgn, 129029u, 59904u, 126208u, 60928u})
            nmea2000_set_rcvCallBack(b, pgn, collect, &got);
        peer->drain();
        peer->inbox.clear();
    }
    void send(const std::vector<can_frame>& frames)
    {
        for (const can_frame& f : frames)
            peer->send(f);
        bus.settle();
    }
};

} // namespace

TEST(N2kFastPacket, SendAndReassembleEveryLengthClass)
{
    Pair p;
    ASSERT_EQ(nmea2000_getSA(p.a), 20);
    ASSERT_EQ(nmea2000_getSA(p.b), 30);
    n2kMessageDef* def = findMsgDef(p.a, kFastPgn);
    ASSERT_NE(def, nullptr);
    uint64_t routed = p.bus.hub().framesRouted();
    for (size_t len : {9u, 13u, 19u, 20u, 100u, 222u, 223u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> payload = pattern(len, uint8_t(len));
        memcpy(def->pTxSignals, payload.data(), len);
        p.got.clear();
        p.peer->inbox.clear();
        ASSERT_EQ(TransmitPGN(p.a, kFastPgn, uint8_t(len), 3, 255, def), 0);
        // The first frame holds 6 bytes and each later one 7, so this is one plus (len - 6) / 7
        // rounded up. For 19 bytes it is 1 + 19 / 7 = 3, for 223 it is 1 + 31 = 32.
        size_t frames = 1 + (len - 6 + 6) / 7;
        ASSERT_TRUE(p.bus.waitFrames(routed + frames));
        routed += frames;
        p.bus.settle();
        ASSERT_EQ(p.got.size(), 1u);
        EXPECT_EQ(p.got[0].source, 20);
        EXPECT_EQ(p.got[0].pgn, kFastPgn);
        EXPECT_EQ(p.got[0].data, payload);
        ASSERT_EQ(p.peer->inbox.size(), frames);
        const can_frame& last = p.peer->inbox.back();
        EXPECT_EQ(last.can_id & CAN_EFF_MASK, frameId(kFastPgn, 3, 20));
        EXPECT_EQ(last.data[0] & 0x1F, frames - 1);
        // A remainder of 0 means a full last frame. With 19 bytes 13 % 7 leaves 6, so byte 7 has
        // to be 0xFF; with 20 bytes the loop starts at 8 and checks nothing.
        size_t inLast = (len - 6) % 7 == 0 ? 7 : (len - 6) % 7;
        for (size_t i = 1 + inLast; i < 8; ++i)
            EXPECT_EQ(last.data[i], 0xFF) << "padding byte " << i;
    }
}

TEST(N2kFastPacket, FrameLayoutOfShortAndFullMessages)
{
    Pair p;
    n2kMessageDef* def = findMsgDef(p.a, kFastPgn);
    struct Case {
        size_t len;
        size_t frames;
        int trailingFF;
    };
    for (Case c : {Case{19, 3, 1}, Case{20, 3, 0}, Case{223, 32, 0}}) {
        SCOPED_TRACE(c.len);
        p.peer->inbox.clear();
        uint64_t routed = p.bus.hub().framesRouted();
        memcpy(def->pTxSignals, pattern(c.len, 1).data(), c.len);
        ASSERT_EQ(TransmitPGN(p.a, kFastPgn, uint8_t(c.len), 6, 255, def), 0);
        ASSERT_TRUE(p.bus.waitFrames(routed + c.frames));
        p.bus.settle();
        ASSERT_EQ(p.peer->inbox.size(), c.frames);
        EXPECT_EQ(p.peer->inbox[0].data[0] & 0x1F, 0);
        EXPECT_EQ(p.peer->inbox[0].data[1], c.len);
        for (size_t i = 0; i < c.frames; ++i)
            EXPECT_EQ(p.peer->inbox[i].data[0] & 0x1F, i);
        int ff = 0;
        // Counting back from byte 7 gives the padding because none of these payloads ends in 0xFF;
        // their last pattern bytes are 127, 134 and 19.
        for (int i = 7; i >= 1 && p.peer->inbox.back().data[i] == 0xFF; --i)
            ++ff;
        EXPECT_EQ(ff, c.trailingFF);
    }
}

TEST(N2kFastPacket, InterleavedSendersReassembleIndependently)
{
    Pair p;
    RawMember& second = p.bus.raw();
    auto one = fastPacketFrames(frameId(kFastPgn, 6, 50), 2, pattern(40, 1));
    auto two = fastPacketFrames(frameId(kFastPgn, 6, 51), 5, pattern(40, 99));
    // 40 bytes make six frames in both messages, so one index serves both. Settling after every
    // frame fixes the arrival order, and source 50 completes first because its last frame goes out
    // first.
    for (size_t i = 0; i < one.size(); ++i) {
        p.peer->send(one[i]);
        p.bus.settle();
        second.send(two[i]);
        p.bus.settle();
    }
    ASSERT_EQ(p.got.size(), 2u);
    EXPECT_EQ(p.got[0].source, 50);
    EXPECT_EQ(p.got[0].data, pattern(40, 1));
    EXPECT_EQ(p.got[1].source, 51);
    EXPECT_EQ(p.got[1].data, pattern(40, 99));
}

TEST(N2kFastPacket, OneSenderTwoSequencesKeepsTheLastStarted)
{
    Pair p;
    auto first = fastPacketFrames(frameId(kFastPgn, 6, 50), 1, pattern(30, 1));
    auto second = fastPacketFrames(frameId(kFastPgn, 6, 50), 2, pattern(30, 2));
    // Both first frames go in before any follower, so the second sequence takes over the sender's
    // reassembly. The leftover frames of sequence 1 then arrive between those of sequence 2 and
    // must not break it.
    std::vector<can_frame> mixed = {first[0], second[0]};
    for (size_t i = 1; i < first.size(); ++i) {
        mixed.push_back(first[i]);
        mixed.push_back(second[i]);
    }
    p.send(mixed);
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.got[0].data, pattern(30, 2));
}

TEST(N2kFastPacket, LostOrOutOfOrderFrameDropsTheMessage)
{
    Pair p;
    auto frames = fastPacketFrames(frameId(kFastPgn, 6, 50), 3, pattern(40, 7));
    // Frame 2 arrives where 1 is due, which ends the message; frames 1, 3, 4 and 5 must not revive
    // it.
    p.send({frames[0], frames[2], frames[1], frames[3], frames[4], frames[5]});
    EXPECT_TRUE(p.got.empty());
    p.send({frames[0], frames[1], frames[3]}); // frame 2 missing
    EXPECT_TRUE(p.got.empty());
    p.send(frames); // the next first frame starts afresh
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.got[0].data, pattern(40, 7));
}

TEST(N2kFastPacket, IncompleteMessageTimesOutAfter760ms)
{
    Pair p;
    auto early = fastPacketFrames(frameId(kFastPgn, 6, 50), 1, pattern(20, 1));
    p.send({early[0], early[1]});
    // A tick is 10 ms, so 75 ticks are 750 ms. The second half uses another source and 76 ticks,
    // which pins the limit to a single tick.
    p.bus.ticks(75);
    p.send({early[2]});
    ASSERT_EQ(p.got.size(), 1u) << "75 ticks after the last frame the message is still open";

    auto late = fastPacketFrames(frameId(kFastPgn, 6, 51), 1, pattern(20, 2));
    p.send({late[0], late[1]});
    p.bus.ticks(76);
    p.send({late[2]});
    EXPECT_EQ(p.got.size(), 1u) << "after 76 ticks the message was discarded";
}

TEST(N2kFastPacket, UnknownPgnAndOversizedAnnouncementsAreIgnored)
{
    Pair p;
    // 40 first frames of a PGN without definition take no buffer.
    for (int src = 100; src < 140; ++src)
        p.peer->send(fastPacketFrames(frameId(130821, 6, uint8_t(src)), 0, pattern(30, 1))[0]);
    // A first frame announcing 255 bytes is not reassembled; its followers are ignored.
    std::vector<uint8_t> d0 = {0x20, 255, 1, 2, 3, 4, 5, 6};
    p.peer->send(makeFrame(frameId(kFastPgn, 6, 60), d0));
    for (uint8_t k = 1; k < 32; ++k)
        p.peer->send(makeFrame(frameId(kFastPgn, 6, 60), {uint8_t(0x20 | (k & 0x1F)), 1, 2, 3, 4, 5, 6, 7}));
    p.bus.settle();
    EXPECT_TRUE(p.got.empty());
    // A full-size message from a new source shows that a buffer is still free after the 40 unknown
    // first frames, which outnumber the 16 buffers.
    p.send(fastPacketFrames(frameId(kFastPgn, 6, 61), 0, pattern(223, 3)));
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.got[0].data, pattern(223, 3));
}

TEST(N2kFastPacket, SeventeenthConcurrentReassemblyIsLost)
{
    Pair p;
    std::vector<std::vector<can_frame>> msgs;
    for (int i = 0; i < 17; ++i)
        msgs.push_back(fastPacketFrames(frameId(kFastPgn, 6, uint8_t(70 + i)), 1, pattern(20, uint8_t(i))));
    // Sixteen messages take the 16 buffers in source order, 70 to 85, and the first frame from 86
    // finds none. Its two followers then belong to nothing and are ignored.
    for (auto& m : msgs)
        p.send({m[0]});
    for (auto& m : msgs)
        p.send({m[1], m[2]});
    ASSERT_EQ(p.got.size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(p.got[i].source, 70 + i);
    p.send(msgs[16]);
    EXPECT_EQ(p.got.size(), 17u) << "buffers all came back";
}

TEST(N2kFastPacket, ShortFastPacketCompletesWithFirstFrame)
{
    Pair p;
    // 0x40 is sequence 2, counter 0. Five bytes fit the six of the first frame, so delivery waits
    // for no follower, and the announced length keeps the 0xFF filler out of the data.
    p.send({makeFrame(frameId(kFastPgn, 6, 50), {0x40, 5, 1, 2, 3, 4, 5, 0xFF})});
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.got[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(N2kSingleFrame, LengthsAreKeptOrCutToTheDefinition)
{
    Pair p;
    p.send({makeFrame(frameId(kSinglePgn, 2, 50), {1, 2, 3})});
    p.send({makeFrame(frameId(kSinglePgn, 2, 50), {1, 2, 3, 4, 5, 6, 7, 8})});
    ASSERT_EQ(p.got.size(), 2u);
    EXPECT_EQ(p.got[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(p.got[1].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6})) << "the definition holds 6 bytes";
}

TEST(N2kSingleFrame, DestinationDecidesWhoTakesAFrame)
{
    Pair p;
    // 59904 is PDU1: to another node it is ignored, to us or to all it is taken (by the responder).
    n2kMessageDef* def = findMsgDef(p.b, 127250);
    nmea2000_set_rcvCallBack(p.b, 127250, collect, &p.got);
    ASSERT_NE(def, nullptr);
    // 127250 is PDU2: the destination byte is not part of its id.
    n2kMessageDef* tx = findMsgDef(p.a, 127250);
    tx->pTxSignals[0] = 9;
    // The destination 77 belongs to no node here, yet b at address 30 receives the frame, and the
    // id seen by the peer carries no 77.
    ASSERT_EQ(TransmitPGN(p.a, 127250, 8, 2, 77, tx), 0);
    p.bus.settle();
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.peer->inbox.back().can_id & CAN_EFF_MASK, frameId(127250, 2, 20));

    // A PDU1 PGN gets the destination in its id.
    n2kMessageDef* req = findMsgDef(p.a, 59904);
    req->pTxSignals[0] = 0x10;
    req->pTxSignals[1] = 0xF0;
    req->pTxSignals[2] = 0x01;
    ASSERT_EQ(TransmitPGN(p.a, 59904, 3, 6, 99, req), 0);
    p.bus.settle();
    EXPECT_EQ(p.peer->inbox.back().can_id & CAN_EFF_MASK, frameId(59904, 6, 20, 99));
}

TEST(N2kSingleFrame, CallbacksRunInOrderAndAreRemovedByArgument)
{
    Pair p;
    std::vector<Received> other;
    // Pair has already registered this callback and argument. The repeat adds an entry instead of
    // replacing one, so a frame gives got two records and other one.
    ASSERT_TRUE(nmea2000_set_rcvCallBack(p.b, kSinglePgn, collect, &p.got)); // second registration
    ASSERT_TRUE(nmea2000_set_rcvCallBack(p.b, kSinglePgn, collect, &other));
    p.send({makeFrame(frameId(kSinglePgn, 2, 50), {1, 2, 3, 4, 5, 6})});
    EXPECT_EQ(p.got.size(), 2u);
    EXPECT_EQ(other.size(), 1u);
    // A null callback removes every entry with this argument, so both registrations for got go at
    // once while other keeps receiving.
    ASSERT_TRUE(nmea2000_set_rcvCallBack(p.b, kSinglePgn, nullptr, &p.got));
    p.send({makeFrame(frameId(kSinglePgn, 2, 50), {1, 2, 3, 4, 5, 6})});
    EXPECT_EQ(p.got.size(), 2u);
    EXPECT_EQ(other.size(), 2u);
    EXPECT_FALSE(nmea2000_set_rcvCallBack(p.b, 130000, collect, &p.got)) << "no definition";
}

TEST(N2kSingleFrame, ProtocolMessagesNeverReachCallbacks)
{
    Pair p;
    p.send({makeFrame(frameId(59904, 6, 50, 30), {0x10, 0xF0, 0x01})});
    p.send({makeFrame(frameId(59904, 6, 50, 255), {0x00, 0xEE, 0x00})});
    p.send(fastPacketFrames(frameId(126208, 3, 50, 30), 0, {0, 0x10, 0xF0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
    for (const Received& r : p.got)
        EXPECT_TRUE(r.pgn != 59904 && r.pgn != 126208) << r.pgn;
}
