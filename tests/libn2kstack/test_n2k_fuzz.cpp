// Bounded random frames into the frame input of a claimed stack: nothing may
// overrun a buffer (checked under AddressSanitizer) and the stack keeps working.
#include <gtest/gtest.h>

#include <random>

#include "libn2kstack/can_drivers/can_memory.h"
#include "n2k_test_bus.h"

using namespace n2ktest;

namespace {

constexpr uint8_t kOurAddress = 40;
const char kBus[] = "fuzz";

// Bit 31 is the mark SocketCAN uses for an extended 29-bit id, so callers pass the bare id. dlc
// follows the vector's size while the copy stops at 8, and callers stay within 8 bytes.
klvRawCanMsg rawFrame(uint32_t id, const std::vector<uint8_t>& data)
{
    klvRawCanMsg f{};
    f.msgID = id | 0x80000000u;
    f.dlc = uint8_t(data.size());
    if (!data.empty())
        memcpy(f.data, data.data(), std::min<size_t>(8, data.size()));
    return f;
}

// A null target discards the frame. Called now and then, this keeps the frames written by the
// stack from piling up, as no test here reads them.
void drainWritten()
{
    while (memcan_pop_written(kBus, nullptr)) {
    }
}

// Opens a stack on the memory bus and lets it claim with no contender.
int claimedStack(std::vector<Received>& got)
{
    setUpEnvironment(true);
    nmea2000_handle h;
    N2KProfile p = profile(1001, kOurAddress);
    if (nmea2000_init(&h, (std::string("mem:") + kBus).c_str(), &p) != 0)
        return -1;
    Table t = Table::standard();
    t.add(130820, 223);
    nmea2000_set_usedMessagesDef(h, t.finish());
    for (uint32_t pgn : {130306u, 129029u, 130820u, 65408u, 65409u})
        nmea2000_set_rcvCallBack(h, pgn, collect, &got);
    // Polling and stepping alternate until the address is reported, for at most 100 rounds. On
    // failure the function returns -1, which the callers' ASSERT_GE catches.
    for (int i = 0; i < 100 && nmea2000_getSA(h) != kOurAddress; ++i) {
        nmea2000_pool(h);
        timer_manual_step(5);
    }
    drainWritten();
    return nmea2000_getSA(h) == kOurAddress ? h : -1;
}

} // namespace

