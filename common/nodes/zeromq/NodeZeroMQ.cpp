/*
 * Reads the socket settings and ties a ThreadZeroMQ to the life of the node. connect() makes the
 * thread object, onStart() starts it, halt() stops it and shuts its context down, and it is joined
 * before it is deleted. Received bytes come back through zmqDataCallback(), input messages go out
 * through send().
 */
#include "nodes/zeromq/NodeZeroMQ.h"

#include "nodes/NodeFactory.h"
#include "utils/network/MessageBytes.h"
#include "utils/network/PortSettings.h"

#include <json/json.h>

CORVANE_NODE_KIND(NodeZeroMQ, "zeromq_in", "zeromq_out");

NodeZeroMQ::NodeZeroMQ(const Json::Value& value)
    : ThreadedNode(value)
    , m_addTs(PortSettings::flag(value, "addts", false))
{
    // "revision" is read and ignored.
    m_config.directionIn = getType() == "zeromq_in";
    m_config.client = PortSettings::flag(value, "client", false);
    m_config.type = PortSettings::text(value, "comtype");
    m_config.topic = PortSettings::text(value, "topic");
    std::string reason;
    if (m_config.client) {
        m_config.remoteIP = PortSettings::text(value, "serverip");
        if (!PortSettings::port(value, "serverport", m_config.remotePort, reason))
            setState(ERROR, reason, true);
    } else if (!PortSettings::port(value, "localport", m_config.localPort, reason)) {
        setState(ERROR, reason, true);
    }
}

NodeZeroMQ::~NodeZeroMQ()
{
    halt();
    if (m_pThreadZeroMQ)
        m_pThreadZeroMQ->join();
    delete m_pThreadZeroMQ;
}

bool NodeZeroMQ::connect()
{
    // A bad port has already set ERROR, so such a node gets no thread, and the other methods test
    // the pointer for that. The callback is set before the thread can run.
    if (!disabled() && getState() != ERROR && !m_pThreadZeroMQ) {
        m_pThreadZeroMQ = new ThreadZeroMQ("Tcp-" + getName(), this, m_config);
        if (m_config.directionIn)
            m_pThreadZeroMQ->setInputCallback(&NodeZeroMQ::zmqDataCallback, this);
    }
    return ThreadedNode::connect();
}

void NodeZeroMQ::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadZeroMQ)
        m_pThreadZeroMQ->start();
}

// Called from both onStop() and the destructor; m_halted makes the second call do nothing.
void NodeZeroMQ::halt()
{
    if (!m_pThreadZeroMQ || m_halted)
        return;
    m_halted = true;
    m_pThreadZeroMQ->stop();
    m_pThreadZeroMQ->pushBomb();
}

void NodeZeroMQ::onStop()
{
    // The context goes down before the input thread is joined: a Request
    // waiting there for its reply returns at once.
    halt();
    ThreadedNode::onStop();
    if (m_pThreadZeroMQ)
        m_pThreadZeroMQ->join();
}

void NodeZeroMQ::onInput(const NodeData* message, uint8_t, uint8_t)
{
    // The socket of a receiving pattern belongs to the ZeroMQ thread.
    if (m_pThreadZeroMQ && !m_pThreadZeroMQ->receives())
        m_pThreadZeroMQ->send(message);
}

// Runs on the ZeroMQ thread for receiving patterns, but for a Request on the thread that called
// send(), which reads the reply itself.
void NodeZeroMQ::zmqDataCallback(void* node, const char* bytes, unsigned length)
{
    auto* self = static_cast<NodeZeroMQ*>(node);
    NodeData& out = self->m_nodeData[0];
    MessageBytes::store(out, bytes, length, self->m_addTs);
    self->send(&out, 0);
}
