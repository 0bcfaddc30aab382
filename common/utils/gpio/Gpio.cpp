/*
 * Drives GPIO lines and PWM channels by reading and writing small text files under sysfs. The open
 * calls export a line whose directory is absent and reset the handle; later calls build attribute
 * paths from the handle's pin, while reading, writing and waiting on a GPIO level use the
 * descriptor kept open on "value". When such a call fails, one helper fills the handle's error and
 * returns the negative code. gpio_read also records the level in the handle, and off sysfs
 * gpio_poll compares against that record, so a level must have been read before such a wait can
 * block.
 */
#include "utils/gpio/Gpio.h"

#include "utils/system/DevicePath.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace Gpio {

namespace {

// Indexed by gpio_direction, so the order must follow the enum. GPIO_DIR_PRESERVE (4) has no word
// here and must not reach the index.
const char* const DIRECTION_WORDS[] = {"in", "out", "low", "high"};
// Indexed by gpio_edge; gpio_get_edge also casts a matched index back to the enum, so both orders
// must agree.
const char* const EDGE_WORDS[] = {"none", "rising", "falling", "both"};
constexpr unsigned long PWM_ON_OFF_PERIOD_NS = 10000000;
constexpr int EMULATED_POLL_STEP_MS = 5;

// Without attr this is the pin's directory, with it a file inside: pin 17 and "edge" give a path
// ending in "gpio17/edge".
std::string gpioPath(unsigned pin, const char* attr = nullptr)
{
    std::string p = DevicePath::get("/sys/class/gpio/gpio") + std::to_string(pin);
    return attr ? p + "/" + attr : p;
}

std::string pwmPath(unsigned channel, const char* attr = nullptr)
{
    std::string p = DevicePath::get("/sys/class/pwm/pwmchip0/pwm") + std::to_string(channel);
    return attr ? p + "/" + attr : p;
}

// Fills the handle's error; `sysErr` 0 for errors without a system cause.
int fail(gpio_t* g, int code, int sysErr, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// Callers pass errno by value, so the formatting calls here cannot change the error being
// reported. The code is handed back so that a caller can report and return in one statement.
int fail(gpio_t* g, int code, int sysErr, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g->error.errmsg, sizeof g->error.errmsg, fmt, ap);
    va_end(ap);
    g->error.c_errno = sysErr;
    if (sysErr) {
        // The first text was cut to the buffer, so n is at most 95 of 96 and at least one byte is
        // left; a long system text is cut to fit as well.
        size_t n = strlen(g->error.errmsg);
        snprintf(g->error.errmsg + n, sizeof g->error.errmsg - n, ": %s [errno %d]", strerror(sysErr), sysErr);
    }
    return code;
}

// One text for each step of an attribute access; that of the failing step becomes the error
// message.
struct AttrMessages {
    const char* open;
    const char* io;
    const char* close;
};

// Writes `text` and its terminating zero to a sysfs attribute.
int writeAttr(gpio_t* g, const std::string& path, const char* text, const AttrMessages& msg, int code,
              int closeCode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(g, code, errno, "%s", msg.open);
    // The zero counts, so "in" is 3 bytes. A plain file is not truncated by the open, and there
    // the zero ends the new word: "in" written over "out\n" leaves "in", a zero and "\n", which
    // matchWord still reads as "in".
    size_t len = strlen(text) + 1;
    if (write(fd, text, len) != ssize_t(len)) {
        // Saved first, because close may set errno itself.
        int err = errno;
        close(fd);
        return fail(g, code, err, "%s", msg.io);
    }
    if (close(fd) < 0)
        return fail(g, closeCode, errno, "%s", msg.close);
    return 0;
}

// Reads up to len-1 bytes of a sysfs attribute into buf (zero-terminated).
int readAttr(gpio_t* g, const std::string& path, char* buf, size_t len, const AttrMessages& msg, int code)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(g, code, errno, "%s", msg.open);
    ssize_t n = read(fd, buf, len - 1);
    if (n < 0) {
        int err = errno;
        close(fd);
        return fail(g, code, err, "%s", msg.io);
    }
    buf[n] = 0;
    if (close(fd) < 0)
        return fail(g, code, errno, "%s", msg.close);
    return 0;
}

// The word of an attribute as the kernel writes it ("out\n"); also accepts
// the word ending the file or followed by a zero byte.
int matchWord(const char* buf, const char* const* words, int count)
{
    for (int i = 0; i < count; ++i) {
        size_t n = strlen(words[i]);
        // Comparing n characters alone would let "input" pass as "in"; the character after the
        // word has to end it.
        if (strncmp(buf, words[i], n) == 0 && (buf[n] == '\n' || buf[n] == 0))
            return i;
    }
    return -1;
}

