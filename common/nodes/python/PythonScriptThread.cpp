#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nodes/python/PythonScriptThread.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/ThreadInputData.h"
#include "utils/system/Thread.h"

#include <chrono>
#include <cstring>
#include <sched.h>
#include <unistd.h>

PythonScriptThread& PythonScriptThread::instance()
{
    static PythonScriptThread* const t = new PythonScriptThread;
    return *t;
}

bool PythonScriptThread::start(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started || m_abandoned)
        return false;
    m_name = name;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, STACK_SIZE);
    const int err = pthread_create(&m_thread, &attr, entry, this);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        Log << "ERROR, Python: the script thread cannot be created: " << strerror(err) << std::endl;
        return false;
    }
    m_started = true;
    m_closing = false;
    return true;
}

void* PythonScriptThread::entry(void* self)
{
    static_cast<PythonScriptThread*>(self)->exec();
    return nullptr;
}

bool PythonScriptThread::over(const Entry& e)
{
    return e.state == State::DONE || e.state == State::CANCELLED || e.state == State::ABANDONED;
}

void PythonScriptThread::exec()
{
    Thread::addTidName(gettid(), m_name);
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    Log << "New thread created: " << m_name << " (" << int(gettid()) << ")" << std::endl;
    // Made by the cycle thread, it would inherit the cycle's real-time
    // priority, below the recorder and the senders: the input threads that
    // wait for its runs would then wait on any of those. Scripts run at the
    // input threads' priority instead.
    if (sched_getscheduler(0) == SCHED_RR && !Thread::setCurrentPrio(ThreadInputData::PRIORITY))
        Log << m_name << ": kept at the priority of the thread that made it" << std::endl;

    const PyGILState_STATE gil = PyGILState_Ensure();
    m_ident = PyThread_get_thread_ident();
    PyThreadState* ts = PyEval_SaveThread();
    for (;;) {
        std::shared_ptr<Entry> e;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_work.wait(lock, [this] { return !m_queue.empty() || m_closing; });
            if (m_queue.empty())
                break;
            e = m_queue.front();
            m_queue.pop_front();
            e->state = State::PREPARING;
            m_current = e;
            m_currentStart = std::chrono::steady_clock::now();
        }
        PyEval_RestoreThread(ts);
        runEntry(*e);
        ts = PyEval_SaveThread();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current.reset();
        m_done.notify_all();
    }
    PyEval_RestoreThread(ts);
    PyGILState_Release(gil);
}

void PythonScriptThread::runEntry(Entry& e)
{
    PyObject* result = nullptr;
    const bool evaluated = e.job.prepare();
    if (evaluated) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            e.state = State::EVALUATING;
            if (m_closing) // stop waits for an evaluation to abandon
                m_done.notify_all();
        }
        result = e.job.evaluate();
    }
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        abandoned = e.state == State::ABANDONED;
        if (!abandoned)
            e.state = State::FINISHING;
    }
    if (!abandoned && evaluated)
        e.job.finish(result);
    Py_XDECREF(result);
    PyErr_Clear();
    // Over while the interpreter lock is still held: the interrupter, which
    // takes that lock first, leaves an ended run alone. An interrupt posted
    // before must not hit the next run.
    bool interrupted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        interrupted = e.interrupted;
        if (!abandoned)
            e.state = State::DONE;
    }
    if (interrupted)
        PyThreadState_SetAsyncExc(m_ident, nullptr);
}

PythonScriptThread::Outcome PythonScriptThread::run(Job job, const std::function<void(const Progress&)>& waiting)
{
    auto e = std::make_shared<Entry>();
    e->job = std::move(job);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closing)
        return Outcome::NOT_RUN;
    m_queue.push_back(e);
    m_work.notify_one();
    for (;;) {
        if (m_done.wait_for(lock, std::chrono::milliseconds(POLL_MS), [&e] { return over(*e); }))
            break;
        Progress p;
        p.started = m_current == e;
        if (m_current) {
            p.runningOwner = m_current->job.owner;
            p.runMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - m_currentStart)
                                   .count());
            p.overdue = p.runMs > m_current->job.overdueMs;
        }
        lock.unlock();
        waiting(p);
        lock.lock();
    }
    switch (e->state) {
    case State::CANCELLED: return Outcome::NOT_RUN;
    case State::ABANDONED: return Outcome::ABANDONED;
    default: return e->interrupted ? Outcome::INTERRUPTED : Outcome::RAN;
    }
}

void PythonScriptThread::interruptLoop(const bool& stop)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!stop) {
        lock.unlock();
        // The interpreter lock first (the script lets it go between
        // instructions), then the run in progress, if any, is interrupted.
        const PyGILState_STATE gil = PyGILState_Ensure();
        lock.lock();
        if (!stop && m_current && !over(*m_current)) {
            m_current->interrupted = true;
            PyThreadState_SetAsyncExc(m_ident, PyExc_KeyboardInterrupt);
        }
        lock.unlock();
        PyGILState_Release(gil);
        lock.lock();
        m_done.wait_for(lock, std::chrono::milliseconds(INTERRUPT_EVERY_MS), [&stop] { return stop; });
    }
}

bool PythonScriptThread::shutdown(uint32_t graceMs, uint32_t interruptMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closing = true;
    for (const std::shared_ptr<Entry>& e : m_queue)
        e->state = State::CANCELLED;
    m_queue.clear();
    m_work.notify_all();
    m_done.notify_all();
    if (!m_started)
        return !m_abandoned;

    auto idle = [this] { return !m_current; };
    if (!m_done.wait_for(lock, std::chrono::milliseconds(graceMs), idle)) {
        Log << "Python: the script of " << m_current->job.owner << " still runs after " << graceMs
            << " ms, interrupting it" << std::endl;
        // Taking the interpreter lock may block for as long as a call into C
        // holds it: a thread of its own does it, so that this one can give up.
        auto stop = std::make_shared<bool>(false);
        std::thread interrupter([this, stop] { interruptLoop(*stop); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interruptMs);
        m_done.wait_until(lock, deadline, idle);
        // Only an evaluation may be abandoned: preparing and finishing use
        // the asking node's data, and end once interrupted.
        while (m_current && m_current->state != State::EVALUATING)
            m_done.wait(lock);
        *stop = true;
        m_done.notify_all();
        if (m_current) {
            m_current->state = State::ABANDONED;
            m_abandoned = true;
            Log << "ERROR, Python: the script of " << m_current->job.owner
                << " does not end; it is abandoned with the interpreter" << std::endl;
            m_done.notify_all();
            lock.unlock();
            interrupter.detach();
            return false;
        }
        lock.unlock();
        interrupter.join();
        lock.lock();
    }
    m_started = false;
    lock.unlock();
    pthread_join(m_thread, nullptr);
    return true;
}
