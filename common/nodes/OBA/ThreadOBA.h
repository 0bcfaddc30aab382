#pragma once
// Receiver of the on-board assistant's UDP messages: one datagram of at most
// MAX_MSG_LEN bytes is one text message. The sail plan goes into the owner's
// output 0 buffer, the phase record into output 1 (private records "Sails"
// and "Phase" when the owner has no such output), and each changed record is
// handed to the owner through onCompanionSend.

#include "nodes/Companion.h"
#include "nodes/NodeData.h"
#include "nodes/OBA/OBAMessage.h"
#include "utils/system/Thread.h"

#include <cstddef>
#include <cstdint>
#include <string>

class ThreadOBA : public Companion, public Thread
{
public:
    static constexpr size_t MAX_MSG_LEN = 512;
    static constexpr int PRIORITY = 7;
    static constexpr int WAIT_MS = 100;

    ThreadOBA(const std::string& name, ThreadedNode* owner, uint16_t port);
    ~ThreadOBA() override;

    const NodeData* sailData() const { return m_sailData; }
    const NodeData* phaseData() const { return m_phaseData; }

protected:
    void exec() override;

private:
    bool createSrvSock();
    void waitMsg();
    void handle(const char* bytes, size_t len);
    void publishSails();
    void publishPhase();
    void hand(NodeData* data);

    NodeData m_ownSails;
    NodeData m_ownPhase;
    NodeData* m_sailData;
    NodeData* m_phaseData;
    OBAMessage::Sails m_sails;
    OBAMessage::Phase m_phase;
    int m_srvSock = -1;
    uint16_t m_port;
    // A read failed: the next message sets OPERATIONAL again.
    bool m_readFailed = false;
};
