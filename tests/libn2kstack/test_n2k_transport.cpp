// Transport protocol between stacks and hand-made peers: BAM and RTS/CTS.
#include <gtest/gtest.h>

#include "n2k_test_bus.h"

using namespace n2ktest;

namespace {

// Two stacks, at addresses 20 and 30, share a test bus with a raw member, and transfers are judged
// by the frames that member sees. Pair sets up the bus, and its sendFromA starts a transfer in
// stack a, whose outcome the stack later writes to a status variable. The raw member plays the
// other addresses with frames built by cm, rts and dt. What stack b hands up ends in got, while
// from picks one sender's frames out of the inbox. StandardReceiver answers whole transfers by
// itself where a test needs a complete peer.
constexpr uint32_t kPgn = 130820;
constexpr uint8_t kPeer = 99;

// Steps of 3 modulo 256 repeat only after 256 bytes, so a lost or swapped packet changes the
// result. pattern(20, 1) runs 1, 4, 7 up to 58 and holds no 0xFF that could pass for filler.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 3);
    return v;
}

// The head is brought to exactly five bytes, short ones filled with 0xFF, so that the PGN lands in
// bytes 5 to 7, low byte first. 130820 is 0x1FF04 and goes out as 04 FF 01.
can_frame cm(uint8_t from, uint8_t to, std::vector<uint8_t> head, uint32_t pgn)
{
    head.resize(5, 0xFF);
    head.push_back(uint8_t(pgn));
    head.push_back(uint8_t(pgn >> 8));
    head.push_back(uint8_t(pgn >> 16));
    return makeFrame(frameId(60416, 6, from, to), head);
}

can_frame rts(uint8_t from, uint8_t to, uint16_t len, uint32_t pgn = kPgn)
{
    // Adding 6 before dividing by 7 rounds up: 20 bytes need 26 / 7 = 3 packets, 500 need 72. The
    // count is a single byte, which holds for lengths up to 1785.
    return cm(from, to, {16, uint8_t(len), uint8_t(len >> 8), uint8_t((len + 6) / 7), 0xFF}, pgn);
}

can_frame dt(uint8_t from, uint8_t to, uint8_t number, const std::vector<uint8_t>& payload)
{
    // Packet numbers start at 1, and packet n carries payload bytes from (n - 1) * 7 on. For 20
    // bytes packet 3 takes bytes 14 to 19, and its last byte keeps the 0xFF set here.
    std::vector<uint8_t> d(8, 0xFF);
    d[0] = number;
    for (size_t i = 0; i < 7 && (number - 1) * 7 + i < payload.size(); ++i)
        d[1 + i] = payload[(number - 1) * 7 + i];
    return makeFrame(frameId(60160, 6, from, to), d);
}

// The control byte comes first in the data: 16 is RTS, 17 CTS, 19 the end-of-message
// acknowledgement, 32 BAM and 255 abort.
bool isCm(const can_frame& f, uint8_t control) { return pgnOf(f) == 60416 && f.data[0] == control; }

