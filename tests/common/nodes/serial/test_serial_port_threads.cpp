// Serial port settings, receive and transmit threads against a real
// pseudo-terminal pair.

#include "SocatPty.h"
#include "support/FakeSysfs.h"

#include "nodes/serial/SerialPortSettings.h"
#include "nodes/serial/ThreadSerialPortIn.h"
#include "nodes/serial/ThreadSerialPortOut.h"
#include "utils/Utils.h"
#include "utils/system/Queue.h"
#include "tests/common/support/JsonText.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <termios.h>
#include <vector>

using testsupport::waitFor;

namespace {

// Tests the serial settings and the receive and transmit threads directly, without nodes around
// them. Settings are parsed from JSON, turned into terminal flags and used to open one end of a
// pseudo-terminal pair. For receiving, the thread hands chunks to Receiver::cb, which stores them
// under a lock while the test polls. For sending, the test puts messages in a queue and reads at
// the other end what the thread wrote. GPIO levels are checked against a made-up sysfs tree.
inline constexpr auto& json = testsupport::parseJson;

// The extra text must begin with a comma, and a key repeated in it replaces the one before, so a
// test can change the 9600 baud or any other setting given here.
SerialPortInfo settings(const std::string& device, const std::string& extra = "")
{
    return SerialPortSettings::parse(json(R"({"serialport":"COM1","device":")" + device +
                                          R"(","baudrate":"9600","databits":"8","stopbits":"1","parity":"None",
                                          "flowcontrol":"None")" + extra + "}"));
}

struct Chunk {
    std::string bytes;
    timespec first;
    uint64_t lagUs; // from the first byte's time to the call
};

// Collects what the thread delivers. Its address is passed as the callback's argument, which also
// tells several receivers of one thread apart.
struct Receiver {
    std::mutex m;
    std::vector<Chunk> chunks;
    // Static, because the thread takes a plain function and an untyped argument. The time is read
    // before the lock is taken, so waiting for the test thread does not count as lag. The bytes
    // are copied because they are only lent for the call.
    static void cb(void* arg, char* bytes, size_t len, timespec& ts)
    {
        timespec now;
        Utils::now_monotonic(&now);
        Receiver* self = static_cast<Receiver*>(arg);
        std::lock_guard<std::mutex> l(self->m);
        self->chunks.push_back(Chunk{std::string(bytes, len), ts, Utils::usecDiff(&now, &ts)});
    }
    // Joins the chunks in order of arrival, so a test can compare the text without depending on
    // how it was cut up.
    std::string all()
    {
        std::lock_guard<std::mutex> l(m);
        std::string s;
        for (const Chunk& c : chunks)
            s += c.bytes;
        return s;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return chunks.size();
    }
};

// A failed ASSERT here ends only this helper: it marks the test as failed, but the test goes on.
void writeAll(int fd, const std::string& s) { ASSERT_TRUE(Utils::writeAll(fd, s.data(), s.size())); }

