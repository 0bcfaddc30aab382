/*
 * Sets up one serial device in a fixed order: unit check, settings, registry slot, GPIOs, device,
 * then the queue and both threads, which exist only if the steps before them succeeded. That is
 * why later methods test the pointers or m_fd before using them. onStart starts the threads, and
 * stopThreads ends them before the destructor frees the descriptor and queue they use. The static
 * registry gives access to the ports by index. The device behind the descriptor can change speed
 * or be replaced while running, both under m_deviceMutex.
 */
#include "nodes/serial/NodeSerialPort.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/UcDataValue.h"
#include "nodes/system/NodeSystem.h"
#include "utils/Utils.h"
#include "utils/system/Queue.h"

#include <cerrno>
#include <cstring>
#include <json/json.h>
#include <termios.h>
#include <unistd.h>

NodeSerialPort* NodeSerialPort::pInstance[MAX_SERIAL_PORT] = {};
uint8_t NodeSerialPort::nodeSerialPortCnt = 0;

CORVANE_NODE_KIND(NodeSerialPort, "serial-port");

NodeSerialPort::NodeSerialPort(const Json::Value& value) : ThreadedNode(value) { construct(); }

void NodeSerialPort::construct()
{
    // "revision" is read and ignored.
    std::string unit = SerialPortSettings::unitCheck(m_value);
    if (!unit.empty()) {
        setState(ERROR, unit, true);
        return;
    }
    m_serialPortInfo = SerialPortSettings::parse(m_value);
    // Compared before registration, so a refused duplicate takes no slot and keeps m_instanceNbr
    // at MAX_SERIAL_PORT.
    for (uint8_t i = 0; i < nodeSerialPortCnt; ++i) {
        if (pInstance[i] && pInstance[i]->getPortName() == m_serialPortInfo.portName) {
            setState(ERROR, "Conflicting serial port config detected", true);
            return;
        }
    }
    // The slot is taken before the remaining checks, so a port with a bad setting is still found
    // by index and its name still blocks a duplicate.
    if (nodeSerialPortCnt < MAX_SERIAL_PORT) {
        m_instanceNbr = nodeSerialPortCnt;
        pInstance[nodeSerialPortCnt++] = this;
    }
    std::string error;
    if (!NodeSettings::flag(m_value, "webapp", false, m_webApp, error)) {
        setState(ERROR, error, true);
        return;
    }
    if (!m_serialPortInfo.error.empty()) {
        setState(ERROR, m_serialPortInfo.error, true);
        return;
    }
    // A Modbus port ends here with m_fd at -1 and neither queue nor threads, so onCycleTick and
    // updateBaudrate return at once for it.
    if (m_serialPortInfo.modbus)
        return;

    // The line mode is set before the device is opened; if a pin fails, the device is not opened
    // at all.
    std::string reason = SerialPortSettings::setLineModeGpios(m_value["gpios"]);
    if (reason.empty())
        m_fd = SerialPortSettings::open(m_serialPortInfo, reason);
    if (!reason.empty()) {
        setState(ERROR, reason, true);
        return;
    }

    m_pQueue = new Queue(QUEUE_NAME + m_serialPortInfo.portName, QUEUE_SIZE, long(QUEUE_MSG_SIZE), false, true);
    m_pThreadSerialPortIn =
        new ThreadSerialPortIn("SerialPortIn-" + m_serialPortInfo.portName, m_fd, this, m_serialPortInfo);
    m_pThreadSerialPortIn->setReopenFn([this](int fd) {
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        return SerialPortSettings::reopenOnto(fd, m_serialPortInfo);
    });
    // Runs on the receive thread after the reopen function has returned, so m_deviceMutex is no
    // longer held when the state changes.
    m_pThreadSerialPortIn->setLinkHook([this](bool lost) {
        if (lost)
            setState(ERROR, "Serial port lost, reopening", false);
        else
            setState(OPERATIONAL, "", false);
    });
    m_pThreadSerialPortOut =
        new ThreadSerialPortOut("SerialPortOut-" + m_serialPortInfo.portName, m_fd, m_pQueue, this);
}

NodeSerialPort::~NodeSerialPort()
{
    // Both threads must be joined first: they use m_fd and the queue, and waking the transmit
    // thread needs the queue alive.
    stopThreads();
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    delete m_pThreadSerialPortIn;
    delete m_pQueue;
    delete m_pThreadSerialPortOut;
    delete m_ucBaudrate;
    // Other ports keep their index, so a hole may stay. Only empty slots at the end are trimmed:
    // with ports 0, 1 and 2, destroying 1 leaves the count at 3, and destroying 2 afterwards
    // lowers it to 1.
    if (m_instanceNbr < MAX_SERIAL_PORT && pInstance[m_instanceNbr] == this)
        pInstance[m_instanceNbr] = nullptr;
    // A later deployment in this process starts from an empty registry.
    while (nodeSerialPortCnt > 0 && !pInstance[nodeSerialPortCnt - 1])
        --nodeSerialPortCnt;
}

// Null for an index past the count and also for a hole left by a destroyed port, so callers
// looping up to getCount must check each result.
NodeSerialPort* NodeSerialPort::getInstance(uint8_t n) { return n < nodeSerialPortCnt ? pInstance[n] : nullptr; }