struct Pair {
    TestBus bus;
    RawMember* peer = nullptr;
    int a = -1, b = -1;
    std::vector<Received> got;
    klvNmeaStatus status = 0;
    Pair()
    {
        peer = &bus.raw();
        Table t = Table::standard();
        t.add(kPgn, 223);
        a = bus.open(profile(2000, 20), t.finish());
        b = bus.open(profile(3000, 30), t.finish());
        bus.claimAll();
        nmea2000_set_rcvCallBack(b, kPgn, collect, &got);
        // Address claiming puts frames on the bus. Dropping them here lets the tests count and
        // index from the first transport frame.
        peer->drain();
        peer->inbox.clear();
    }
    // Queues a transport message from stack a.
    bool sendFromA(const std::vector<uint8_t>& payload, uint8_t dest) { return sendFromA(payload, dest, &status); }
    // `pgn` as the stack's own senders store it: a PDU1 PGN with its destination in the low byte.
    bool sendFromA(const std::vector<uint8_t>& payload, uint8_t dest, klvNmeaStatus* state, uint32_t pgn = kPgn)
    {
        klvNmea2KMsg* m = nullptr;
        if (klvGetNmea2KTxMsgObject(a, N2K_MSG_TRANSPORT, &m) != 0)
            return false;
        m->priority = 6;
        m->msgId.pgn = pgn;
        memcpy(m->data, payload.data(), payload.size());
        m->lengthUsed = uint16_t(payload.size());
        // Success also needs m to be null afterwards: the stack has then taken the message object
        // over.
        return klvSendNmea2KTransport(a, &m, dest, state) == 0 && m == nullptr;
    }
    // Settling after the send lets the stacks answer, so a test can look at the inbox straight
    // after the call.
    void send(const can_frame& f)
    {
        peer->send(f);
        bus.settle();
    }
    // The source address is the low byte of the CAN identifier. The result is a copy in order of
    // arrival, so it has to be fetched again after further traffic.
    std::vector<can_frame> from(uint8_t source)
    {
        std::vector<can_frame> out;
        for (const can_frame& f : peer->inbox)
            if ((f.can_id & 0xFF) == source)
                out.push_back(f);
        return out;
    }
};

} // namespace

TEST(N2kTransport, BamPacketsFollow60msApartAndReportDelivery)
{
    Pair p;
    ASSERT_TRUE(p.sendFromA(pattern(20, 1), 255));
    EXPECT_EQ(p.status, N2K_TP_IN_PROGRESS);
    std::vector<int> arrival; // tick of each frame from stack a
    int tick = 0;
    p.bus.settle();
    while (p.from(20).size() < 4 && tick < 40) {
        // A frame new since the last pass gets the current tick, so arrival[i] is the tick at
        // which frame i was first seen.
        while (arrival.size() < p.from(20).size())
            arrival.push_back(tick);
        if (p.from(20).size() < 4) {
            EXPECT_EQ(p.status, N2K_TP_IN_PROGRESS);
        }
        p.bus.ticks(1);
        ++tick;
    }
    // The loop ends as soon as the last packet is seen, before its tick is noted, so that is done
    // here.
    while (arrival.size() < p.from(20).size())
        arrival.push_back(tick);
    auto frames = p.from(20);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(isCm(frames[0], 32));
    EXPECT_EQ(frames[0].data[1], 20);
    EXPECT_EQ(frames[0].data[3], 3);
    // Six ticks match the 60 ms of the test's name, at 10 ms a tick.
    EXPECT_EQ(arrival[1] - arrival[0], 6);
    EXPECT_EQ(arrival[2] - arrival[1], 6);
    EXPECT_EQ(arrival[3] - arrival[2], 6);
    EXPECT_EQ(frames[3].data[0], 3);
    EXPECT_EQ(frames[3].data[7], 0xFF) << "6 data bytes and one 0xFF";
    // Byte 6 holds the last payload byte, 1 + 19 * 3 = 58, so only byte 7 is filler.
    EXPECT_NE(frames[3].data[6], 0xFF);
    EXPECT_EQ(p.status, 0);
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.got[0].data, pattern(20, 1));
}

TEST(N2kTransport, ConnectionTransferBetweenStacks)
{
    Pair p;
    ASSERT_TRUE(p.sendFromA(pattern(200, 5), 30));
    ASSERT_TRUE(p.bus.ticksUntil([&] { return p.status != N2K_TP_IN_PROGRESS; }, 400));
    EXPECT_EQ(p.status, 0);
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.got[0].source, 20);
    EXPECT_EQ(p.got[0].data, pattern(200, 5));
    auto fromB = p.from(30);
    ASSERT_FALSE(fromB.empty());
    EXPECT_TRUE(isCm(fromB[0], 17));
    // Stack b first allows two packets, starting with number 1. 200 bytes make 206 / 7 = 29
    // packets, the count its acknowledgement gives at the end.
    EXPECT_EQ(fromB[0].data[1], 2);
    EXPECT_EQ(fromB[0].data[2], 1);
    EXPECT_TRUE(isCm(fromB.back(), 19));
    EXPECT_EQ(fromB.back().data[3], 29) << "packets received";
}

