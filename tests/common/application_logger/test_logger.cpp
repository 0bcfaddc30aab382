/*
 * Checks the process-wide logger from both of its ends: the datagrams it sends once connected and
 * the console lines it writes to standard error otherwise. Tests of the connected state bind a
 * real UDP socket, send a marker line to learn the logger's source port, and from then on read
 * only datagrams from that port. The others capture descriptor 2 and compare the text, with a fake
 * clock where the time matters. All tests share the one logger and the fake clock's counter, so
 * the fixture undoes connection, clock, callback and redirection after each test.
 */
#include "application_logger/ApplicationLogger.h"

#include "utils/Bitfield.h"
#include "ThreadPeon.h"
#include "tests/common/support/LoopbackSocket.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/UdpListener.h"
#include "utils/system/CommandRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <json/json.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <QString>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::StderrCapture;

namespace {

// A real collector: a UDP socket on 127.0.0.1:4660. Several test processes may
// want the port at once: they take it in turn, and binding retries for a
// while for any other program that holds it.
class Collector
{
public:
    // Takes the turn among the test processes first, then tries to bind every 50 ms for up to 60
    // s. If either step fails, m_fd stays -1 and ok() is false, so callers must check ok() before
    // reading.
    Collector()
    {
        if (!testsupport::holdFixedPort(ApplicationLogger::COLLECTOR_ADDRESS, ApplicationLogger::COLLECTOR_PORT))
            return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            m_fd = testsupport::bindUdpLoopback(ApplicationLogger::COLLECTOR_PORT);
            if (m_fd >= 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Collector()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // Next datagram from this process's logger socket (learnt from the first
    // datagram that holds `marker`); empty after the timeout.
    std::string next(int timeoutMs = 5000, const std::string& marker = "")
    {
        // The deadline is fixed once, so datagrams skipped because they come from other senders do
        // not lengthen the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[70000];
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now())
                               .count());
            if (left <= 0)
                return "";
            pollfd p{m_fd, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which alone
            // decides when to give up.
            if (poll(&p, 1, left) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0)
                continue;
            std::string d(buf, size_t(n));
            // Until a marker has been seen every datagram is discarded, so an unpaired collector
            // called without a marker can only time out. The datagram that pairs the socket is
            // itself returned by the check below.
            if (m_peerPort == 0 && !marker.empty() && d.find(marker) != std::string::npos)
                m_peerPort = from.sin_port;
            if (m_peerPort != 0 && from.sin_port == m_peerPort)
                return d;
        }
    }

private:
    int m_fd = -1;
    // Kept in network byte order, as recvfrom delivers it, and only compared with other ports in
    // that order; 0 means not paired yet.
    uint16_t m_peerPort = 0;
};

// The process id tells this process's line from those of other test processes sending to the same
// port.
std::string marker() { return "marker-" + std::to_string(getpid()); }

// Connects the logger and pairs the collector with its socket.
void connectTo(Collector& c)
{
    ASSERT_TRUE(c.ok()) << "port 4660 stayed busy";
    ASSERT_TRUE(Log.connect());
    Log << marker() << std::endl;
    ASSERT_NE(c.next(5000, marker()), "");
}

// The text starts after 4 bytes of magic, two 4-byte times and the sender symbol, 4 + 4 + 4 + 1 =
// 13, and runs to its first NUL. A datagram with no text is 21 bytes long, so anything shorter
// gives an empty string.
std::string textOf(const std::string& datagram)
{
    return datagram.size() >= 21 ? std::string(datagram.c_str() + 13) : "";
}

// The start value is 20:20:03 UTC, which the console form test expects. RepeatFilterAndItsPeriod
// moves it back by 380 s in all and leaves it there, so within one process the console form test
// has to run first. Atomic because logging threads read it through fakeClock.
std::atomic<int64_t> g_fakeSeconds{1797193203};
void fakeClock(timespec* ts)
{
    ts->tv_sec = time_t(g_fakeSeconds.load());
    // Shown as .123: the console form cuts the time to milliseconds.
    ts->tv_nsec = 123456789;
}

// The logger is process-wide: each test leaves it as the process had it
// before its first connection (unconnected, the real clock, no callback, its
// own standard error), so the next test of the binary sees console lines.
class Logger : public ::testing::Test
{
protected:
    // Runs after a failed ASSERT too, so a test that stops halfway does not hand its clock,
    // callback or connection to the next one.
    void TearDown() override
    {
        Log.setCallBack(nullptr);
        Log.setClock(nullptr);
        Log.restoreStdErr();
        if (Log.connected())
            Log.disconnect();
    }
};

} // namespace