// Also false when fstatfs fails, which sends gpio_poll to its emulated wait.
bool onSysfs(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && fs.f_type == SYSFS_MAGIC;
}

// Writes `number` to an "export" file unless `dir` exists, then checks it does.
int exportIfMissing(gpio_t* g, const std::string& dir, const std::string& exportPath, unsigned number,
                    const AttrMessages& msg, const char* statFmt, int code)
{
    struct stat st;
    // The kernel refuses to export a line twice, so an existing directory ends the work here and
    // opening the same number again succeeds.
    if (stat(dir.c_str(), &st) == 0)
        return 0;
    int r = writeAttr(g, exportPath, std::to_string(number).c_str(), msg, code, code);
    if (r < 0)
        return r;
    // A successful write alone does not show that the directory can be reached at this path, which
    // the later attribute accesses rely on.
    if (stat(dir.c_str(), &st) != 0)
        return fail(g, code, errno, statFmt, number);
    return 0;
}

} // namespace

// Export comes first because the pin's "direction" and "value" files exist only afterwards. The
// handle should not own an open descriptor on entry, since the reset below overwrites fd without
// closing it.
int gpio_open(gpio_t* gpio, unsigned pin, gpio_direction direction)
{
    if (unsigned(direction) > GPIO_DIR_PRESERVE)
        return fail(gpio, GPIO_ERROR_ARG, 0, "Invalid GPIO direction (can be in, out, low, high, preserve)");
    int r = exportIfMissing(gpio, gpioPath(pin), DevicePath::get("/sys/class/gpio/export"), pin,
                            {"Exporting GPIO: opening 'export'", "Exporting GPIO: writing 'export'",
                             "Exporting GPIO: closing 'export'"},
                            "Exporting GPIO: stat 'gpio%u/'", GPIO_ERROR_EXPORT);
    if (r < 0)
        return r;
    // "low" and "high" make the line an output with that level in one step, so it does not drive
    // the other level in between.
    if (direction != GPIO_DIR_PRESERVE) {
        r = writeAttr(gpio, gpioPath(pin, "direction"), DIRECTION_WORDS[direction],
                      {"Configuring GPIO: opening 'direction'", "Configuring GPIO: writing 'direction'",
                       "Configuring GPIO: closing 'direction'"},
                      GPIO_ERROR_SET_DIRECTION, GPIO_ERROR_SET_DIRECTION);
        if (r < 0)
            return r;
    }
    *gpio = gpio_t();
    // The reset came after export and direction, so a failure in those changes only the handle's
    // error. If the open below fails, fd is negative and a later gpio_close does nothing.
    gpio->pin = pin;
    gpio->fd = open(gpioPath(pin, "value").c_str(), O_RDWR | O_CLOEXEC);
    if (gpio->fd < 0)
        return fail(gpio, GPIO_ERROR_OPEN, errno, "Opening GPIO 'gpio%u/value'", pin);
    return 0;
}

int gpio_close(gpio_t* gpio)
{
    // A handle that was never opened, or is already closed, is accepted and left alone.
    if (gpio->fd < 0)
        return 0;
    int r = close(gpio->fd);
    // Cleared before the result is looked at: Linux releases the descriptor even when close
    // reports an error, and a second close could hit a number reused elsewhere.
    gpio->fd = -1;
    if (r < 0)
        return fail(gpio, GPIO_ERROR_CLOSE, errno, "Closing GPIO 'value'");
    return 0;
}

int gpio_read(gpio_t* gpio, bool* value)
{
    char buf[2];
    // The descriptor stays open between calls, so each read must go back to the start. On sysfs
    // this fresh read also re-arms the notification that gpio_poll waits for.
    if (lseek(gpio->fd, 0, SEEK_SET) < 0)
        return fail(gpio, GPIO_ERROR_IO, errno, "Rewinding GPIO 'value'");
    if (read(gpio->fd, buf, 2) < 1)
        return fail(gpio, GPIO_ERROR_IO, errno, "Reading GPIO 'value'");
    if (buf[0] != '0' && buf[0] != '1')
        return fail(gpio, GPIO_ERROR_IO, 0, "Unknown GPIO value");
    // Stored as the character, not as 0 or 1. Setting both fields makes the next emulated wait
    // start from the level the caller has just seen.
    gpio->lastValue = buf[0];
    gpio->polledValue = buf[0];
    *value = buf[0] == '1';
    return 0;
}

