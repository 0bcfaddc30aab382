/*
 * Runs one background thread that calls publish on each registered probe, then sleeps for
 * PERIOD_US, until it is stopped or the application ends.
 */
#include "nodes/probe/ThreadProbes.h"

#include "Application.h"
#include "nodes/probe/NodeProbe.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

ThreadProbes* ThreadProbes::m_pInstance = nullptr;
std::forward_list<NodeProbe*> ThreadProbes::m_probeList;
pthread_mutex_t ThreadProbes::m_listMutex = PTHREAD_MUTEX_INITIALIZER;

ThreadProbes::ThreadProbes() : Thread("ThreadProbes", true, 1, 262144) {}

void ThreadProbes::create()
{
    if (m_pInstance)
        return;
    m_pInstance = new ThreadProbes();
    m_pInstance->start();
}

void ThreadProbes::destroy()
{
    if (!m_pInstance)
        return;
    // The thread must have ended before the delete, because exec uses the object until it returns.
    m_pInstance->stop();
    m_pInstance->join();
    delete m_pInstance;
    m_pInstance = nullptr;
}

void ThreadProbes::registerProbe(NodeProbe* probe)
{
    MutexLock lock(m_listMutex);
    m_probeList.push_front(probe);
}

void ThreadProbes::unregisterProbe(NodeProbe* probe)
{
    MutexLock lock(m_listMutex);
    m_probeList.remove(probe);
}

bool ThreadProbes::isRegistered(const NodeProbe* probe)
{
    MutexLock lock(m_listMutex);
    for (NodeProbe* p : m_probeList)
        if (p == probe)
            return true;
    return false;
}

// The list mutex is held for the whole round, so when unregisterProbe returns no publish is
// running on that probe and it can be destroyed.
void ThreadProbes::checkProbes()
{
    MutexLock lock(m_listMutex);
    for (NodeProbe* p : m_probeList)
        p->publish();
}

void ThreadProbes::exec()
{
    while (!Application::theEnd() && !isStopped()) {
        checkProbes();
        if (Utils::monotonicSleepUs(PERIOD_US) != 0)
            break;
    }
}
