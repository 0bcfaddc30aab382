/*
 * Drives the power supervision and the LED code against a fake sysfs tree, in which a GPIO line is
 * a set of small files that the tests write and read. Set-up builds the tree and points
 * HARDWARE_JSON at a description; a power test then calls ThreadLowBatt::init, changes an input
 * line and watches the output lines, the LEDs, the logs and the hooks. The hooks replace the
 * recorder and the halt with flags and counters. The classes under test keep static state, so it
 * is reset around each test, and the supervision thread is created only after init has succeeded.
 */
#include "Application.h"
#include "BoardHooks.h"
#include "ThreadLeds.h"
#include "ThreadLowBatt.h"
#include "support/FakeSysfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

using testsupport::FakeSysfs;
using testsupport::waitFor;

namespace {

// These must agree with the numbers written as text in DESCRIPTION. LOWBATT is a GPIO line here,
// not the status Application::LOWBATT.
constexpr unsigned LOWBATT = 60, STATC = 61, LATCH = 62, RADAR = 88, DISPLAY = 89;

const char* const DESCRIPTION = R"({
  "lowbatt": {"gpio": "60", "statc": "61", "latch": "62"},
  "pwr_gpios": [
    {"name": "radar", "gpio": {"88": "1"}},
    {"name": "display", "gpio": {"89": "0"}},
    {"name": "absent", "gpio": {"90": "1"}}
  ]
})";

// Atomic because the threads under test call the hooks that use these values while the test itself
// polls or changes them.
std::atomic<bool> g_recording{false};
std::atomic<int> g_lowBattMessages{0}, g_lowBattCount{0}, g_halts{0}, g_restarts{0};

void resetRecorder()
{
    g_recording = false;
    g_lowBattMessages = 0;
    g_lowBattCount = 0;
    g_halts = 0;
    g_restarts = 0;
}

// The logger keeps the kernel log device it opened first for the rest of the
// process: every board's device is a link to this one file, emptied at set-up.
std::string sharedKernelLog()
{
    // Static, so that the directory lasts for the whole process and not just for the test that
    // first asked for it.
    static testsupport::TempDir dir;
    return dir.write("ttyprintk", "");
}

// A board with its power lines, devices and LEDs in a temporary sysfs tree.
class Board : public testing::Test
{
protected:
    void SetUp() override
    {
        // 494 and 495, or 510 and 511, are the green and red LED lines, depending on HARDWARE_REV;
        // both pairs exist in every test.
        for (unsigned pin : {LATCH, RADAR, DISPLAY, 494u, 495u, 510u, 511u})
            m_fs.addGpio(pin);
        // Both inputs start at 1, which means a charged capacitor on LOWBATT and a powered unit on
        // STATC.
        m_fs.addGpio(LOWBATT, "1");
        m_fs.addGpio(STATC, "1");
        describe(DESCRIPTION);
        const std::string klog = m_fs.dir().path() + "/dev/ttyprintk";
        // The fake tree already has a file at this path, and symlink fails if the name is taken.
        ASSERT_EQ(unlink(klog.c_str()), 0);
        ASSERT_EQ(symlink(sharedKernelLog().c_str(), klog.c_str()), 0);
        // Values inherited from the environment would select other LED lines or turn a power cut
        // into a halt.
        unsetenv("HARDWARE_REV");
        unsetenv("HALT_IF_LOW_BATT");
        Application::setEnd(false);
        // LOWBATT is final for setStatus, so a status left by a power cut can't be changed back
        // that way.
        Application::resetStatus();
        // ThreadLeds does not write a state it believes is already set. States remembered from an
        // earlier tree would hold back the first writes to this one.
        ThreadLeds::forgetStates();
        resetRecorder();
    }
    void TearDown() override
    {
        ThreadLowBatt::reset();
        // Comes before the hooks are cleared, because the LED thread calls them while it runs.
        ThreadLeds::destroy();
        BoardHooks::set({});
        unsetenv("HARDWARE_JSON");
    }
    // A test may call this again to replace the description from set-up, as long as it does so
    // before init.
    void describe(const std::string& json)
    {
        std::string path = m_fs.dir().write("hardware.json", json);
        setenv("HARDWARE_JSON", path.c_str(), 1);
    }

    FakeSysfs m_fs;
};

} // namespace

