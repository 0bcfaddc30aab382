#pragma once
// "simulcan": a stream of test CAN frames without hardware, one every 20 ms
// as the value "can" (see ThreadSimulcan). Settings: none ("revision" is
// ignored).

#include "nodes/ThreadedNode.h"

class ThreadSimulcan;

class NodeSimulcan : public ThreadedNode
{
public:
    explicit NodeSimulcan(const Json::Value& value);
    ~NodeSimulcan() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;

    ThreadSimulcan* getThread() const { return m_pThreadSimulcan; }

private:
    ThreadSimulcan* m_pThreadSimulcan = nullptr;
};
