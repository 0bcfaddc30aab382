// Address claim between stack instances and hand-made peers on the test bus.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "n2k_fresh_stack.h"
#include "n2k_test_bus.h"

using namespace n2ktest;

namespace {

constexpr uint32_t kClaimPgn = 60928;

std::vector<can_frame> claimsFrom(const std::vector<can_frame>& frames, uint8_t source)
{
    std::vector<can_frame> out;
    for (const can_frame& f : frames)
        if (pgnOf(f) == kClaimPgn && (f.can_id & 0xFF) == source)
            out.push_back(f);
    return out;
}

can_frame claimFrame(uint8_t address, const std::vector<uint8_t>& name)
{
    return makeFrame(frameId(kClaimPgn, 6, address, 255), name);
}

// A NAME that differs from `name` only in byte 7.
std::vector<uint8_t> withTopByte(std::vector<uint8_t> name, int delta)
{
    name[7] = uint8_t(name[7] + delta);
    return name;
}

} // namespace

TEST(N2kClaim, ClaimsPreferredAddressAfterDelayAndWindow)
{
    TestBus bus;
    RawMember& observer = bus.raw();
    N2KProfile p = profile(1001, 40);
    int h = bus.open(p, Table::standard().finish());
    ASSERT_GE(h, 0);
    EXPECT_EQ(nmea2000_getSA(h), 255);
    n2kMessageDef* def = findMsgDef(h, 130306);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(TransmitPGN(h, 130306, 6, 2, 255, def), -1) << "nothing may be sent while claiming";

    int ticks = 0;
    bus.settle();
    while (claimsFrom(observer.inbox, 40).empty() && ticks < 20) {
        bus.ticks(1);
        ++ticks;
    }
    auto claims = claimsFrom(observer.inbox, 40);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_LE(ticks, 15) << "the start delay is at most 140 ms";
    EXPECT_EQ(claims[0].can_id & CAN_EFF_MASK, 0x18EEFF28u);
    EXPECT_EQ(std::vector<uint8_t>(claims[0].data, claims[0].data + 8), nameBytes(p));

    bus.ticks(20);
    EXPECT_EQ(nmea2000_getSA(h), 255) << "still inside the 260 ms window";
    ASSERT_TRUE(bus.ticksUntil([&] { return nmea2000_getSA(h) == 40; }, 10));
    EXPECT_EQ(TransmitPGN(h, 130306, 6, 2, 255, def), 0);
}

// A contending claim during the window, by its NAME compared from byte 7.
TEST(N2kClaim, ContentionDuringWindowFollowsName)
{
    struct Case {
        int topByteDelta;
        bool stackClaimsAgain;
        uint8_t finalAddress;
    };
    const Case cases[] = {
        {+1, true, 40},  // larger NAME: the stack wins and claims again
        {-1, false, 41}, // smaller NAME: the stack moves to the next address (handle 0: +1)
        {0, false, 41},  // identical NAME: the stack loses
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topByteDelta);
        // Each case needs a fresh process-wide stack table, so run it in a child.
        EXPECT_TRUE(inChild([&] {
            TestBus bus;
            RawMember& peer = bus.raw();
            N2KProfile p = profile(1001, 40);
            int h = bus.open(p, Table::standard().finish());
            bus.ticksUntil([&] { return !claimsFrom(peer.inbox, 40).empty(); }, 20);
            peer.send(claimFrame(40, withTopByte(nameBytes(p), c.topByteDelta)));
            bus.settle();
            bus.ticks(1);
            bool again = claimsFrom(peer.inbox, 40).size() == 2;
            bool moved = !claimsFrom(peer.inbox, 41).empty();
            bus.ticksUntil([&] { return nmea2000_getSA(h) < 254; }, 40);
            bool ok = again == c.stackClaimsAgain && moved == !c.stackClaimsAgain && nmea2000_getSA(h) == c.finalAddress;
            return ok;
        }));
    }
}