TEST(N2kTransport, RtsIsAnsweredOrRefused)
{
    Pair p;
    struct Case {
        uint16_t len;
        uint32_t pgn;
        bool refused;
    };
    // 500 bytes are still accepted and 501 are refused; the last case is short enough but is
    // refused for its PGN.
    for (Case c : {Case{500, kPgn, false}, Case{501, kPgn, true}, Case{50, 130999, true}}) {
        SCOPED_TRACE(c.len);
        p.peer->inbox.clear();
        p.send(rts(kPeer, 30, c.len, c.pgn));
        auto answer = p.from(30);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].can_id & CAN_EFF_MASK, frameId(60416, 6, 30, kPeer));
        if (c.refused) {
            // A refusal is an abort: control byte 255 and four filler bytes, all 0xFF, with the
            // PGN behind them.
            EXPECT_EQ(std::vector<uint8_t>(answer[0].data, answer[0].data + 5), std::vector<uint8_t>(5, 0xFF));
            EXPECT_EQ(answer[0].data[5], uint8_t(c.pgn));
        } else {
            EXPECT_TRUE(isCm(answer[0], 17));
            EXPECT_EQ(answer[0].data[1], 2);
            EXPECT_EQ(answer[0].data[2], 1);
        }
    }
}

// The sending side against a peer that holds, loses, repeats or aborts.
TEST(N2kTransport, SenderTimeoutsAndPeerControl)
{
    struct Case {
        const char* name;
        int holdTicks;      // ticks after the peer's last word before the status is read
        bool hold;          // the peer answers the RTS with a CTS for 0 packets
        int expectStatus;
    };
    // The pairs enclose two limits: without a CTS the sender gives up between 120 and 130 ticks,
    // after a hold already between 50 and 60.
    const Case cases[] = {
        {"lost CTS, still waiting", 120, false, N2K_TP_IN_PROGRESS},
        {"lost CTS, timed out", 130, false, N2K_TP_ABORTED},
        {"held, still waiting", 50, true, N2K_TP_IN_PROGRESS},
        {"held, timed out", 60, true, N2K_TP_ABORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda hands back one bool, so the conditions are gathered in ok rather than
        // asserted one by one.
        EXPECT_TRUE(inChild([&] {
            Pair p;
            bool ok = p.sendFromA(pattern(20, 1), kPeer);
            p.bus.settle();
            ok = ok && !p.from(20).empty() && isCm(p.from(20)[0], 16);
            if (c.hold)
                p.send(cm(kPeer, 20, {17, 0, 1, 0xFF, 0xFF}, kPgn));
            p.bus.ticks(c.holdTicks);
            ok = ok && p.status == c.expectStatus;
            return ok;
        }));
    }
}

TEST(N2kTransport, RepeatedCtsResendsAndEndOfMessageCompletes)
{
    Pair p;
    ASSERT_TRUE(p.sendFromA(pattern(20, 1), kPeer));
    p.bus.settle();
    p.send(cm(kPeer, 20, {17, 2, 1, 0xFF, 0xFF}, kPgn));
    p.bus.settle();
    p.send(cm(kPeer, 20, {17, 2, 1, 0xFF, 0xFF}, kPgn)); // packet 1 again
    p.bus.settle();
    p.send(cm(kPeer, 20, {17, 2, 3, 0xFF, 0xFF}, kPgn)); // 2 allowed, only 3 exists
    p.bus.settle();
    std::vector<int> numbers;
    for (const can_frame& f : p.from(20))
        if (pgnOf(f) == 60160)
            numbers.push_back(f.data[0]);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 1, 2, 3})) << "nothing is sent past the last packet";
    // All packets are out, but a connection counts as delivered only with the peer's
    // acknowledgement, here for 20 bytes in 3 packets.
    EXPECT_EQ(p.status, N2K_TP_IN_PROGRESS);
    p.send(cm(kPeer, 20, {19, 20, 0, 3, 0xFF}, kPgn));
    EXPECT_EQ(p.status, 0);
}