TEST_F(Board, InitSetsTheLinesAndSwitchesTheDevicesOn)
{
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ThreadLowBatt::init());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m_fs.gpio(LATCH), "1");
    EXPECT_EQ(m_fs.gpio(LATCH, "direction"), "out");
    // LOWBATT matters in both directions, the cut and the recovery after it; STATC matters when it
    // rises, at power-up.
    EXPECT_EQ(m_fs.gpio(LOWBATT, "edge"), "both");
    EXPECT_EQ(m_fs.gpio(STATC, "edge"), "rising");
    // Off level 1 -> on by 0, and the other way round.
    EXPECT_EQ(m_fs.gpio(RADAR), "0");
    EXPECT_EQ(m_fs.gpio(DISPLAY), "1");
    ASSERT_EQ(ThreadLowBatt::devices().size(), 2u) << "a device whose GPIO cannot be opened is skipped";
    EXPECT_NE(log.find("Setting power gpio radar"), std::string::npos) << log;
    EXPECT_NE(log.find("Setting power gpio display"), std::string::npos) << log;
}

// Power device entries of the wrong type are named and skipped; the others
// are switched on and supervision runs.
TEST_F(Board, WrongTypedPowerDevicesAreSkipped)
{
    describe(R"({
      "lowbatt": {"gpio": "60", "statc": "61", "latch": "62"},
      "pwr_gpios": [1, "radar", [88], null, {"gpio": 88}, {"gpio": [1]}, {"name": "x", "gpio": {"88": [1]}},
                    {"name": "y", "gpio": {"8x": "1"}}, {"name": 5, "gpio": {"88": "1"}},
                    {"name": "display", "gpio": {"89": "0"}}]
    })");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ThreadLowBatt::init());
    const std::string log = testing::internal::GetCapturedStderr();
    // A number or text is quoted as it stands, while a list, an object or null is named by its
    // kind: {"gpio": 88} is reported as "an object".
    for (const char* skipped : {"without \"gpio\": 1", "without \"gpio\": radar", "without \"gpio\": a list",
                                "without \"gpio\": nothing", "without \"gpio\": an object",
                                "device x with an invalid GPIO: \"gpio\" is {\"88\": a list}",
                                "device y with an invalid GPIO: \"gpio\" is {\"8x\": 1}",
                                "pwr_gpios \"name\" is not a text: 5"})
        EXPECT_NE(log.find(skipped), std::string::npos) << skipped << "\n" << log;
    // The unnamed device on 88 (on by 0) and the display (on by 1).
    EXPECT_EQ(m_fs.gpio(RADAR), "0");
    EXPECT_EQ(m_fs.gpio(DISPLAY), "1");
    // Two of the ten entries remain: a wrong name is reported but does not cost the device its
    // place, while a wrong "gpio" does.
    EXPECT_EQ(ThreadLowBatt::devices().size(), 2u);
}

