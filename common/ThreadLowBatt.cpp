/*
 * Watches a supply line and carries the program through a power cut. init() reads the hardware
 * description, opens the input lines and switches the power devices on; the thread started by
 * create() waits for the line to fall, then either halts the application or waits for the line to
 * rise again and resumes recording. The GPIO handles and flags are static, shared between the
 * set-up functions and the thread. Until init() has succeeded, the thread just retries.
 */
#include "ThreadLowBatt.h"

#include "Application.h"
#include "BoardHooks.h"
#include "ThreadLeds.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/JsonInput.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <json/json.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int LOWBATT_PRIO = 19;
constexpr size_t LOWBATT_STACK = 262144;
constexpr useconds_t POLL_STEP_US = 100000;
const char* const TAG = "ThreadLowBatt";
constexpr int EDGE_WAIT_SLICE_MS = 200;

// Numbers of the description are JSON strings (plain numbers are taken too).
bool readNumber(const Json::Value& v, uint32_t& out)
{
    std::string text;
    if (v.isString())
        text = v.asString();
    else if (v.isUInt())
        return out = v.asUInt(), true;
    else
        return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // refuse a good number. "12" is taken; "12a" is refused because end stops at the "a".
    errno = 0;
    unsigned long n = strtoul(text.c_str(), &end, 10);
    // strtoul takes a sign and wraps "-1"; GPIO numbers are digits only.
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end || errno || n > UINT32_MAX)
        return false;
    out = uint32_t(n);
    return true;
}

// The entry for a log line: texts and numbers as written (at most 40
// characters), a list or an object by its kind.
std::string shown(const Json::Value& v)
{
    if (v.isArray())
        return "a list";
    if (v.isObject())
        return "an object";
    if (v.isNull())
        return "nothing";
    std::string text = v.isString() ? v.asString() : v.toStyledString();
    // toStyledString() ends with a newline, which would break the log line.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.size() > 40 ? text.substr(0, 40) + "..." : text;
}

void ledsOff()
{
    ThreadLeds::turnOffGreenLed();
    ThreadLeds::turnOffRedLed();
}

void ledsOn()
{
    ThreadLeds::turnOnGreenLed();
    ThreadLeds::turnOnRedLed();
}

} // namespace

std::vector<ThreadLowBatt::GPIO_PWR_DEVICE> ThreadLowBatt::m_gpioPwrDevices;
ThreadLowBatt* ThreadLowBatt::m_pInstance = nullptr;
Gpio::gpio_t ThreadLowBatt::m_lowBattGpio;
Gpio::gpio_t ThreadLowBatt::m_statcGpio;
uint32_t ThreadLowBatt::m_latchGpioN = 0;
uint32_t ThreadLowBatt::m_lowBattGpioN = 0;
uint32_t ThreadLowBatt::m_statcGpioN = 0;
std::atomic<bool> ThreadLowBatt::m_lowBatt{false};
std::atomic<bool> ThreadLowBatt::m_stopWaits{false};
bool ThreadLowBatt::m_initialized = false;
bool ThreadLowBatt::m_haltIfLowBatt = false;

