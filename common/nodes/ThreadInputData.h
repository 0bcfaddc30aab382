#pragma once
// The input thread of a node: a bounded first-in, first-out queue of message
// copies that senders fill (on their own threads) and this thread drains,
// calling the node's onInput under its node mutex. A full queue drops its
// oldest message, so a slow node never blocks its senders.
//
// A queued copy is a recycled NodeData that reads the values of one shared
// picture of the message (NodeData::MessageBlock) until its node writes it.
// The receivers of one send share one picture (SendScope). After handling a
// message the thread may watch its queue a short while before it sleeps, so
// a busy chain of nodes hands messages on without a wake-up per hop. It
// watches only while watching pays: each wait that a watch caught (or would
// have caught) earns the wake-up it saves, each one that outlasts a watch
// costs the whole watch. A node fed seldom, or in bursts that end in
// silence, sleeps at once, so an idle graph costs nothing; one that sleeps
// tries a watch every few hundred waits, in case its stream became dense.

#include "nodes/NodeData.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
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

    // The watch of the queue after a message, before sleeping. Short on
    // purpose: input threads run at real-time priority, so a long watch would
    // hold a core that lower-priority threads need.
    static constexpr uint32_t HANDOFF_WATCH_NS = 200000;
    // What a wait that ends within a watch earns: about the processor time of
    // the sleep and wake-up a watch saves.
    static constexpr int32_t WATCH_CREDIT_NS = 10000;
    void pushBomb() { push(nullptr, 0, 0); }
    // Waits for and handles one message; false ends the loop.
    bool pop();

    uint16_t pending() const;
    // False when the thread, its queue lock or its semaphore could not be made.
    bool ready() const { return m_mutexOk && m_semOk && isCreated(); }

    // Messages dropped by full queues of all nodes (shown by the system node).
    static uint32_t getInputOverflow() { return m_inputOverflow.load(std::memory_order_relaxed); }

protected:
    void exec() override;

private:
    // Watches the semaphore up to `ns`; true when a message came.
    bool watch(uint32_t ns);
    // Waits for the next message, watching first when that has paid lately;
    // false when the wait failed.
    bool awaitMessage();
    // Books a wait that lasted `waitedNs`: whether a watch (would have)
    // caught it.
    void bookWait(uint64_t waitedNs);
    // A recycled (or new) queued copy.
    NodeData* spareCopy();
    // Room for one more entry in a full ring below the bound; under the
    // queue lock.
    void growFifo();
    // Empties a copy and keeps it for reuse; the input thread gathers its
    // copies and hands them back a batch at a time.
    void recycle(NodeData* copy, bool onInputThread);

    Node* m_pOwner;
    // Ring of m_capacity entries, oldest at m_head; it grows (by doubling)
    // as far as m_FIFO_MAX_SIZE only when messages pile up.
    std::unique_ptr<InputDataMsg[]> m_inputFifo;
    uint16_t m_capacity = 0;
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
    // What watching earned lately (ns): positive, the thread watches.
    int32_t m_watchCredit = 0;
    uint32_t m_waitsSinceProbe = 0;
    bool m_mutexOk = false;
    bool m_semOk = false;

    static std::atomic<uint32_t> m_inputOverflow;
};