TEST(N2kClaim, OwnedAddressDefendedOrGivenUp)
{
    TestBus bus;
    RawMember& peer = bus.raw();
    N2KProfile p = profile(1001, 40);
    int h = bus.open(p, Table::standard().finish());
    ASSERT_TRUE(bus.claimAll());
    ASSERT_EQ(nmea2000_getSA(h), 40);

    // A weaker contender: the stack answers with its own claim and keeps the address.
    size_t before = claimsFrom(peer.inbox, 40).size();
    peer.send(claimFrame(40, withTopByte(nameBytes(p), +1)));
    bus.settle();
    bus.ticks(1);
    EXPECT_EQ(claimsFrom(peer.inbox, 40).size(), before + 1);
    EXPECT_EQ(nmea2000_getSA(h), 40);

    // A stronger contender: the stack gives the address up and claims the next one.
    peer.send(claimFrame(40, withTopByte(nameBytes(p), -1)));
    bus.settle();
    EXPECT_EQ(nmea2000_getSA(h), 255);
    ASSERT_TRUE(bus.ticksUntil([&] { return nmea2000_getSA(h) == 41; }, 40));
}

TEST(N2kClaim, RequestForAddressClaimIsAnsweredOnce)
{
    TestBus bus;
    RawMember& peer = bus.raw();
    int h = bus.open(profile(1001, 40), Table::standard().finish());
    ASSERT_TRUE(bus.claimAll());
    size_t before = claimsFrom(peer.inbox, 40).size();
    peer.send(makeFrame(frameId(59904, 6, 7, 255), {0x00, 0xEE, 0x00}));
    bus.settle();
    bus.ticks(2);
    EXPECT_EQ(claimsFrom(peer.inbox, 40).size(), before + 1);
    EXPECT_EQ(nmea2000_getSA(h), 40);
}

namespace {

// Answers every claim the stack sends (except from 254) with a winning claim,
// and returns the addresses the stack tried in order.
std::vector<int> contendEverything(TestBus& bus, int h, RawMember& peer, int maxSeconds)
{
    std::vector<int> tried;
    const std::vector<uint8_t> strongest(8, 0x00);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    size_t seen = 0;
    nmea2000_pool(h);      // draws the start delay
    timer_manual_step(20); // and lets it run down
    while (std::chrono::steady_clock::now() < end) {
        uint64_t routed = bus.hub().framesRouted();
        nmea2000_pool(h);
        // Time moves on only while nothing is on its way: an answer still in
        // the hub must reach the stack inside its claim window, however late
        // the hub's thread runs.
        if (peer.drain() == 0 && bus.hub().quiescent() && bus.hub().framesRouted() == routed)
            timer_manual_step(1); // the cannot-claim announcement waits for a random delay
        for (; seen < peer.inbox.size(); ++seen) {
            const can_frame& f = peer.inbox[seen];
            if (pgnOf(f) != kClaimPgn)
                continue;
            uint8_t from = f.can_id & 0xFF;
            tried.push_back(from);
            if (from == 254)
                return tried;
            peer.send(claimFrame(from, strongest));
        }
    }
    return tried;
}

} // namespace

TEST(N2kClaim, EveryAddressContendedEndsWithCannotClaim)
{
    TestBus bus;
    RawMember& peer = bus.raw();
    int h = bus.open(profile(1001, 250), Table::standard().finish());
    std::vector<int> tried = contendEverything(bus, h, peer, 30);
    std::vector<int> expected = {250, 251};
    for (int a = 0; a < 250; ++a)
        expected.push_back(a);
    expected.push_back(254);
    EXPECT_EQ(tried, expected);
    bus.settle();
    EXPECT_EQ(nmea2000_getSA(h), 254);
    n2kMessageDef* def = findMsgDef(h, 130306);
    EXPECT_EQ(TransmitPGN(h, 130306, 6, 2, 255, def), -1);
}

// The search steps by handle + 1; a step that jumps over the start address
// must still end the search once it has gone round.
TEST(N2kClaim, AddressSearchOfThirdInstanceEnds)
{
    TestBus bus;
    nmea2000_handle h0, h1;
    N2KProfile other = profile(5, 10);
    ASSERT_EQ(nmea2000_init(&h0, "mem:spare0", &other), 0);
    ASSERT_EQ(nmea2000_init(&h1, "mem:spare1", &other), 0);
    RawMember& peer = bus.raw();
    int h = bus.open(profile(1001, 250), Table::standard().finish());
    ASSERT_EQ(h, 2);
    std::vector<int> tried = contendEverything(bus, h, peer, 30);
    ASSERT_FALSE(tried.empty());
    EXPECT_EQ(tried.back(), 254);
    EXPECT_EQ(tried[1], 253 > 251 ? 0 : 253) << "250 + 3 is above 251: the search wraps to 0";
    std::set<int> distinct(tried.begin(), tried.end() - 1);
    EXPECT_EQ(distinct.size(), tried.size() - 1) << "no address is tried twice";
}