TEST(N2kFuzz, RandomFramesNeitherOverrunNorWedgeTheStack)
{
    std::vector<Received> got;
    int h = claimedStack(got);
    ASSERT_GE(h, 0);
    const uint32_t pgns[] = {59392, 59904, 60160, 60416, 126208, 126464, 126996, 126998,
                             65408, 65409, 130306, 129029, 130820, 127250, 12345};
    // The fixed seed lets the same build replay the same frames after a failure.
    std::mt19937 rng(20241214);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    for (int i = 0; i < 60000; ++i) {
        uint32_t pgn = pgns[pick(sizeof(pgns) / sizeof(pgns[0]))];
        uint8_t dest = pick(3) == 0 ? 255 : (pick(2) ? kOurAddress : uint8_t(pick(256)));
        uint8_t src = uint8_t(pick(8) + 1); // few senders, so reassemblies collide
        std::vector<uint8_t> data(size_t(pick(9)));
        for (auto& b : data)
            b = uint8_t(rng());
        // Counters 32 and 33 spill into the sequence bits: sequence 2 with 32 gives 0x60, which
        // reads as counter 0 of sequence 3.
        if (!data.empty() && pick(2))
            data[0] = uint8_t((pick(8) << 5) | pick(34)); // fast-packet counters, some past 31
        // The chosen lengths surround the limits: 6 fits the first frame and 7 does not, 223 is
        // the largest message, 224 and 255 exceed it.
        if (data.size() > 1 && pick(3) == 0) {
            const uint8_t lengths[] = {0, 1, 6, 7, 9, 13, 222, 223, 224, 255};
            data[1] = lengths[pick(10)];
        }
        // A plain random byte would hit one of these five control values in 5 of 256 cases, so
        // about half the non-empty connection frames get one directly.
        if (pgn == 60416 && !data.empty() && pick(2)) {
            const uint8_t controls[] = {16, 17, 19, 32, 255};
            data[0] = controls[pick(5)];
        }
        klvRawCanMsg f = rawFrame(frameId(pgn, uint8_t(pick(8)), src, dest), data);
        memcan_push(kBus, &f);
        nmea2000_pool(h);
        if (i % 50 == 0)
            timer_manual_step(uint32_t(pick(30)));
        if (i % 200 == 0)
            drainWritten();
    }
    // Let every reassembly and transfer left behind time out, then check that
    // all buffers came back: 16 fast packets at once must still be received.
    timer_manual_step(300);
    for (int i = 0; i < 50; ++i)
        nmea2000_pool(h);
    ASSERT_EQ(nmea2000_getSA(h), kOurAddress);
    got.clear();
    std::vector<std::vector<can_frame>> msgs;
    for (int s = 0; s < 16; ++s)
        msgs.push_back(fastPacketFrames(frameId(130820, 6, uint8_t(100 + s)), 1, std::vector<uint8_t>(50, uint8_t(s))));
    // Frame k of every message goes in before frame k + 1 of any, so 16 reassemblies are open
    // together and one buffer not given back would cost a message. 50 bytes make eight frames.
    for (size_t k = 0; k < msgs[0].size(); ++k) {
        for (auto& m : msgs) {
            klvRawCanMsg f = rawFrame(m[k].can_id & CAN_EFF_MASK, std::vector<uint8_t>(m[k].data, m[k].data + 8));
            memcan_push(kBus, &f);
            nmea2000_pool(h);
        }
    }
    for (int i = 0; i < 20; ++i)
        nmea2000_pool(h);
    EXPECT_EQ(got.size(), 16u);
}

// Random group-function requests and commands, whole messages of every length,
// addressed to the stack or to all.
TEST(N2kFuzz, RandomGroupFunctionsAreAnsweredSafely)
{
    std::vector<Received> got;
    int h = claimedStack(got);
    ASSERT_GE(h, 0);
    std::mt19937 rng(1208);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const uint32_t pgns[] = {126464, 126996, 126998, 60928, 130306, 129029, 59904, 0x1FFFF};
    for (int i = 0; i < 4000; ++i) {
        std::vector<uint8_t> payload(size_t(1 + pick(223)));
        for (auto& b : payload)
            b = uint8_t(rng());
        // About three in four payloads start with 0, 1 or 2, the codes for request, command and
        // acknowledgement; the rest take any byte.
        payload[0] = uint8_t(pick(4) == 0 ? rng() : pick(3));
        if (payload.size() >= 4) {
            uint32_t pgn = pgns[pick(8)];
            payload[1] = uint8_t(pgn);
            payload[2] = uint8_t(pgn >> 8);
            payload[3] = uint8_t(pgn >> 16);
        }
        // In a request bytes 4 to 9 are the interval fields and byte 10 the parameter count, hence
        // the need for more than 10 bytes.
        if (payload.size() > 10 && pick(2))
            memset(payload.data() + 4, 0xFF, 6); // default interval, so parameters get examined
        const uint8_t dest = pick(4) == 0 ? 255 : kOurAddress;
        for (const can_frame& f : fastPacketFrames(frameId(126208, 3, uint8_t(1 + pick(5)), dest), uint8_t(pick(8)), payload)) {
            klvRawCanMsg r = rawFrame(f.can_id & CAN_EFF_MASK, std::vector<uint8_t>(f.data, f.data + 8));
            memcan_push(kBus, &r);
            nmea2000_pool(h);
        }
        if (i % 20 == 0) {
            timer_manual_step(3);
            drainWritten();
        }
    }
    timer_manual_step(300);
    for (int i = 0; i < 50; ++i)
        nmea2000_pool(h);
    drainWritten();
    // 254 stands for no address, so any value below it passes; the test does not insist on the
    // preferred one.
    EXPECT_LT(nmea2000_getSA(h), 254) << "the stack still holds an address";
}
