#pragma once
// Transmit thread of a serial port: writes the byte messages that senders
// put on the port's queue, each whole, in queue order; a bomb message ends it.

#include "utils/system/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class Queue;
class ThreadedNode;

// A transmit-queue message (2056 bytes; it only passes between threads of
// this process).
struct SerialMsg {
    enum MsgType : uint32_t {
        MsgTypeData = 0, // bytes to write
        MsgTypeBomb = 1, // stop the transmit thread
    };
    static constexpr size_t DATA_SIZE = 2048;
    uint32_t msgType;
    char data[DATA_SIZE];
    uint32_t datalen;
};
static_assert(sizeof(SerialMsg) == 2056, "transmit queue messages are 2056 bytes");

class ThreadSerialPortOut : public Thread
{
public:
    static constexpr int RT_PRIO = 9;
    // Attempts that wrote nothing, in a row, before a message is given up.
    static constexpr unsigned MAX_STALLED_WRITES = 10;

    ThreadSerialPortOut(const std::string& name, int fd, Queue* queue, ThreadedNode* owner);

    // Writes len bytes whole; false (logged) when the device refused them.
    bool writeData(const char* data, size_t len);
    // Transmit load since the last call, over an assumed one-second period.
    float publishLoad(uint32_t baudrate);

protected:
    void exec() override;

private:
    int m_fd;
    Queue* m_pQueue;
    [[maybe_unused]] ThreadedNode* m_pOwner;
    std::atomic<uint32_t> m_writeBytes{0};
};