int gpio_write(gpio_t* gpio, bool value)
{
    const char* text = value ? "1" : "0";
    if (lseek(gpio->fd, 0, SEEK_SET) < 0)
        return fail(gpio, GPIO_ERROR_IO, errno, "Rewinding GPIO 'value'");
    // Two bytes, the digit and its terminating zero. The remembered levels are not updated, so off
    // sysfs a write that changes the level can itself count as an edge in the next gpio_poll.
    if (write(gpio->fd, text, 2) != 2)
        return fail(gpio, GPIO_ERROR_IO, errno, "Writing GPIO 'value'");
    return 0;
}

int gpio_poll(gpio_t* gpio, int timeoutMs)
{
    if (gpio->fd >= 0 && onSysfs(gpio->fd)) {
        // sysfs announces a changed attribute as POLLPRI with POLLERR; ordinary readability would
        // be reported at once and tell nothing about an edge.
        struct pollfd pfd = {gpio->fd, POLLPRI | POLLERR, 0};
        int r = poll(&pfd, 1, timeoutMs);
        if (r < 0)
            return fail(gpio, GPIO_ERROR_IO, errno, "Polling GPIO 'value'");
        return r > 0 ? 1 : 0;
    }
    // Not sysfs: like a freshly opened sysfs value, the first wait returns at
    // once; later ones return on a change of level that the pin's "edge" file
    // asks for, as the kernel does: "rising" 0 -> 1 only, "falling" 1 -> 0
    // only, "both" either, "none" never. A pin whose edge file cannot be read
    // reports every change.
    if (gpio->lastValue < 0)
        return 1;
    // A separate handle takes the error if the edge file cannot be read, so the caller's error
    // text stays as it was. gpio_get_edge needs only the pin.
    gpio_t probe;
    probe.pin = gpio->pin;
    gpio_edge edge = GPIO_EDGE_BOTH;
    if (gpio_get_edge(&probe, &edge) < 0)
        edge = GPIO_EDGE_BOTH;
    if (gpio->polledValue < 0)
        gpio->polledValue = gpio->lastValue;
    // Time is counted in sleeps of 5 ms: a time-out of 12 looks at waited 0, 5 and 10, then gives
    // up after about 15 ms. A time-out of 0 returns 0 without looking at the file.
    for (int waited = 0; timeoutMs < 0 || waited < timeoutMs; waited += EMULATED_POLL_STEP_MS) {
        char c;
        // pread leaves the file offset alone.
        ssize_t n = pread(gpio->fd, &c, 1, 0);
        if (n < 0)
            return fail(gpio, GPIO_ERROR_IO, errno, "Polling GPIO 'value'");
        // An empty file (n is 0) counts as no change, so a file caught while being rewritten does
        // not end the wait.
        if (n == 1 && c != gpio->polledValue) {
            const bool rising = c == '1';
            const bool falling = c == '0';
            // Stored even when the edge is not the wanted one. With "rising" and a level of 1, a
            // fall to 0 is noted and passed over, and the next 1 then differs from it and returns.
            gpio->polledValue = c;
            if (edge == GPIO_EDGE_BOTH || (edge == GPIO_EDGE_RISING && rising) ||
                (edge == GPIO_EDGE_FALLING && falling))
                return 1;
        }
        struct timespec step = {0, EMULATED_POLL_STEP_MS * 1000000L};
        // A signal ends the wait with an error, as it does for poll on sysfs.
        if (nanosleep(&step, nullptr) < 0 && errno == EINTR)
            return fail(gpio, GPIO_ERROR_IO, EINTR, "Polling GPIO 'value'");
    }
    return 0;
}

int gpio_set_direction(gpio_t* gpio, gpio_direction direction)
{
    // GPIO_DIR_PRESERVE is refused here: it has no word to write and makes sense only while
    // opening.
    if (unsigned(direction) > GPIO_DIR_OUT_HIGH)
        return fail(gpio, GPIO_ERROR_ARG, 0, "Invalid GPIO direction (can be in, out, low, high)");
    return writeAttr(gpio, gpioPath(gpio->pin, "direction"), DIRECTION_WORDS[direction],
                     {"Opening GPIO 'direction'", "Writing GPIO 'direction'", "Closing GPIO 'direction'"},
                     GPIO_ERROR_SET_DIRECTION, GPIO_ERROR_SET_DIRECTION);
}