TEST_F(Board, BadDescriptionsLeaveSupervisionOff)
{
    struct Case {
        const char* json; // null: HARDWARE_JSON unset; "-": a missing file
        const char* logged;
    };
    // Going down the list the description gets further: no path, no file, broken JSON, missing
    // sections, a bad number, then 70, a valid number for which the tree has no line, so that it
    // fails when opened.
    const Case cases[] = {
        {nullptr, "ThreadLowBatt: HARDWARE_JSON is not set"},
        {"-", "Unable to open "},
        {"{\"lowbatt\": ", "is not a valid hardware description"},
        {"{\"pwr_gpios\": []}", "ThreadLowBatt: missing lowbatt section"},
        {"{\"lowbatt\": {\"gpio\": \"60\", \"statc\": \"61\", \"latch\": \"62\"}}", "ThreadLowBatt: missing pwg_gpio section"},
        {"{\"lowbatt\": {\"gpio\": \"x60\", \"statc\": \"61\", \"latch\": \"62\"}, \"pwr_gpios\": []}",
         "invalid GPIO number"},
        {"{\"lowbatt\": {\"gpio\": \"70\", \"statc\": \"61\", \"latch\": \"62\"}, \"pwr_gpios\": []}",
         "ERROR opening LOWBAT gpio, Err: "},
        // Entries of the wrong type are named, and nothing is opened.
        {"{\"lowbatt\": {\"gpio\": [60], \"statc\": \"61\", \"latch\": \"62\"}, \"pwr_gpios\": []}",
         "Configuration error: invalid GPIO number in the lowbatt section: \"gpio\" is a list"},
        {"{\"lowbatt\": {\"gpio\": \"60\", \"statc\": true, \"latch\": \"62\"}, \"pwr_gpios\": []}",
         "Configuration error: invalid GPIO number in the lowbatt section: \"statc\" is true"},
        {"{\"lowbatt\": {\"gpio\": \"60\", \"statc\": \"61\", \"latch\": 62.5}, \"pwr_gpios\": []}",
         "Configuration error: invalid GPIO number in the lowbatt section: \"latch\" is 62.5"},
        {"{\"lowbatt\": {\"gpio\": \"60\", \"statc\": \"61\", \"latch\": {}}, \"pwr_gpios\": []}",
         "Configuration error: invalid GPIO number in the lowbatt section: \"latch\" is an object"},
        // 2^32 + 60 and -1 would wrap to a line the description does not name.
        {"{\"lowbatt\": {\"gpio\": \"4294967356\", \"statc\": \"61\", \"latch\": \"62\"}, \"pwr_gpios\": []}",
         "Configuration error: invalid GPIO number in the lowbatt section: \"gpio\" is 4294967356"},
        {"{\"lowbatt\": {\"gpio\": \"60\", \"statc\": \"61\", \"latch\": \"-1\"}, \"pwr_gpios\": []}",
         "Configuration error: invalid GPIO number in the lowbatt section: \"latch\" is -1"},
    };
    for (const Case& c : cases) {
        if (!c.json)
            unsetenv("HARDWARE_JSON");
        else if (std::string(c.json) == "-")
            setenv("HARDWARE_JSON", (m_fs.dir().path() + "/none.json").c_str(), 1);
        else
            describe(c.json);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ThreadLowBatt::init()) << c.logged;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // With supervision off, the three waits have to come back with false instead of blocking
        // on lines that are not open.
        EXPECT_FALSE(ThreadLowBatt::waitPowerUp());
        EXPECT_FALSE(ThreadLowBatt::waitCapacitorCharged());
        EXPECT_FALSE(ThreadLowBatt::waitPowerCut());
        // The display's 0 shows that it was not switched on, and radar's 0 that it was not
        // switched off, since either would have set the line to 1.
        EXPECT_EQ(m_fs.gpio(RADAR), "0") << "devices untouched";
        EXPECT_EQ(m_fs.gpio(DISPLAY), "0") << "devices untouched";
    }
}

// Start-up holds until the unit is powered, then until the capacitor is charged.
TEST_F(Board, StartUpWaitsForPowerThenCapacitor)
{
    // The unit starts without power and with an empty capacitor; the lines are set before init so
    // that it finds them this way.
    m_fs.setGpio(STATC, "0");
    m_fs.setGpio(LOWBATT, "0");
    ASSERT_TRUE(ThreadLowBatt::init());
    // 0 means waiting for power, 1 waiting for the capacitor, 2 done. A wait may return false
    // before its line has risen, so the thread calls it in a loop.
    std::atomic<int> stage{0};
    std::thread startUp([&] {
        while (!ThreadLowBatt::waitPowerUp())
            usleep(100000);
        stage = 1;
        while (!ThreadLowBatt::waitCapacitorCharged())
            usleep(100000);
        stage = 2;
    });
    usleep(300000);
    EXPECT_EQ(stage.load(), 0);
    m_fs.setGpio(LOWBATT, "1"); // charged before power-up: still waiting for power
    usleep(300000);
    EXPECT_EQ(stage.load(), 0);
    m_fs.setGpio(STATC, "1");
    EXPECT_TRUE(waitFor([&] { return stage.load() == 2; }));
    startUp.join();
    // LOWBATT is already 1 when the power comes, so stage can go from 0 to 2 between two polls.
    // The order is therefore checked in the kernel log.
    std::string klog = m_fs.kernelLog();
    size_t up = klog.find("...POWER UP"), charged = klog.find("...CAPACITOR CHARGED");
    ASSERT_NE(up, std::string::npos) << klog;
    ASSERT_NE(charged, std::string::npos) << klog;
    EXPECT_LT(up, charged);
}

