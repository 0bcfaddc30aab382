/*
 * Keeps two fixed arrays of node pointers: the registered nodes, and those changed since they were
 * last fetched. Nodes enter through declareLiveCurves() and are marked by notifyChanged(); a
 * reader takes marked nodes one at a time with getAndResetChanged() and asks getCurvesJson() for
 * their curves. Each array has its own mutex, and no function here holds both at once. create()
 * must run before the first declaration, as the constructor empties both lists.
 */
#include "web/LiveCurves.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeBase.h"
#include "utils/system/MutexAttr.h"

LiveCurves* LiveCurves::m_pInstance = nullptr;
pthread_mutex_t LiveCurves::m_NodeListMutex = PTHREAD_MUTEX_INITIALIZER;
NodeBase* LiveCurves::m_NodeList[LiveCurves::MAX_NODES] = {};
uint16_t LiveCurves::m_nbNode = 0;
pthread_mutex_t LiveCurves::m_NodeChangedListMutex = PTHREAD_MUTEX_INITIALIZER;
NodeBase* LiveCurves::m_NodeChangedList[LiveCurves::MAX_NODES] = {};
uint16_t LiveCurves::m_nbNodeChanged = 0;

LiveCurves::LiveCurves()
{
    if (MutexAttr::pthread_mutex_robust_init(&m_NodeListMutex) != 0)
        Application::notifyConstructorError("LiveCurves:LiveCurves: failed to initialize m_NodeListMutex\n");
    m_nbNode = 0;
    if (MutexAttr::pthread_mutex_robust_init(&m_NodeChangedListMutex) != 0)
        Application::notifyConstructorError("LiveCurves:LiveCurves: failed to initialize m_NodeChangedListMutex\n");
    m_nbNodeChanged = 0;
    Log << "LIVECURVES ready" << std::endl;
}

LiveCurves::~LiveCurves() = default;

void LiveCurves::create()
{
    if (!m_pInstance)
        m_pInstance = new LiveCurves();
}

void LiveCurves::destroy()
{
    delete m_pInstance;
    m_pInstance = nullptr;
}

void LiveCurves::declareLiveCurves(NodeBase* pNode)
{
    MutexLock lock(m_NodeListMutex);
    if (m_nbNode >= MAX_NODES) {
        Log << "ERROR, LiveCurves: registry full, curves of " << (pNode ? pNode->getName() : std::string("?"))
            << " not declared" << std::endl;
        return;
    }
    m_NodeList[m_nbNode++] = pNode;
}

namespace {

// Removes every `node` from a list of `count` pointers, keeping the order.
void removeFrom(NodeBase** list, uint16_t& count, const NodeBase* node)
{
    // Compacts in place: `kept` never passes `i`, so no entry is overwritten before it is read.
    // Removing A from A B A C leaves B C and a count of 2.
    uint16_t kept = 0;
    for (uint16_t i = 0; i < count; ++i)
        if (list[i] != node)
            list[kept++] = list[i];
    count = kept;
}

} // namespace

void LiveCurves::removeNode(NodeBase* pNode)
{
    {
        // The block releases the registry lock before the second one is taken, so the two are
        // never nested and no lock order has to be kept.
        MutexLock lock(m_NodeListMutex);
        removeFrom(m_NodeList, m_nbNode, pNode);
    }
    MutexLock lock(m_NodeChangedListMutex);
    removeFrom(m_NodeChangedList, m_nbNodeChanged, pNode);
}

void LiveCurves::notifyChanged(NodeBase* pNode)
{
    MutexLock lock(m_NodeChangedListMutex);
    for (uint16_t i = 0; i < m_nbNodeChanged; ++i)
        if (m_NodeChangedList[i] == pNode)
            return;
    // Each node is there at most once, and every node fits.
    if (m_nbNodeChanged < MAX_NODES)
        m_NodeChangedList[m_nbNodeChanged++] = pNode;
}

NodeBase* LiveCurves::getAndResetChanged()
{
    MutexLock lock(m_NodeChangedListMutex);
    if (m_nbNodeChanged == 0)
        return nullptr;
    // Taken from the end: after marking A then B, B comes out first. The mark is gone once the
    // node is returned, so a change that comes later marks it again.
    return m_NodeChangedList[--m_nbNodeChanged];
}

bool LiveCurves::isNodeRegistered(NodeBase* pNode)
{
    MutexLock lock(m_NodeListMutex);
    for (uint16_t i = 0; i < m_nbNode; ++i)
        if (m_NodeList[i] == pNode)
            return true;
    return false;
}

Json::Value LiveCurves::getCurvesJson(NodeBase* pNode)
{
    Json::Value ret(Json::arrayValue);
    MutexLock lock(m_NodeListMutex);
    for (uint16_t i = 0; i < m_nbNode; ++i)
        if (m_NodeList[i] == pNode) {
            // The pointer is used only after it was found in the list, under the lock that
            // removeNode() needs, so a pointer to a node already taken out gives [] without being
            // followed.
            ret.append(pNode->curvesToJson());
            break;
        }
    return ret;
}

Json::Value LiveCurves::getCurvesJson()
{
    Json::Value ret(Json::arrayValue);
    MutexLock lock(m_NodeListMutex);
    for (uint16_t i = 0; i < m_nbNode; ++i)
        ret.append(m_NodeList[i]->curvesToJson());
    return ret;
}