// The device opened with `info` and its receive thread (not started).
struct RunningIn {
    SerialPortInfo info;
    std::string reason;
    // The order of these members matters, as they are initialised in this order: open() writes
    // into reason, which must exist before, and the thread is given fd, which must be open by
    // then.
    int fd;
    ThreadSerialPortIn thread;
    explicit RunningIn(const SerialPortInfo& i)
        : info(i), fd(SerialPortSettings::open(i, reason)), thread("SerialPortIn-" + i.portName, fd, nullptr, i)
    {
    }
    // Also runs when an ASSERT ends the test early. The thread is joined before the descriptor is
    // closed, or it could read from a closed number or one that has been given out again.
    ~RunningIn()
    {
        thread.stop();
        thread.join();
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

// An empty reason means that the settings were accepted. The first part tries one setting at a
// time, the second checks the flags that accepted settings produce.
TEST(SerialPortSettings, TermiosFromSettings)
{
    struct Case {
        const char* extra;
        const char* reason;
    };
    const Case cases[] = {
        {R"(,"baudrate":"1800")", ""},
        {R"(,"baudrate":"230400")", "Invalid baudrate: 230400\n"},
        {R"(,"databits":null)", "Invalid data bits: 0\n"},
        {R"(,"stopbits":"3")", "Invalid stop bits: 3\n"},
        {R"(,"parity":"Mark")", "Invalid parity: Mark\n"},
        {R"(,"flowcontrol":"DTR")", "Invalid flow control: DTR\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        Json::Value node = json(std::string(R"({"serialport":"COM1","baudrate":"9600","databits":"8","stopbits":"1",
            "parity":"None","flowcontrol":"None")") + c.extra + "}");
        // Turns the null of the table into a missing key, which parses to 0 data bits and is
        // refused as such.
        if (node["databits"].isNull())
            node.removeMember("databits");
        termios tio{};
        cfmakeraw(&tio);
        EXPECT_EQ(SerialPortSettings::apply(tio, SerialPortSettings::parse(node)), c.reason);
    }

    termios tio{};
    cfmakeraw(&tio);
    ASSERT_EQ(SerialPortSettings::apply(tio, settings("x", R"(,"parity":"Odd","stopbits":"2","databits":"7",
        "flowcontrol":"RTS/CTS","readmode":"ByLine")")), "");
    // The size is a field of two bits, so it is masked and compared whole. A plain bit test for
    // CS7 would pass with CS8 as well.
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS7));
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    EXPECT_TRUE((tio.c_cflag & PARENB) && (tio.c_cflag & PARODD));
    EXPECT_TRUE(tio.c_cflag & CRTSCTS);
    // Line mode is the terminal's canonical mode, in which a read returns at most one line.
    EXPECT_TRUE(tio.c_lflag & ICANON);

    // Clears the canonical mode left from above, so the check below shows that ByChunk does not
    // turn it on.
    cfmakeraw(&tio);
    ASSERT_EQ(SerialPortSettings::apply(tio, settings("x", R"(,"readmode":"ByChunk","flowcontrol":"XON/XOFF")")), "");
    EXPECT_FALSE(tio.c_lflag & ICANON);
    // With VMIN and VTIME both 1, a read waits without limit for the first byte, then returns once
    // it has one; the timer of 0.1 s runs only between bytes.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 1);
    EXPECT_TRUE((tio.c_iflag & IXON) && (tio.c_iflag & IXOFF) && (tio.c_iflag & IXANY));

    SerialPortInfo mb = SerialPortSettings::parse(json(R"({"modbus":true,"modbus_rts":"2","mode":"RS485"})"));
    EXPECT_TRUE(mb.modbus);
    EXPECT_EQ(mb.modbusRts, 2);
    EXPECT_EQ(mb.mode, "RS485");
    // The RTS setting counts only together with modbus: alone, the 2 is dropped and the value
    // stays 0.
    EXPECT_EQ(SerialPortSettings::parse(json(R"({"modbus_rts":"2"})")).modbusRts, 0);
}

// Reads the speed back from the opened terminal, then checks that a failure gives -1 and a reason,
// both for a bad setting and for a device that does not exist.
TEST(SerialPortSettings, OpensAndConfiguresTheDevice)
{
    SocatPty pty;
    std::string reason;
    int fd = SerialPortSettings::open(settings(pty.deviceA(), R"(,"baudrate":"1800")"), reason);
    ASSERT_GE(fd, 0) << reason;
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B1800));
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B1800));
    close(fd);

    EXPECT_EQ(SerialPortSettings::open(settings(pty.deviceA(), R"(,"baudrate":"230400")"), reason), -1);
    EXPECT_EQ(reason, "Invalid baudrate: 230400\n");
    EXPECT_EQ(SerialPortSettings::open(settings("/nonexistent/tty"), reason), -1);
    EXPECT_EQ(reason, "ERROR opening serial device /nonexistent/tty: No such file or directory\n");
}

TEST(SerialPortSettings, LineModeGpiosThroughTheDeviceRoot)
{
    testsupport::FakeSysfs sysfs;
    sysfs.addGpio(12);
    // Starts high, so reading 0 afterwards proves that the level was written.
    sysfs.addGpio(3, "1");
    EXPECT_EQ(SerialPortSettings::setLineModeGpios(json(R"([{"12":"1","3":"0"}])")), "");
    EXPECT_EQ(sysfs.gpio(12), "1");
    EXPECT_EQ(sysfs.gpio(3), "0");
    EXPECT_EQ(sysfs.gpio(12, "direction"), "out");
    // A pin the board does not have stops at once.
    EXPECT_EQ(SerialPortSettings::setLineModeGpios(json(R"([{"99":"1"},{"12":"0"}])")), "ERROR opening GPIO 99\n");
    // Still the level of the first call: the entry after the unknown pin was not reached.
    EXPECT_EQ(sysfs.gpio(12), "1");
}

