#pragma once
// The input thread of a node: a bounded first-in, first-out queue of message
// copies that senders fill (on their own threads) and this thread drains,
// calling the node's onInput under its node mutex. A full queue drops its
// oldest message, so a slow node never blocks its senders.
//
// A queued copy is a recycled NodeData that reads the values of one shared
// picture of the message (NodeData::MessageBlock) until its node writes it.
// The receivers of one send share one picture (SendScope). After handling a
// message the thread watches its queue a short while before it sleeps, so a
// busy chain of nodes hands messages on without a wake-up per hop; the watch
// shrinks while messages come seldom, so an idle graph costs nothing.

#include "nodes/NodeData.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <vector>

class Node;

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

    // While one lives on a thread, the receivers of `message` pushed from
    // that thread share one picture of it, taken at the first push.
    class SendScope
    {
    public:
        explicit SendScope(const NodeData* message);
        ~SendScope();
        SendScope(const SendScope&) = delete;
        SendScope& operator=(const SendScope&) = delete;
        // A new reference to the picture of `message` for one receiver.
        static NodeData::MessageBlock* blockFor(const NodeData* message);

    private:
        const NodeData* m_message;
        NodeData::MessageBlock* m_block = nullptr;
        SendScope* m_outer;
    };

    // Longest watch of the queue after a message, before sleeping. Short on
    // purpose: input threads run at real-time priority, so a long watch on a
    // node fed at a few hundred messages a second would hold a core that
    // lower-priority threads need.
    static constexpr uint32_t HANDOFF_WATCH_MAX_NS = 200000;
    void pushBomb() { push(nullptr, 0, 0); }
    // Waits for and handles one message; false ends the loop.
    bool pop();

    uint16_t pending() const;

    // Messages dropped by full queues of all nodes (shown by the system node).
    static uint32_t getInputOverflow() { return m_inputOverflow.load(std::memory_order_relaxed); }

protected:
    void exec() override;

private:
    // Watches the semaphore up to `ns`; true when a message came.
    bool watch(uint32_t ns);
    // A recycled (or new) queued copy.
    NodeData* spareCopy();
    // Empties a copy and keeps it for reuse; the input thread gathers its
    // copies and hands them back a batch at a time.
    void recycle(NodeData* copy, bool onInputThread);

    Node* m_pOwner;
    // Ring of m_FIFO_MAX_SIZE entries, oldest at m_head.
    InputDataMsg m_inputFifo[m_FIFO_MAX_SIZE];
    uint16_t m_head = 0;
    uint16_t m_count = 0;
    mutable pthread_mutex_t m_fifoMutex;
    sem_t m_fifoSemaphore;
    // Recycled queued copies, taken by senders. A lock of its own keeps
    // senders and this thread off the queue lock for it.
    std::mutex m_spareMutex;
    std::vector<NodeData*> m_spare;
    // Copies this thread handled, not handed back yet (this thread only).
    std::vector<NodeData*> m_handled;
    // Current watch after a message; adapts to how soon messages follow.
    uint32_t m_watchNs = HANDOFF_WATCH_MAX_NS;
    bool m_mutexOk = false;
    bool m_semOk = false;

    static std::atomic<uint32_t> m_inputOverflow;
};