TEST(N2kTransport, AbortAndBogusCtsFromPeer)
{
    Pair p;
    ASSERT_TRUE(p.sendFromA(pattern(20, 1), kPeer));
    p.bus.settle();
    p.send(cm(kPeer, 20, {17, 255, 0, 0xFF, 0xFF}, kPgn));   // packet 0 does not exist
    p.send(cm(kPeer, 20, {17, 255, 200, 0xFF, 0xFF}, kPgn)); // nor packet 200
    p.bus.ticks(2);
    for (const can_frame& f : p.from(20)) {
        EXPECT_NE(pgnOf(f), 60160u) << "no data sent for a bogus CTS";
    }
    p.send(cm(kPeer, 20, {255, 0xFF, 0xFF, 0xFF, 0xFF}, kPgn));
    EXPECT_EQ(p.status, N2K_TP_ABORTED);
}

TEST(N2kTransport, ReceiverAbortsOnWrongPacketOrSilence)
{
    Pair p;
    const auto payload = pattern(20, 9);
    p.send(rts(kPeer, 30, 20));
    p.send(dt(kPeer, 30, 2, payload)); // out of order
    auto fromB = p.from(30);
    // One CTS and one abort, because packet 2 came where 1 was due. Packet 1, sent afterwards,
    // belongs to no open connection and delivers nothing.
    ASSERT_EQ(fromB.size(), 2u);
    EXPECT_TRUE(isCm(fromB[1], 255));
    p.send(dt(kPeer, 30, 1, payload));
    EXPECT_TRUE(p.got.empty());

    p.peer->inbox.clear();
    p.send(rts(kPeer, 30, 20));
    // The receiver still waits after 125 ticks without a packet and has aborted two ticks later.
    p.bus.ticks(125);
    EXPECT_EQ(p.from(30).size(), 1u) << "only the CTS so far";
    p.bus.ticks(2);
    ASSERT_EQ(p.from(30).size(), 2u);
    EXPECT_TRUE(isCm(p.from(30)[1], 255));

    p.send(rts(kPeer, 30, 20));
    for (uint8_t n = 1; n <= 3; ++n) {
        if (n == 3)
            p.send(cm(kPeer, 30, {0}, kPgn)); // noise: unknown control byte, dropped
        p.send(dt(kPeer, 30, n, payload));
    }
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.got[0].data, payload);
}

TEST(N2kTransport, BroadcastsFromTwoSendersAndRestart)
{
    Pair p;
    RawMember& other = p.bus.raw();
    const auto x = pattern(30, 1), y = pattern(30, 50), z = pattern(15, 100);
    // The high length byte is fixed at 0, so this serves lengths below 256: 30 bytes give 5
    // packets, 15 give 3.
    auto bam = [](uint8_t from, uint16_t len) {
        return cm(from, 255, {32, uint8_t(len), 0, uint8_t((len + 6) / 7), 0xFF}, kPgn);
    };
    p.send(bam(kPeer, 30));
    other.send(bam(98, 30));
    p.bus.settle();
    p.send(dt(kPeer, 255, 1, x));
    p.send(bam(kPeer, 15)); // restarts the first sender's reception
    // Packets of both senders alternate. The restarted message is complete at n = 3 and the other
    // at n = 5, which fixes their order in got; the one packet of x must leave no trace.
    for (uint8_t n = 1; n <= 5; ++n) {
        other.send(dt(98, 255, n, y));
        p.bus.settle();
        if (n <= 3)
            p.send(dt(kPeer, 255, n, z));
    }
    ASSERT_EQ(p.got.size(), 2u);
    EXPECT_EQ(p.got[0].data, z);
    EXPECT_EQ(p.got[1].data, y);
}

