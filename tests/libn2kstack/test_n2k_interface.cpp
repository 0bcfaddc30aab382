// The exported interface: opening instances, refusals, settings and periodic sends.
#include <gtest/gtest.h>

#include <chrono>

#include "libn2kstack/clock_drivers/clock_manual.h"
#include "n2k_fresh_stack.h"
#include "n2k_test_bus.h"

using namespace n2ktest;

// Handle 0 is refused here because nothing has been opened yet in this process; the slot numbers
// expected by the next tests need the same fresh start.
TEST(N2kInterface, CallsBeforeInitialisationAreRefused)
{
    setUpEnvironment(true);
    EXPECT_EQ(nmea2000_pool(0), N2K_ERR_NOT_INITIALISED);
    EXPECT_EQ(nmea2000_getSA(0), 254);
    EXPECT_EQ(klvComplexReqAckCmdSequence(0), nullptr);
}

TEST(N2kInterface, OpeningChecksArgumentsAndSlots)
{
    setUpEnvironment(true);
    nmea2000_handle h = 99;
    EXPECT_EQ(nmea2000_init(&h, "mem:x", nullptr), N2K_ERR_BAD_ARG);
    // 251 is refused and 250 accepted, so the pair fixes the highest preferred address.
    N2KProfile p = profile(1, 251);
    EXPECT_EQ(nmea2000_init(&h, "mem:x", &p), N2K_ERR_BAD_ARG);
    p.preferredAddress = 250;
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(nmea2000_init(&h, ("mem:slot" + std::to_string(i)).c_str(), &p), 0);
        EXPECT_EQ(h, i) << "lowest free slot first";
    }
    // The 32 slots are taken, so the open fails, and extra keeps 77 because a refused open leaves
    // the handle alone. Handle 32 is one past the last slot and gives not open rather than not
    // initialised.
    nmea2000_handle extra = 77;
    EXPECT_EQ(nmea2000_init(&extra, "mem:slot33", &p), N2K_ERR_NO_MEMORY);
    EXPECT_EQ(extra, 77);
    EXPECT_EQ(nmea2000_pool(32), N2K_ERR_NOT_OPEN);
    EXPECT_EQ(nmea2000_getSA(32), 254);
}

TEST(N2kInterface, MissingCanInterfaceFailsTheOpen)
{
    setUpEnvironment(true);
    nmea2000_handle h = 5;
    N2KProfile p = profile(1, 10);
    EXPECT_EQ(nmea2000_init(&h, "nosuchcan7", &p), -1);
    EXPECT_EQ(nmea2000_init(&h, "testbus:/nonexistent/dir/bus.sock", &p), -1);
    // Nothing stayed open: the next instance still gets slot 0.
    ASSERT_EQ(nmea2000_init(&h, "mem:ok", &p), 0);
    EXPECT_EQ(h, 0);
}

TEST(N2kInterface, EnvironmentSelectsTheTestBusForPlainPortNames)
{
    TestBus bus;
    // The variables are set after the TestBus is built, since they need its directory, and before
    // nmea2000_init turns the plain name into a socket path.
    setenv("CORVANE_N2K_CAN", "testbus", 1);
    setenv("CORVANE_N2K_TESTBUS_DIR", bus.dir().c_str(), 1);
    nmea2000_handle h;
    N2KProfile p = profile(1, 10);
    ASSERT_EQ(nmea2000_init(&h, "bus", &p), 0) << "bus becomes <dir>/bus.sock";
    EXPECT_TRUE(bus.hub().waitMembers(1, 5000));
}

