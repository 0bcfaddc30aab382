// The board's pins and converter on a temporary device tree: "gpio_in" and
// "gpio_out" against sysfs GPIO and PWM files the test rewrites and reads
// back, "analogue" against an industrial I/O channel's files. The tree
// stands in for the kernel: a change of an input's value file is an edge
// when it is of the kind the pin's edge file asks for.
#include "../CaptureDeployTest.h"
#include "../CycleTicks.h"
#include "../SchemeTestText.h"
#include "../SendValues.h"
#include "../SettingsPatch.h"

#include "nodes/gpio/NodeGpio.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

const std::string GPIO = "sys/class/gpio/gpio";
const std::string PWM = "sys/class/pwm/pwmchip0/pwm0/";
const std::string IIO = "sys/bus/iio/devices/iio:device2/in_voltage3_";

uint64_t nowUs()
{
    timespec t;
    Utils::now_monotonic(&t);
    return Utils::timespec2usec(&t);
}

// A node `type` "n" with `settings`, its first output wired to the capture.
std::string topology(const std::string& type, const std::string& settings, int inputs = 0)
{
    Json::Value node = parseJson(settings);
    node["id"] = "n";
    node["type"] = type;
    node["name"] = "n";
    node["wires"][0].append(parseJson(wire("cap", 0)));
    std::string t = "[" + writeJson(node) + R"(,{"id":"cap","type":"capture","name":"cap","wires":[]})";
    for (int i = 0; i < inputs; ++i)
        t += "," + tube("in" + std::to_string(i), wire("n", i));
    return t + "]";
}

NodeGpio* gpioNode() { return dynamic_cast<NodeGpio*>(node("n")); }

} // namespace

class BoardIo : public nodetest::CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        setenv("HARDWARE_TYPE", "REAL", 1);
        setenv("HARDWARE_REV", "8", 1);
        m_dir.write("sys/class/gpio/export", "");
        m_dir.write("sys/class/pwm/pwmchip0/export", "");
    }
    void TearDown() override
    {
        CaptureDeployTest::TearDown();
        unsetenv("HARDWARE_TYPE");
        unsetenv("HARDWARE_REV");
    }
    void addGpio(unsigned pin, const char* value)
    {
        const std::string base = GPIO + std::to_string(pin);
        m_dir.write(base + "/value", value);
        m_dir.write(base + "/direction", "in\n");
        m_dir.write(base + "/edge", "none\n");
    }
    void addPwm()
    {
        for (const char* attr : {"period", "duty_cycle", "enable"})
            m_dir.write(PWM + attr, "0\n");
    }
    // A file's text up to its first zero byte or line feed.
    std::string text(const std::string& rel) const
    {
        const std::string s = m_dir.read(rel);
        return s.substr(0, s.find_first_of(std::string("\n\0", 2)));
    }
    std::string pinValue(unsigned pin) const { return text(GPIO + std::to_string(pin) + "/value"); }
    // Sets an input level in place (one byte, never truncated, as the node
    // may read the file at any moment).
    void setLevel(unsigned pin, char level)
    {
        const int fd = open((m_dir.path() + "/" + GPIO + std::to_string(pin) + "/value").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &level, 1, 0), 1);
        close(fd);
    }
    // Waits until the PWM files read `period`, `duty` (the inactive time in
    // ns) and enable 1.
    bool pwmIs(unsigned long long period, unsigned long long duty)
    {
        return waitFor([&] {
            return text(PWM + "period") == std::to_string(period) && text(PWM + "duty_cycle") == std::to_string(duty) &&
                   text(PWM + "enable") == "1";
        });
    }
    std::vector<Captured> got() { return capturedOn(0); }
    bool count(size_t n)
    {
        return waitFor([&] { return got().size() >= n; });
    }
};