TEST(N2kTransport, FifthReceptionIsRefused)
{
    Pair p;
    // One raw member plays all these senders, since the address is only part of the frame. Their
    // data is never sent, which keeps four receptions open.
    for (uint8_t peer = 90; peer < 94; ++peer)
        p.send(rts(peer, 30, 100));
    p.peer->inbox.clear();
    p.send(rts(94, 30, 100));
    auto answer = p.from(30);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].data[0], 0xFF) << "refused";
}

// Two messages for one peer go one connection after the other, each intact.
TEST(N2kTransport, MessagesForOnePeerTakeTurns)
{
    Pair p;
    klvNmeaStatus second = 0;
    ASSERT_TRUE(p.sendFromA(pattern(40, 1), 30));
    ASSERT_TRUE(p.sendFromA(pattern(60, 2), 30, &second));
    // The second message finishes last, so the first must be done by then. Each has a status of
    // its own.
    ASSERT_TRUE(p.bus.ticksUntil([&] { return second != N2K_TP_IN_PROGRESS; }, 400));
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(second, 0);
    ASSERT_EQ(p.got.size(), 2u);
    EXPECT_EQ(p.got[0].data, pattern(40, 1));
    EXPECT_EQ(p.got[1].data, pattern(60, 2));
    int rtsSeen = 0;
    for (const can_frame& f : p.from(20)) {
        if (isCm(f, 16)) {
            ++rtsSeen;
        }
        if (rtsSeen == 2) {
            break;
        }
    }
    EXPECT_EQ(rtsSeen, 2);
}

namespace {

constexpr uint32_t kPduOnePgn = 126464; // PGN list, 0x1EE00: PDU1, its low byte is a destination

// Reads back cm's layout: bytes 04 FF 01 give 0x1FF04.
uint32_t pgnField(const can_frame& f) { return f.data[5] | (f.data[6] << 8) | (uint32_t(f.data[7]) << 16); }
uint8_t destOf(const can_frame& f) { return uint8_t((f.can_id & CAN_EFF_MASK) >> 8); }

// The receiving side of ISO 11783-3 / SAE J1939-21 written from its frame
// layouts alone, played by the raw member at `me`: a transfer is known by the
// PGN field of its RTS or BAM, each CTS opens a window of at most `window`
// packets, and a complete connection is acknowledged.
struct StandardReceiver {
    // Serves what the raw member receives from now on.
    StandardReceiver(const Pair& p, uint8_t address, uint8_t packetsPerCts)
        : me(address), window(packetsPerCts), seen(p.peer->inbox.size())
    {
    }
    uint8_t me;
    uint8_t window;
    uint8_t sender = 20;
    uint32_t announced = 0; // PGN field of the last RTS or BAM
    uint16_t length = 0;
    std::vector<uint8_t> data;
    bool complete = false;
    int windowLeft = 0;
    int overruns = 0; // packets past the window a CTS opened
    // Index into the raw member's inbox, so the inbox must not be cleared while a receiver is in
    // use.
    size_t seen = 0;

