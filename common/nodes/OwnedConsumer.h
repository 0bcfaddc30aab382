#pragma once
// The "Consumer-" thread a node kind owns: made in connect(), stopped and
// joined in onStop() and again (harmlessly) by the owner's destructor, freed
// with the node. A consumer waiting in the owner's sleeper is woken by the
// stop; the owner sets its own stop flag first, so the callback ends.

#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/ThreadConsumer.h"

#include <functional>
#include <string>

class OwnedConsumer
{
public:
    OwnedConsumer() = default;
    OwnedConsumer(const OwnedConsumer&) = delete;
    OwnedConsumer& operator=(const OwnedConsumer&) = delete;
    ~OwnedConsumer()
    {
        stop(nullptr);
        delete m_thread;
    }

    void create(const std::string& name, std::function<void()> callback)
    {
        m_thread = new ThreadConsumer(name);
        m_thread->setCallback(std::move(callback));
    }
    void start()
    {
        if (m_thread)
            m_thread->start();
    }
    void addOneCall()
    {
        if (m_thread)
            m_thread->addOneCall();
    }
    void stop(InterruptibleSleeper* sleeper)
    {
        if (!m_thread || m_joined)
            return;
        m_thread->stop();
        if (sleeper)
            sleeper->stopSleep();
        m_thread->join();
        m_joined = true;
    }
    bool exists() const { return m_thread != nullptr; }

private:
    ThreadConsumer* m_thread = nullptr;
    bool m_joined = false;
};
