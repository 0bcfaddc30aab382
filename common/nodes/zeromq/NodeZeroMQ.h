#pragma once
// Node kinds "zeromq_in" and "zeromq_out": a ZeroMQ socket over TCP, as
// client (connect) or server (bind on HARDWARE_IP), of one pattern
// ("comtype"): Request, Publish, Subscribe, Push or Pull. The Opaque and
// String values of input messages are sent as messages by the sending
// patterns; messages received (and Request replies on "zeromq_in") come out
// of output 0 as the opaque value "data", with "KLV_TS" when "addts" is set.

#include "nodes/ThreadedNode.h"
#include "nodes/zeromq/ThreadZeroMQ.h"

class NodeZeroMQ : public ThreadedNode
{
public:
    explicit NodeZeroMQ(const Json::Value& value);
    ~NodeZeroMQ() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    ThreadZeroMQ* getThread() const { return m_pThreadZeroMQ; }
    const ZmqConfigInfo& getConfig() const { return m_config; }

private:
    static void zmqDataCallback(void* node, const char* bytes, unsigned length);
    void halt();

    ZmqConfigInfo m_config;
    ThreadZeroMQ* m_pThreadZeroMQ = nullptr;
    bool m_addTs;
    bool m_halted = false;
};