uint8_t NodeSerialPort::getCount() { return nodeSerialPortCnt; }

void NodeSerialPort::getListAsPdv(PredefValues& list)
{
    for (uint8_t i = 0; i < nodeSerialPortCnt && list.nbPv < PredefValues::MAX_PREDEF_VALUES; ++i)
        if (pInstance[i])
            list.add(pInstance[i]->getPortName(), int32_t(i));
}

bool NodeSerialPort::connect()
{
    if (m_webApp && !disabled() && getState() != ERROR) {
        PredefValues rates;
        // Keep these rates within the RATES table of SerialPortSettings.cpp, because
        // updateBaudrate refuses a rate that speedOf does not know.
        for (uint32_t rate : {300u, 600u, 1200u, 1800u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u})
            rates.add(std::to_string(rate), int32_t(rate));
        m_ucBaudrate = declareScalarUcDataValue("Baudrate", true, int32_t(m_serialPortInfo.baudrate), 300, 115200,
                                                300, rates);
        // A rate saved earlier wins over the topology's.
        if (m_ucBaudrate && uint32_t(m_ucBaudrate->asInteger()) != m_serialPortInfo.baudrate)
            updateBaudrate(uint32_t(m_ucBaudrate->asInteger()));
    }
    return ThreadedNode::connect();
}

void NodeSerialPort::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadSerialPortIn)
        m_pThreadSerialPortIn->start();
    if (m_pThreadSerialPortOut)
        m_pThreadSerialPortOut->start();
}

void NodeSerialPort::stopThreads()
{
    // Both onStop and the destructor come here; the flag makes the second call do nothing.
    if (m_threadsStopped)
        return;
    m_threadsStopped = true;
    if (m_pThreadSerialPortIn) {
        m_pThreadSerialPortIn->stop();
        m_pThreadSerialPortIn->join();
    }
    if (m_pThreadSerialPortOut) {
        bool running = m_pThreadSerialPortOut->hasStarted();
        m_pThreadSerialPortOut->stop();
        // The stop flag is not seen while the transmit thread waits for a message, so one is sent
        // to wake it. For a thread that never started, nobody would take it from the queue.
        if (running)
            pushBomb();
        m_pThreadSerialPortOut->join();
    }
}

void NodeSerialPort::onStop()
{
    ThreadedNode::onStop();
    stopThreads();
}

bool NodeSerialPort::pushBomb()
{
    if (!m_pQueue)
        return false;
    Msg msg{};
    msg.msgType = Msg::MsgTypeBomb;
    return m_pQueue->send(&msg, sizeof(msg), 0);
}

void NodeSerialPort::setRcvCallBack(serialRcvCb cb, void* arg)
{
    if (m_pThreadSerialPortIn)
        m_pThreadSerialPortIn->setRcvCallBack(cb, arg);
}

void NodeSerialPort::onCycleTick()
{
    if (m_fd < 0)
        return;
    // Reported once only, so that later ticks do not overwrite an ERROR set by the link hook or by
    // a refused rate.
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
    // Ten ticks make up the one-second period. The transmit load relies on it, since its
    // publishLoad measures no elapsed time.
    if (++m_statTimeCnt < 10)
        return;
    m_statTimeCnt = 0;
    uint32_t baud = m_serialPortInfo.baudrate;
    float in = m_pThreadSerialPortIn ? m_pThreadSerialPortIn->publishLoad(baud) : 0.0f;
    float out = m_pThreadSerialPortOut ? m_pThreadSerialPortOut->publishLoad(baud) : 0.0f;
    NodeSystem::setSerialLoad(in, m_serialPortInfo.portName, true);
    NodeSystem::setSerialLoad(out, m_serialPortInfo.portName, false);
    // A refused rate leaves m_serialPortInfo.baudrate unchanged, so the two still differ and the
    // next period tries again.
    if (m_ucBaudrate && uint32_t(m_ucBaudrate->asInteger()) != m_serialPortInfo.baudrate)
        updateBaudrate(uint32_t(m_ucBaudrate->asInteger()));
}

bool NodeSerialPort::updateBaudrate(uint32_t newRate)
{
    if (m_fd < 0)
        return false;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        termios tio;
        speed_t speed;
        if (tcgetattr(m_fd, &tio) != 0) {
            reason = std::string("Error getting serial port attributes: ") + strerror(errno) + "\n";
        } else if (!SerialPortSettings::speedOf(newRate, speed)) {
            reason = "Invalid baudrate: " + std::to_string(newRate) + "\n";
        } else {
            // Only the speed changes; the other attributes are written back as just read.
            // TCSAFLUSH lets pending output leave at the old speed and drops unread input. The
            // stored rate follows only on success, so it keeps matching the device.
            cfsetispeed(&tio, speed);
            cfsetospeed(&tio, speed);
            if (tcsetattr(m_fd, TCSAFLUSH, &tio) != 0)
                reason = std::string("Error setting serial port attributes: ") + strerror(errno) + "\n";
            else
                m_serialPortInfo.baudrate = newRate;
        }
    }
    if (!reason.empty()) {
        setState(ERROR, reason, false);
        return false;
    }
    return true;
}
