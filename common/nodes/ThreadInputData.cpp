#include "nodes/ThreadInputData.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/Node.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>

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
        InputDataMsg& msg = m_inputFifo[(m_head + i) % m_FIFO_MAX_SIZE];
        delete msg.pNodeData;
        msg.pNodeData = nullptr;
    }
    m_count = 0;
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

bool ThreadInputData::push(const NodeData* message, uint8_t input, uint8_t channel)
{
    NodeData* copy = nullptr;
    if (message) {
        copy = new NodeData();
        copy->lightCopy(*message);
    }
    NodeData* dropped = nullptr;
    bool full = false;
    {
        MutexLock lock(m_fifoMutex);
        if (m_count >= m_FIFO_MAX_SIZE) {
            m_inputOverflow.fetch_add(1, std::memory_order_relaxed);
            dropped = m_inputFifo[m_head].pNodeData;
            m_inputFifo[m_head].pNodeData = nullptr;
            m_head = uint16_t((m_head + 1) % m_FIFO_MAX_SIZE);
            --m_count;
            full = true;
        }
        m_inputFifo[(m_head + m_count) % m_FIFO_MAX_SIZE] = InputDataMsg{copy, input, channel};
        ++m_count;
    }
    // The semaphore counts the queued messages (a drop keeps the count). It
    // is posted after the unlock: the woken thread, often of higher
    // priority, then finds the queue free instead of blocking on it at once.
    if (!full && m_semOk)
        sem_post(&m_fifoSemaphore);
    delete dropped;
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

bool ThreadInputData::pop()
{
    if (!m_semOk)
        return false;
    while (sem_wait(&m_fifoSemaphore) != 0)
        if (errno != EINTR)
            return false;
    if (isStopped())
        return false;

    InputDataMsg msg;
    {
        MutexLock lock(m_fifoMutex);
        if (m_count == 0)
            return true;
        msg = m_inputFifo[m_head];
        m_inputFifo[m_head].pNodeData = nullptr;
        m_head = uint16_t((m_head + 1) % m_FIFO_MAX_SIZE);
        --m_count;
    }
    if (!msg.pNodeData)
        return true;

    timespec t0, t1;
    Utils::now_monotonic(&t0);
    {
        MutexLock lock(m_pOwner->m_nodeMutex);
        m_pOwner->m_runningTargetInput.store(msg.input, std::memory_order_relaxed);
        m_pOwner->onInput(msg.pNodeData, msg.input, msg.channel);
        m_pOwner->m_runningTargetInput.store(NodeBase::NO_RUNNING_INPUT, std::memory_order_relaxed);
    }
    Utils::now_monotonic(&t1);
    uint32_t ms = uint32_t(Utils::timespec2msec(&t1) - Utils::timespec2msec(&t0));
    m_pOwner->m_consumedTimeOnInput.store(ms, std::memory_order_relaxed);
    if (ms > m_pOwner->m_maxTimeOnInput)
        Log << "Warning, too long onInput call for node " << m_pOwner->getName() << " : " << ms << " msecs"
            << std::endl;
    delete msg.pNodeData;
    return true;
}