// Levels of the wrong type and pins named by no number are configuration
// errors naming them, and no line is driven from them.
TEST(SerialPortSettings, WrongTypedLineModeGpiosAreNamed)
{
    testsupport::FakeSysfs sysfs;
    sysfs.addGpio(12);
    // The last pin is 2^32 + 12. Cut to 32 bits it would become 12, a pin that exists here, so it
    // must be refused and not wrapped.
    const struct {
        const char* gpios;
        const char* reason;
    } cases[] = {
        {R"([{"12":[1]}])", "Configuration error: \"gpios\" level of GPIO 12 is not a number: a list\n"},
        {R"([{"12":{"a":1}}])", "Configuration error: \"gpios\" level of GPIO 12 is not a number: an object\n"},
        {R"([{"12":1e300}])", ""}, // a number, high
        {R"([{"x12":"1"}])", "Configuration error: \"gpios\" names no GPIO number: \"x12\"\n"},
        {R"([{"-1":"1"}])", "Configuration error: \"gpios\" names no GPIO number: \"-1\"\n"},
        {R"([{"4294967308":"1"}])", "Configuration error: \"gpios\" names no GPIO number: \"4294967308\"\n"},
    };
    for (const auto& c : cases) {
        // Back to low before each case, so a line driven high in spite of an error would show.
        sysfs.setGpio(12, "0");
        EXPECT_EQ(SerialPortSettings::setLineModeGpios(json(c.gpios)), c.reason) << c.gpios;
        // An empty reason marks the accepted case, which must drive the pin high; the others must
        // leave it low.
        EXPECT_EQ(sysfs.gpio(12), *c.reason ? "0" : "1") << c.gpios;
    }
    // Well-typed levels as before: text, whole numbers (a fraction below 1
    // is low), Booleans.
    const std::pair<const char*, const char*> levels[] = {{"\"1\"", "1"}, {"\"0\"", "0"}, {"1", "1"}, {"0.5", "0"},
                                                          {"-2.5", "1"},    {"true", "1"},   {"false", "0"}};
    for (const auto& l : levels) {
        // Sets the opposite level first, so that a match can only come from a write. A number is
        // cut to its whole part, and anything but 0 is high: 0.5 gives 0 and is low, -2.5 gives -2
        // and is high.
        sysfs.setGpio(12, l.second[0] == '1' ? "0" : "1");
        EXPECT_EQ(SerialPortSettings::setLineModeGpios(json(std::string("[{\"12\":") + l.first + "}]")), "") << l.first;
        EXPECT_EQ(sysfs.gpio(12), l.second) << l.first;
    }
}

TEST(ThreadSerialPortIn, ChunksArriveDatedToTheirFirstByte)
{
    SocatPty pty;
    RunningIn in(settings(pty.deviceA()));
    ASSERT_GE(in.fd, 0) << in.reason;
    // One start bit, 8 data bits and one stop bit are 10 bits, and 10 / 9600 s is 1041.67 µs.
    EXPECT_NEAR(in.thread.charDurationUs(), 1041.67f, 0.01f);
    Receiver first, second;
    in.thread.setRcvCallBack(&Receiver::cb, &first);
    in.thread.setRcvCallBack(&Receiver::cb, &second);
    in.thread.start();

    int b = pty.openB();
    ASSERT_GE(b, 0);
    writeAll(b, "0123456789");
    // Waits for the receiver registered last and then checks the first without waiting, which
    // relies on the first being called before it.
    ASSERT_TRUE(waitFor([&] { return second.all().size() == 10; }));
    EXPECT_EQ(first.all(), "0123456789");
    {
        std::lock_guard<std::mutex> l(first.m);
        // The chunk is dated at least its 10 character times before the call.
        uint64_t total = 0;
        for (const Chunk& c : first.chunks)
            total += c.bytes.size();
        // A chunk of 10 bytes must be dated at least 10 x 1041 = 10410 µs back. The size is taken
        // from the chunk, since the ten bytes may have come in more than one.
        EXPECT_GE(first.chunks.front().lagUs, uint64_t(first.chunks.front().bytes.size() * 1041));
        EXPECT_LT(first.chunks.front().lagUs, 2000000u);
        EXPECT_EQ(total, 10u);
    }
    float load = in.thread.publishLoad(9600);
    EXPECT_GT(load, 0.0f);
    // Publishing the load starts a new count, so a second call with no bytes in between gives
    // exactly 0.
    EXPECT_EQ(in.thread.publishLoad(9600), 0.0f);

    // Removing one receiver leaves the other.
    in.thread.setRcvCallBack(nullptr, &first);
    writeAll(b, "abc");
    ASSERT_TRUE(waitFor([&] { return second.all() == "0123456789abc"; }));
    EXPECT_EQ(first.all(), "0123456789");
    close(b);
}