    void cts(Pair& p, int next)
    {
        const int packets = (length + 6) / 7;
        // For 40 bytes in 6 packets a window of 16 opens all 6 at once. A window of 2 opens, from
        // packet 5, min(2, 6 - 5 + 1) = 2.
        windowLeft = std::min<int>(window, packets - next + 1);
        p.peer->send(cm(me, sender, {17, uint8_t(windowLeft), uint8_t(next), 0xFF, 0xFF}, announced));
    }
    // Answers what the sender put on the bus since the last call.
    void serve(Pair& p)
    {
        for (; seen < p.peer->inbox.size(); ++seen) {
            const can_frame f = p.peer->inbox[seen];
            const bool toMe = destOf(f) == me;
            if ((f.can_id & 0xFF) != sender || (!toMe && destOf(f) != 255))
                continue;
            if (pgnOf(f) == 60416 && (f.data[0] == 16 || f.data[0] == 32)) {
                announced = pgnField(f);
                length = uint16_t(f.data[1] | (f.data[2] << 8));
                data.clear();
                complete = false;
                if (f.data[0] == 16)
                    cts(p, 1);
            } else if (pgnOf(f) == 60160 && length && !complete) {
                // data grows by whole packets until the end, so its size gives the number due: 14
                // bytes held mean packet 3. Packets with another number are passed over.
                if (f.data[0] != data.size() / 7 + 1)
                    continue;
                // The count is tested before it drops. With a window of 2 the first two packets
                // see 2 and 1; a third would see 0 and count as an overrun. Broadcasts have no
                // window.
                if (toMe && windowLeft-- <= 0)
                    ++overruns;
                data.insert(data.end(), f.data + 1, f.data + 8);
                // Six packets bring 42 bytes for a length of 40, so two bytes of filler are cut
                // off. Only a connection is acknowledged, never a broadcast.
                if (data.size() >= length) {
                    data.resize(length);
                    complete = true;
                    if (toMe)
                        p.peer->send(cm(me, sender, {19, uint8_t(length), uint8_t(length >> 8), f.data[0], 0xFF},
                                        announced));
                } else if (toMe && windowLeft == 0) {
                    cts(p, f.data[0] + 1);
                }
            }
        }
    }
};

} // namespace

// A PDU1 PGN is announced with its destination byte 0, the form other devices
// recognise, whether it goes to one peer or to all.
TEST(N2kTransport, PduOnePgnIsAnnouncedInTheStandardForm)
{
    Pair p;
    // 40 bytes are 6 packets, so these windows take six CTS, three and one.
    for (uint8_t window : {1, 2, 16}) {
        SCOPED_TRACE(int(window));
        StandardReceiver r(p, kPeer, window);
        const auto payload = pattern(40, window);
        // The stack is given 0x1EE63, with address 99 in the low byte, and must announce 0x1EE00.
        ASSERT_TRUE(p.sendFromA(payload, kPeer, &p.status, kPduOnePgn | kPeer));
        // serve is part of the condition, so the peer keeps answering while the ticks run.
        EXPECT_TRUE(p.bus.ticksUntil([&] { r.serve(p); return p.status != N2K_TP_IN_PROGRESS; }, 400));
        EXPECT_EQ(r.announced, kPduOnePgn) << std::hex << r.announced;
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.data, payload);
        EXPECT_EQ(r.overruns, 0) << "packets past the window of a CTS";
        EXPECT_EQ(p.status, 0) << "acknowledged";
    }
    StandardReceiver r(p, kPeer, 2);
    std::vector<Received> got;
    nmea2000_set_rcvCallBack(p.b, kPduOnePgn, collect, &got);
    ASSERT_TRUE(p.sendFromA(pattern(20, 3), 255, &p.status, kPduOnePgn | 255));
    EXPECT_TRUE(p.bus.ticksUntil([&] { r.serve(p); return p.status != N2K_TP_IN_PROGRESS; }, 400));
    EXPECT_EQ(r.announced, kPduOnePgn) << "BAM, " << std::hex << r.announced;
    EXPECT_EQ(r.data, pattern(20, 3));
    ASSERT_EQ(got.size(), 1u) << "another stack still receives it";
    EXPECT_EQ(got[0].data, pattern(20, 3));
}

