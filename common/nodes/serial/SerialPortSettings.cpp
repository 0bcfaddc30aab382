/*
 * Turns a port's JSON settings into an open, configured descriptor. parse only collects values and
 * notes type or size errors, while apply decides whether the port can take them. open joins raw
 * mode, apply and tcsetattr, and reopenOnto goes through open again, so a replugged device is set
 * up by the same steps. In the functions that return a reason, empty text means success. Nothing
 * is stored here between calls except the constant rate table.
 */
#include "nodes/serial/SerialPortSettings.h"

#include "nodes/BoardCheck.h"
#include "nodes/NodeSettings.h"
#include "utils/gpio/Gpio.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

namespace {

// A missing or non-text member gives an empty string. For "parity" and "flowcontrol" there is no
// default behind it: apply refuses the empty text, so "None" has to be written out.
std::string text(const Json::Value& node, const char* key)
{
    return node.isMember(key) && node[key].isString() ? node[key].asString() : std::string();
}

struct Rate {
    uint32_t rate;
    speed_t speed;
};
// The rates the unit offers, 1800 included.
const Rate RATES[] = {
    {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

// Reads errno, so it must be called right after the failing call, before a close can overwrite it.
std::string sysError(const char* what) { return std::string(what) + strerror(errno) + "\n"; }

} // namespace

namespace SerialPortSettings {

SerialPortInfo parse(const Json::Value& node)
{
    SerialPortInfo info;
    info.portName = text(node, "serialport");
    info.itfname = text(node, "device");
    info.mode = text(node, "mode");
    // Checked before they are narrowed, so that no rate or size wraps onto
    // one the port accepts ("4294976896" is not 9600); a number the field
    // holds but the port does not take is refused when the port is set up.
    info.baudrate = uint32_t(NodeSettings::integer(node, "baudrate", 0, UINT32_MAX, 0, info.error));
    info.dataBits = uint8_t(NodeSettings::integer(node, "databits", 0, UINT8_MAX, 0, info.error));
    info.stopBits = uint8_t(NodeSettings::integer(node, "stopbits", 0, UINT8_MAX, 0, info.error));
    info.parityStr = text(node, "parity");
    info.flowCtrlStr = text(node, "flowcontrol");
    info.readByLine = text(node, "readmode") == "ByLine";
    if (node.isMember("modbus")) {
        NodeSettings::flag(node, "modbus", false, info.modbus, info.error);
        info.modbusRts = uint8_t(NodeSettings::integer(node, "modbus_rts", 0, UINT8_MAX, 0, info.error));
    }
    return info;
}

// On false, speed is left unset, so callers must test the result before using it.
bool speedOf(uint32_t baudrate, speed_t& speed)
{
    for (const Rate& r : RATES) {
        if (r.rate == baudrate) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

// Stops at the first setting it refuses, with the earlier ones already written to tio. The caller
// must then drop tio, as open does by closing the device.
std::string apply(termios& tio, const SerialPortInfo& info)
{
    speed_t speed;
    if (!speedOf(info.baudrate, speed))
        return "Invalid baudrate: " + std::to_string(info.baudrate) + "\n";
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);

    static const tcflag_t SIZES[] = {CS5, CS6, CS7, CS8};
    // This range also protects the table index below: 5 picks entry 0 (CS5) and 8 picks entry 3
    // (CS8). A missing "databits" arrives as 0 and is refused here.
    if (info.dataBits < 5 || info.dataBits > 8)
        return "Invalid data bits: " + std::to_string(info.dataBits) + "\n";
    // CSIZE covers several bits, so the old size is cleared first; otherwise its bits would mix
    // with the new ones.
    tio.c_cflag = (tio.c_cflag & ~tcflag_t(CSIZE)) | SIZES[info.dataBits - 5];

    if (info.stopBits == 1)
        tio.c_cflag &= ~tcflag_t(CSTOPB);
    else if (info.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    else
        return "Invalid stop bits: " + std::to_string(info.stopBits) + "\n";

    if (info.parityStr == "None") {
        tio.c_cflag &= ~tcflag_t(PARENB);
    } else if (info.parityStr == "Even") {
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~tcflag_t(PARODD);
    } else if (info.parityStr == "Odd") {
        tio.c_cflag |= PARENB | PARODD;
    } else {
        return "Invalid parity: " + info.parityStr + "\n";
    }

    // cfmakeraw clears IXON but leaves IXOFF, IXANY and CRTSCTS as the device had them, so "None"
    // has to clear them itself.
    if (info.flowCtrlStr == "None") {
        tio.c_cflag &= ~tcflag_t(CRTSCTS);
        tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    } else if (info.flowCtrlStr == "XON/XOFF") {
        tio.c_iflag |= IXON | IXOFF | IXANY;
    } else if (info.flowCtrlStr == "RTS/CTS") {
        tio.c_cflag |= CRTSCTS;
    } else {
        return "Invalid flow control: " + info.flowCtrlStr + "\n";
    }

    // The raw mode set earlier turned ICRNL off, so a carriage return is not turned into the
    // newline that ends a line.
    if (info.readByLine) {
        // Each read returns at most one line.
        tio.c_lflag |= ICANON;
    } else {
        // A read returns once a byte came and the line stayed quiet 0.1 s.
        tio.c_lflag &= ~tcflag_t(ICANON);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 1;
    }
    return std::string();
}

std::string setLineModeGpios(const Json::Value& gpios)
{
    // A missing "gpios" is null, not an array, and simply means there are no pins to drive.
    if (!gpios.isArray())
        return std::string();
    for (const Json::Value& element : gpios) {
        if (!element.isObject())
            continue;
        // Member names in text order (jsoncpp keeps them sorted).
        for (const std::string& name : element.getMemberNames()) {
            // A pin is named by its number; its level is a number, a
            // Boolean or a number written as text. Anything else is named
            // before any line is driven from it.
            unsigned pin = 0;
            if (!Gpio::pin_number(name, pin))
                return "Configuration error: \"gpios\" names no GPIO number: \"" + NodeSettings::shown(Json::Value(name)) +
                       "\"\n";
            const Json::Value& v = element[name];
            // Null passes and counts as low. Infinite and NaN values are refused, since they have
            // no whole-number level.
            if (!v.isString() && !v.isBool() && !v.isNull() && !(v.isNumeric() && std::isfinite(v.asDouble())))
                return "Configuration error: \"gpios\" level of GPIO " + std::to_string(pin) + " is not a number: " +
                       NodeSettings::shown(v) + "\n";
            // "1" and true give high, "0" and null give low. A number counts by its whole part, so
            // 0.5 is low while 1.7 and -1 are high.
            const bool level = v.isString() ? strtol(v.asCString(), nullptr, 10) != 0
                                            : v.isNumeric() ? std::fabs(v.asDouble()) >= 1 // as a whole number
                                                            : v.isBool() && v.asBool();
            Gpio::gpio_t gpio;
            if (Gpio::gpio_open(&gpio, pin, Gpio::GPIO_DIR_OUT) < 0)
                return "ERROR opening GPIO " + std::to_string(pin) + "\n";
            int rc = Gpio::gpio_write(&gpio, level);
            // Closed before rc is looked at, so a failed write releases the pin too.
            Gpio::gpio_close(&gpio);
            if (rc < 0)
                return "ERROR writing GPIO " + std::to_string(pin) + " at " + (level ? "1" : "0") + "\n";
        }
    }
    return std::string();
}

int open(const SerialPortInfo& info, std::string& reason)
{
    int fd = ::open(info.itfname.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = "ERROR opening serial device " + info.itfname + ": " + strerror(errno) + "\n";
        return -1;
    }
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        reason = sysError("Error getting serial port attributes: ");
        ::close(fd);
        return -1;
    }
    // Must come before apply: cfmakeraw sets eight data bits and clears parity and ICANON, so
    // running it afterwards would undo the data size, the parity and the line mode.
    cfmakeraw(&tio);
    reason = apply(tio, info);
    // Nothing is written to the device unless apply accepted every setting.
    if (reason.empty() && tcsetattr(fd, TCSANOW, &tio) != 0)
        reason = sysError("Error setting serial port attributes: ");
    if (!reason.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool reopenOnto(int fd, const SerialPortInfo& info)
{
    std::string reason;
    // A separate descriptor is opened first, so a failed attempt leaves fd as it was and the
    // caller can simply try again later.
    int fresh = open(info, reason);
    if (fresh < 0)
        return false;
    // dup2 closes the old device and puts the new one under the same number in one step, so no
    // other open in the process can take that number in between. The extra descriptor is then no
    // longer needed.
    int rc = dup2(fresh, fd);
    ::close(fresh);
    return rc >= 0;
}

std::string unitCheck(const Json::Value& node)
{
    return BoardCheck::refusal(node);
}

float charDurationUs(const SerialPortInfo& info)
{
    // Avoids dividing by zero when the rate is missing. At 9600 baud with 8 data bits and 1 stop
    // bit, the result is 10 x 1000000 / 9600, about 1042 microseconds.
    if (info.baudrate == 0)
        return 0.0f;
    return float(info.dataBits + info.stopBits + 1) * 1000000.0f / float(info.baudrate);
}

} // namespace SerialPortSettings
