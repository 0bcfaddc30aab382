#pragma once
// Base of every thread of the program: a named POSIX thread, created at
// construction, held until start() (or stop()), which then applies its own
// scheduling and runs the subclass's exec() once.
//
// The owner stops and joins (or cancels and joins) the thread before deleting
// the object; the destructor does not.

#include <atomic>
#include <cstddef>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/types.h>

class Thread
{
public:
    static constexpr size_t DEFAULT_STACK_SIZE = 524288;
    static constexpr int RT_PRIO_MIN = 1;
    static constexpr int RT_PRIO_MAX = 43;
    // Longest name kept for the crash report (which may not allocate).
    static constexpr size_t SIGNAL_SAFE_NAME_LEN = 64;

    // stackSize 0: 512 KiB. `cpu` is stored only (see setCPU).
    Thread(const std::string& name, bool realtime, int prio, size_t stackSize = 0, int cpu = -1);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Releases the thread: exec() runs.
    virtual void start();
    // Sets the stop flag and releases the thread: one never started ends
    // without exec(); a running exec() may test isStopped().
    virtual void stop();

    void join();
    void cancel();
    void kill(int sig);

    const std::string& getName() const { return m_name; }
    // False when the system refused the thread (or after join()).
    bool isCreated() const { return m_created; }
    bool hasStarted() const { return m_hasstarted.load(); }
    bool isStopped() const { return m_stop.load(); }
    // Priority as applied: -prio-1 for real-time, nice + 20 otherwise.
    int getEffectivePrio() const { return m_effectivePrio.load(); }

    // Real-time: SCHED_RR with `prio` clamped to 1..43, false when refused.
    // Otherwise: `prio` clamped to -20..19 added to the calling thread's nice
    // value (a refusal is logged; the result is still true).
    static bool setPrio(pthread_t thread, bool realtime, int prio, int& effectivePrio);
    // setPrio on the calling thread, real-time if it already is.
    static bool setCurrentPrio(int prio);
    // Pins the calling thread to processor 0..3; other values are ignored.
    static bool setCPU(int cpu);

    static std::string nameFromTid(pid_t tid);
    static void addTidName(pid_t tid, const std::string& name);
    // For the crash handler: the name of `tid` ("Unknown" if none), without
    // locks or allocation.
    static void copyNameSignalSafe(pid_t tid, char* out, size_t len);

protected:
    virtual void exec() = 0;

private:
    static void* entry(void* self);
    void run();

    std::string m_name;
    sem_t m_startSem;
    pthread_t m_thread;
    bool m_realtime;
    [[maybe_unused]] int m_cpu; // stored, never applied: see setCPU()
    int m_prio;
    std::atomic<int> m_effectivePrio{0};
    std::atomic<bool> m_hasstarted{false};
    std::atomic<bool> m_stop{false};
    bool m_semOk = false;
    bool m_created = false;
};
