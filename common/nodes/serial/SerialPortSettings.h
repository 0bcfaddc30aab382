#pragma once
// Settings of one serial port as the topology gives them, and the steps that
// turn them into an open, configured device: line-mode GPIOs, open, termios.
// Every failing step gives the reason the node reports.

#include <cstdint>
#include <string>
#include <termios.h>

namespace Json { class Value; }

struct SerialPortInfo {
    std::string portName;    // "serialport"
    std::string itfname;     // "device"
    std::string mode;        // "mode", kept for the Modbus node
    uint32_t baudrate = 0;   // "baudrate"
    uint8_t dataBits = 0;    // "databits"
    uint8_t stopBits = 0;    // "stopbits"
    std::string parityStr;   // "parity"
    std::string flowCtrlStr; // "flowcontrol"
    bool readByLine = false; // "readmode" == "ByLine"
    bool modbus = false;     // "modbus"
    std::string error;       // a setting of the wrong type or size: the configuration error
    uint8_t modbusRts = 0;   // "modbus_rts", read only with "modbus"
};

namespace SerialPortSettings {

// The settings of a serial-port node's JSON object. Numbers may come as
// strings (base 10) or numbers; a missing one reads 0, one that is not a
// whole number its field holds reads 0 with the configuration error naming
// it in `error`.
SerialPortInfo parse(const Json::Value& node);

// The termios speed of a rate; false for a rate the unit does not offer.
bool speedOf(uint32_t baudrate, speed_t& speed);

// Applies the settings to attributes already made raw; "" or the reason
// ("Invalid baudrate: 230400\n").
std::string apply(termios& tio, const SerialPortInfo& info);

// Drives the line-mode pins of "gpios" (array of {"<pin>": "<level>"}); ""
// or the reason of the first failure.
std::string setLineModeGpios(const Json::Value& gpios);

// Opens info.itfname read-write without becoming its controlling terminal
// and configures it; the descriptor, or -1 with the reason.
int open(const SerialPortInfo& info, std::string& reason);

// Opens and configures the device again (a replugged adapter) under the
// descriptor number `fd`, so that threads holding that number go on with
// the new device; false when it cannot be opened yet.
bool reopenOnto(int fd, const SerialPortInfo& info);

// The checks of node kinds that open devices of the unit: "" when the
// program runs on the unit and "model_version" (when present) names this
// unit's hardware generation, else the permanent state reason.
std::string unitCheck(const Json::Value& node);

// Microseconds per character: start bit, data bits and stop bits.
float charDurationUs(const SerialPortInfo& info);

} // namespace SerialPortSettings
