#pragma once
// "wtp_serial": configures one serial port (COM1 or COM2) of a B&G WTP
// processor over NMEA 2000, then carries serial data through it. The node
// only exchanges messages named by PGN fields with NMEA 2000 input and
// output nodes: the configuration request leaves on output 2 (130823) every
// 10 s until the processor's port report (65280, input 0) confirms it;
// serial data travels as 130822 (input 1, output 1); the plain data side is
// input 3 and output 3. The processor is found by its device name on the
// bus, or given by address ("forced_addr").

#include "nodes/Node.h"

#include <cstdint>
#include <json/value.h>
#include <string>

class NodeWtpSerial : public Node
{
public:
    static constexpr unsigned CONFIG_PERIOD_S = 10;
    static constexpr uint8_t IN_OUT_PGN_65280 = 0;
    static constexpr uint8_t IN_OUT_PGN_130822 = 1;
    static constexpr uint8_t IN_OUT_PGN_130823 = 2;
    static constexpr uint8_t IN_OUT_DATA = 3;
    // What one 130822 "SerialData" field holds.
    static constexpr uint16_t SERIAL_DATA_BYTES = 200;
    static constexpr uint8_t ANY_ADDRESS = 255;

    explicit NodeWtpSerial(const Json::Value& object);
    ~NodeWtpSerial() override;

    void onCycleTick() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;

private:
    bool configure(const Json::Value& object);
    bool fromDevice(const NodeData* data) const;
    void sendRequest();
    void sendData(const NodeDataValue& opaque);

    bool m_configured = false;
    std::string m_name;
    uint16_t m_nbConfigCycle = CONFIG_PERIOD_S * 10;
    uint16_t m_configCount = 0;
    bool m_initialized = false;
    bool m_inputDir = true;
    std::string m_canName;
    uint8_t m_SA = ANY_ADDRESS;
    uint8_t m_forcedAddr = 0;
    std::string m_deviceName;
    uint8_t m_instance = 0;
    uint8_t m_port = 0;
    std::string m_portStr = "COM1";
    uint8_t m_baudrate = 0, m_dataBits = 0, m_stopBits = 0, m_parity = 0, m_protocol = 0, m_outMode = 0;
    bool m_funcDisabled = false;
};