int gpio_get_direction(gpio_t* gpio, gpio_direction* direction)
{
    char buf[8];
    int r = readAttr(gpio, gpioPath(gpio->pin, "direction"), buf, sizeof buf,
                     {"Opening GPIO 'direction'", "Reading GPIO 'direction'", "Closing GPIO 'direction'"},
                     GPIO_ERROR_GET_DIRECTION);
    if (r < 0)
        return r;
    // Only the first two words are tried, because the kernel reports "in" or "out" even after
    // "low" or "high" was written.
    int i = matchWord(buf, DIRECTION_WORDS, 2);
    if (i < 0)
        return fail(gpio, GPIO_ERROR_GET_DIRECTION, 0, "Unknown GPIO direction");
    *direction = gpio_direction(i);
    return 0;
}

int gpio_supports_interrupts(gpio_t* gpio, bool* supported)
{
    struct stat st;
    if (stat(gpioPath(gpio->pin, "edge").c_str(), &st) == 0) {
        *supported = true;
        return 0;
    }
    // A missing "edge" file is an answer, not a failure; any other stat error leaves the question
    // open and is reported.
    if (errno != ENOENT)
        return fail(gpio, GPIO_ERROR_IO, errno, "Exporting GPIO: stat 'gpio%u/edge'", gpio->pin);
    *supported = false;
    return 0;
}

// The range check has to come before the table access, since the enum can carry any unsigned
// number.
int gpio_set_edge(gpio_t* gpio, gpio_edge edge)
{
    if (unsigned(edge) > GPIO_EDGE_BOTH)
        return fail(gpio, GPIO_ERROR_ARG, 0, "Invalid GPIO interrupt edge (can be none, rising, falling, both)");
    return writeAttr(gpio, gpioPath(gpio->pin, "edge"), EDGE_WORDS[edge],
                     {"Opening GPIO 'edge'", "Writing GPIO 'edge'", "Closing GPIO 'edge'"}, GPIO_ERROR_SET_EDGE,
                     GPIO_ERROR_SET_EDGE);
}

int gpio_get_edge(gpio_t* gpio, gpio_edge* edge)
{
    char buf[16];
    int r = readAttr(gpio, gpioPath(gpio->pin, "edge"), buf, sizeof buf,
                     {"Opening GPIO 'edge'", "Reading GPIO 'edge'", "Closing GPIO 'edge'"}, GPIO_ERROR_GET_EDGE);
    if (r < 0)
        return r;
    int i = matchWord(buf, EDGE_WORDS, 4);
    if (i < 0)
        return fail(gpio, GPIO_ERROR_GET_EDGE, 0, "Unknown GPIO edge");
    *edge = gpio_edge(i);
    return 0;
}

// Returns what snprintf returns: the full length without the zero, so a result of len or more
// means the text was cut.
int gpio_tostring(gpio_t* gpio, char* str, size_t len)
{
    gpio_direction dir;
    gpio_edge edge;
    gpio_t probe = *gpio; // keeps the caller's error as it was
    // The table is indexed only after a successful read, so dir, and edge below, are never used
    // unset.
    const char* dirText = gpio_get_direction(&probe, &dir) == 0 ? DIRECTION_WORDS[dir] : "?";
    const char* edgeText = gpio_get_edge(&probe, &edge) == 0 ? EDGE_WORDS[edge] : "?";
    return snprintf(str, len, "GPIO %u (fd=%d, direction=%s, edge=%s)", gpio->pin, gpio->fd, dirText, edgeText);
}

bool pin_number(const std::string& name, unsigned& pin)
{
    // strtoull alone would accept leading blanks, a sign or trailing text. On false, pin keeps its
    // value.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Beyond the range strtoull gives its largest, beyond this one too.
    const unsigned long long n = strtoull(name.c_str(), nullptr, 10);
    if (n > 0xFFFFFFFFull)
        return false;
    pin = unsigned(n);
    return true;
}

// Keeps no descriptor: fd stays -1, and later PWM calls open their attribute files by the channel
// number in pin.
int pwm_open(gpio_t* pwm, unsigned channel)
{
    int r = exportIfMissing(pwm, pwmPath(channel), DevicePath::get("/sys/class/pwm/pwmchip0/export"), channel,
                            {"Exporting PWM: opening 'export'", "Exporting PWM: writing 'export'",
                             "Exporting PWM: closing 'export'"},
                            "Exporting PWM: stat 'pwm%u/'", PWM_ERROR_EXPORT);
    if (r < 0)
        return r;
    *pwm = gpio_t();
    pwm->pin = channel;
    return 0;
}

