/*
 * Takes messages from the port's queue and writes them to the device one at a time. A failed write
 * only loses the rest of its message: the loop goes on, and reopening is left to the receive
 * thread, which keeps the descriptor number.
 */
#include "nodes/serial/ThreadSerialPortOut.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/Queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

ThreadSerialPortOut::ThreadSerialPortOut(const std::string& name, int fd, Queue* queue, ThreadedNode* owner)
    : Thread(name, true, RT_PRIO), m_fd(fd), m_pQueue(queue), m_pOwner(owner)
{
}

bool ThreadSerialPortOut::writeData(const char* data, size_t len)
{
    size_t done = 0;
    unsigned stalled = 0;
    while (done < len) {
        // A write may take only part: if 60 of 100 bytes go out, the next pass offers the 40 left.
        ssize_t n = write(m_fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Log << "serial port write error:" << strerror(errno) << std::endl;
            break;
        }
        if (n == 0) {
            // A device that takes nothing several times in a row is given up
            // on, like a failed write, instead of spinning.
            if (++stalled >= MAX_STALLED_WRITES) {
                Log << "serial port write error:" << "device takes no more bytes" << std::endl;
                break;
            }
            Utils::monotonicSleepUs(10000);
            continue;
        }
        stalled = 0;
        done += size_t(n);
    }
    // Bytes sent before a failure count towards the load too.
    m_writeBytes.fetch_add(uint32_t(done));
    return done == len;
}

float ThreadSerialPortOut::publishLoad(uint32_t baudrate)
{
    uint32_t bytes = m_writeBytes.exchange(0);
    // Assumes one call per second: 480 bytes at 9600 baud give 50.
    return baudrate ? float(double(bytes) * 1000.0 / double(baudrate)) : 0.0f;
}

void ThreadSerialPortOut::exec()
{
    SerialMsg msg;
    if (!m_pQueue)
        return;
    while (!Application::theEnd() && !isStopped()) {
        if (!m_pQueue->recv(&msg, sizeof(msg)))
            continue;
        // The message pushed by pushBomb ends the thread here.
        if (msg.msgType != SerialMsg::MsgTypeData)
            break;
        // The length is capped so that a larger datalen cannot read past msg.data.
        writeData(msg.data, std::min<size_t>(msg.datalen, SerialMsg::DATA_SIZE));
    }
}