TEST_F(Logger, DatagramLayout)
{
    Collector c;
    connectTo(c);
    // Read before the line is logged, so it is a lower bound for the stamp; the 5 s above it allow
    // for a slow machine.
    timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    Log << "a" << 5 << std::endl;
    std::string d = c.next();
    // 21 bytes surround the two characters of "a5": 13 before them and 8 after, the first of those
    // being the NUL checked below.
    ASSERT_EQ(d.size(), 21u + 2u);
    EXPECT_EQ(d.substr(0, 4), "EVLK");
    int32_t sec, nsec;
    memcpy(&sec, d.data() + 4, 4);
    memcpy(&nsec, d.data() + 8, 4);
    EXPECT_GE(sec, int32_t(before.tv_sec));
    EXPECT_LE(sec, int32_t(before.tv_sec) + 5);
    EXPECT_GE(nsec, 0);
    EXPECT_LT(nsec, 1000000000);
    EXPECT_EQ(d[12], '-');
    EXPECT_EQ(d.substr(13, 2), "a5");
    EXPECT_EQ(d[15], '\0');

    // One trailing newline is dropped; the length follows the text.
    std::string long_(1000, 'q');
    Log << long_ << "\n" << std::endl;
    d = c.next();
    ASSERT_EQ(d.size(), 21u + 1000u);
    EXPECT_EQ(textOf(d), long_);
}

TEST_F(Logger, OneDatagramPerLineFromManyThreads)
{
    Collector c;
    connectTo(c);
    constexpr int THREADS = 4, LINES = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            // Each line's length and fill letter follow from its numbers, so text mixed from two
            // threads cannot match the line rebuilt by the reader.
            for (int i = 0; i < LINES; ++i)
                Log << "thread " << t << " line " << i << " " << std::string(size_t(100 + i), char('a' + t))
                    << std::endl;
        });
    // The next line number expected from each thread, starting at 0. Lines of one thread must
    // arrive in order, while the threads may interleave freely.
    std::map<int, int> next;
    int bad = 0;
    // Reading while the senders still run means the 200 datagrams need not all fit in the socket's
    // receive buffer.
    for (int n = 0; n < THREADS * LINES; ++n) {
        std::string d = c.next();
        ASSERT_FALSE(d.empty()) << "datagram " << n << " missing";
        int t = -1, i = -1;
        std::string text = textOf(d);
        ASSERT_EQ(d.size(), text.size() + 21);
        // The text is compared whole before next[t] is touched, so the counter moves only for an
        // intact line from a known thread.
        if (sscanf(text.c_str(), "thread %d line %d ", &t, &i) != 2 || t < 0 || t >= THREADS ||
            text != "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(size_t(100 + i), char('a' + t)) ||
            i != next[t]++)
            ++bad;
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad, 0);
}

TEST_F(Logger, UnconnectedLinesGoToStderrInConsoleForm)
{
    StderrCapture cap;
    Log << "x" << std::endl;
    std::string out = cap.text();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] - x\n)"))) << out;

    Log.setClock(fakeClock); // 20:20:03.123 UTC
    Log << "y" << std::endl;
    Log.setClock(nullptr);
    // text() returns everything captured so far, hence the first line in front of the second.
    EXPECT_EQ(cap.text(), out + "[20:20:03.123] - y\n");
}

