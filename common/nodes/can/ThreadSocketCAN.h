#pragma once
// Companion thread of a raw CAN node. Reception: opens the interface's
// socket and sends each frame read (optionally only chosen identifiers) as
// the value "can" of the owner's first output. Transmission: opens the
// socket and ends; the owner's input thread then writes through send().

#include "nodes/Companion.h"
#include "utils/system/Thread.h"

#include <linux/can.h>

#include <atomic>
#include <cstdint>
#include <string>

class NodeData;

class ThreadSocketCAN : public Companion, public Thread
{
public:
    static constexpr int PRIORITY_IN = 7;
    static constexpr int PRIORITY_OUT = 9;
    static constexpr uint16_t MAX_CAN_IDS = 255;
    // Longest wait for a frame before the stop flag is looked at again.
    static constexpr int POLL_MS = 10;

    // Frame selection: with filterHeader, the ids in `canIds` (a list, even
    // empty) when useList, else the one id `canId`; without, every frame.
    struct Filter {
        bool filterHeader = false;
        bool useList = false;
        uint32_t canId = 0;
        uint32_t canIds[MAX_CAN_IDS + 1] = {};
        uint8_t nbCanIds = 0;
        bool passes(canid_t id) const;
    };

    ThreadSocketCAN(ThreadedNode* owner, const std::string& name, const std::string& itfName, bool directionIn,
                    bool addTs, const Filter& filter);
    ~ThreadSocketCAN() override;

    // Writes the first CanFrame value of `data` unchanged; false (and the
    // node in ERROR) without one, without socket or when the write fails.
    bool send(const NodeData* data);
    bool isOpen() const { return m_sockFd.load() >= 0; }

protected:
    void exec() override;

private:
    // The bound socket, or -1 with the node in ERROR.
    int openCanPort();
    void execIN(int fd);

    bool m_addTs;
    Filter m_filter;
    bool m_directionIn;
    // Published only once bound, so send() never uses a half-made socket.
    std::atomic<int> m_sockFd{-1};
    std::string m_itfName;
};
