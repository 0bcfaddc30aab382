// CAN, timer and clock drivers, the test bus hub and the debug helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "libn2kstack/can_drivers/can_socketcan.h"
#include "libn2kstack/can_drivers/can_testbus.h"
#include "libn2kstack/clock_drivers/clock_driver_linux.h"
#include "libn2kstack/timer_drivers/timer_linux.h"
#include "n2k_fresh_stack.h"
#include "n2k_test_bus.h"
#include "corvane_test_paths.h"

using namespace n2ktest;

// A failed open returns -1 and leaves priv null. On such a device read and write fail too, while
// set_configuration and close still report success, so a caller may close without knowing whether
// open worked.
TEST(N2kSocketCan, FailurePathsOnAMachineWithoutTheInterface)
{
    can_dev_t dev{};
    EXPECT_EQ(socketcan_driver.open(&dev, "nosuchcan0", 0), -1);
    EXPECT_EQ(dev.priv, nullptr);
    // Linux interface names have 16 bytes including the terminating zero; this one has 26
    // characters.
    EXPECT_EQ(socketcan_driver.open(&dev, "a-name-longer-than-sixteen", 0), -1);
    EXPECT_EQ(socketcan_driver.open(nullptr, "can0", 0), -1);
    klvRawCanMsg frame{};
    EXPECT_EQ(socketcan_driver.read(&dev, &frame), -1);
    EXPECT_EQ(socketcan_driver.write(&dev, &frame), -1);
    EXPECT_EQ(socketcan_driver.set_configuration(&dev, CanBaudRate_250K), 0);
    EXPECT_EQ(socketcan_driver.close(&dev), 0);
}

// The SocketCAN read and write paths over a socket pair standing in for the raw CAN socket.
TEST(N2kSocketCan, FramesConvertBothWaysAndReadTimesOut)
{
    // SOCK_SEQPACKET keeps message boundaries as a raw CAN socket does: one send is one frame for
    // the reader. A stream socket could join or split frames.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // The driver state is filled in by hand in place of open, which would need a real interface.
    // sv[0] now belongs to the driver, and the test itself closes only sv[1].
    auto* priv = static_cast<socket_can_dev_t*>(calloc(1, sizeof(socket_can_dev_t)));
    strcpy(priv->portName, "pair0");
    priv->fd = sv[0];
    can_dev_t dev{};
    dev.priv = priv;

    klvRawCanMsg out{};
    // The identifier is given without flag bits. The driver adds CAN_EFF_FLAG on writing, so
    // 0x18EEFF20 is 0x98EEFF20 on the wire.
    out.msgID = 0x18EEFF20;
    out.dlc = 8;
    for (int i = 0; i < 8; ++i)
        out.data[i] = uint8_t(i + 1);
    ASSERT_EQ(socketcan_driver.write(&dev, &out), 0);
    can_frame wire{};
    ASSERT_EQ(recv(sv[1], &wire, sizeof(wire), 0), ssize_t(sizeof(wire)));
    EXPECT_EQ(wire.can_id, 0x18EEFF20u | CAN_EFF_FLAG) << "an extended frame with that identifier";
    EXPECT_EQ(wire.can_dlc, 8);
    EXPECT_EQ(wire.data[7], 8);

    can_frame in = makeFrame(0x09F80103, {9, 8, 7});
    ASSERT_EQ(send(sv[1], &in, sizeof(in), 0), ssize_t(sizeof(in)));
    klvRawCanMsg got{};
    ASSERT_EQ(socketcan_driver.read(&dev, &got), 0);
    EXPECT_EQ(got.msgID, 0x09F80103u | CAN_EFF_FLAG) << "flag bits are passed on";
    EXPECT_EQ(got.dlc, 3);
    EXPECT_EQ(got.data[0], 9);

    // With nothing queued, read must wait for its timeout before it returns -1. Only a lower bound
    // is checked, because a loaded machine may return much later.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socketcan_driver.read(&dev, &got), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8));
    // Five bytes are less than a whole can_frame, so read must reject the message instead of
    // passing on a partly filled frame.
    ASSERT_EQ(send(sv[1], &in, 5, 0), 5);
    EXPECT_EQ(socketcan_driver.read(&dev, &got), -1) << "a short read is no frame";

    EXPECT_EQ(socketcan_driver.close(&dev), 0);
    EXPECT_EQ(dev.priv, nullptr);
    close(sv[1]);
}