namespace {
// A recorder reduced to a flag and counters: pushLowBatt clears the flag and restartRecording sets
// it, so isRecording follows what the supervision did. halt only counts, which lets the test go on
// after it.
BoardHooks::Hooks recorderHooks()
{
    BoardHooks::Hooks h;
    h.isRecording = [] { return g_recording.load(); };
    h.pushLowBatt = [] {
        ++g_lowBattMessages;
        g_recording = false; // the recorder closes its file and stops
    };
    h.restartRecording = [] {
        ++g_restarts;
        g_recording = true;
    };
    h.countLowBatt = [] { ++g_lowBattCount; };
    h.halt = [] { ++g_halts; };
    return h;
}
} // namespace

TEST_F(Board, PowerCutWithHaltSwitchesDevicesOffAndEndsWithLowBatt)
{
    // Selects the halt. With the variable unset, as in the test after this one, the same cut ends
    // in a resumed recording.
    setenv("HALT_IF_LOW_BATT", "true", 1);
    g_recording = true;
    BoardHooks::set(recorderHooks());
    ASSERT_TRUE(ThreadLowBatt::init());
    // Both LEDs are lit first, so that the 0 expected on their lines later is the work of the
    // power cut.
    ThreadLeds::turnOnGreenLed();
    ThreadLeds::turnOnRedLed();
    testing::internal::CaptureStderr();
    ThreadLowBatt::create();
    usleep(200000);
    EXPECT_EQ(g_halts.load(), 0) << "no cut yet";
    m_fs.setGpio(LOWBATT, "0");
    EXPECT_TRUE(waitFor([] { return g_halts.load() == 1; }));
    // The thread is ended before the log is collected, so that its last lines are not missed.
    ThreadLowBatt::destroy();
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(Application::getStatus(), Application::LOWBATT);
    EXPECT_EQ(g_lowBattMessages.load(), 1) << "the recording is saved";
    EXPECT_EQ(g_lowBattCount.load(), 1);
    // These are the off levels from DESCRIPTION: 1 for radar and 0 for the display.
    EXPECT_EQ(m_fs.gpio(RADAR), "1");
    EXPECT_EQ(m_fs.gpio(DISPLAY), "0");
    EXPECT_EQ(m_fs.gpio(494), "0") << "green LED off";
    EXPECT_EQ(m_fs.gpio(495), "0") << "red LED off";
    EXPECT_NE(log.find("Cutting power gpio radar"), std::string::npos) << log;
    EXPECT_NE(log.find("ThreadLowBatt: halts the application"), std::string::npos) << log;
    std::string klog = m_fs.kernelLog();
    EXPECT_NE(klog.find("MONITORING POWER CUT ..."), std::string::npos) << klog;
    EXPECT_NE(klog.find("------- POWER CUT --------"), std::string::npos) << klog;
}

TEST_F(Board, PowerCutWithoutHaltResumesTheRecording)
{
    g_recording = true;
    BoardHooks::set(recorderHooks());
    ASSERT_TRUE(ThreadLowBatt::init());
    ThreadLowBatt::create();
    usleep(100000);
    m_fs.setGpio(LOWBATT, "0");
    ASSERT_TRUE(waitFor([] { return ThreadLowBatt::isLowBatt(); }));
    EXPECT_TRUE(waitFor([&] { return m_fs.gpio(494) == "0"; })) << "LEDs off during the cut";
    EXPECT_EQ(g_lowBattMessages.load(), 1);
    EXPECT_EQ(m_fs.gpio(RADAR), "0") << "devices stay on";
    usleep(200000);
    EXPECT_EQ(g_restarts.load(), 0) << "restarted before the capacitor charged";

    m_fs.setGpio(LOWBATT, "1");
    EXPECT_TRUE(waitFor([] { return !ThreadLowBatt::isLowBatt(); }));
    // The restart and the LED lines are read without waiting, so both must be done before
    // isLowBatt turns false.
    EXPECT_EQ(g_restarts.load(), 1);
    EXPECT_EQ(m_fs.gpio(494), "1");
    EXPECT_EQ(m_fs.gpio(495), "1");
    EXPECT_EQ(g_halts.load(), 0);
    EXPECT_NE(Application::getStatus(), Application::LOWBATT);
}

