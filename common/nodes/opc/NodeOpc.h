#pragma once
// Node kinds "opc_in" and "opc_out": read values of one OPC UA server as a
// client (ThreadOpc) and send them as named values on output 0, either as
// the server reports data changes or, with the policy "onRequest", when the
// per-item timer or (for "opc_in") an input message asks for them.
// Nothing is written to the server: an "opc_out" node ignores its input.

#include "nodes/ThreadedNode.h"
#include "nodes/opc/ThreadOpc.h"

#include <cstdint>
#include <vector>

class ThreadTimer;

class NodeOpc : public ThreadedNode
{
public:
    static constexpr const char* TYPE_IN = "opc_in";
    static constexpr uint32_t TIMER_PERIOD_MS = 10;

    explicit NodeOpc(const Json::Value& value);
    ~NodeOpc() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Every 10 ms: queues the requests whose period has come.
    static void onTimer(void* self);

    ThreadOpc* getThread() const { return m_pThreadOpc; }
    ThreadTimer* getTimer() const { return m_pThreadTimer; }
    const std::vector<ThreadOpc::DataInfo>& items() const { return m_data; }

private:
    bool readItems(const Json::Value& items);

    ThreadOpc::OpcConfigInfo m_opcInfo;
    std::vector<ThreadOpc::DataInfo> m_data;
    ThreadOpc* m_pThreadOpc = nullptr;
    ThreadTimer* m_pThreadTimer = nullptr;
};
