#include "ThreadPeon.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/system/Queue.h"

#include <cstring>
#include <unistd.h>

namespace {
constexpr size_t PEON_STACK = 524288;
constexpr unsigned JOB_PRIORITY = 0;
constexpr useconds_t FULL_QUEUE_RETRY_US = 10000;

void copyText(char* dst, const char* src, size_t size)
{
    memset(dst, 0, size);
    if (src)
        memcpy(dst, src, strnlen(src, size));
}

// The job's texts may fill their whole field without a terminating zero.
std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }
} // namespace

ThreadPeon* ThreadPeon::m_pInstance = nullptr;
pthread_rwlock_t ThreadPeon::m_instanceLock = PTHREAD_RWLOCK_INITIALIZER;

ThreadPeon::ThreadPeon()
    : Thread("ThreadPeon", false, 0, PEON_STACK),
      m_pQueue(new Queue(QUEUE_NAME, QUEUE_SIZE, QUEUE_MSG_SIZE, false, true))
{
}

ThreadPeon::~ThreadPeon() { Log << "~ThreadPeon" << std::endl; }

ThreadPeon* ThreadPeon::create()
{
    pthread_rwlock_wrlock(&m_instanceLock);
    if (!m_pInstance) {
        m_pInstance = new ThreadPeon();
        m_pInstance->start();
    }
    ThreadPeon* instance = m_pInstance;
    pthread_rwlock_unlock(&m_instanceLock);
    return instance;
}

void ThreadPeon::destroy()
{
    SOME_WORK end;
    memset(&end, 0, sizeof end);
    copyText(end.sender, "destroy", sizeof end.sender);
    copyText(end.workName, "die", sizeof end.workName);

    // Once closing (set under the exclusive lock) the thread takes no new
    // job, so nothing lands behind the end job. The thread itself is ended by
    // the end job only: Thread::stop() could end it before it ever ran. The end job goes behind the jobs
    // already waiting; a full queue drains as the thread works, so it is
    // retried until it fits (without the lock: a running job may push).
    ThreadPeon* peon = nullptr;
    for (bool sent = false; !sent;) {
        pthread_rwlock_wrlock(&m_instanceLock);
        peon = m_pInstance;
        if (peon) {
            peon->m_closing = true;
            sent = peon->send(end);
        }
        pthread_rwlock_unlock(&m_instanceLock);
        if (!peon)
            return;
        if (!sent)
            usleep(FULL_QUEUE_RETRY_US);
    }
    peon->join();
    pthread_rwlock_wrlock(&m_instanceLock);
    m_pInstance = nullptr;
    pthread_rwlock_unlock(&m_instanceLock);
    delete peon;
}

bool ThreadPeon::send(const SOME_WORK& work) { return m_pQueue->send(&work, sizeof work, JOB_PRIORITY); }

bool ThreadPeon::push(const char* sender, const char* workName, WorkFunction fct, void* arg, bool verbous)
{
    if (!fct)
        return false; // null is reserved for the end job
    SOME_WORK work;
    memset(&work, 0, sizeof work);
    copyText(work.sender, sender, sizeof work.sender);
    copyText(work.workName, workName, sizeof work.workName);
    work.fct = fct;
    work.pArg = arg;
    work.verbous = verbous;
    pthread_rwlock_rdlock(&m_instanceLock);
    bool ok = m_pInstance && !m_pInstance->m_closing && m_pInstance->send(work);
    pthread_rwlock_unlock(&m_instanceLock);
    return ok;
}

void ThreadPeon::exec()
{
    for (;;) {
        SOME_WORK work;
        if (!m_pQueue->recv(&work, sizeof work) || !work.fct)
            return;
        if (work.verbous)
            Log << "Deferred work execution of '" << fieldText(work.workName, sizeof work.workName)
                << "' on behalf of " << fieldText(work.sender, sizeof work.sender) << std::endl;
        work.fct(work.pArg);
    }
}