// Off the board, on another board revision and with settings that cannot
// work, each kind stays in a permanent ERROR and touches no file.
TEST_F(BoardIo, RefusedBoardsAndSettings)
{
    struct Case {
        const char* type;
        const char* settings;
        const char* hardware;
        const char* rev;
        const char* reason; // nullptr: accepted
    };
    const char* out = R"({"smarcport":44,"port":"5")";
    const Case cases[] = {
        {"gpio_out", R"({"smarcport":44,"port":"5"})", "SIM", "8", "Can only run on real hardware"},
        {"gpio_out", R"({"smarcport":44,"port":"5","model_version":"16"})", "REAL", "8", nullptr},
        {"gpio_out", R"({"smarcport":44,"port":"5","model_version":"3"})", "REAL", "4",
         "Hardware revision mismatch, please replace this box"},
        {"gpio_out", R"({"smarcport":44,"port":"5","model_version":"8"})", "REAL", "9",
         "Hardware revision mismatch, please replace this box"},
        {"gpio_in", R"({"smarcport":44,"port":"5","mode":"1","fmtimeoutms":"500"})", "REAL", "8",
         "Configuration error: \"fmperiod\" must be above 0 ms"},
        {"gpio_in", R"({"smarcport":44,"port":"5","mode":"1","fmperiod":"0"})", "REAL", "8",
         "Configuration error: \"fmperiod\" must be above 0 ms"},
        {"gpio_out", R"({"smarcport":0,"port":"5","pwm":"1","period":"0.1","dutycycle":"50"})", "REAL", "8",
         "Configuration error: \"period\" must be a frequency between 0.2 and 1000 Hz"},
        {"gpio_out", R"({"smarcport":0,"port":"5","pwm":"1","period":"1e39","dutycycle":"50"})", "REAL", "8",
         "Configuration error: \"period\" is not a finite number"},
        {"gpio_out", R"({"smarcport":0,"port":"5","pwm":"1","period":"10","dutycycle":"101"})", "REAL", "8",
         "Configuration error: \"dutycycle\" must be between 0 and 100 %"},
        {"analogue", R"({"revision":21,"port":"v","smarcport":3,"filter":10})", "REAL", "8",
         "Node revision mismatch, please replace this box"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10})", "SIM", "8",
         "Can only run on real hardware"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":0})", "REAL", "8",
         "Configuration error: \"filter\" must be between 1 and 1000 samples per second"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":1001})", "REAL", "8",
         "Configuration error: \"filter\" must be between 1 and 1000 samples per second"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3})", "REAL", "8",
         "Configuration error: \"filter\" must be between 1 and 1000 samples per second"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10})", "REAL", "8",
         "Configuration error: \"Varray\" is missing"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":" "})", "REAL", "8",
         "Configuration error: \"Varray\" is missing"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":"x"})", "REAL", "8",
         "Configuration error: \"Varray\" is not a finite number"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":"10 V"})", "REAL", "8",
         "Configuration error: \"Varray\" is not a finite number"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":[10]})", "REAL", "8",
         "Configuration error: \"Varray\" is not a finite number"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":true})", "REAL", "8",
         "Configuration error: \"Varray\" is not a finite number"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":1e39})", "REAL", "8",
         "Configuration error: \"Varray\" is not a finite number"},
        {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":"10","scale":"nan"})", "REAL", "8",
         "Configuration error: \"scale\" is not a finite number"},
    };
    (void)out;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.settings);
        setenv("HARDWARE_TYPE", c.hardware, 1);
        setenv("HARDWARE_REV", c.rev, 1);
        addGpio(44, "1");
        addPwm();
        ASSERT_TRUE(start(topology(c.type, c.settings)));
        Node* n = node("n");
        if (c.reason) {
            EXPECT_EQ(n->getState(), NodeBase::ERROR);
            EXPECT_TRUE(n->isStatePermanent());
            EXPECT_EQ(n->getStateReason(), c.reason);
            EXPECT_EQ(text(GPIO + "44/direction"), "in") << "pin left alone";
            EXPECT_EQ(text(PWM + "enable"), "0");
        } else {
            EXPECT_NE(n->getState(), NodeBase::ERROR) << n->getStateReason();
            EXPECT_EQ(text(GPIO + "44/direction"), "out");
        }
        finish();
    }
}