bool ThreadLowBatt::getHwGpios()
{
    const char* path = getenv("HARDWARE_JSON");
    if (!path || !*path) {
        Log << TAG << ": HARDWARE_JSON is not set, no power supervision" << std::endl;
        return false;
    }
    Log << TAG << ": Opening " << path << "..." << std::endl;
    std::ifstream file(path);
    if (!file) {
        Log << "Unable to open " << path << std::endl;
        return false;
    }
    Log << TAG << ": Parsing JSON configuration file..." << std::endl;
    Json::Value root;
    std::string errors;
    if (!JsonInput::parse(file, root, errors) || !root.isObject()) {
        Log << TAG << ": " << path << " is not a valid hardware description: " << errors << std::endl;
        return false;
    }
    const Json::Value& lowbatt = root["lowbatt"];
    if (!lowbatt.isObject()) {
        Log << TAG << ": missing lowbatt section" << std::endl;
        return false;
    }
    // The numbers go straight into the static members: if "latch" is wrong, the first two are
    // already set, but init() stops before using them.
    const std::pair<const char*, uint32_t*> lines[] = {
        {"gpio", &m_lowBattGpioN}, {"statc", &m_statcGpioN}, {"latch", &m_latchGpioN}};
    for (const auto& line : lines) {
        if (!readNumber(lowbatt[line.first], *line.second)) {
            Log << TAG << ": Configuration error: invalid GPIO number in the lowbatt section: \"" << line.first
                << "\" is " << shown(lowbatt[line.first]) << std::endl;
            return false;
        }
    }
    const Json::Value& devices = root["pwr_gpios"];
    if (!devices.isArray()) {
        Log << TAG << ": missing pwg_gpio section" << std::endl;
        return false;
    }
    for (const Json::Value& d : devices) {
        // Only an object has members to look at: anything else is skipped
        // before a member is read from it.
        if (!d.isObject() || !d["gpio"].isObject() || d["gpio"].empty()) {
            Log << TAG << ": Configuration error: ignoring a pwr_gpios entry without \"gpio\": " << shown(d)
                << std::endl;
            continue;
        }
        const Json::Value& gpio = d["gpio"];
        GPIO_PWR_DEVICE dev;
        if (d["name"].isString())
            dev.name = d["name"].asString();
        else if (d.isMember("name"))
            Log << TAG << ": Configuration error: pwr_gpios \"name\" is not a text: " << shown(d["name"]) << std::endl;
        // The pin is the member's name and its value is the level that cuts the device: {"77":
        // "0"} gives port 77 and offVal false, so 1 is written to power it and 0 to cut it.
        // front() needs the emptiness test above; further members are ignored.
        const std::string pin = gpio.getMemberNames().front();
        uint32_t off = 0;
        if (!readNumber(Json::Value(pin), dev.port) || !readNumber(gpio[pin], off)) {
            Log << TAG << ": Configuration error: ignoring power device " << dev.name
                << " with an invalid GPIO: \"gpio\" is {\"" << shown(Json::Value(pin)) << "\": " << shown(gpio[pin])
                << "}" << std::endl;
            continue;
        }
        dev.offVal = off != 0;
        // A device whose GPIO does not open is left out without failing the set-up. The others
        // keep their handle open in the list until closeLines().
        if (Gpio::gpio_open(&dev.gpio, dev.port, Gpio::GPIO_DIR_OUT) == 0)
            m_gpioPwrDevices.push_back(dev);
    }
    return true;
}