TEST(N2kInterface, ProductTextsAreCutAndTerminated)
{
    setUpEnvironment(true);
    nmea2000_handle h;
    N2KProfile p = profile(1, 10);
    ASSERT_EQ(nmea2000_init(&h, "mem:p", &p), 0);
    // Both texts exceed their fields: the model keeps 31 characters of 36 and the description 68
    // of 80. The short text comes back whole.
    const std::string longModel(36, 'M'), longDesc(80, 'D');
    nmea2000_set_modelId(h, longModel.c_str());
    nmea2000_set_installationDescription1(h, longDesc.c_str());
    nmea2000_set_manufacturerInfo(h, "short");
    EXPECT_EQ(std::string(nmea2000_get_modelId(h)), std::string(31, 'M'));
    EXPECT_EQ(std::string(nmea2000_get_installationDescription1(h)), std::string(68, 'D'));
    EXPECT_EQ(std::string(nmea2000_get_manufacturerInfo(h)), "short");
    nmea2000_set_loadEqui(h, 150);
    nmea2000_set_databaseVersion(h, 2100);
    EXPECT_EQ(nmea2000_get_loadEqui(h), 150);
    EXPECT_EQ(nmea2000_get_databaseVersion(h), 2100);
    // Handle 40 lies beyond the 32 slots: the setter does nothing, and the getters return 0 or
    // null.
    nmea2000_set_productCode(40, 9); // ignored
    EXPECT_EQ(nmea2000_get_productCode(40), 0);
    EXPECT_EQ(nmea2000_get_modelId(40), nullptr);
    EXPECT_EQ(findMsgDef(40, 60928), nullptr);
}

TEST(N2kInterface, DefinitionTableLookupsAndRefusedSends)
{
    TestBus bus;
    Table t = Table::standard();
    t.add(130900, 224); // too long for any frame kind
    n2kMessageDef* defs = t.finish();
    int h = bus.open(profile(1, 10), defs);
    ASSERT_TRUE(bus.claimAll());
    // 60928 is the fifth entry of Table::standard(), so reordering that table changes the index
    // expected here.
    EXPECT_EQ(IndexInN2kMessages(h, 60928), 4);
    EXPECT_EQ(IndexInN2kMessages(h, 1), -1);
    EXPECT_EQ(n2k_get_messageDef(h, 4)->pgn, 60928u);
    n2kMessageDef* big = findMsgDef(h, 130900);
    ASSERT_NE(big, nullptr);
    // Comparing the hub's count after settling shows that the refused sends put no frame on the
    // bus, which their return value alone would not.
    uint64_t before = bus.hub().framesRouted();
    EXPECT_EQ(TransmitPGN(h, 130900, 224, 6, 255, big), -1);
    EXPECT_EQ(TransmitPGN(h, 130306, 6, 6, 255, nullptr), -1);
    bus.settle();
    EXPECT_EQ(bus.hub().framesRouted(), before);
}

TEST(N2kInterface, PollWaitsForAFrameThenReportsEmpty)
{
    TestBus bus(false);
    int h = bus.open(profile(1, 10), Table::standard().finish());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nmea2000_pool(h), N2K_ERR_RX_EMPTY);
    // The bound is a lower one, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8));
}

// Periodic sends use the microsecond clock; its wrap at 32 bits does not disturb them.
TEST(N2kInterface, PeriodicSendKeepsItsCycleAcrossTheClockWrap)
{
    TestBus bus;
    RawMember& peer = bus.raw();
    int h = bus.open(profile(1, 10), Table::standard().finish());
    ASSERT_TRUE(bus.claimAll());
    // The clock starts 250,000 microseconds before its 32-bit wrap. 60 ticks of 10 ms with a 100
    // ms cycle give six sends, some before and some after the wrap; a plain comparison of absolute
    // times could lose or add some.
    clock_manual_set(0xFFFFFFFFu - 250000u);
    int periodicCalls = 0;
    static int* s_calls = &periodicCalls;
    nmea2000_set_periodicCallback(h, [](klvN2KHandle) { ++*s_calls; });
    ASSERT_TRUE(nmea2000_set_cycleTime(h, 130306, 100));
    ASSERT_TRUE(nmea2000_set_readyToSend(h, 130306));
    peer.inbox.clear();
    bus.ticks(60); // 600 ms, crossing the wrap after 250 ms
    size_t sent = 0;
    for (const can_frame& f : peer.inbox)
        sent += pgnOf(f) == 130306;
    EXPECT_EQ(sent, 6u);
    EXPECT_EQ(periodicCalls, 60);
    EXPECT_FALSE(nmea2000_set_cycleTime(h, 1234, 100));
}