// Each row: the level files before and after one edge, and the levels sent
// (the pin level inverted unless "invert"; a single-edge setting pulses).
// With `opposite`, the level first changes the other way, which a
// single-edge setting does not report, then comes back.
TEST_F(BoardIo, InputEdges)
{
    struct Case {
        const char* settings;
        const char* edgeFile;
        char before, after;
        std::vector<bool> first;  // sent once the pin is open
        std::vector<bool> onEdge; // sent on the edge
        char opposite = 0;        // level written (and ignored) before `after`
    };
    const Case cases[] = {
        {R"({"edge":"1"})", "rising", '0', '1', {true}, {false, true}},
        {R"({"edge":"2"})", "falling", '1', '0', {false}, {true, false}},
        {R"({"edge":"3"})", "both", '0', '1', {true}, {false}},
        {R"({"edge":"3","invert":true})", "both", '0', '1', {false}, {true}},
        {R"({"edge":"1","invert":true,"addts":true})", "rising", '0', '1', {false}, {true, false}},
        {R"({"edge":"1"})", "rising", '1', '1', {false}, {false, true}, '0'},
        {R"({"edge":"2"})", "falling", '0', '0', {true}, {true, false}, '1'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        addGpio(17, c.before == '1' ? "1" : "0");
        Json::Value s = parseJson(c.settings);
        s["smarcport"] = 17;
        s["port"] = "3";
        s["delay"] = "0";
        ASSERT_TRUE(start(topology("gpio_in", writeJson(s))));
        ASSERT_TRUE(count(c.first.size()));
        EXPECT_EQ(node("n")->getState(), NodeBase::OPERATIONAL);
        EXPECT_EQ(text(GPIO + "17/direction"), "in");
        EXPECT_EQ(text(GPIO + "17/edge"), c.edgeFile);
        if (c.opposite) {
            setLevel(17, c.opposite);
            EXPECT_FALSE(waitFor([&] { return got().size() > c.first.size(); }, 300))
                << "the opposite change sent something";
        }
        const uint64_t before = nowUs();
        setLevel(17, c.after);
        const size_t total = c.first.size() + c.onEdge.size();
        ASSERT_TRUE(count(total));
        const uint64_t after = nowUs();
        std::vector<Captured> msgs = got();
        ASSERT_EQ(msgs.size(), total);
        std::vector<bool> levels;
        for (const Captured& m : msgs)
            levels.push_back(m.number("n") == 1);
        std::vector<bool> expected = c.first;
        expected.insert(expected.end(), c.onEdge.begin(), c.onEdge.end());
        EXPECT_EQ(levels, expected);
        const bool ts = s.isMember("addts");
        EXPECT_EQ(msgs.back().has("KLV_TS"), ts);
        if (ts) {
            const timespec t = msgs.back().value("KLV_TS").asTimeStamp();
            EXPECT_GE(Utils::timespec2usec(&t), before);
            EXPECT_LE(Utils::timespec2usec(&t), after);
        }
        finish();
    }
}

// "delay" reads the level that long after the edge: a level back to 0
// within the delay is what goes out, stamped at the read.
TEST_F(BoardIo, DelayedReadAndPeriodicRepeat)
{
    addGpio(17, "0");
    ASSERT_TRUE(start(topology("gpio_in", R"({"smarcport":17,"port":"3","edge":"3","delay":"50","addts":true})")));
    ASSERT_TRUE(count(1));
    const uint64_t before = nowUs();
    setLevel(17, '1');
    ASSERT_TRUE(count(2));
    const timespec t = got()[1].value("KLV_TS").asTimeStamp();
    EXPECT_GE(Utils::timespec2usec(&t), before + 50000) << "read 50 ms after the edge";
    finish();

    // "periodicity" 1: the level again after 5 time-outs of 200 ms.
    addGpio(17, "1");
    ASSERT_TRUE(start(topology("gpio_in", R"({"smarcport":17,"port":"3","edge":"3","periodicity":"1"})")));
    ASSERT_TRUE(count(3));
    std::vector<Captured> msgs = got();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(msgs[i].number("n"), 0.0f);
    EXPECT_GE(msgs[1].stampUs() - msgs[0].stampUs(), 1000000u);
    EXPECT_GE(msgs[2].stampUs() - msgs[1].stampUs(), 1000000u);
}

// A level toggled every 25 ms has a rising edge every 50 ms: 20 Hz from the
// node's own edge times (the falling edges between are not counted); after
// "fmtimeoutms" without edges the frequency reads 0.
TEST_F(BoardIo, FrequencyModeWithTimer)
{
    addGpio(17, "0");
    ASSERT_TRUE(start(topology(
        "gpio_in", R"({"smarcport":17,"port":"3","mode":"1","fmperiod":"100","fmtimeoutms":"300","delay":"400"})")));
    ASSERT_TRUE(gpioNode()->hasFrequencyTimer());
    EXPECT_TRUE(waitFor([&] { return text(GPIO + "17/edge") == "rising"; }));
    ASSERT_TRUE(count(1));
    EXPECT_TRUE(std::isnan(got()[0].number("EdgeFrequency")));
    EXPECT_EQ(got()[0].units.at("EdgeFrequency"), PhysicalUnit::HERTZ);

    // The node samples the value file (no kernel latches an edge here): each
    // level is held until the file was read after it was written, so no
    // edge goes unseen whenever the node's thread runs. A rising edge is
    // then seen between its write and that read: each interval the node can
    // measure lies between two such brackets, however late a loaded machine
    // makes the writes or the reads. Absolute deadlines keep the intervals
    // at 50 ms where the machine lets them.
    struct Rise {
        uint64_t written, read; // monotonic µs
    };
    std::vector<Rise> rises;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (m_dir.path() + "/" + GPIO + "17/value").c_str(), IN_ACCESS), 0);
    auto readSince = [&] {
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        pollfd p{watch, POLLIN, 0};
        return poll(&p, 1, 10000) == 1;
    };
    timespec next;
    Utils::now_monotonic(&next);
    char level = '0';
    for (int i = 0; i < 120; ++i) {
        Utils::addUsec(&next, 25000);
        while (Utils::monotonicSleepUntil(&next) == EINTR) {
        }
        level = level == '0' ? '1' : '0';
        const uint64_t written = nowUs();
        setLevel(17, level);
        ASSERT_TRUE(readSince()) << "the node reads its pin";
        if (level == '1')
            rises.push_back({written, nowUs()});
    }
    close(watch);
    const size_t edgesEnd = got().size();
    ASSERT_TRUE(waitFor([&] { return got().back().number("EdgeFrequency") == 0.0f; }));

    // Each figure is one interval between two rising edges as the node saw
    // them, one of the last ones before it went out. Counting both edges
    // would give some 25 ms, counting per period 100 or 33 ms.
    const std::vector<Captured> msgs = got();
    size_t figures = 0, fitting = 0;
    std::string misfits;
    for (size_t i = 5; i < edgesEnd; ++i) {
        const float hz = msgs[i].number("EdgeFrequency");
        if (!(hz > 0))
            continue;
        ++figures;
        const double us = 1e6 / double(hz);
        size_t k = 0;
        while (k < rises.size() && rises[k].written < msgs[i].arrivalUs)
            ++k;
        bool fits = false;
        for (size_t back = 0; back < 3 && k >= 2 + back; ++back) {
            const Rise& from = rises[k - 2 - back];
            const Rise& to = rises[k - 1 - back];
            // The node reads its clock just after the file: 1 ms more either way.
            fits = fits || (us >= double(to.written) - double(from.read) - 1000 &&
                            us <= double(to.read - from.written) + 1000);
        }
        fitting += fits;
        if (!fits)
            misfits += std::to_string(us / 1000) + " ms; ";
    }
    ASSERT_GE(figures, 10u);
    EXPECT_GE(fitting, figures * 9 / 10) << misfits;
    EXPECT_EQ(node("n")->getState(), NodeBase::OPERATIONAL);
}