bool ThreadLowBatt::init()
{
    // Repeated calls do nothing until closeLines() clears the flag; otherwise the devices would be
    // added a second time.
    if (m_initialized)
        return true;
    if (!getHwGpios())
        return false;

    // The steps in order; the first failure is logged and stops the set-up.
    Gpio::gpio_t latch;
    using Gpio::gpio_t;
    struct Step {
        const char* message;
        // The handle whose error is logged when run fails.
        gpio_t* handle;
        // A plain function pointer cannot capture, so the local latch is passed in; the other
        // handles are static.
        int (*run)(gpio_t* latch);
    };
    // Each GPIO must be opened before its edge or level is set, so the order of the entries
    // matters.
    const Step steps[] = {
        {"ERROR opening LOWBAT gpio, Err: ", &m_lowBattGpio,
         [](gpio_t*) { return Gpio::gpio_open(&m_lowBattGpio, m_lowBattGpioN, Gpio::GPIO_DIR_IN); }},
        {"ERROR setting LOWBAT edge, Err: ", &m_lowBattGpio,
         [](gpio_t*) { return Gpio::gpio_set_edge(&m_lowBattGpio, Gpio::GPIO_EDGE_BOTH); }},
        {"ERROR opening SUPERCAP_LATCH_GPIO , Err: ", &latch,
         [](gpio_t* l) { return Gpio::gpio_open(l, m_latchGpioN, Gpio::GPIO_DIR_OUT); }},
        {"ERROR setting SUPERCAP_LATCH_GPIO , Err: ", &latch, [](gpio_t* l) { return Gpio::gpio_write(l, true); }},
        {"ERROR opening STATC gpio, Err: ", &m_statcGpio,
         [](gpio_t*) { return Gpio::gpio_open(&m_statcGpio, m_statcGpioN, Gpio::GPIO_DIR_IN); }},
        {"ERROR setting STATC edge, Err: ", &m_statcGpio,
         [](gpio_t*) { return Gpio::gpio_set_edge(&m_statcGpio, Gpio::GPIO_EDGE_RISING); }},
    };
    for (const Step& step : steps) {
        if (step.run(&latch) < 0) {
            Log << step.message << strerror(step.handle->error.c_errno) << " (" << step.handle->error.errmsg << ")"
                << std::endl;
            Gpio::gpio_close(&latch);
            // Also empties the device list filled by getHwGpios(), so that a later init() starts
            // from nothing.
            closeLines();
            return false;
        }
    }
    // The latch is needed only for that one write; the input lines and the devices stay open.
    Gpio::gpio_close(&latch);
    turnOnDevices();
    m_initialized = true;
    return true;
}

void ThreadLowBatt::closeLines()
{
    Gpio::gpio_close(&m_lowBattGpio);
    Gpio::gpio_close(&m_statcGpio);
    for (GPIO_PWR_DEVICE& d : m_gpioPwrDevices)
        Gpio::gpio_close(&d.gpio);
    m_gpioPwrDevices.clear();
    // Makes the wait functions return false at once and lets init() run again.
    m_initialized = false;
}

void ThreadLowBatt::turnOnDevices()
{
    for (GPIO_PWR_DEVICE& d : m_gpioPwrDevices) {
        Log << "Setting power gpio " << d.name << std::endl;
        Gpio::gpio_write(&d.gpio, !d.offVal);
    }
}

void ThreadLowBatt::turnOffDevices()
{
    for (GPIO_PWR_DEVICE& d : m_gpioPwrDevices) {
        Log << "Cutting power gpio " << d.name << std::endl;
        Gpio::gpio_write(&d.gpio, d.offVal);
    }
}

// True only when an edge came and the level read afterwards is the expected one. A stop, a poll or
// read error and the opposite level all give false, so callers must loop and cannot tell these
// cases apart.
bool ThreadLowBatt::waitEdge(Gpio::gpio_t* line, bool expected)
{
    // Without a time limit, in slices, so that destroy() can end the wait
    // without cancelling the thread.
    int r;
    // A result of 0 means the slice ran out, so a stop request is noticed within about 200 ms.
    while ((r = Gpio::gpio_poll(line, EDGE_WAIT_SLICE_MS)) == 0)
        if (m_stopWaits.load())
            return false;
    if (r < 0) {
        if (line->error.c_errno == EINTR)
            Log << "ThreadLowBatt: poll was interrupted" << std::endl;
        else
            Log << "ThreadLowBatt: ERROR poll: " << strerror(line->error.c_errno) << std::endl;
        return false;
    }
    bool value = false;
    if (Gpio::gpio_read(line, &value) < 0) {
        Log << "ERROR reading gpio, Err: " << strerror(line->error.c_errno) << std::endl;
        return false;
    }
    return value == expected;
}

bool ThreadLowBatt::waitPowerUp()
{
    if (!m_initialized || !waitEdge(&m_statcGpio, true))
        return false;
    Log.klog("...POWER UP");
    return true;
}

