#pragma once
// A worker thread that runs its callback once per request: n calls of
// addOneCall() give n calls, never merged.

#include "utils/system/Thread.h"

#include <functional>
#include <semaphore.h>
#include <string>

class ThreadConsumer : public Thread
{
public:
    explicit ThreadConsumer(const std::string& name);
    ~ThreadConsumer() override;

    void setCallback(void (*fn)());
    void setCallback(std::function<void()> fn);
    // One more call of the callback; from any thread.
    void addOneCall();
    // Ends the thread, also while it waits for a request.
    void stop() override;

protected:
    void exec() override;

private:
    std::string m_name;
    std::function<void()> m_callback;
    sem_t m_semaphore;
    bool m_semOk = false;
};