// A period above 200 ms has no timer: the engine cycle sends once every
// period / 100 cycles.
TEST_F(BoardIo, FrequencyModeOnTheCycle)
{
    addGpio(17, "0");
    ASSERT_TRUE(start(topology("gpio_in", R"({"smarcport":17,"port":"3","mode":"1","fmperiod":"500","fmtimeoutms":"1000"})")));
    ASSERT_FALSE(gpioNode()->hasFrequencyTimer());
    ASSERT_TRUE(waitFor([] { return node("n")->getState() == NodeBase::OPERATIONAL; }));
    // Whatever cycle the node starts its count on, its first send is within
    // 5 cycles and the second after 6: 5 cycles send once and 30 six times,
    // however late the sends reach the capture.
    ticks(5);
    ASSERT_TRUE(count(1));
    ticks(25);
    ASSERT_TRUE(count(6));
    EXPECT_FALSE(waitFor([&] { return got().size() > 6; }, 200));
}

TEST_F(BoardIo, OutputPin)
{
    addGpio(44, "1");
    ASSERT_TRUE(start(topology("gpio_out", R"({"smarcport":44,"port":"5","defstate":"true","invert":true})", 1)));
    EXPECT_EQ(text(GPIO + "44/direction"), "out");
    EXPECT_EQ(pinValue(44), "0") << "default true, inverted";
    sendValues("in0", {{"s", NodeDataValue(false)}});
    EXPECT_TRUE(waitFor([&] { return pinValue(44) == "1"; }));
    EXPECT_TRUE(waitFor([] { return node("n")->getState() == NodeBase::OPERATIONAL; }));
    sendValues("in0", {{"x", NodeDataValue(2.5f)}});
    EXPECT_TRUE(waitFor([] { return node("n")->getStateReason() == "No boolean found on State input"; }));
    EXPECT_EQ(node("n")->getState(), NodeBase::WARNING);
    sendValues("in0", {{"s", NodeDataValue(true)}});
    EXPECT_TRUE(waitFor([&] { return pinValue(44) == "0"; }));
}