bool ThreadLowBatt::waitCapacitorCharged()
{
    // The same line as in waitPowerCut(), with the opposite level: 0 tells the cut, 1 the
    // recharge. This is why init() asks for both edges on it.
    if (!m_initialized || !waitEdge(&m_lowBattGpio, true))
        return false;
    Log.klog("...CAPACITOR CHARGED");
    return true;
}

bool ThreadLowBatt::waitPowerCut()
{
    if (!m_initialized)
        return false;
    Log.klog("MONITORING POWER CUT ...");
    if (!waitEdge(&m_lowBattGpio, false))
        return false;
    Log.klog("------- POWER CUT --------");
    return true;
}

ThreadLowBatt::ThreadLowBatt() : Thread(TAG, true, LOWBATT_PRIO, LOWBATT_STACK) {}

// The lines are static, so deleting the instance also undoes init(), which must be called again
// before a new thread can see a power cut.
ThreadLowBatt::~ThreadLowBatt() { closeLines(); }

ThreadLowBatt* ThreadLowBatt::create()
{
    if (!m_pInstance) {
        const char* halt = getenv("HALT_IF_LOW_BATT");
        // Only the exact text "true" enables halting; it is read again at each creation.
        m_haltIfLowBatt = halt && strcmp(halt, "true") == 0;
        m_pInstance = new ThreadLowBatt();
        // Started after construction, so that the new thread does not run exec() on a half-built
        // object.
        m_pInstance->start();
    }
    return m_pInstance;
}

void ThreadLowBatt::destroy()
{
    // A thread handling a power cut is left alone, unless it has ended (the
    // halting path ends it).
    if (!m_pInstance || (m_lowBatt.load() && !m_pInstance->isStopped()))
        return;
    // waitEdge() and the recharge loop look at this flag, not at isStopped(). Without it join()
    // could wait for an edge that never comes.
    m_stopWaits = true;
    m_pInstance->stop();
    m_pInstance->join();
    delete m_pInstance;
    m_pInstance = nullptr;
    // Lowered only after join(), or the old thread could miss it; left raised, it would cut short
    // the waits of the next instance.
    m_stopWaits = false;
}

void ThreadLowBatt::reset()
{
    destroy();
    // destroy() kept the instance because a power cut is being handled, so its lines must stay
    // open.
    if (m_pInstance)
        return;
    // Covers lines opened by init() without a thread; after a real destroy() the destructor has
    // already closed them.
    closeLines();
    // The halting path ends with the flag still raised.
    m_lowBatt = false;
}

void ThreadLowBatt::exec()
{
    while (!Application::theEnd() && !isStopped()) {
        while (waitPowerCut()) {
            // Raised before the handling starts, since destroy() relies on it to leave this thread
            // alone.
            m_lowBatt = true;
            BoardHooks::countLowBatt();
            // Remembered now, because the answer may differ by the time power is back.
            bool wasRecording = BoardHooks::isRecording();
            if (wasRecording)
                BoardHooks::pushLowBatt();
            ledsOff();
            if (m_haltIfLowBatt) {
                turnOffDevices();
                Log << "ThreadLowBatt: halts the application" << std::endl;
                // Set before halt(), so that what it triggers finds the LOWBATT status.
                Application::setStatus(Application::LOWBATT);
                BoardHooks::halt();
                return;
            }
            // A false result may be just a falling edge or a poll error, so the wait is repeated
            // after 100 ms until the level is 1 or destroy() asks to stop.
            while (!waitCapacitorCharged() && !m_stopWaits.load())
                usleep(POLL_STEP_US);
            if (wasRecording) {
                // The interrupted recording must have ended before a new one is started.
                while (BoardHooks::isRecording())
                    usleep(POLL_STEP_US);
                BoardHooks::restartRecording();
            }
            ledsOn();
            m_lowBatt = false;
            if (Application::theEnd())
                return;
        }
        // Reached when waitPowerCut() gives false; before init() that happens at once, and the
        // pause keeps the loop from spinning.
        usleep(POLL_STEP_US);
    }
}
