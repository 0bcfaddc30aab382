#pragma once
// "on_board_assistant": the sails set and the test phases of an on-board
// assistant application, received as UDP text messages on "port" by the
// "OBA-" thread. Output 0: the sail plan ("Main", "MainReefs", "HeadSail",
// "StaySail", "Spinnaker", "Time"), output 1: the phase record ("Subject",
// "StartDate", "Status", "Comment"); all text values.

#include "nodes/ThreadedNode.h"

#include <cstdint>

class ThreadOBA;

class NodeOBA : public ThreadedNode
{
public:
    explicit NodeOBA(const Json::Value& value);
    ~NodeOBA() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onCompanionSend(const NodeData* data) override;

    uint16_t port() const { return m_port; }

private:
    void endThread();

    ThreadOBA* m_pThreadOBA = nullptr;
    uint16_t m_port = 0;
};
