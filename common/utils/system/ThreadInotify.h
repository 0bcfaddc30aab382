#pragma once
// A thread that watches files with inotify and hands each batch of raw event
// records (as read from the kernel, at most EVENT_BUF_LEN bytes) to a
// callback. It sleeps until a file event or a stop: stop() (and pushBomb())
// end its wait at once, so an idle watch wakes only every half minute.

#include "utils/system/Thread.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class ThreadInotify : public Thread
{
public:
    static constexpr size_t EVENT_BUF_LEN = 1920;
    using EventCallback = void (*)(void* arg, const char* events, size_t len);

    explicit ThreadInotify(const std::string& name);
    ~ThreadInotify() override;

    void setEventCallback(EventCallback fn, void* arg);
    // The inotify watch descriptor, or -1 with errno set.
    int addWatch(const std::string& path, uint32_t mask);
    int rmWatch(int wd);
    // Cuts the current wait short (used by owners after the stop flag is set).
    void pushBomb();
    // Sets the stop flag and cuts the wait short.
    void stop() override;

    // The complete records of one event batch, in order. A record whose name
    // runs past the batch ends the walk; the name stops at its first NUL.
    static void forEachEvent(const char* events, size_t len,
                             const std::function<void(int wd, uint32_t mask, const std::string& name)>& fn);

protected:
    void exec() override;

private:
    std::string m_name;
    EventCallback m_eventCallback = nullptr;
    void* m_eventCallbackArg = nullptr;
    int m_inotifyFd = -1;
    int m_cancelPipe[2] = {-1, -1};
};
