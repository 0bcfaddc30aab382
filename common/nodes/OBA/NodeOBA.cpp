/*
 * Ties the UDP receiver thread to the node's life cycle: connect() creates it, onStart() runs it,
 * onStop() stops and joins it but keeps the object, and endThread() also deletes it. The thread
 * hands its records back through onCompanionSend(), which picks the output by comparing buffer
 * addresses. A port setting that is refused asks for a permanent error, and connect() creates no
 * thread for a node in ERROR.
 */
#include "nodes/OBA/NodeOBA.h"

#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/OBA/ThreadOBA.h"

#include <cstdint>

CORVANE_NODE_KIND(NodeOBA, "on_board_assistant");

NodeOBA::NodeOBA(const Json::Value& value) : ThreadedNode(value)
{
    // Checked as written: port 65537 must not bind port 1.
    std::string refused;
    m_port = uint16_t(NodeSettings::integer(value, "port", 0, UINT16_MAX, 0, refused));
    if (!refused.empty())
        setState(ERROR, refused, true);
}

NodeOBA::~NodeOBA()
{
    // A deployment that fails after connect deletes the node without onStop.
    endThread();
}

void NodeOBA::endThread()
{
    if (!m_pThreadOBA)
        return;
    m_pThreadOBA->stop();
    // The loop may still be finishing a message after stop(), so the object is deleted only once
    // the thread has ended.
    m_pThreadOBA->join();
    delete m_pThreadOBA;
    m_pThreadOBA = nullptr;
}

bool NodeOBA::connect()
{
    if (!disabled() && getState() != ERROR && !m_pThreadOBA)
        m_pThreadOBA = new ThreadOBA("OBA-" + getName(), this, m_port);
    return ThreadedNode::connect();
}

void NodeOBA::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadOBA)
        m_pThreadOBA->start();
}

void NodeOBA::onStop()
{
    ThreadedNode::onStop();
    if (m_pThreadOBA) {
        m_pThreadOBA->stop();
        m_pThreadOBA->join();
    }
}

void NodeOBA::onCompanionSend(const NodeData* data)
{
    if (!m_pThreadOBA || !data)
        return;
    if (data == m_pThreadOBA->sailData())
        send(data, 0);
    else if (data == m_pThreadOBA->phaseData())
        send(data, 1);
}
