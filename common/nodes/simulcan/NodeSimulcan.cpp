/*
 * Ties the life of a ThreadSimulcan to the node: connect() creates it, onStart() runs it, onStop()
 * stops and joins it, and the destructor deletes it.
 */
#include "nodes/simulcan/NodeSimulcan.h"

#include "nodes/NodeFactory.h"
#include "nodes/simulcan/ThreadSimulcan.h"

CORVANE_NODE_KIND(NodeSimulcan, "simulcan");

NodeSimulcan::NodeSimulcan(const Json::Value& value) : ThreadedNode(value) {}

NodeSimulcan::~NodeSimulcan()
{
    if (m_pThreadSimulcan) {
        // Ends a thread that never ran too (deployment failed before start).
        m_pThreadSimulcan->stop();
        // The thread's code uses this object, so it must have ended before the delete.
        m_pThreadSimulcan->join();
        delete m_pThreadSimulcan;
    }
}

bool NodeSimulcan::connect()
{
    // The null test keeps a repeated connect() from replacing, and leaking, the first thread.
    if (!disabled() && getState() != ERROR && !m_pThreadSimulcan)
        m_pThreadSimulcan = new ThreadSimulcan(this, "Simulcan-" + getName());
    return ThreadedNode::connect();
}

void NodeSimulcan::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadSimulcan)
        m_pThreadSimulcan->start();
}

void NodeSimulcan::onStop()
{
    ThreadedNode::onStop();
    if (m_pThreadSimulcan) {
        m_pThreadSimulcan->stop();
        m_pThreadSimulcan->join();
    }
}
