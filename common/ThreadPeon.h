#pragma once
// Deferred work: jobs queued by any thread (configuration saves, reboot, the
// logger's deferred lines, recording file moves) run one at a time, in the
// order they were queued, on one ordinary-priority thread.
//
// At destroy() the jobs already queued still run before the thread ends: a
// configuration save or a recording move queued just before the stop is not
// lost.

#include "utils/system/Thread.h"

#include <memory>
#include <pthread.h>

class Queue;

class ThreadPeon : public Thread
{
public:
    static constexpr const char* QUEUE_NAME = "/PEON_QUEUE";
    static constexpr long QUEUE_SIZE = 256;
    static constexpr size_t PEON_FUNCNAME_MAXLEN = 256;

    using WorkFunction = void* (*)(void* arg);

    // One job, sent by value through the queue. fct null is the end job.
    struct SOME_WORK {
        char sender[PEON_FUNCNAME_MAXLEN];
        char workName[PEON_FUNCNAME_MAXLEN];
        WorkFunction fct;
        void* pArg;
        bool verbous;
    };
    static constexpr long QUEUE_MSG_SIZE = sizeof(SOME_WORK);

    static ThreadPeon* create();
    // Runs the jobs already queued, then ends the thread and deletes it.
    static void destroy();

    // Queues fct(arg); `arg` belongs to the job from then on. False when the
    // thread does not exist or the queue is full (the job is lost).
    static bool push(const char* sender, const char* workName, WorkFunction fct, void* arg, bool verbous);

    ~ThreadPeon() override;

protected:
    void exec() override;

private:
    ThreadPeon();
    bool send(const SOME_WORK& work);

    std::unique_ptr<Queue> m_pQueue;
    bool m_closing = false; // under m_instanceLock

    static ThreadPeon* m_pInstance;
    // Held shared by push() while it uses the instance, exclusively by destroy().
    static pthread_rwlock_t m_instanceLock;
};