// Senders that put the destination in the PGN's low byte are understood too,
// and are answered in the standard form.
TEST(N2kTransport, PduOnePgnIsReceivedInEitherForm)
{
    Pair p;
    std::vector<Received> got;
    nmea2000_set_rcvCallBack(p.b, kPduOnePgn, collect, &got);
    const auto payload = pattern(20, 7);
    // The PGN arrives as 0x1EE00, 0x1EE1E and 0x1EEFF, and the callback registered for 0x1EE00
    // must get each of them.
    for (uint32_t low : {0u, 30u, 255u}) {
        SCOPED_TRACE(low);
        got.clear();
        p.peer->inbox.clear();
        p.send(rts(kPeer, 30, 20, kPduOnePgn | low));
        for (uint8_t n = 1; n <= 3; ++n)
            p.send(dt(kPeer, 30, n, payload));
        std::vector<uint32_t> answered;
        for (const can_frame& f : p.from(30))
            if (isCm(f, 17) || isCm(f, 19))
                answered.push_back(pgnField(f));
        EXPECT_EQ(answered, (std::vector<uint32_t>{kPduOnePgn, kPduOnePgn, kPduOnePgn})) << "CTS, CTS, EOM";
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, payload);

        got.clear();
        p.send(cm(kPeer, 255, {32, 20, 0, 3, 0xFF}, kPduOnePgn | low));
        for (uint8_t n = 1; n <= 3; ++n)
            p.send(dt(kPeer, 255, n, payload));
        ASSERT_EQ(got.size(), 1u) << "BAM";
        EXPECT_EQ(got[0].data, payload);
    }
}

// Each CTS opens no more packets than remain, nor more than the sender's RTS
// says it takes per CTS (0xFF: no limit).
TEST(N2kTransport, CtsWindowFitsWhatRemainsAndTheSendersLimit)
{
    struct Case {
        uint16_t length;
        uint8_t maxPerCts;
        std::vector<std::pair<int, int>> windows; // (packets allowed, next packet) of each CTS
    };
    // Stack b allows two packets at most. 20 bytes are 3 packets, so it opens 2 from packet 1 and
    // then the 1 left, while a sender's limit of 1 gives three windows.
    const Case cases[] = {
        {7, 0xFF, {{1, 1}}},
        {14, 0xFF, {{2, 1}}},
        {20, 0xFF, {{2, 1}, {1, 3}}},
        {28, 0xFF, {{2, 1}, {2, 3}}},
        {20, 1, {{1, 1}, {1, 2}, {1, 3}}},
        {20, 2, {{2, 1}, {1, 3}}},
    };
    Pair p;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, " << int(c.maxPerCts) << " per CTS");
        p.got.clear();
        p.peer->inbox.clear();
        const auto payload = pattern(c.length, uint8_t(c.length));
        const uint8_t packets = uint8_t((c.length + 6) / 7);
        p.send(cm(kPeer, 30, {16, uint8_t(c.length), 0, packets, c.maxPerCts}, kPgn));
        // Play the sender: exactly the packets each CTS allows, and no more.
        std::vector<std::pair<int, int>> windows;
        size_t seen = 0;
        // Each pass takes one frame of stack b. The guard and the break below end the loop if an
        // expected CTS never comes, and the checks after it then report that.
        for (int guard = 0; guard < 10 && p.got.empty(); ++guard) {
            const auto fromB = p.from(30);
            if (seen == fromB.size())
                break;
            const can_frame f = fromB[seen++];
            if (!isCm(f, 17))
                continue;
            windows.push_back({f.data[1], f.data[2]});
            // Stopping at the last packet keeps too large a window from asking for packets that
            // don't exist; the window itself is still compared below.
            for (int n = f.data[2]; n < f.data[2] + f.data[1] && n <= packets; ++n)
                p.send(dt(kPeer, 30, uint8_t(n), payload));
        }
        EXPECT_EQ(windows, c.windows);
        ASSERT_EQ(p.got.size(), 1u);
        EXPECT_EQ(p.got[0].data, payload);
    }
}