TEST(N2kCanDrivers, PortNamesSelectTheDriver)
{
    // rest receives the part of the port name meant for the driver: the text after "testbus:", or
    // the whole name where there is no prefix.
    const char* rest = nullptr;
    EXPECT_STREQ(can_driver_for_port("testbus:/tmp/x.sock", &rest)->name, "testbus");
    EXPECT_STREQ(rest, "/tmp/x.sock");
    EXPECT_STREQ(can_driver_for_port("mem:a", &rest)->name, "mem");
    EXPECT_STREQ(can_driver_for_port("can0", &rest)->name, "socketcan");
    EXPECT_STREQ(rest, "can0");
    // 108 bytes is the size of a Unix socket path on Linux. The 200-character name below cannot
    // fit and must be refused, not cut short.
    char path[108];
    // The variable stays set for the rest of the process; a later test that depends on it has to
    // set its own value.
    setenv("CORVANE_N2K_TESTBUS_DIR", "/run/bus", 1);
    ASSERT_TRUE(testbus_socket_path("can1", path, sizeof(path)));
    EXPECT_STREQ(path, "/run/bus/can1.sock");
    EXPECT_FALSE(testbus_socket_path(std::string(200, 'x').c_str(), path, sizeof(path)));
}

TEST(N2kTestBusHub, FramesGoToEveryOtherMemberOnlyAndAreLogged)
{
    TestBus bus;
    RawMember& a = bus.raw();
    RawMember& b = bus.raw();
    RawMember& c = bus.raw();
    can_frame f = makeFrame(0x18EEFF20, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(a.send(f));
    can_frame shortFrame = makeFrame(0x09F80102, {0xAB});
    ASSERT_TRUE(b.send(shortFrame));
    char junk[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(c.sendRaw(junk, sizeof(junk))); // not a can_frame: dropped
    // Two frames are awaited although three datagrams were sent: the 5-byte one counts as
    // rejected, not as routed.
    ASSERT_TRUE(bus.waitFrames(2));
    bus.settle();
    // Each sender gets only the other's frame, while c, whose own datagram was dropped, gets both.
    EXPECT_EQ(a.inbox.size(), 1u);
    EXPECT_EQ(b.inbox.size(), 1u);
    EXPECT_EQ(c.inbox.size(), 2u);
    EXPECT_EQ(memcmp(&c.inbox[0], &f, sizeof(f)), 0);
    EXPECT_EQ(bus.hub().datagramsRejected(), 1u);

    std::ifstream log(bus.logPath());
    std::string l1, l2;
    std::getline(log, l1);
    std::getline(log, l2);
    // The time stamp differs in each run, so the line is matched by pattern: seconds with six
    // decimals, bus name, identifier, then data in hex.
    EXPECT_TRUE(std::regex_match(l1, std::regex(R"(\(\d+\.\d{6}\) can0 18EEFF20#0102030405060708)"))) << l1;
    EXPECT_TRUE(std::regex_match(l2, std::regex(R"(\(\d+\.\d{6}\) can0 09F80102#AB)"))) << l2;
}

TEST(N2kTestBusHub, StackFramesAreExtendedWithTheirIdentifier)
{
    TestBus bus;
    RawMember& peer = bus.raw();
    can_dev_t dev{};
    ASSERT_EQ(can_dev_open(&dev, bus.port().c_str(), 0), 0);
    // The peer and the driver must both be members before the write, or the hub could route the
    // frame before the peer is there to receive it.
    ASSERT_TRUE(bus.hub().waitMembers(2, 5000));
    klvRawCanMsg out{};
    out.msgID = 0x18EEFF20;
    out.dlc = 8;
    ASSERT_EQ(can_dev_write(&dev, &out), 0);
    ASSERT_TRUE(bus.waitFrames(1));
    bus.settle();
    ASSERT_EQ(peer.inbox.size(), 1u);
    EXPECT_EQ(peer.inbox[0].can_id, 0x18EEFF20u | CAN_EFF_FLAG);
    klvRawCanMsg in{};
    EXPECT_EQ(can_dev_read(&dev, &in), -1) << "nothing for 10 ms, and never its own frame";
    can_dev_close(&dev);
}

namespace {
// The timer's callback changes the count while the test body sleeps and reads it, so it has to be
// atomic. The callback takes no argument and therefore counts in a global.
std::atomic<int> g_ticks{0};
void countTick() { ++g_ticks; }
} // namespace

TEST(N2kTimerLinux, TicksStopAndResume)
{
    g_ticks = 0; // the count of an earlier run of this test in the process
    timer_dev_t dev{};
    ASSERT_EQ(timer_linux_driver.open(&dev, 10), 0);
    timer_linux_driver.set_callback(&dev, countTick);
    // Five periods of 10 ms, long enough for a timer that ran before start to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_ticks.load(), 0) << "nothing before start";
    timer_linux_driver.start(&dev);
    // Polls until the count reaches n or 10 s have passed, so a slow machine delays the test
    // rather than failing it. The count is absolute, not relative to the call.
    auto waitFor = [](int n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_ticks.load() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return g_ticks.load() >= n;
    };
    ASSERT_TRUE(waitFor(5));
    timer_linux_driver.stop(&dev);
    // A tick that had passed the stop check may still land, however late a
    // loaded machine lets it: one at most, where 30 periods go by.
    const int atStop = g_ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int stopped = g_ticks.load();
    EXPECT_LE(stopped - atStop, 1);
    timer_linux_driver.start(&dev);
    // Counted from the value after the pause, so three new ticks are needed and the old ones
    // cannot satisfy the check.
    EXPECT_TRUE(waitFor(stopped + 3));
    EXPECT_EQ(timer_linux_driver.close(&dev), 0);
}

TEST(N2kClockLinux, MicrosecondsFollowTheMonotonicClock)
{
    uint32_t a = linuxclock_driver_read(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The 32-bit microsecond count wraps after about 71 minutes. Unsigned subtraction still gives
    // the right distance: from 0xFFFFF000 to 0x00003E20 is 0x4E20, or 20000.
    uint32_t elapsed = linuxclock_driver_read(nullptr) - a;
    // The lower bound allows 1 ms less than the sleep; the wide upper bound of 10 s leaves room
    // for a late wake-up.
    EXPECT_GE(elapsed, 19000u);
    EXPECT_LT(elapsed, 10000000u);
}

TEST(N2kDebug, HexAndAsciiDumps)
{
    const uint8_t data[] = {0x41, 0x00, 0xFF, 0x7A};
    // Hex output takes three characters per byte and a final zero, 13 for these four bytes.
    char hex[16], ascii[16];
    bytes2hex(hex, data, 4);
    EXPECT_STREQ(hex, "41 00 FF 7A ");
    bytes2ascii(ascii, data, 4);
    // Each byte becomes a character and a space: 0x00 is copied as it is and 0xFF turns into a
    // blank. Because of the zero inside, both strings are built with an explicit length of 8; a C
    // string comparison would stop after "A ".
    EXPECT_EQ(std::string(ascii, 8), std::string("A \0   z ", 8));
    testing::internal::CaptureStdout();
    __n2kdebug("value %d\n", 42);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d/\d\d/\d{4}-\d\d:\d\d:\d\d\.\d{3}\] value 42\n)"))) << out;
}

// The stand-alone hub program with a stack that finds it through the environment,
// as the main program would on a machine without CAN.
TEST(N2kTestBusHub, StandAloneHubCarriesAStackSelectedByEnvironment)
{
    const std::string dir = setUpEnvironment(false);
    const std::string sock = dir + "/can0.sock", log = dir + "/can0.log";
    const std::string hubProgram = std::string(CORVANE_BINARY_DIR) + "/libn2kstack/n2k_testbus_hub";
    pid_t hub = fork();
    ASSERT_GE(hub, 0);
    if (hub == 0) {
        // execl returns only on failure. _exit then ends the child at once, so it does not carry
        // on running tests as a copy of the parent, and 127 fails the exit status check below.
        execl(hubProgram.c_str(), hubProgram.c_str(), sock.c_str(), "--bus", "can0", "--log", log.c_str(), nullptr);
        _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The socket file shows that the hub has started. Connecting before it exists would fail.
    while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both variables must be set before nmea2000_init, so that the plain name "can0" leads to
    // can0.sock in this directory instead of a CAN interface.
    setenv("CORVANE_N2K_CAN", "testbus", 1);
    setenv("CORVANE_N2K_TESTBUS_DIR", dir.c_str(), 1);
    // The peer joins before the stack is opened, so the first frame in its inbox can be checked as
    // the stack's address claim.
    RawMember peer(sock);
    ASSERT_TRUE(peer.ok());
    nmea2000_handle h;
    N2KProfile p = profile(1001, 33);
    ASSERT_EQ(nmea2000_init(&h, "can0", &p), 0);
    // No manual ticks here: the claim runs on real time, and polling goes on for up to 20 s from
    // the hub's start.
    while (nmea2000_getSA(h) != 33 && std::chrono::steady_clock::now() < end + std::chrono::seconds(10))
        nmea2000_pool(h);
    EXPECT_EQ(nmea2000_getSA(h), 33);
    kill(hub, SIGTERM);
    int status = 0;
    // Waits for the hub to end before the log is read. A hub killed by the signal instead of
    // handling it would fail the WIFEXITED check.
    waitpid(hub, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    peer.drain();
    ASSERT_FALSE(peer.inbox.empty());
    // 0x18EEFF21 is priority 6, the address claim PGN sent to 255, and source 0x21, which is 33.
    EXPECT_EQ(peer.inbox[0].can_id & CAN_EFF_MASK, 0x18EEFF21u);
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find(" can0 18EEFF21#"), std::string::npos) << line;
    std::filesystem::remove_all(dir);
}
