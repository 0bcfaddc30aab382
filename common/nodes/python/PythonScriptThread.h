#pragma once
// The thread on which every Python script runs, one run at a time in order
// of arrival. Its stack holds the interpreter's whole recursion limit, so a
// runaway recursion ends in RecursionError instead of overflowing the small
// stack of the input thread that asked for the run. The asking thread waits
// for its run and hears, while it waits, which run is in progress and for
// how long.
//
// At stop, a run that outlasts its grace time is interrupted with an
// asynchronous exception (repeated, as a script may catch one); a run that
// still does not end (stuck in a call into C) is abandoned with the
// interpreter, so that the process can end all the same.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

typedef struct _object PyObject;

class PythonScriptThread
{
public:
    static constexpr size_t STACK_SIZE = 16u << 20;
    // How often a waiting caller hears of the run in progress.
    static constexpr uint32_t POLL_MS = 100;
    // How often the interrupt is repeated at stop.
    static constexpr uint32_t INTERRUPT_EVERY_MS = 100;

    // One run, all on the script thread with the interpreter lock held.
    // `prepare` and `finish` run while the asking thread waits, so they may
    // use its data. `evaluate` may only use interpreter objects: it is the
    // part that stop interrupts and may abandon.
    struct Job {
        std::string owner;      // the asking node's name
        uint32_t overdueMs = 0; // a run that lasts longer is overdue
        std::function<bool()> prepare;          // false: nothing to evaluate
        std::function<PyObject*()> evaluate;    // a new reference, or null with the error set
        std::function<void(PyObject*)> finish;  // what evaluate gave (its error still set)
    };
    // What a waiting caller hears every POLL_MS.
    struct Progress {
        bool started = false;     // its own run is in progress
        std::string runningOwner; // owner of the run in progress, "" when none
        uint64_t runMs = 0;       // how long that run has lasted
        bool overdue = false;     // it lasted longer than its overdueMs
    };
    enum class Outcome {
        RAN,         // prepare, evaluate and finish ran
        INTERRUPTED, // ran, but stop interrupted it
        NOT_RUN,     // stopping: the job was refused or cancelled
        ABANDONED,   // stop gave up on it while it evaluated
    };

    // The one script thread of the process (it lives until the process ends,
    // so that a caller never holds a stale one).
    static PythonScriptThread& instance();

    // Starts the thread; the interpreter must be set up and its lock free.
    // False (logged) when it cannot be created, or once a run was abandoned.
    bool start(const std::string& name);

    // Hands the job over and waits for it, calling `waiting` every POLL_MS
    // until it is over; NOT_RUN while the thread is not started. From any
    // thread but the script thread.
    Outcome run(Job job, const std::function<void(const Progress&)>& waiting);

    // Refuses new runs and cancels queued ones; gives a run in progress
    // `graceMs`, then interrupts it until `interruptMs` more have passed. True
    // when the thread has ended; false when a run is abandoned (the thread and
    // the interpreter are then left to the process's exit). From the thread
    // that set the interpreter up, without the interpreter lock.
    bool shutdown(uint32_t graceMs, uint32_t interruptMs);

private:
    enum class State { QUEUED, PREPARING, EVALUATING, FINISHING, DONE, CANCELLED, ABANDONED };
    struct Entry {
        Job job;
        State state = State::QUEUED;
        bool interrupted = false;
    };

    PythonScriptThread() = default;
    ~PythonScriptThread() = default;

    static void* entry(void* self);
    void exec();
    void runEntry(Entry& e);
    // The run in progress is interrupted until `stop` is set.
    void interruptLoop(const bool& stop);
    static bool over(const Entry& e);

    std::string m_name;
    pthread_t m_thread{};
    unsigned long m_ident = 0; // the interpreter's identifier of the thread

    std::mutex m_mutex; // taken after the interpreter lock, never before it
    std::condition_variable m_work; // the script thread: a job, or closing
    std::condition_variable m_done; // runs ended, the thread idle, evaluations at stop
    std::deque<std::shared_ptr<Entry>> m_queue;
    std::shared_ptr<Entry> m_current;
    std::chrono::steady_clock::time_point m_currentStart;
    bool m_closing = true; // no run is taken
    bool m_started = false;
    bool m_abandoned = false;
};