namespace {

// Writes period, then duty_cycle, then enable, so that an output being switched on starts with its
// new timing. The first failure ends the sequence, and values already written stay in place.
int writePwm(gpio_t* pwm, unsigned long long periodNs, unsigned long long inactiveNs, bool enable)
{
    char text[24];
    // A zero duty cycle first, so that a period shorter than the current duty
    // cycle is accepted; a failure here shows in the later writes.
    gpio_t scratch = *pwm;
    // The copy takes any error of this write, so the caller's handle reports only the writes that
    // follow.
    writeAttr(&scratch, pwmPath(pwm->pin, "duty_cycle"), "0", {"", "", ""}, 0, 0);

    snprintf(text, sizeof text, "%llu", periodNs);
    int r = writeAttr(pwm, pwmPath(pwm->pin, "period"), text,
                      {"Opening PWM 'period'", "Writing PWM 'period'", "Closing PWM 'period'"},
                      PWM_ERROR_SET_PERIOD, PWM_ERROR_SET_DUTYCYCLE);
    if (r < 0)
        return r;
    snprintf(text, sizeof text, "%llu", inactiveNs);
    r = writeAttr(pwm, pwmPath(pwm->pin, "duty_cycle"), text,
                  {"Opening PWM 'duty_cycle'", "Writing PWM 'duty_cycle'", "Closing PWM 'duty_cycle'"},
                  PWM_ERROR_SET_DUTYCYCLE, PWM_ERROR_SET_DUTYCYCLE);
    if (r < 0)
        return r;
    snprintf(text, sizeof text, "%d", int(enable));
    return writeAttr(pwm, pwmPath(pwm->pin, "enable"), text,
                     {"Opening PWM 'enable'", "Writing PWM 'enable'", "Closing PWM 'enable'"}, PWM_ERROR_SET_ENABLE,
                     PWM_ERROR_SET_ENABLE);
}

// attr names the file and also completes the three messages. The strings must outlive the readAttr
// call, which receives bare pointers into them.
int readPwmNumber(gpio_t* pwm, const char* attr, unsigned long* out, int code)
{
    std::string open = std::string("Opening PWM '") + attr + "'";
    std::string rd = std::string("Reading PWM '") + attr + "'";
    std::string cl = std::string("Closing PWM '") + attr + "'";
    char buf[17];
    int r = readAttr(pwm, pwmPath(pwm->pin, attr), buf, sizeof buf, {open.c_str(), rd.c_str(), cl.c_str()}, code);
    if (r < 0)
        return r;
    *out = strtoul(buf, nullptr, 10);
    return 0;
}

} // namespace

int pwm_set_pwm(gpio_t* pwm, float frequency, float dutyPercent, bool enable)
{
    // 1/frequency must give a period of at least 1 ns; the slowest, 0.2 Hz,
    // needs more than 32 bits of nanoseconds (the kernel's period is 64-bit).
    if (!(frequency >= 0.2f && frequency <= 1e9f))
        return fail(pwm, GPIO_ERROR_ARG, 0, "Invalid PWM frequency");
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(dutyPercent >= 0.0f && dutyPercent <= 100.0f))
        return fail(pwm, GPIO_ERROR_ARG, 0, "Invalid PWM duty cycle (can be 0 to 100)");
    // For 1000 Hz and 25 percent the period is 0.001 s and the inactive part 0.00075 s, written as
    // 1000000 and 750000 ns.
    double period = 1.0 / double(frequency);
    double inactive = period - double(dutyPercent) * period / 100.0;
    // Rounded to the nanosecond: truncation would turn 750000 - 1e-10 into 749999.
    return writePwm(pwm, (unsigned long long)llround(period * 1e9), (unsigned long long)llround(inactive * 1e9),
                    enable);
}

int pwm_set_pwm(gpio_t* pwm, bool on, bool enable)
{
    return writePwm(pwm, PWM_ON_OFF_PERIOD_NS, on ? PWM_ON_OFF_PERIOD_NS : 0, enable);
}

// A null pointer skips that value. Reading stops at the first failure, with the outputs before it
// already filled. duty is the raw duty_cycle file, thus the inactive time after a call with a
// frequency.
int pwm_get_pwm(gpio_t* pwm, unsigned long* period, unsigned long* duty, int* enable)
{
    int r;
    if (period && (r = readPwmNumber(pwm, "period", period, PWM_ERROR_GET_PERIOD)) < 0)
        return r;
    if (duty && (r = readPwmNumber(pwm, "duty_cycle", duty, PWM_ERROR_GET_DUTYCYCLE)) < 0)
        return r;
    if (enable) {
        unsigned long e = 0;
        if ((r = readPwmNumber(pwm, "enable", &e, PWM_ERROR_GET_ENABLE)) < 0)
            return r;
        *enable = int(e);
    }
    return 0;
}

} // namespace Gpio
