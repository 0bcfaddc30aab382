#include "nodes/ThreadInputData.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/Node.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>

#include <cerrno>
#include <sched.h>

namespace {
thread_local ThreadInputData::SendScope* t_sendScope = nullptr;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

uint64_t monotonicNs()
{
    timespec ts;
    Utils::now_monotonic(&ts);
    return Utils::timespec2nsec(&ts);
}

// The queue lock is held for a few instructions. A priority-inheriting
// mutex that is found taken costs a system call on both sides, so a sender
// and the input thread first try it a few times before blocking on it.
class QueueLock
{
public:
    explicit QueueLock(pthread_mutex_t& m) : m_m(m)
    {
        for (int turn = 0; turn < 200; ++turn) {
            if (pthread_mutex_trylock(&m_m) == 0)
                return;
            cpuRelax();
        }
        pthread_mutex_lock(&m_m);
    }
    ~QueueLock() { pthread_mutex_unlock(&m_m); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    pthread_mutex_t& m_m;
};

// Queued copies kept for reuse per input thread: as many as the queue holds.
constexpr size_t MAX_SPARE_COPIES = ThreadInputData::m_FIFO_MAX_SIZE;
// Handled copies go back to the senders' reach this many at a time.
constexpr size_t HANDBACK_BATCH = 32;
// Bounds of the watch credit: a stream that stops costs at most two watches,
// and a node that watched in vain comes back after twenty quick messages.
constexpr int32_t WATCH_CREDIT_MAX = 2 * int32_t(ThreadInputData::HANDOFF_WATCH_NS);
constexpr int32_t WATCH_CREDIT_MIN = -int32_t(ThreadInputData::HANDOFF_WATCH_NS);
// Waits between two tries of a thread that does not watch.
constexpr uint32_t WATCH_PROBE_EVERY = 256;
} // namespace

ThreadInputData::SendScope::SendScope(const NodeData* message) : m_message(message), m_outer(t_sendScope)
{
    t_sendScope = this;
}

ThreadInputData::SendScope::~SendScope()
{
    t_sendScope = m_outer;
    if (m_block)
        NodeData::releaseMessageBlock(m_block);
}

NodeData::MessageBlock* ThreadInputData::SendScope::blockFor(const NodeData* message)
{
    SendScope* scope = t_sendScope;
    if (!scope || scope->m_message != message)
        return message->acquireMessageBlock();
    if (!scope->m_block)
        scope->m_block = message->acquireMessageBlock();
    NodeData::retainMessageBlock(scope->m_block);
    return scope->m_block;
}

std::atomic<uint32_t> ThreadInputData::m_inputOverflow{0};

ThreadInputData::ThreadInputData(const std::string& uniqueName, Node* owner)
    : Thread("In-" + uniqueName, true, PRIORITY, STACK_SIZE), m_pOwner(owner)
{
    if (MutexAttr::pthread_mutex_robust_init(&m_fifoMutex) == 0)
        m_mutexOk = true;
    else
        Application::notifyConstructorError("ThreadInputData:ThreadInputData: failed to initialize m_fifoMutex\n");
    if (sem_init(&m_fifoSemaphore, 0, 0) == 0)
        m_semOk = true;
    else
        Application::notifyConstructorError("ThreadInputData:ThreadInputData: failed to initialize m_fifoSemaphore\n");
}

ThreadInputData::~ThreadInputData()
{
    if (m_mutexOk)
        pthread_mutex_lock(&m_fifoMutex);
    for (uint16_t i = 0; i < m_count; ++i) {
        InputDataMsg& msg = m_inputFifo[(m_head + i) % m_capacity];
        delete msg.pNodeData;
        msg.pNodeData = nullptr;
    }
    m_count = 0;
    for (NodeData* copy : m_spare)
        delete copy;
    m_spare.clear();
    for (NodeData* copy : m_handled)
        delete copy;
    m_handled.clear();
    if (m_mutexOk) {
        pthread_mutex_unlock(&m_fifoMutex);
        pthread_mutex_destroy(&m_fifoMutex);
    }
    if (m_semOk)
        sem_destroy(&m_fifoSemaphore);
}

uint16_t ThreadInputData::pending() const
{
    MutexLock lock(m_fifoMutex);
    return m_count;
}

NodeData* ThreadInputData::spareCopy()
{
    {
        std::lock_guard<std::mutex> lock(m_spareMutex);
        if (!m_spare.empty()) {
            NodeData* copy = m_spare.back();
            m_spare.pop_back();
            return copy;
        }
    }
    return new NodeData();
}

void ThreadInputData::recycle(NodeData* copy, bool onInputThread)
{
    if (!copy)
        return;
    copy->recycleMessage();
    if (onInputThread) {
        m_handled.push_back(copy);
        if (m_handled.size() < HANDBACK_BATCH)
            return;
    }
    std::vector<NodeData*> surplus;
    {
        std::lock_guard<std::mutex> lock(m_spareMutex);
        auto keep = [&](NodeData* c) {
            if (m_spare.size() < MAX_SPARE_COPIES)
                m_spare.push_back(c);
            else
                surplus.push_back(c);
        };
        if (onInputThread) {
            for (NodeData* c : m_handled)
                keep(c);
        } else {
            keep(copy);
        }
    }
    if (onInputThread)
        m_handled.clear();
    for (NodeData* c : surplus)
        delete c;
}

void ThreadInputData::growFifo()
{
    // Most nodes never hold more than a few messages at once.
    const uint16_t capacity = uint16_t(std::min<unsigned>(m_FIFO_MAX_SIZE, m_capacity ? 2u * m_capacity : 8u));
    std::unique_ptr<InputDataMsg[]> ring(new InputDataMsg[capacity]);
    for (uint16_t i = 0; i < m_count; ++i)
        ring[i] = m_inputFifo[(m_head + i) % m_capacity];
    m_inputFifo = std::move(ring);
    m_capacity = capacity;
    m_head = 0;
}

bool ThreadInputData::push(const NodeData* message, uint8_t input, uint8_t channel)
{
    // The copy is made outside the queue lock: a recycled group that reads
    // the send's shared picture of the values.
    NodeData* copy = nullptr;
    if (message) {
        copy = spareCopy();
        copy->adoptMessage(*message, SendScope::blockFor(message));
    }
    NodeData* dropped = nullptr;
    bool full = false;
    {
        QueueLock lock(m_fifoMutex);
        if (m_count >= m_FIFO_MAX_SIZE) {
            m_inputOverflow.fetch_add(1, std::memory_order_relaxed);
            dropped = m_inputFifo[m_head].pNodeData;
            m_inputFifo[m_head].pNodeData = nullptr;
            m_head = uint16_t((m_head + 1) % m_capacity);
            --m_count;
            full = true;
        } else if (m_count == m_capacity) {
            growFifo();
        }
        m_inputFifo[(m_head + m_count) % m_capacity] = InputDataMsg{copy, input, channel};
        ++m_count;
    }
    // The semaphore counts the queued messages (a drop keeps the count). It
    // is posted after the unlock: the woken thread, often of higher
    // priority, then finds the queue free instead of blocking on it at once.
    if (!full && m_semOk)
        sem_post(&m_fifoSemaphore);
    recycle(dropped, false);
    return !full;
}

void ThreadInputData::exec()
{
    if (!m_pOwner)
        return;
    while (!Application::theEnd())
        if (!pop())
            break;
}

bool ThreadInputData::watch(uint32_t ns)
{
    const uint64_t deadline = monotonicNs() + ns;
    for (unsigned turn = 0;; ++turn) {
        if (sem_trywait(&m_fifoSemaphore) == 0)
            return true;
        if (isStopped() || monotonicNs() >= deadline)
            return false;
        if (turn < 64) {
            for (int k = 0; k < 16; ++k)
                cpuRelax();
            continue;
        }
        // Past the first microseconds: let other threads of this core run.
        sched_yield();
    }
}

void ThreadInputData::bookWait(uint64_t waitedNs)
{
    int32_t credit = m_watchCredit;
    if (waitedNs <= HANDOFF_WATCH_NS)
        credit = std::min(WATCH_CREDIT_MAX, credit + WATCH_CREDIT_NS);
    else
        credit = std::max(WATCH_CREDIT_MIN, credit - int32_t(HANDOFF_WATCH_NS));
    m_watchCredit = credit;
}

bool ThreadInputData::awaitMessage()
{
    // A message already queued needs no wait and says nothing about watching.
    if (sem_trywait(&m_fifoSemaphore) == 0)
        return true;
    // Now and then a thread that sleeps tries a watch anyway: a stream that
    // became dense is slowed by the wake-ups its sleeping receiver needs, so
    // its waits alone would not show it.
    bool probe = false;
    if (m_watchCredit <= 0 && ++m_waitsSinceProbe >= WATCH_PROBE_EVERY) {
        m_waitsSinceProbe = 0;
        probe = true;
    }
    if (m_watchCredit > 0 || probe) {
        if (watch(HANDOFF_WATCH_NS)) {
            if (probe)
                m_watchCredit = WATCH_CREDIT_MAX;
            else
                bookWait(0);
            return true;
        }
        bookWait(uint64_t(HANDOFF_WATCH_NS) + 1);
        if (isStopped())
            return true;
        while (sem_wait(&m_fifoSemaphore) != 0)
            if (errno != EINTR)
                return false;
        return true;
    }
    if (isStopped())
        return true;
    const uint64_t t0 = monotonicNs();
    while (sem_wait(&m_fifoSemaphore) != 0)
        if (errno != EINTR)
            return false;
    bookWait(monotonicNs() - t0);
    return true;
}

bool ThreadInputData::pop()
{
    if (!m_semOk || !awaitMessage())
        return false;
    if (isStopped())
        return false;

    InputDataMsg msg;
    {
        QueueLock lock(m_fifoMutex);
        if (m_count == 0)
            return true;
        msg = m_inputFifo[m_head];
        m_inputFifo[m_head].pNodeData = nullptr;
        m_head = uint16_t((m_head + 1) % m_capacity);
        --m_count;
    }
    if (!msg.pNodeData)
        return true;

    timespec t0, t1;
    Utils::now_monotonic(&t0);
    {
        MutexLock lock(m_pOwner->m_nodeMutex);
        m_pOwner->m_runningTargetInput.store(msg.input, std::memory_order_relaxed);
        m_pOwner->handleInput(msg.pNodeData, msg.input, msg.channel);
        m_pOwner->m_runningTargetInput.store(NodeBase::NO_RUNNING_INPUT, std::memory_order_relaxed);
    }
    Utils::now_monotonic(&t1);
    uint32_t ms = uint32_t(Utils::timespec2msec(&t1) - Utils::timespec2msec(&t0));
    m_pOwner->m_consumedTimeOnInput.store(ms, std::memory_order_relaxed);
    if (ms > m_pOwner->m_maxTimeOnInput)
        Log << "Warning, too long onInput call for node " << m_pOwner->getName() << " : " << ms << " msecs"
            << std::endl;
    recycle(msg.pNodeData, true);
    return true;
}