TEST(ThreadSerialPortIn, ByLineReadsOneLineAtATime)
{
    SocatPty pty;
    RunningIn in(settings(pty.deviceA(), R"(,"readmode":"ByLine")"));
    ASSERT_GE(in.fd, 0) << in.reason;
    Receiver r;
    in.thread.setRcvCallBack(&Receiver::cb, &r);
    int b = pty.openB();
    // Written before the thread starts, so both lines are already waiting. They must still come as
    // two chunks, each with its line end.
    writeAll(b, "$A,1\r\n$B,2\r\n");
    in.thread.start();
    ASSERT_TRUE(waitFor([&] { return r.count() == 2; }));
    std::lock_guard<std::mutex> l(r.m);
    EXPECT_EQ(r.chunks[0].bytes, "$A,1\r\n");
    EXPECT_EQ(r.chunks[1].bytes, "$B,2\r\n");
    close(b);
}

TEST(ThreadSerialPortIn, VanishedPortIsReportedAndReopened)
{
    SocatPty pty;
    RunningIn in(settings(pty.deviceA()));
    ASSERT_GE(in.fd, 0) << in.reason;
    Receiver r;
    std::atomic<int> lost{0}, back{0};
    // Counts losses and returns in separate atomics, which the test can poll while the thread
    // changes them. Each must reach exactly 1.
    in.thread.setLinkHook([&](bool isLost) { (isLost ? lost : back)++; });
    in.thread.setRcvCallBack(&Receiver::cb, &r);
    in.thread.start();

    pty.stop();
    ASSERT_TRUE(waitFor([&] { return lost.load() == 1; }, 10000));
    ASSERT_TRUE(pty.start());
    ASSERT_TRUE(waitFor([&] { return back.load() == 1; }, 10000));
    // The end is opened after the return, because the earlier terminal went away with its socat.
    int b = pty.openB();
    writeAll(b, "after");
    ASSERT_TRUE(waitFor([&] { return r.all() == "after"; }));
    close(b);
}

TEST(ThreadSerialPortOut, WritesQueuedMessagesWholeAndStopsOnBomb)
{
    SocatPty pty;
    SerialPortInfo info = settings(pty.deviceA(), R"(,"baudrate":"115200")");
    std::string reason;
    int fd = SerialPortSettings::open(info, reason);
    ASSERT_GE(fd, 0) << reason;
    // Holds up to 1024 messages of fixed size, far more than the five sent here.
    Queue queue("/SERIAL_QUEUE_COM1", 1024, sizeof(SerialMsg), false, true);
    ThreadSerialPortOut out("SerialPortOut-COM1", fd, &queue, nullptr);
    out.start();
    // Non-blocking, so the read loop gives control back to waitFor() when there is nothing to
    // read.
    int b = pty.openB(O_NONBLOCK);

    std::string expected;
    for (int i = 0; i < 5; ++i) {
        SerialMsg msg{};
        msg.msgType = SerialMsg::MsgTypeData;
        // 5 + 1 + 1000 + 2 = 1008 bytes for each message, so 5040 in all.
        std::string text = "$MSG," + std::to_string(i) + std::string(1000, 'x') + "\r\n";
        memcpy(msg.data, text.data(), text.size());
        // The message itself has a fixed size, so the number of bytes to write must go with it.
        msg.datalen = uint32_t(text.size());
        ASSERT_TRUE(queue.send(&msg, sizeof(msg), 0));
        expected += text;
    }
    std::string got;
    char buf[4096];
    ASSERT_TRUE(waitFor([&] {
        ssize_t n;
        // The size is tested first, so no read is tried once everything has come.
        while (got.size() < expected.size() && (n = read(b, buf, sizeof(buf))) > 0)
            got.append(buf, size_t(n));
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);
    // The load is in percent at 10 bits a byte: 5040 x 1000 / 115200 = 43.75.
    EXPECT_NEAR(out.publishLoad(115200), float(expected.size()) * 1000.0f / 115200.0f, 0.01f);

    SerialMsg bomb{};
    bomb.msgType = SerialMsg::MsgTypeBomb;
    out.stop();
    // Gives a thread that waits on the empty queue something to wake up for, so that join() can
    // return.
    ASSERT_TRUE(queue.send(&bomb, sizeof(bomb), 0));
    out.join();
    close(b);
    // Closed only after the join, while no thread can still write to it.
    close(fd);
}