namespace {
// The LED lines of one board revision, with the levels for a lit and a dark LED. Revision 32
// lights its LEDs with 0, the other two cases with 1.
struct LedCase {
    const char* rev; // null: unset
    unsigned green, red;
    const char *lit, *dark;
};
// gtest finds this function by the argument's namespace and uses it to print the parameter;
// otherwise it would show the struct as raw bytes. The check for null is needed because a null
// char pointer must not be streamed.
void PrintTo(const LedCase& c, std::ostream* os) { *os << "HARDWARE_REV " << (c.rev ? c.rev : "unset"); }
class LedGpios : public Board, public testing::WithParamInterface<LedCase>
{
};
} // namespace

TEST_P(LedGpios, ByBoardRevision)
{
    const LedCase& c = GetParam();
    // Set-up has already unset the variable, so a null rev needs nothing more.
    if (c.rev)
        setenv("HARDWARE_REV", c.rev, 1);
    ASSERT_EQ(ThreadLeds::turnOnGreenLed(), 0);
    EXPECT_EQ(m_fs.gpio(c.green), c.lit);
    EXPECT_EQ(m_fs.gpio(c.green, "direction"), "out");
    ASSERT_EQ(ThreadLeds::turnOffRedLed(), 0);
    EXPECT_EQ(m_fs.gpio(c.red), c.dark);
    // The red LED was just turned off, so the first toggle must light it and the second darken it
    // again.
    ASSERT_EQ(ThreadLeds::toogleRedLed(), 0);
    EXPECT_EQ(m_fs.gpio(c.red), c.lit);
    ASSERT_EQ(ThreadLeds::toogleRedLed(), 0);
    EXPECT_EQ(m_fs.gpio(c.red), c.dark);

    // The state already set is not written again.
    m_fs.setGpio(c.green, "x");
    ASSERT_EQ(ThreadLeds::turnOnGreenLed(), 0);
    // "x" is not an LED level, so finding it still there proves that the second call wrote
    // nothing.
    EXPECT_EQ(m_fs.gpio(c.green), "x");
}

INSTANTIATE_TEST_SUITE_P(Revisions, LedGpios,
                         testing::Values(LedCase{"32", 510, 511, "0", "1"}, LedCase{"1", 494, 495, "1", "0"},
                                         LedCase{nullptr, 494, 495, "1", "0"}),
                         [](const testing::TestParamInfo<LedCase>& info) {
                             // Gives Rev32, Rev1 and RevUnset. gtest needs unique names made of
                             // letters, digits and underscores.
                             return std::string("Rev") + (info.param.rev ? info.param.rev : "Unset");
                         });

TEST_F(Board, LedWithoutGpioFails)
{
    // With its value file gone the line cannot be set, and the caller must get -1 instead of 0.
    remove((m_fs.dir().path() + "/" + FakeSysfs::gpioDir(494) + "/value").c_str());
    EXPECT_EQ(ThreadLeds::turnOnGreenLed(), -1);
}

// A node in ERROR makes the red LED blink even while recording; otherwise it
// is steady on while recording.
TEST_F(Board, RedLedBlinksOnNodeErrors)
{
    // Static, so that a lambda without captures can use it and it is still valid if the LED thread
    // calls the hook after the test body has returned, before tear-down ends the thread.
    static std::atomic<int> nodesInError{1};
    g_recording = true;
    BoardHooks::Hooks h;
    h.nodesInError = [] { return nodesInError.load(); };
    h.isRecording = [] { return g_recording.load(); };
    BoardHooks::set(h);
    ThreadLeds::create();
    int changes = 0;
    std::string last;
    // last starts empty, so the first reading counts as a change too: levels 0, 1, 0, 1 make four
    // changes from three switches. The result of waitFor is not needed, since the count is checked
    // below.
    waitFor(
        [&] {
            std::string v = m_fs.gpio(495);
            if (v != last)
                ++changes, last = v;
            return changes >= 4;
        },
        5000);
    EXPECT_GE(changes, 4) << "red LED did not blink";
    EXPECT_EQ(m_fs.gpio(494), "1") << "green LED on";

    nodesInError = 0;
    EXPECT_TRUE(waitFor([&] { return m_fs.gpio(495) == "1"; }));
    // A blinking LED also reads 1 part of the time, so the level is read once more after 1.2
    // seconds.
    usleep(1200000);
    EXPECT_EQ(m_fs.gpio(495), "1") << "steady while recording";
    g_recording = false;
    // With no node in error and no recording, the red LED goes dark.
    EXPECT_TRUE(waitFor([&] { return m_fs.gpio(495) == "0"; }));
}