// PWM mode: the duty cycle input rounded and held to 0..100 %, the frequency
// to 0.2..1000 Hz; off leaves the channel at its resting level. The files
// hold the period and the inactive time in ns.
TEST_F(BoardIo, PwmOutput)
{
    addPwm();
    ASSERT_TRUE(start(topology("gpio_out", R"({"smarcport":0,"port":"5","pwm":"1","period":"50","dutycycle":"25"})", 3)));
    ASSERT_TRUE(pwmIs(20000000, 15000000));
    const unsigned long long slowest = (unsigned long long)std::llround(1.0 / double(0.2f) * 1e9);
    struct Step {
        int input;
        NodeDataValue value;
        unsigned long long period, duty;
    };
    const Step steps[] = {
        {1, NodeDataValue(57.5f), 20000000, 8400000},
        {1, NodeDataValue(-3), 20000000, 20000000},
        {1, NodeDataValue(100), 20000000, 0},
        {2, NodeDataValue(0.1f), slowest, 0},
        {2, NodeDataValue(5000.0f), 1000000, 0},
        {2, NodeDataValue(NAN), 1000000, 0},
        {1, NodeDataValue(40), 1000000, 600000},
        {0, NodeDataValue(false), 10000000, 0}, // at rest: "invert" false
        {2, NodeDataValue(500), 10000000, 0},   // kept for the next start
        {0, NodeDataValue(true), 2000000, 1200000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.input) + " " + std::to_string(s.value.asDouble()));
        sendValues("in" + std::to_string(s.input), {{"v", s.value}});
        EXPECT_TRUE(pwmIs(s.period, s.duty)) << text(PWM + "period") << " " << text(PWM + "duty_cycle");
    }
    EXPECT_EQ(node("n")->getState(), NodeBase::OPERATIONAL);
    sendValues("in1", {{"flag", NodeDataValue(true)}});
    EXPECT_TRUE(waitFor([] { return node("n")->getStateReason() == "No scalar found on Duty cyle input"; }));
}

