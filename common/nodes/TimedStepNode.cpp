/*
 * Turns the configured frequency into a number of timer ticks and runs step() whenever that many
 * have passed. The constructor checks the setting, connect() makes the timer thread if the node is
 * fit to run, and onStart() and onStop() launch and join it. The callback runs on the timer thread
 * and shares its counters with counts() under the node mutex.
 */
#include "nodes/TimedStepNode.h"

#include "nodes/TopologyFile.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

TimedStepNode::TimedStepNode(const Json::Value& object) : Node(object)
{
    std::string text = TopologyFile::member(object, "frequency");
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double f = strtod(begin, &end);
    m_frequency = float(f);
    float ticks = 0;
    if (end != begin && errno == 0 && std::isfinite(m_frequency) && m_frequency > 0) {
        m_period = 1.0f / m_frequency;
        // The added 0.5 makes the later cast round to the nearest tick: 2 Hz gives 0.5 s / 0.02 s
        // + 0.5 = 25.5, so 25 ticks.
        ticks = m_period / (float(TIMER_PERIOD_US) / 1e6f) + 0.5f;
        // 2^32 is exact in single precision; anything below it fits.
        m_validFrequency = std::isfinite(ticks) && ticks < 4294967296.0f;
    }
    if (!m_validFrequency) {
        // 1 / f gives no sound tick count for these: refuse rather than
        // step at some other rate than the one asked for.
        setState(ERROR, "Invalid frequency '" + text + "', expected a positive number of Hz", true);
        return;
    }
    m_nbCycle = uint32_t(ticks);
}

TimedStepNode::~TimedStepNode()
{
    if (m_pThreadTimer) {
        // Ends a thread that never ran too (deployment failed before start).
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
        delete m_pThreadTimer;
    }
}

bool TimedStepNode::connect()
{
    if (m_validFrequency && !disabled() && getState() != ERROR) {
        m_pThreadTimer = new ThreadTimer("Timer-" + getName(), TIMER_PERIOD_US);
        m_pThreadTimer->setTimerCallback(&TimedStepNode::timerCallback, this);
    }
    return Node::connect();
}

void TimedStepNode::onStart()
{
    Node::onStart();
    if (m_pThreadTimer)
        m_pThreadTimer->start();
}

void TimedStepNode::onStop()
{
    Node::onStop();
    // join() waits for a callback that may itself be waiting for the node mutex, so the caller
    // must not hold it.
    if (m_pThreadTimer) {
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
    }
}

void TimedStepNode::timerCallback(void* self)
{
    TimedStepNode* n = static_cast<TimedStepNode*>(self);
    MutexLock lock(n->m_nodeMutex);
    ++n->m_counts.ticks;
    // A tick count of 0, as 200 Hz gives (0.25 + 0.5, cut to 0), steps on every tick just as 1
    // does.
    if (++n->m_cycleCount < n->m_nbCycle)
        return;
    n->m_cycleCount = 0;
    if (n->step()) {
        ++n->m_counts.sends;
        n->m_counts.lastSend = n->m_counts.ticks;
    }
}

TimedStepNode::Counts TimedStepNode::counts()
{
    MutexLock lock(m_nodeMutex);
    return m_counts;
}
