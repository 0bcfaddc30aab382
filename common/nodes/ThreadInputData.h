#pragma once
// The input thread of a node: a bounded first-in, first-out queue of message
// copies that senders fill (on their own threads) and this thread drains,
// calling the node's onInput under its node mutex. A full queue drops its
// oldest message, so a slow node never blocks its senders.

#include "utils/system/Thread.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>
#include <string>

class Node;
class NodeData;

struct InputDataMsg {
    NodeData* pNodeData = nullptr; // owned copy; null for the wake-up message
    uint8_t input = 0;
    uint8_t channel = 0;
};

class ThreadInputData : public Thread
{
public:
    static constexpr uint16_t m_FIFO_MAX_SIZE = 512;
    static constexpr int PRIORITY = 11;
    static constexpr size_t STACK_SIZE = 262144;

    ThreadInputData(const std::string& uniqueName, Node* owner);
    ~ThreadInputData() override;

    // Queues a copy of `message` (null: the wake-up message); false when the
    // oldest queued message had to be dropped to make room.
    bool push(const NodeData* message, uint8_t input, uint8_t channel);
    void pushBomb() { push(nullptr, 0, 0); }
    // Waits for and handles one message; false ends the loop.
    bool pop();

    uint16_t pending() const;

    // Messages dropped by full queues of all nodes (shown by the system node).
    static uint32_t getInputOverflow() { return m_inputOverflow.load(std::memory_order_relaxed); }

protected:
    void exec() override;

private:
    Node* m_pOwner;
    // Ring of m_FIFO_MAX_SIZE entries, oldest at m_head.
    InputDataMsg m_inputFifo[m_FIFO_MAX_SIZE];
    uint16_t m_head = 0;
    uint16_t m_count = 0;
    mutable pthread_mutex_t m_fifoMutex;
    sem_t m_fifoSemaphore;
    bool m_mutexOk = false;
    bool m_semOk = false;

    static std::atomic<uint32_t> m_inputOverflow;
};