TEST_F(BoardIo, PwmOnOffAndInvertedRest)
{
    addPwm();
    ASSERT_TRUE(start(topology("gpio_out", R"({"smarcport":0,"port":"5","pwm":"0","defstate":"false"})", 1)));
    EXPECT_TRUE(pwmIs(10000000, 0));
    sendValues("in0", {{"s", NodeDataValue(true)}});
    EXPECT_TRUE(pwmIs(10000000, 10000000));
    finish();

    // In PWM mode the input is not inverted; off rests at the "invert" level.
    addPwm();
    ASSERT_TRUE(
        start(topology("gpio_out", R"({"smarcport":0,"port":"5","pwm":"1","period":"100","dutycycle":"30","invert":true})", 1)));
    EXPECT_TRUE(pwmIs(10000000, 7000000));
    sendValues("in0", {{"s", NodeDataValue(false)}});
    EXPECT_TRUE(pwmIs(10000000, 10000000));
}

// Construction failures: permanent ERROR with the step's reason and its log line.
TEST_F(BoardIo, OutputSetUpFailures)
{
    struct Case {
        const char* settings;
        std::function<void()> tree;
        const char* reason;
        const char* logLine;
    };
    const Case cases[] = {
        {R"({"smarcport":45,"port":"5"})", [] {}, "ERROR opening GPIOout",
         "ERROR opening GPIOout 5 : 45 Err: Exporting GPIO: stat 'gpio45/'"},
        {R"({"smarcport":44,"port":"5"})",
         [&] {
             addGpio(44, "0");
             const std::string v = m_dir.path() + "/" + GPIO + "44/value";
             unlink(v.c_str());
             ASSERT_EQ(symlink("/dev/full", v.c_str()), 0);
         },
         "ERROR writing GPIOout", "ERROR writing GPIOout 5 : 44 at 1 Err: Writing GPIO 'value'"},
        {R"({"smarcport":0,"port":"5"})", [] {}, "ERROR opening PWM",
         "ERROR opening PWM 5 : 0 Err: Exporting PWM: stat 'pwm0/'"},
        {R"({"smarcport":0,"port":"5"})",
         [&] {
             addPwm();
             unlink((m_dir.path() + "/" + PWM + "period").c_str());
             mkdir((m_dir.path() + "/" + PWM + "period").c_str(), 0755);
         },
         "ERROR writing PWM", "ERROR writing PWM 5 : 0 Err: Opening PWM 'period'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.tree();
        ASSERT_TRUE(start(topology("gpio_out", c.settings)));
        EXPECT_EQ(node("n")->getState(), NodeBase::ERROR);
        EXPECT_TRUE(node("n")->isStatePermanent());
        EXPECT_EQ(node("n")->getStateReason(), c.reason);
        EXPECT_TRUE(logged(c.logLine)) << log();
        finish();
        testsupport::commandOutput("rm -rf '" + m_dir.path() + "/sys'");
        m_dir.write("sys/class/gpio/export", "");
        m_dir.write("sys/class/pwm/pwmchip0/export", "");
    }
}

class AnalogueIo : public BoardIo
{
protected:
    void addChannel(const char* raw)
    {
        m_dir.write(IIO + "raw", raw);
        m_dir.write(IIO + "scale", "");
        m_dir.write(IIO + "offset", "");
    }
    // Rewrites the raw value in place, as the driver's file reads.
    void setRaw(const std::string& raw)
    {
        const int fd = open((m_dir.path() + "/" + IIO + "raw").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, raw.data(), raw.size()), ssize_t(raw.size()));
        close(fd);
    }
    static std::string settings(int offset, const char* extra = "")
    {
        return R"({"revision":31,"port":"v","smarcport":3,"range":"10V","scale":"0.000152587","offset":")" +
               std::to_string(offset) + R"(","Varray":3.3,"filter":50)" + extra +
               R"(,"gpios":[{"45":"1","46":"0"}]})";
    }
};

