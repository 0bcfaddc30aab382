/*
 * Exercises the GPIO and PWM functions on a fake sysfs tree of plain files. A test first lays out
 * pins or channels in FakeSysfs, then opens a gpio_t on one and compares return codes, file
 * contents and values read back. A call returns 0 or an error code and leaves its message in
 * g.error.errmsg. Plain files do not react as the kernel's do: exporting creates no pin directory,
 * and edge waiting has to be worked out from the file's content.
 */
#include "../../support/FakeSysfs.h"
#include "utils/gpio/Gpio.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <vector>

using namespace Gpio;
using testsupport::FakeSysfs;

TEST(Gpio, OpenWriteReadAndDescribe)
{
    FakeSysfs fs;
    fs.addGpio(7);
    gpio_t g;
    ASSERT_EQ(gpio_open(&g, 7, GPIO_DIR_OUT), 0) << g.error.errmsg;
    EXPECT_EQ(fs.gpio(7, "direction"), "out");
    // The explicit length 4 keeps the zero byte in the expected string; built from the literal
    // alone, it would stop at "out".
    EXPECT_EQ(fs.dir().read(FakeSysfs::gpioDir(7) + "/direction"), std::string("out\0", 4)) << "zero byte written";
    ASSERT_EQ(gpio_write(&g, true), 0);
    EXPECT_EQ(fs.gpio(7), "1");
    bool v = false;
    ASSERT_EQ(gpio_read(&g, &v), 0);
    EXPECT_TRUE(v);
    ASSERT_EQ(gpio_write(&g, false), 0);
    ASSERT_EQ(gpio_read(&g, &v), 0);
    EXPECT_FALSE(v);

    gpio_direction dir;
    ASSERT_EQ(gpio_get_direction(&g, &dir), 0);
    EXPECT_EQ(dir, GPIO_DIR_OUT);
    ASSERT_EQ(gpio_set_edge(&g, GPIO_EDGE_FALLING), 0);
    gpio_edge edge;
    ASSERT_EQ(gpio_get_edge(&g, &edge), 0);
    EXPECT_EQ(edge, GPIO_EDGE_FALLING);
    bool irq = false;
    ASSERT_EQ(gpio_supports_interrupts(&g, &irq), 0);
    EXPECT_TRUE(irq);

    char text[96];
    gpio_tostring(&g, text, sizeof text);
    // The descriptor number varies from run to run, so it is taken from g rather than written out.
    EXPECT_EQ(std::string(text), "GPIO 7 (fd=" + std::to_string(g.fd) + ", direction=out, edge=falling)");
    EXPECT_EQ(gpio_close(&g), 0);
    EXPECT_EQ(g.fd, -1);

    // PRESERVE leaves the direction alone.
    fs.dir().write(FakeSysfs::gpioDir(7) + "/direction", "in\n");
    ASSERT_EQ(gpio_open(&g, 7, GPIO_DIR_PRESERVE), 0);
    EXPECT_EQ(fs.gpio(7, "direction"), "in");
    gpio_close(&g);
}

// Pin 12 is not in the tree and a plain export file creates nothing, so the number is written and
// the open then fails on the missing directory.
TEST(Gpio, ExportWritesThePinNumber)
{
    FakeSysfs fs;
    gpio_t g;
    EXPECT_EQ(gpio_open(&g, 12, GPIO_DIR_IN), GPIO_ERROR_EXPORT);
    EXPECT_EQ(fs.dir().read("sys/class/gpio/export"), std::string("12\0", 3));
    EXPECT_STREQ(g.error.errmsg, "Exporting GPIO: stat 'gpio12/': No such file or directory [errno 2]");
}

