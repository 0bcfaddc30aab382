/*
 * Runs named POSIX threads and keeps a registry of their names by kernel thread id. The
 * constructor creates the thread at once; run() registers the name, applies the scheduling and
 * then waits on m_startSem until start() or stop() posts it, so that the subclass can be fully
 * constructed before its virtual exec() is called. Names are held twice: in a map behind
 * m_threadNamesMutex for ordinary lookups, and in a fixed table of atomic slots that
 * copyNameSignalSafe() reads without locking.
 */
#include "utils/system/Thread.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/system/CrashHandler.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// The registry of thread names by kernel thread id. Entries are never removed.
std::unordered_map<pid_t, std::string>& threadNames()
{
    // Allocated once and not freed, so a lookup during process exit still finds a live map.
    static auto* names = new std::unordered_map<pid_t, std::string>();
    return *names;
}
pthread_mutex_t m_threadNamesMutex;
bool staticInitialized = false;

// Mirror of the name registry that the crash handler can read without a lock:
// a slot's name is written before its tid is published.
struct TidSlot {
    std::atomic<pid_t> tid{0};
    char name[Thread::SIGNAL_SAFE_NAME_LEN];
};
// Slots are not given back when a thread ends, so this bounds the distinct thread ids seen, not
// the threads alive at one time.
constexpr size_t TID_SLOTS = 1024;
TidSlot g_tidSlots[TID_SLOTS];

// Called with m_threadNamesMutex held, so there is one writer at a time and the scan can load the
// ids relaxed.
void mirrorName(pid_t tid, const std::string& name)
{
    TidSlot* slot = nullptr;
    for (TidSlot& s : g_tidSlots) {
        pid_t t = s.tid.load(std::memory_order_relaxed);
        if (t == tid) {
            slot = &s;
            break;
        }
        // The first free slot is only remembered while the scan goes on: an id the kernel has
        // reused must overwrite its own slot, not get a second one.
        if (!slot && t == 0)
            slot = &s;
    }
    if (!slot)
        return; // table full: the crash report shows "Unknown"
    slot->tid.store(0, std::memory_order_release);
    // Longer names are cut to 63 characters, which leaves room for the terminating NUL.
    size_t n = std::min(name.size(), sizeof slot->name - 1);
    memcpy(slot->name, name.data(), n);
    slot->name[n] = 0;
    // Pairs with the acquire load in copyNameSignalSafe(): a reader that sees this id also sees
    // the name written above.
    slot->tid.store(tid, std::memory_order_release);
}

pthread_mutex_t g_staticInitMutex = PTHREAD_MUTEX_INITIALIZER;

// Creates the registry mutex on first use. g_staticInitMutex is statically initialised and so
// usable before any constructor has run; after a failure the flag stays false and the next call
// tries again.
bool initStatics()
{
    pthread_mutex_lock(&g_staticInitMutex);
    if (!staticInitialized && MutexAttr::pthread_mutex_robust_init(&m_threadNamesMutex) == 0)
        staticInitialized = true;
    bool ok = staticInitialized;
    pthread_mutex_unlock(&g_staticInitMutex);
    return ok;
}

} // namespace

Thread::Thread(const std::string& name, bool realtime, int prio, size_t stackSize, int cpu)
    : m_name(name), m_realtime(realtime), m_cpu(cpu), m_prio(prio)
{
    if (!initStatics())
        Application::notifyConstructorError("Thread:Thread: failed to initialize m_threadNamesMutex\n");

    // Without the semaphore no thread is created, and m_semOk and m_created stay false, which
    // turns start() and join() into no-ops.
    if (sem_init(&m_startSem, 0, 0) != 0) {
        Application::notifyConstructorError("Thread:Thread: failed to init m_startSem\n");
        return;
    }
    m_semOk = true;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize ? stackSize : DEFAULT_STACK_SIZE);
    if (!realtime) {
        // A thread made by a real-time thread would otherwise inherit its policy.
        struct sched_param param = {};
        // Without explicit scheduling the policy and priority set in the attributes would be
        // ignored.
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
        pthread_attr_setschedparam(&attr, &param);
    }
    // Real-time scheduling is applied by the thread itself (setPrio), so that a
    // refusal can be logged and survived.
    int err = pthread_create(&m_thread, &attr, entry, this);
    if (err != 0) {
        // Said at once too: the list is read once, after the deployment, so a
        // thread made while the unit runs would otherwise fail unheard.
        Log << "ERROR, thread " << name << " cannot be created: " << strerror(err) << std::endl;
        Application::notifyConstructorError("Thread:Thread: pthread_create failed\n");
    } else
        m_created = true;
    pthread_attr_destroy(&attr);
}

Thread::~Thread()
{
    if (m_semOk)
        sem_destroy(&m_startSem);
}

// The semaphore keeps its count, so a start() that comes before the thread reaches its wait is not
// lost.
void Thread::start()
{
    if (m_semOk)
        sem_post(&m_startSem);
}

void Thread::stop()
{
    // The flag is set before the post, so a thread released by it finds the flag already set and
    // skips exec().
    m_stop.store(true);
    if (m_semOk)
        sem_post(&m_startSem);
}