// (offset + raw) x Varray / 65536 in single precision, against numpy's float32.
TEST_F(AnalogueIo, VoltsAgainstFloat32Oracle)
{
    const std::string oracle = testsupport::commandOutput(
        "/usr/bin/python3 -c \"import numpy as np\n"
        "for o in (0, -250):\n"
        "  for r in (0, 1234, 65535):\n"
        "    print(repr(float(np.float32(o + r) * np.float32(3.3) / np.float32(65536))))\"");
    std::istringstream expected(oracle);
    for (int offset : {0, -250}) {
        addGpio(45, "0");
        addGpio(46, "1");
        addChannel("0\n");
        ASSERT_TRUE(start(topology("analogue", settings(offset))));
        ASSERT_TRUE(waitFor([] { return node("n")->getState() == NodeBase::OPERATIONAL; }));
        EXPECT_EQ(text(IIO + "offset"), std::to_string(offset));
        EXPECT_EQ(text(IIO + "scale"), "0.000152587");
        EXPECT_EQ(pinValue(45), "1");
        EXPECT_EQ(pinValue(46), "0");
        EXPECT_EQ(text(GPIO + "45/direction"), "out");
        for (const char* raw : {"0", "1234", "65535"}) {
            SCOPED_TRACE(std::to_string(offset) + " " + raw);
            double want = NAN;
            ASSERT_TRUE(bool(expected >> want)) << oracle;
            setRaw(std::string(raw) + "\n");
            EXPECT_TRUE(waitFor([&] {
                const std::vector<Captured> m = got();
                return !m.empty() && m.back().value("v").isFloat() && m.back().value("v").asFloat() == float(want);
            })) << got().back().number("v") << " != " << want;
        }
        EXPECT_EQ(got().back().units.at("v"), PhysicalUnit::VOLTS);
        EXPECT_FALSE(got().back().has("KLV_TS"));
        finish();
    }
}

// "filter" 20: a sample every 50 ms on the node's own time stamps, held to
// absolute deadlines so 100 periods add up to 5 s.
TEST_F(AnalogueIo, SamplingPeriodWithoutDrift)
{
    addChannel("32768\n");
    std::string s = settings(0, R"(,"addts":true)");
    s.replace(s.find("\"filter\":50"), 11, "\"filter\":20");
    ASSERT_TRUE(start(topology("analogue", s)));
    ASSERT_TRUE(waitFor([&] { return got().size() >= 101; }, 20000));
    const std::vector<Captured> m = got();
    const timespec first = m[0].value("KLV_TS").asTimeStamp();
    const timespec last = m[100].value("KLV_TS").asTimeStamp();
    const double meanMs = double(Utils::usecDiff(&last, &first)) / 100.0 / 1000.0;
    EXPECT_NEAR(meanMs, 50.0, 2.5);
    EXPECT_FLOAT_EQ(m[0].number("v"), 32768.0f * 3.3f / 65536.0f);
}

