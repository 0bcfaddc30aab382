#pragma once
// "template": the example of a threaded node. Its thread publishes a fixed set
// of test values of every type on output 0 every 10 ms, which is handy to
// exercise displays, recordings and the web pages without instruments.

#include "nodes/ThreadedNode.h"

class ThreadTemplate;

class NodeTemplate : public ThreadedNode
{
public:
    explicit NodeTemplate(const Json::Value& object);
    ~NodeTemplate() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;

    bool hasThread() const { return m_pThreadTemplate != nullptr; }

private:
    ThreadTemplate* m_pThreadTemplate = nullptr;
};
