#pragma once
// "wtp": chosen variables of a B&G WTP processor, read from its multicast
// stream by a WtpUdpMulticast (a Qt object of the main thread's event loop,
// which fetches the processor's tables by FTP, sends output 0 and sets this
// node's states). The node tells the listener what to publish, starts and
// stops it with the graph, and lists the variables of the processor's
// tables for the web pages ("/api/v1/wtp").
//
// "port" must be a port number (1..65535): otherwise the node stays in a
// permanent ERROR naming it, and makes no listener.

#include "nodes/ThreadedNode.h"

#include <json/value.h>

class WtpUdpMulticast;

class NodeWtp : public ThreadedNode
{
public:
    explicit NodeWtp(const Json::Value& object);
    ~NodeWtp() override;

    void onStart() override;
    void onStop() override;

    // [{"id", "name", "unit"}] of every variable of the last tables read
    // (requested or not), in no particular order; empty before the tables
    // and without a listener. Any thread.
    Json::Value getKnownVariables() const;

    WtpUdpMulticast* getListener() const { return m_pWtpUdpMulticast; }

private:
    WtpUdpMulticast* m_pWtpUdpMulticast = nullptr;
};