// "Varray" written as text is read as the number: raw 32768 of a 10 V full
// scale is 5 V.
TEST_F(AnalogueIo, VarrayWrittenAsText)
{
    addChannel("32768\n");
    std::string s = settings(0);
    s.replace(s.find("\"Varray\":3.3"), 12, "\"Varray\":\"10\"");
    ASSERT_TRUE(start(topology("analogue", s)));
    ASSERT_TRUE(count(1));
    EXPECT_EQ(node("n")->getState(), NodeBase::OPERATIONAL);
    EXPECT_FLOAT_EQ(got()[0].number("v"), 5.0f);
}

// A raw file that cannot be read ends sampling and leaves the state alone;
// a scale the driver refuses is "Failed to init ADC".
TEST_F(AnalogueIo, DriverRefusals)
{
    addChannel("1\n");
    unlink((m_dir.path() + "/" + IIO + "raw").c_str());
    mkdir((m_dir.path() + "/" + IIO + "raw").c_str(), 0755);
    ASSERT_TRUE(start(topology("analogue", settings(0))));
    ASSERT_TRUE(waitFor([] { return node("n")->getState() == NodeBase::OPERATIONAL; }));
    EXPECT_FALSE(waitFor([&] { return !got().empty(); }, 200));
    finish();

    testsupport::commandOutput("rm -rf '" + m_dir.path() + "/sys'");
    addChannel("1\n");
    unlink((m_dir.path() + "/" + IIO + "scale").c_str());
    ASSERT_TRUE(start(topology("analogue", settings(0))));
    ASSERT_TRUE(waitFor([] { return node("n")->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(node("n")->getStateReason(), "Failed to init ADC");
    EXPECT_FALSE(node("n")->isStatePermanent());
    EXPECT_TRUE(waitFor([&] { return logged("Failed to set scale of Ain-3"); }));
    EXPECT_TRUE(logged("ThreadAnalog: failed to open " + m_dir.path() + "/" + IIO + "scale, Err: No such file"));
}

namespace {

// Reads what writers put into the FIFO at `path` (opening it lets a writer
// blocked in open() go on), reopening it after each writer, until `size`
// bytes came or 5 s passed.
std::string readFifo(const std::string& path, size_t size)
{
    std::string out;
    for (const uint64_t end = nowUs() + 5000000; out.size() < size && nowUs() < end;) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return out;
        bool wrote = false;
        while (out.size() < size && nowUs() < end) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 100);
            char buf[64];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, size_t(n));
                wrote = true;
            } else if (n == 0 && (wrote || (p.revents & POLLHUP))) {
                break;
            }
        }
        close(fd);
    }
    return out;
}

} // namespace

// The driver refuses the offset until the scale is set: the offset is
// written again after the scale, then the scale once more, and sampling
// starts. The scale is a FIFO, so each of its writes waits for the test.
TEST_F(AnalogueIo, OffsetRetriedAfterScale)
{
    addChannel("100\n");
    const std::string offset = m_dir.path() + "/" + IIO + "offset";
    const std::string scale = m_dir.path() + "/" + IIO + "scale";
    unlink(offset.c_str());
    mkdir(offset.c_str(), 0755);
    unlink(scale.c_str());
    ASSERT_EQ(mkfifo(scale.c_str(), 0644), 0);
    ASSERT_TRUE(start(topology("analogue", settings(-250))));
    ASSERT_TRUE(waitFor([&] { return logged("ThreadAnalog: failed to open " + offset + ", Err: Is a directory"); }));
    rmdir(offset.c_str());
    m_dir.write(IIO + "offset", "");
    EXPECT_EQ(readFifo(scale, 22), "0.0001525870.000152587") << "the scale before and after the offset";
    EXPECT_EQ(text(IIO + "offset"), "-250");
    ASSERT_TRUE(count(1));
    EXPECT_EQ(node("n")->getState(), NodeBase::OPERATIONAL);
    EXPECT_FLOAT_EQ(got()[0].number("v"), float(-150) * 3.3f / 65536.0f);
}
