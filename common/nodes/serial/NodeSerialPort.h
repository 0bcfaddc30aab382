#pragma once
// "serial-port": owns one serial device of the unit. Drives its line-mode
// GPIOs, opens and configures it, and runs its receive thread (chunks go to
// the receivers registered by "serial in" nodes) and transmit thread (fed
// through the port's queue by "serial out" nodes). Every second it reports
// the port's receive and transmit load. With "modbus" it only keeps the
// settings for the Modbus node.

#include "nodes/ThreadedNode.h"
#include "nodes/serial/SerialPortSettings.h"
#include "nodes/serial/ThreadSerialPortIn.h"
#include "nodes/serial/ThreadSerialPortOut.h"

#include <cstdint>
#include <mutex>
#include <string>

class Queue;
class ScalarUcDataValue;
struct PredefValues;

class NodeSerialPort : public ThreadedNode
{
public:
    static constexpr const char* QUEUE_NAME = "/SERIAL_QUEUE_";
    static constexpr size_t QUEUE_MSG_SIZE = sizeof(SerialMsg);
    static constexpr long QUEUE_SIZE = 1024;
    static constexpr uint8_t MAX_SERIAL_PORT = 8;
    typedef SerialMsg Msg;

    explicit NodeSerialPort(const Json::Value& value);
    ~NodeSerialPort() override;

    static NodeSerialPort* getInstance(uint8_t n);
    static uint8_t getCount();
    // One pick-list entry per registered port: its name and its index.
    static void getListAsPdv(PredefValues& list);

    void onStart() override;
    void onStop() override;
    void onCycleTick() override;
    bool connect() override;

    void setRcvCallBack(serialRcvCb cb, void* arg);
    bool pushBomb();

    uint8_t getInstanceNbr() const { return m_instanceNbr; }
    int getFD() const { return m_fd; }
    Queue* getQueue() const { return m_pQueue; }
    const SerialPortInfo& getInfo() const { return m_serialPortInfo; }
    const std::string& getPortName() const { return m_serialPortInfo.portName; }
    const std::string& getItfName() const { return m_serialPortInfo.itfname; }
    const std::string& getMode() const { return m_serialPortInfo.mode; }
    uint32_t getBaudrate() const { return m_serialPortInfo.baudrate; }
    uint8_t getDataBits() const { return m_serialPortInfo.dataBits; }
    uint8_t getStopBits() const { return m_serialPortInfo.stopBits; }
    const std::string& getParity() const { return m_serialPortInfo.parityStr; }
    uint8_t getModbusRts() const { return m_serialPortInfo.modbusRts; }

    // Applies a new speed to the open device; false (state ERROR) when refused.
    bool updateBaudrate(uint32_t newRate);

private:
    void construct();
    void stopThreads();

    bool m_once = false;
    // The settings in use. A change of rate (cycle thread) and a reopen
    // after a replug (receive thread) hold m_deviceMutex, so the reopened
    // device gets the rate in use and a change is never applied to the
    // device being replaced only.
    SerialPortInfo m_serialPortInfo;
    std::mutex m_deviceMutex;
    int m_fd = -1;
    Queue* m_pQueue = nullptr;
    ThreadSerialPortIn* m_pThreadSerialPortIn = nullptr;
    ThreadSerialPortOut* m_pThreadSerialPortOut = nullptr;
    uint8_t m_statTimeCnt = 0;
    uint8_t m_instanceNbr = MAX_SERIAL_PORT; // none
    bool m_webApp = false;
    bool m_threadsStopped = false;
    ScalarUcDataValue* m_ucBaudrate = nullptr;

    static NodeSerialPort* pInstance[MAX_SERIAL_PORT];
    static uint8_t nodeSerialPortCnt;
};
