#pragma once
// "enlight": the sensor values of an Enlight sensing server ("ip": its host
// name or IPv4 address). The node's companion thread (ThreadEnlight) does
// all the work and sets the node's state; the node makes, starts and stops
// it. Output 0: "Version" and one Float per streamed sensor.

#include "nodes/ThreadedNode.h"

#include <string>

class ThreadEnlight;

class NodeEnlight : public ThreadedNode
{
public:
    explicit NodeEnlight(const Json::Value& value);
    ~NodeEnlight() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;

    ThreadEnlight* getEnlightThread() const { return m_pThreadEnlight; }

private:
    std::string m_ip;
    ThreadEnlight* m_pThreadEnlight = nullptr;
};
