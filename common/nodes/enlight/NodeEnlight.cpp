/*
 * Ties a ThreadEnlight to the life of its node: connect() creates it, onStart() starts it,
 * onStop() stops and joins it, and the destructor deletes it.
 */
#include "nodes/enlight/NodeEnlight.h"

#include "nodes/NodeFactory.h"
#include "nodes/enlight/ThreadEnlight.h"

CORVANE_NODE_KIND(NodeEnlight, "enlight");

NodeEnlight::NodeEnlight(const Json::Value& value) : ThreadedNode(value)
{
    if (value.isObject() && value["ip"].isString())
        m_ip = value["ip"].asString();
}

NodeEnlight::~NodeEnlight()
{
    if (!m_pThreadEnlight)
        return;
    // A thread never started (a deployment that failed later) ends here
    // without running.
    m_pThreadEnlight->stop();
    m_pThreadEnlight->join();
    delete m_pThreadEnlight;
    m_pThreadEnlight = nullptr;
}

bool NodeEnlight::connect()
{
    // Creates at most one thread. A disabled node or one in ERROR gets none, and the null pointer
    // then makes the other methods skip it.
    if (!m_pThreadEnlight && !disabled() && getState() != ERROR)
        m_pThreadEnlight = new ThreadEnlight("Enlight-" + getName(), this, m_ip);
    return Node::connect();
}

void NodeEnlight::onStart()
{
    Node::onStart();
    if (m_pThreadEnlight)
        m_pThreadEnlight->start();
}

void NodeEnlight::onStop()
{
    Node::onStop();
    if (m_pThreadEnlight) {
        m_pThreadEnlight->stop();
        m_pThreadEnlight->join();
    }
}