TEST(N2kClaim, CannotClaimAnnouncesAgainOnRequest)
{
    TestBus bus;
    RawMember& peer = bus.raw();
    int h = bus.open(profile(1001, 250), Table::standard().finish());
    std::vector<int> tried = contendEverything(bus, h, peer, 30);
    ASSERT_FALSE(tried.empty());
    ASSERT_EQ(tried.back(), 254);
    size_t before = claimsFrom(peer.inbox, 254).size();
    peer.send(makeFrame(frameId(59904, 6, 7, 255), {0x00, 0xEE, 0x00}));
    bus.settle();
    bus.ticks(20);
    EXPECT_EQ(claimsFrom(peer.inbox, 254).size(), before + 1);
    EXPECT_EQ(nmea2000_getSA(h), 254);
}

// Several stacks of one unit wanting the same address: the smallest NAME keeps
// it, the others move on; all end with distinct addresses.
TEST(N2kClaim, StacksSharingPreferredAddressArbitrate)
{
    for (int count : {2, 3}) {
        SCOPED_TRACE(count);
        EXPECT_TRUE(inChild([&] {
            TestBus bus;
            std::vector<int> handles;
            // Larger identity numbers give larger NAMEs; the last opened is the strongest.
            for (int i = 0; i < count; ++i)
                handles.push_back(bus.open(profile(3000 - 100 * i, 60), Table::standard().finish()));
            bool ok = bus.claimAll();
            bus.ticks(60);
            std::set<int> addresses;
            for (int h : handles)
                addresses.insert(nmea2000_getSA(h));
            ok = ok && int(addresses.size()) == count && !addresses.count(254) && !addresses.count(255);
            ok = ok && nmea2000_getSA(handles.back()) == 60;
            return ok;
        }));
    }
}

// The same on the real 10 ms timer and clock.
TEST(N2kClaim, TwoStacksClaimOnRealTime)
{
    TestBus bus(false);
    int a = bus.open(profile(3000, 70), Table::standard().finish());
    int b = bus.open(profile(2000, 70), Table::standard().finish());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end &&
           (nmea2000_getSA(a) >= 254 || nmea2000_getSA(b) >= 254 || nmea2000_getSA(a) == nmea2000_getSA(b))) {
        nmea2000_pool(a);
        nmea2000_pool(b);
    }
    EXPECT_EQ(nmea2000_getSA(b), 70);
    EXPECT_EQ(nmea2000_getSA(a), 71);
}

// A commanded address arrives as a 9-byte broadcast transport message.
TEST(N2kClaim, CommandedAddressMovesTheStack)
{
    struct Case {
        const char* name;
        bool sameName;
        uint8_t address;
        uint8_t expected;
    };
    const Case cases[] = {
        {"our NAME, address 100", true, 100, 100},
        {"address 252 is not claimable", true, 252, 40},
        {"another unit's NAME", false, 100, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(inChild([&] {
            TestBus bus;
            RawMember& peer = bus.raw();
            N2KProfile p = profile(1001, 40);
            int h = bus.open(p, Table::standard().finish());
            bool ok = bus.claimAll();
            std::vector<uint8_t> payload = nameBytes(c.sameName ? p : profile(1002, 40));
            payload.push_back(c.address);
            peer.send(makeFrame(frameId(60416, 6, 9, 255), {32, 9, 0, 2, 0xFF, 0xD8, 0xFE, 0x00}));
            peer.send(makeFrame(frameId(60160, 6, 9, 255), {1, payload[0], payload[1], payload[2], payload[3],
                                                            payload[4], payload[5], payload[6]}));
            peer.send(makeFrame(frameId(60160, 6, 9, 255), {2, payload[7], payload[8], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
            bus.settle();
            bool claimedAtOnce = !claimsFrom(peer.inbox, 100).empty();
            bus.ticks(30);
            ok = ok && claimedAtOnce == (c.expected == 100) && nmea2000_getSA(h) == c.expected;
            return ok;
        }));
    }
}
