#pragma once
// The "Timer-" thread a node kind owns: made in connect(), started in
// onStart(), stopped and joined in onStop(), ended and freed with the node
// (also when it never ran because the deployment failed before the start).

#include "nodes/NodeBase.h"
#include "utils/system/ThreadTimer.h"

#include <cstdint>
#include <string>

class OwnedTimer
{
public:
    // Whether a timer callback should work for a node in `state`: while the
    // deployment runs, also in an ERROR that is not permanent.
    static bool mayRun(NodeBase::NodeState state, bool permanent)
    {
        return state == NodeBase::STARTED || state == NodeBase::OPERATIONAL || state == NodeBase::WARNING ||
               (state == NodeBase::ERROR && !permanent);
    }

    OwnedTimer() = default;
    OwnedTimer(const OwnedTimer&) = delete;
    OwnedTimer& operator=(const OwnedTimer&) = delete;
    ~OwnedTimer()
    {
        stop();
        delete m_timer;
    }

    // A timer made earlier (a second connect) is ended and replaced.
    void create(const std::string& name, uint32_t periodUs, void (*fn)(void*), void* arg)
    {
        stop();
        delete m_timer;
        m_timer = nullptr;
        m_timer = new ThreadTimer(name, periodUs);
        m_timer->setTimerCallback(fn, arg);
    }
    void start()
    {
        if (m_timer)
            m_timer->start();
    }
    void stop()
    {
        if (m_timer) {
            m_timer->stop();
            m_timer->join();
        }
    }
    bool exists() const { return m_timer != nullptr; }
    // The period it was made with; 0 when there is none.
    uint32_t periodUs() const { return m_timer ? m_timer->getPeriodUs() : 0; }

private:
    ThreadTimer* m_timer = nullptr;
};