TEST_F(Logger, Pieces)
{
    StderrCapture cap;
    // A null C string prints as NULL, an unsigned char as its number, and floating point values
    // with six decimals.
    Log << "n=" << static_cast<const char*>(nullptr) << " uc=" << (unsigned char)65 << " b=" << true
        << " c=" << 'z' << " d=" << 1.5 << " f=" << 0.25f << " ll=" << -9000000000LL << std::endl;
    // A piece that does not fit is left out whole, not shortened: 6 + 70000 characters pass the
    // limit of 65535, while "|after" still fits and is added.
    Log << "before" << std::string(70000, 'w') << "|after" << std::endl;
    Json::Value v;
    v["k"] = 1;
    Log << v << std::endl;
    Bitfield bits(8);
    bits.set(1);
    Log << QString::fromUtf8("é") << " " << bits << std::endl;
    std::ostringstream os;
    os << "stream" << 42;
    Log << os << std::endl;
    Log.log("format %d %s", 7, "ok");
    // Never ended with std::endl: the formatted line that follows discards it, and the last check
    // makes sure it does not surface anywhere.
    Log << "pending, replaced by the formatted line";
    Log.log("%s", "formatted");

    std::string out = cap.text();
    EXPECT_NE(out.find("- n=NULL uc=65 b=1 c=z d=1.500000 f=0.250000 ll=-9000000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("- before|after\n"), std::string::npos);
    EXPECT_NE(out.find("- {\n   \"k\" : 1\n}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("- é 0:\t:01000000 00000000 00000000 00000000 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("- stream42\n"), std::string::npos);
    EXPECT_NE(out.find("- format 7 ok\n"), std::string::npos);
    EXPECT_NE(out.find("- formatted\n"), std::string::npos);
    EXPECT_EQ(out.find("pending"), std::string::npos);
}

TEST_F(Logger, LongLinesAreNeverCut)
{
    StderrCapture cap;
    std::string big(65535, 'b');
    Log << big << std::endl; // exactly the limit
    // The line is already full, so "x" is refused and the text equals the previous line; that is
    // why the repeat notice comes out.
    Log << big << "x" << std::endl;
    Log << std::string(65534, 'c') << 1 << std::endl; // a number keeps the line under 65535
    auto lines = cap.texts();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], big);
    EXPECT_EQ(lines[1], Log.REPEAT_NOTICE); // same text again
    EXPECT_EQ(lines[2], std::string(65534, 'c'));
}

// The first repeat of a line gives the notice and later ones are dropped until 300 s have passed.
// That first notice does not restart the period: the "y" lines at 1, 101 and 300 s give notice,
// nothing, notice, although the last is only 299 s after the notice. Later periods run from the
// latest notice.
TEST_F(Logger, RepeatFilterAndItsPeriod)
{
    Log.setClock(fakeClock);
    StderrCapture cap;
    const std::string notice = ApplicationLogger::REPEAT_NOTICE;
    // The clock moves before the line is logged, so each number is the time since the previous
    // line.
    auto line = [](const char* t, int64_t advance) {
        g_fakeSeconds += advance;
        Log << t << std::endl;
    };
    line("x", 0);
    line("x", 10);
    line("x", 10); // dropped
    line("y", 0);  // a different line resets the filter
    line("y", 1);
    line("y", 100);   // dropped
    line("y", 199);   // 300 s after the first "y": the notice again
    line("y", 299);   // dropped
    line("y", 1);     // 300 s after the last notice
    line("y", -1000); // clock stepped back: notice
    line("z", 0);
    Log.setClock(nullptr);
    std::vector<std::string> expected = {"x", notice, "y", notice, notice, notice, notice, "z"};
    EXPECT_EQ(cap.texts(), expected);
}

TEST_F(Logger, RepeatFilterSharedByThreads)
{
    // A fixed clock: lines stamped just before a second boundary but sent
    // after a later one would count as a clock step back.
    Log.setClock(fakeClock);
    StderrCapture cap;
    std::vector<std::thread> threads;
    // 100 equal lines from four threads must leave just one line and one notice, however the
    // threads interleave.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i)
                Log << "same line" << std::endl;
        });
    for (auto& t : threads)
        t.join();
    Log.setClock(nullptr);
    // Lines are written outside the filter's lock, so the two may leave in
    // either order.
    std::vector<std::string> got = cap.texts();
    std::sort(got.begin(), got.end());
    // Has to be listed in sorted order, since the captured lines were sorted.
    std::vector<std::string> expected = {ApplicationLogger::REPEAT_NOTICE, "same line"};
    EXPECT_EQ(got, expected);
}

TEST_F(Logger, StandardErrorRedirectedToCollector)
{
    Collector c;
    connectTo(c);
    Log.redirectStdErr();
    const char raw[] = "library complaint\n";
    ASSERT_EQ(write(2, raw, strlen(raw)), ssize_t(strlen(raw)));
    // next() accepts only the paired port, so this also shows that the raw bytes left through the
    // logger's own socket.
    EXPECT_EQ(c.next(), raw); // raw datagram, no header
    Log.restoreStdErr();

    // Made only after restoreStdErr, so that it captures the restored descriptor.
    StderrCapture cap; // descriptor 2 is the process's own again
    ASSERT_EQ(write(2, "back", 4), 4);
    EXPECT_EQ(cap.text(), "back");

    Log.disconnect();
    EXPECT_FALSE(Log.connected());
    Log << "after disconnect" << std::endl;
    EXPECT_NE(cap.text().find("] - after disconnect\n"), std::string::npos);
}