// Each failing step gives its code and message.
TEST(Gpio, ErrorCodes)
{
    // setup damages the tree, op makes the calls and returns the code of the last one; code and
    // message are what that call must leave.
    struct Case {
        const char* name;
        std::function<void(FakeSysfs&)> setup;
        std::function<int(gpio_t&)> op;
        int code;
        const char* message;
    };
    auto rm = [](FakeSysfs& fs, const std::string& rel) { remove((fs.dir().path() + "/" + rel).c_str()); };
    // Rows share a tree with pin 3, whose direction reads "sideways", and PWM channel 0. Pin 4 and
    // channel 2 are absent on purpose.
    const Case cases[] = {
        {"bad direction", [](FakeSysfs&) {}, [](gpio_t& g) { return gpio_open(&g, 3, gpio_direction(5)); },
         GPIO_ERROR_ARG, "Invalid GPIO direction (can be in, out, low, high, preserve)"},
        {"no export file", [&](FakeSysfs& fs) { rm(fs, "sys/class/gpio/export"); },
         [](gpio_t& g) { return gpio_open(&g, 4, GPIO_DIR_IN); }, GPIO_ERROR_EXPORT,
         "Exporting GPIO: opening 'export': No such file or directory [errno 2]"},
        {"no direction file", [&](FakeSysfs& fs) { rm(fs, FakeSysfs::gpioDir(3) + "/direction"); },
         [](gpio_t& g) { return gpio_open(&g, 3, GPIO_DIR_IN); }, GPIO_ERROR_SET_DIRECTION,
         "Configuring GPIO: opening 'direction': No such file or directory [errno 2]"},
        {"no value file", [&](FakeSysfs& fs) { rm(fs, FakeSysfs::gpioDir(3) + "/value"); },
         [](gpio_t& g) { return gpio_open(&g, 3, GPIO_DIR_IN); }, GPIO_ERROR_OPEN,
         "Opening GPIO 'gpio3/value': No such file or directory [errno 2]"},
        {"unknown value", [](FakeSysfs& fs) { fs.setGpio(3, "x"); },
         [](gpio_t& g) {
             bool v;
             // This open succeeds; the "x" in the value file shows up at the read.
             gpio_open(&g, 3, GPIO_DIR_IN);
             return gpio_read(&g, &v);
         },
         GPIO_ERROR_IO, "Unknown GPIO value"},
        {"set direction high+1", [](FakeSysfs&) {},
         [](gpio_t& g) {
             gpio_open(&g, 3, GPIO_DIR_IN);
             // PRESERVE is accepted by gpio_open but not here, and the message accordingly lists
             // one choice fewer.
             return gpio_set_direction(&g, GPIO_DIR_PRESERVE);
         },
         GPIO_ERROR_ARG, "Invalid GPIO direction (can be in, out, low, high)"},
        {"unknown direction", [](FakeSysfs&) {},
         [](gpio_t& g) {
             // PRESERVE keeps "sideways" in the file; opening with GPIO_DIR_IN would overwrite it
             // and hide the error.
             gpio_open(&g, 3, GPIO_DIR_PRESERVE);
             gpio_direction d;
             return gpio_get_direction(&g, &d);
         },
         GPIO_ERROR_GET_DIRECTION, "Unknown GPIO direction"},
        {"bad edge", [](FakeSysfs&) {},
         [](gpio_t& g) {
             gpio_open(&g, 3, GPIO_DIR_IN);
             return gpio_set_edge(&g, gpio_edge(4));
         },
         GPIO_ERROR_ARG, "Invalid GPIO interrupt edge (can be none, rising, falling, both)"},
        {"no edge file", [&](FakeSysfs& fs) { rm(fs, FakeSysfs::gpioDir(3) + "/edge"); },
         [](gpio_t& g) {
             gpio_open(&g, 3, GPIO_DIR_IN);
             gpio_edge e;
             return gpio_get_edge(&g, &e);
         },
         GPIO_ERROR_GET_EDGE, "Opening GPIO 'edge': No such file or directory [errno 2]"},
        {"pwm export", [](FakeSysfs&) {}, [](gpio_t& g) { return pwm_open(&g, 2); }, PWM_ERROR_EXPORT,
         "Exporting PWM: stat 'pwm2/': No such file or directory [errno 2]"},
        {"pwm period", [&](FakeSysfs& fs) { rm(fs, "sys/class/pwm/pwmchip0/pwm0/period"); },
         [](gpio_t& g) {
             // Opening needs just the channel's directory, so the missing attribute file is
             // noticed when the values are set.
             pwm_open(&g, 0);
             return pwm_set_pwm(&g, true, true);
         },
         PWM_ERROR_SET_PERIOD, "Opening PWM 'period': No such file or directory [errno 2]"},
        {"pwm duty", [&](FakeSysfs& fs) { rm(fs, "sys/class/pwm/pwmchip0/pwm0/duty_cycle"); },
         [](gpio_t& g) {
             pwm_open(&g, 0);
             return pwm_set_pwm(&g, true, true);
         },
         PWM_ERROR_SET_DUTYCYCLE, "Opening PWM 'duty_cycle': No such file or directory [errno 2]"},
        {"pwm enable", [&](FakeSysfs& fs) { rm(fs, "sys/class/pwm/pwmchip0/pwm0/enable"); },
         [](gpio_t& g) {
             pwm_open(&g, 0);
             return pwm_set_pwm(&g, true, true);
         },
         PWM_ERROR_SET_ENABLE, "Opening PWM 'enable': No such file or directory [errno 2]"},
        {"pwm get duty", [&](FakeSysfs& fs) { rm(fs, "sys/class/pwm/pwmchip0/pwm0/duty_cycle"); },
         [](gpio_t& g) {
             unsigned long p, d;
             pwm_open(&g, 0);
             return pwm_get_pwm(&g, &p, &d, nullptr);
         },
         PWM_ERROR_GET_DUTYCYCLE, "Opening PWM 'duty_cycle': No such file or directory [errno 2]"},
        {"pwm get enable", [&](FakeSysfs& fs) { rm(fs, "sys/class/pwm/pwmchip0/pwm0/enable"); },
         [](gpio_t& g) {
             int e;
             pwm_open(&g, 0);
             // Null pointers skip the values the caller does not want, leaving enable as the one
             // asked for.
             return pwm_get_pwm(&g, nullptr, nullptr, &e);
         },
         PWM_ERROR_GET_ENABLE, "Opening PWM 'enable': No such file or directory [errno 2]"},
        {"pwm zero frequency", [](FakeSysfs&) {},
         [](gpio_t& g) {
             pwm_open(&g, 0);
             // The period is 1e9 / frequency, so zero has no valid period and is refused.
             return pwm_set_pwm(&g, 0.0f, 50.0f, true);
         },
         GPIO_ERROR_ARG, "Invalid PWM frequency"},
        {"pwm duty above 100", [](FakeSysfs&) {},
         [](gpio_t& g) {
             pwm_open(&g, 0);
             return pwm_set_pwm(&g, 100.0f, 150.0f, true);
         },
         GPIO_ERROR_ARG, "Invalid PWM duty cycle (can be 0 to 100)"},
    };
    for (const Case& c : cases) {
        // A fresh tree for each row, because setup may delete files that the next row needs.
        FakeSysfs fs;
        fs.addGpio(3);
        fs.dir().write(FakeSysfs::gpioDir(3) + "/direction", "sideways\n");
        fs.addPwm(0);
        // Comes after the layout, so that what it removes or changes is not written again.
        c.setup(fs);
        gpio_t g;
        EXPECT_EQ(c.op(g), c.code) << c.name;
        EXPECT_STREQ(g.error.errmsg, c.message) << c.name;
        gpio_close(&g);
    }
}