void Thread::join()
{
    if (!m_created)
        return;
    // Blocks until the thread has ended. Clearing m_created afterwards makes a second join(), or a
    // later cancel() or kill(), leave the dead handle alone.
    pthread_join(m_thread, nullptr);
    m_created = false;
    Log << m_name << " JOINED" << std::endl;
}

// Only requests the cancellation; the thread ends at a cancellation point, such as the wait for
// its start, and must still be joined.
void Thread::cancel()
{
    Log << "CANCEL thread " << m_name << std::endl;
    if (m_created)
        pthread_cancel(m_thread);
}

void Thread::kill(int sig)
{
    Log << "KILL thread " << m_name << " with " << signalName(sig) << std::endl;
    if (m_created)
        pthread_kill(m_thread, sig);
}

void* Thread::entry(void* self)
{
    static_cast<Thread*>(self)->run();
    return nullptr;
}

void Thread::run()
{
    pid_t tid = gettid();
    addTidName(tid, m_name);
    Log << "New thread created: " << m_name << " (" << int(tid) << ")" << std::endl;
    // Linux accepts at most 15 characters plus the NUL and refuses a longer name outright, hence
    // the cut.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());

    int effective = 0;
    if (!setPrio(pthread_self(), m_realtime, m_prio, effective)) {
        // Without the right to real-time scheduling the thread still does its
        // work at normal priority: a lost service is worse than a late one.
        Log << m_name << ": no real-time scheduling, running at normal priority" << std::endl;
        setPrio(pthread_self(), false, 0, effective);
    }
    m_effectivePrio.store(effective);

    bool released = true;
    // A signal handler can interrupt the wait with EINTR, which must not count as a release.
    while (sem_wait(&m_startSem) != 0) {
        if (errno != EINTR) {
            released = false;
            break;
        }
    }
    // start() and stop() post the same semaphore; the flag tells them apart.
    if (released && !m_stop.load()) {
        Log << m_name << " started." << std::endl;
        m_hasstarted.store(true);
        exec();
        // Makes isStopped() true also when exec() returned by itself.
        m_stop.store(true);
    }
    Log << m_name << " exit." << std::endl;
}

bool Thread::setPrio(pthread_t thread, bool realtime, int prio, int& effectivePrio)
{
    if (realtime) {
        prio = std::clamp(prio, RT_PRIO_MIN, RT_PRIO_MAX);
        // Real-time values come out negative and normal ones from 0 to 39, so the two cannot be
        // confused: real-time 11 gives -12, normal 0 gives 20.
        effectivePrio = -prio - 1;
        struct sched_param param = {};
        param.sched_priority = prio;
        int err = pthread_setschedparam(thread, SCHED_RR, &param);
        if (err != 0) {
            Log << "Unable to set priority: " << strerror(err) << std::endl;
            return false;
        }
        return true;
    }
    prio = std::clamp(prio, -20, 19);
    effectivePrio = prio + 20;
    if (prio != 0) {
        // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failed
        // getpriority() from a real result.
        errno = 0;
        int current = getpriority(PRIO_PROCESS, gettid());
        if ((current == -1 && errno != 0) || setpriority(PRIO_PROCESS, gettid(), current + prio) != 0)
            Log << "Unable to set priority: " << strerror(errno) << std::endl;
    }
    return true;
}

bool Thread::setCurrentPrio(int prio)
{
    // Starting from SCHED_OTHER means that a failed query is treated as normal scheduling.
    int policy = SCHED_OTHER;
    struct sched_param param = {};
    pthread_getschedparam(pthread_self(), &policy, &param);
    int effective = 0;
    return setPrio(pthread_self(), policy != SCHED_OTHER, prio, effective);
}

bool Thread::setCPU(int cpu)
{
    if (cpu < 0 || cpu > 3)
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    int err = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (err != 0) {
        Log << "Unable to set cpu affinity: " << strerror(err) << std::endl;
        return false;
    }
    return true;
}

std::string Thread::nameFromTid(pid_t tid)
{
    if (!initStatics())
        return "Unknown";
    pthread_mutex_lock(&m_threadNamesMutex);
    auto it = threadNames().find(tid);
    // The name is copied while the lock is held, because addTidName() may replace the string at
    // any time after the unlock.
    std::string name = it == threadNames().end() ? "Unknown" : it->second;
    pthread_mutex_unlock(&m_threadNamesMutex);
    return name;
}

void Thread::addTidName(pid_t tid, const std::string& name)
{
    if (!initStatics())
        return;
    pthread_mutex_lock(&m_threadNamesMutex);
    // Assignment, not insertion: when the kernel reuses a thread id, the new thread's name
    // replaces the old one.
    threadNames()[tid] = name;
    mirrorName(tid, name);
    pthread_mutex_unlock(&m_threadNamesMutex);
}

void Thread::copyNameSignalSafe(pid_t tid, char* out, size_t len)
{
    if (!out || len == 0)
        return;
    const char* found = "Unknown";
    for (const TidSlot& s : g_tidSlots) {
        if (s.tid.load(std::memory_order_acquire) == tid) {
            found = s.name;
            break;
        }
    }
    // Copies at most len - 1 characters and then terminates: with len 4, "Unknown" becomes "Unk".
    size_t i = 0;
    for (; i + 1 < len && found[i]; ++i)
        out[i] = found[i];
    out[i] = 0;
}