TEST_F(Logger, CallbackSeesSentRecords)
{
    // Static, so that the callback can reach them without capturing anything.
    static std::atomic<int> calls{0};
    static std::string lastText;
    Collector c;
    connectTo(c);
    // Set after connectTo, so the marker line is not counted and exactly one call is expected.
    Log.setCallBack([](const LOGGER_MSG* r) {
        lastText.assign(r->msg, r->len);
        ++calls;
    });
    Log << "seen by callback" << std::endl;
    Log.setCallBack(nullptr);
    EXPECT_EQ(textOf(c.next()), "seen by callback");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(lastText, "seen by callback");
}

TEST_F(Logger, FormatMsg)
{
    static LOGGER_MSG r;
    memcpy(r.magic, "EVLK", 4);
    r.tv_sec = 1797193203;
    // 45 ms, which checks that the milliseconds are padded to three digits: .045.
    r.tv_nsec = 45000000;
    r.senderSymbol = '-';
    // The text brings its own newline, and the result must still end in a single one.
    strcpy(r.msg, "hello\n");
    r.len = 6;
    std::vector<char> out(ApplicationLogger::FORMATTED_SIZE);
    ApplicationLogger::formatMsg(&r, out.data());
    EXPECT_STREQ(out.data(), "[20:20:03.045] - hello\n");

    // Without the magic the whole buffer is text, dated now.
    strcpy(r.rawlog, "raw text");
    ApplicationLogger::formatMsg(&r, out.data());
    // The time is the current one here, so only its form can be checked.
    EXPECT_TRUE(std::regex_match(std::string(out.data()), std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] - raw text\n)")))
        << out.data();
}

TEST_F(Logger, KernelLogLinesGoToTheDevice)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char root[] = "/tmp/logger-klog.XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    setenv("CORVANE_DEVICE_ROOT", root, 1);
    std::vector<std::vector<std::string>> commands;
    // The recorder stands in for running the command, so nothing is broadcast to logged-in users;
    // the 0 it returns is the exit status.
    CommandRunner::setRecorder([&commands](const std::vector<std::string>& argv) {
        commands.push_back(argv);
        return 0;
    });

    // No device yet: the operator is warned through wall, with no shell.
    Log.klog("WAITING CAPACITOR AND POWER UP...");
    Log.klog("...POWER UP");
    // One command for each line, its words passed as separate arguments.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], (std::vector<std::string>{"wall", "fp", "issues"}));

    std::string dev = std::string(root) + "/dev/ttyprintk";
    ASSERT_EQ(mkdir((std::string(root) + "/dev").c_str(), 0755), 0);
    // An empty regular file plays the device, so what was written can be read back.
    std::ofstream(dev).close();
    StderrCapture cap;
    Log.klog("%s %d", "DISKS MOUNTED", 2);
    Log.klog("CORVANE EXIT");
    // Removed before commands goes out of scope, since the recorder holds a reference to it.
    CommandRunner::setRecorder(nullptr);
    // Still the two from before: once the device exists, wall is not used.
    EXPECT_EQ(commands.size(), 2u);

    std::ifstream in(dev);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_TRUE(std::regex_match(s.str(), std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] DISKS MOUNTED 2\n)"
                                                     R"(\[\d\d:\d\d:\d\d\.\d\d\d\] CORVANE EXIT\n)")))
        << s.str();
    EXPECT_EQ(cap.text(), ""); // the kernel-log lines are not ordinary log lines
    (void)system((std::string("rm -rf ") + root).c_str());
}

TEST_F(Logger, DeferredLineLoggedOffTheCallingThread)
{
    StderrCapture cap;
    Json::Value v;
    v["deferred"] = true;
    Log.defer(v); // no deferred-work thread: logged at once
    EXPECT_NE(cap.text().find("\"deferred\" : true"), std::string::npos);

    ThreadPeon::create();
    v["deferred"] = "later";
    Log.defer(v);
    // Changing the value after the call shows that defer works on its own copy, taken when it was
    // called.
    v["deferred"] = "changed after the call";
    // Must come before the capture is read, or the queued line might not be written yet.
    ThreadPeon::destroy(); // runs the queued job first
    std::string out = cap.text();
    EXPECT_NE(out.find("\"deferred\" : \"later\""), std::string::npos) << out;
    EXPECT_EQ(out.find("changed after the call"), std::string::npos);
}