TEST(Gpio, PwmValues)
{
    FakeSysfs fs;
    fs.addPwm(1);
    gpio_t p;
    ASSERT_EQ(pwm_open(&p, 1), 0);
    // The file texts expected for a frequency in Hz and a duty in percent.
    struct Case {
        float freq, duty;
        bool enable;
        const char *period, *inactive, *enabled;
    };
    // period is 1e9 / freq in ns, and duty_cycle holds the inactive part: 1000 Hz gives 1000000,
    // and 25 % active leaves 750000. At 100 % the file holds 0, at 0 % the whole period; 3 Hz is
    // cut to 333333333.
    const Case cases[] = {
        {1000.0f, 25.0f, true, "1000000", "750000", "1"},
        {50.0f, 100.0f, false, "20000000", "0", "0"},
        {3.0f, 0.0f, true, "333333333", "333333333", "1"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(pwm_set_pwm(&p, c.freq, c.duty, c.enable), 0) << p.error.errmsg;
        EXPECT_EQ(fs.pwm(1, "period"), c.period) << c.freq;
        EXPECT_EQ(fs.pwm(1, "duty_cycle"), c.inactive) << c.freq;
        EXPECT_EQ(fs.pwm(1, "enable"), c.enabled) << c.freq;
    }
    // The overload with two bools uses a fixed period of 10000000 ns (100 Hz): true sets the duty
    // to the whole period, false to 0.
    ASSERT_EQ(pwm_set_pwm(&p, true, true), 0);
    unsigned long period = 0, duty = 0;
    int enable = 0;
    ASSERT_EQ(pwm_get_pwm(&p, &period, &duty, &enable), 0);
    EXPECT_EQ(period, 10000000UL);
    EXPECT_EQ(duty, 10000000UL);
    EXPECT_EQ(enable, 1);
    ASSERT_EQ(pwm_set_pwm(&p, false, false), 0);
    ASSERT_EQ(pwm_get_pwm(&p, nullptr, &duty, &enable), 0);
    EXPECT_EQ(duty, 0UL);
    EXPECT_EQ(enable, 0);
}

// On a plain file, a wait returns at once before the first read (as a freshly
// opened sysfs value does), then when the value changes (edge "both").
TEST(Gpio, PollWaitsForAChangeOnPlainFiles)
{
    FakeSysfs fs;
    fs.addGpio(9, "0");
    gpio_t g;
    ASSERT_EQ(gpio_open(&g, 9, GPIO_DIR_IN), 0);
    ASSERT_EQ(gpio_set_edge(&g, GPIO_EDGE_BOTH), 0);
    EXPECT_EQ(gpio_poll(&g, -1), 1);
    // Starts as the opposite of the file's level, so the check proves that the read stored
    // something.
    bool v = true;
    ASSERT_EQ(gpio_read(&g, &v), 0);
    EXPECT_FALSE(v);
    EXPECT_EQ(gpio_poll(&g, 50), 0) << "no change, time-out";
    // Written before the wait begins, so no second thread is needed: the wait compares with the
    // level seen earlier. The 5000 ms are a ceiling, not a delay.
    fs.setGpio(9, "1");
    EXPECT_EQ(gpio_poll(&g, 5000), 1);
    ASSERT_EQ(gpio_read(&g, &v), 0);
    EXPECT_TRUE(v);
    gpio_close(&g);
}

// On a plain file the wait honours the pin's edge file as the kernel does:
// each row starts at a level, read once, then changes it step by step; the
// wait after each step returns (1) only on an edge of the configured kind.
// A change the wait let pass is not reported again by the next wait.
TEST(Gpio, PollOnPlainFilesFollowsTheEdgeFile)
{
    struct Case {
        gpio_edge edge;
        const char* start;
        std::vector<std::pair<const char*, int>> steps; // level written, wait result
    };
    // In the first row, 0 to 1 is reported and read, then 1 to 0 passes unreported and is not
    // read. The next 1 counts as rising because the wait itself remembered the 0; compared with
    // the last read level, it would look unchanged.
    const Case cases[] = {
        {GPIO_EDGE_RISING, "0", {{"1", 1}, {"0", 0}, {"1", 1}}},
        {GPIO_EDGE_RISING, "1", {{"0", 0}, {"1", 1}}},
        {GPIO_EDGE_FALLING, "0", {{"1", 0}, {"0", 1}, {"1", 0}}},
        {GPIO_EDGE_BOTH, "1", {{"0", 1}, {"1", 1}}},
        {GPIO_EDGE_NONE, "0", {{"1", 0}, {"0", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.edge)) + " from " + c.start);
        FakeSysfs fs;
        fs.addGpio(9, c.start);
        gpio_t g;
        ASSERT_EQ(gpio_open(&g, 9, GPIO_DIR_IN), 0);
        ASSERT_EQ(gpio_set_edge(&g, c.edge), 0);
        // Returns at once whatever the edge kind, even NONE; the read after it sets the level that
        // the steps start from.
        EXPECT_EQ(gpio_poll(&g, -1), 1) << "the first wait";
        bool v = false;
        ASSERT_EQ(gpio_read(&g, &v), 0);
        for (const auto& step : c.steps) {
            SCOPED_TRACE(std::string("to ") + step.first);
            fs.setGpio(9, step.first);
            // An edge is seen within a few steps of 5 ms; a wait that must not
            // return runs to its time-out.
            EXPECT_EQ(gpio_poll(&g, step.second ? 5000 : 100), step.second);
            // Reads after a reported edge only. A change that was let pass stays unread, which
            // tests that the wait keeps track of the level by itself.
            if (step.second) {
                ASSERT_EQ(gpio_read(&g, &v), 0);
            }
        }
        gpio_close(&g);
    }
}
