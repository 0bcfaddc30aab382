// Node states, input and output timeouts, and the node error log.
#include "nodes/Node.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/DevicePath.h"
#include "utils/system/MutexAttr.h"

#include <cstdio>

// Null while the log is closed, in which case logStateToFile drops its lines. Open, close, write
// and rotation happen under m_stateFileMutex.
FILE* Node::pStateFile = nullptr;
pthread_mutex_t Node::m_stateFileMutex;

namespace {

// Null until a hook is set. notifyApplied loads it once into a local, so the pointer it tests is
// the one it calls even if the hook changes meanwhile.
std::atomic<Node::SubFlowStateFn> g_subFlowState{nullptr};
pthread_once_t g_stateFileMutexOnce = PTHREAD_ONCE_INIT;

std::string dateNow()
{
    timespec ts;
    Utils::now_realtime(&ts);
    char date[Utils::DATE_STRING_SIZE];
    Utils::getDateStringFromTimeSpec(&ts, date, ' ', true, true, true);
    return date;
}

// Fractions of a millisecond are cut, not rounded: 2 s and 1999999 ns give 2001.
int64_t monotonicMs(const timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

bool isRunningState(NodeBase::NodeState state)
{
    return state == NodeBase::STARTED || state == NodeBase::OPERATIONAL || state == NodeBase::WARNING;
}

} // namespace

void Node::setSubFlowStateHook(SubFlowStateFn subFlowState) { g_subFlowState.store(subFlowState); }

void Node::initStateFileMutex() { MutexAttr::pthread_mutex_robust_init(&m_stateFileMutex); }

// ---- Node error log ------------------------------------------------------------

void Node::openStateFile()
{
    // Open, close and write each pass through pthread_once, so the mutex is initialised before its
    // first lock whichever of them comes first.
    pthread_once(&g_stateFileMutexOnce, &Node::initStateFileMutex);
    MutexLock lock(m_stateFileMutex);
    if (pStateFile)
        return;
    pStateFile = DevicePath::openLog(DevicePath::get(NODE_ERRORS_LOG), "ae");
    if (pStateFile) {
        std::string line = dateNow() + ": ------------------------- CORVANE START ----------------------------\n";
        fputs(line.c_str(), pStateFile);
        fflush(pStateFile);
    }
}

void Node::closeStateFile()
{
    pthread_once(&g_stateFileMutexOnce, &Node::initStateFileMutex);
    MutexLock lock(m_stateFileMutex);
    if (pStateFile) {
        fclose(pStateFile);
        pStateFile = nullptr;
    }
}

void Node::logStateToFile(const std::string& line)
{
    std::string text = dateNow() + " " + line + "\n";
    pthread_once(&g_stateFileMutexOnce, &Node::initStateFileMutex);
    MutexLock lock(m_stateFileMutex);
    if (!pStateFile)
        return;
    fputs(text.c_str(), pStateFile);
    fflush(pStateFile);
    // The size is tested after the write, so the line that crosses the limit stays in the old file
    // and the next one goes to the new file.
    if (ftell(pStateFile) > NODE_ERRORS_LOG_MAX) {
        fclose(pStateFile);
        std::string path = DevicePath::get(NODE_ERRORS_LOG);
        if (rename(path.c_str(), DevicePath::get(NODE_ERRORS_LOG_OLD).c_str()) != 0)
            Log << "ERROR, unable to move " << path << " aside" << std::endl;
        pStateFile = DevicePath::openLog(path, "we");
    }
}

// ---- State ---------------------------------------------------------------------

std::string Node::getStateReason() const
{
    MutexLock lock(m_stateMutex);
    return m_curStateReason;
}

// Applies a state under m_stateMutex, then notifies once the lock is released, so callbacks run
// from here don't hold it. Nodes without a state, disabled nodes and nodes in a permanent state
// ignore the call.
void Node::setState(NodeState state, const std::string& reason, bool permanent)
{
    if (!m_hasState)
        return;
    if (disabled())
        return;
    {
        MutexLock lock(m_stateMutex);
        if (m_permanentState.load(std::memory_order_relaxed))
            return;
        timespec now;
        Utils::now_monotonic(&now);
        // Done before the duplicate test and before the fields are overwritten: once the window
        // has closed, a held state is published even if this call repeats it or replaces it.
        flushHeldStateLocked(now);
        if (state == m_curState.load(std::memory_order_relaxed) && reason == m_curStateReason)
            return;

        // Rate window: it admits STATE_WINDOW_CHANGES published changes. A
        // change beyond them still takes effect at once; only its log lines
        // and notifications wait for the window to close, and then only the
        // latest state is published (flushHeldStateLocked).
        int64_t elapsed = monotonicMs(now) - monotonicMs(m_oldSetStateTime);
        // A time earlier than the window's start also opens a new window, so a negative difference
        // cannot hold changes back.
        if (elapsed >= int64_t(STATE_WINDOW_MS) || elapsed < 0) {
            m_oldSetStateTime = now;
            m_stateChangeCounter = 0;
        } else if (m_stateChangeCounter < 255) {
            ++m_stateChangeCounter;
        }
        // The change that opens a window has count 0, so a limit of 3 would publish counts 0, 1
        // and 2 and hold the next change.
        bool publish = m_stateChangeCounter < STATE_WINDOW_CHANGES;

        NodeState previous = m_curState.load(std::memory_order_relaxed);
        // Leaving and entering ERROR are counted separately, so going from ERROR to ERROR with
        // another reason takes one off and adds one, and the node still counts once.
        if (previous == ERROR)
            m_nbNodesOnErrorState.fetch_sub(1);
        m_curStateReason = reason;
        m_curState.store(state, std::memory_order_release);
        if (state == ERROR)
            m_nbNodesOnErrorState.fetch_add(1);
        if (permanent)
            m_permanentState.store(true, std::memory_order_release);

        if (publish)
            publishStateLocked();
        else
            m_stateHeld.store(true, std::memory_order_relaxed);
    }
    notifyApplied(state, reason);
}

// The caller holds m_stateMutex. The published state and reason are remembered so that
// flushHeldStateLocked can tell whether a held change still differs from what was last announced.
// The red handler runs with both m_stateMutex and m_redMutex held.
Node::Published Node::publishStateLocked()
{
    Published pub{m_curState.load(std::memory_order_relaxed), m_curStateReason, Utils::now_realtime_msec()};
    m_stateHeld.store(false, std::memory_order_relaxed);
    m_publishedState = pub.state;
    m_publishedReason = pub.reason;

    if (logNodeInfo()) {
        std::string line = "Node " + nodeStateName(pub.state) + ": " + getName();
        if (!pub.reason.empty())
            line += " = " + pub.reason;
        Log << line << std::endl;
        if (pub.state == ERROR)
            logStateToFile(line);
    }
    pushState(new StateChange{pub.state, pub.date, pub.reason});

    NodeID redId = getRedID();
    MutexLock lock(m_redMutex);
    if (m_StateChangeHandler && !redId.empty())
        m_StateChangeHandler(pub.state, pub.date, pub.reason, redId);
    return pub;
}

// The caller holds m_stateMutex. Returns true only if it published something. Intermediate states
// are lost on purpose: if A was published and B then C were held, only C comes out, and if the
// node went back to A with the same reason, nothing does.
bool Node::flushHeldStateLocked(const timespec& now)
{
    if (!m_stateHeld.load(std::memory_order_relaxed))
        return false;
    int64_t elapsed = monotonicMs(now) - monotonicMs(m_oldSetStateTime);
    if (elapsed >= 0 && elapsed < int64_t(STATE_WINDOW_MS))
        return false;
    // The publication opens the next window and counts as its first change.
    m_oldSetStateTime = now;
    m_stateChangeCounter = 0;
    if (m_curState.load(std::memory_order_relaxed) == m_publishedState && m_curStateReason == m_publishedReason) {
        m_stateHeld.store(false, std::memory_order_relaxed);
        return false;
    }
    publishStateLocked();
    return true;
}

// Called for each applied change, held or not, and not by the later flush, so the sub-flow and the
// node's own callback see a change when it takes effect and only once.
void Node::notifyApplied(NodeState state, const std::string& reason)
{
    if (m_pSubFlowInstance)
        if (SubFlowStateFn fn = g_subFlowState.load())
            fn(m_pSubFlowInstance, this, state);
    onStateChangedCb(state, reason);
}

void Node::onStateChangedCb(NodeState, const std::string&) {}

// ---- Cycle entry and timeouts --------------------------------------------------

void Node::_onCycleTick(timespec& now)
{
    // Publishes a held state when no further setState comes to do it. The flag is read without the
    // lock so that ordinary cycles don't pay for it, and this comes before the disabled test so a
    // node disabled meanwhile still gets its last state out.
    if (m_stateHeld.load(std::memory_order_relaxed)) {
        timespec t;
        Utils::now_monotonic(&t);
        MutexLock lock(m_stateMutex);
        flushHeldStateLocked(t);
    }
    if (disabled())
        return;
    NodeState state = getState();
    // A node in a passing error keeps its cycle and its timeouts, which lets it recover; a
    // permanent error ends both.
    if (isRunningState(state) || (state == ERROR && !isStatePermanent())) {
        evaluateTimeout(now);
        onCycleTick();
    }
}

// The cycle's time is ignored and the monotonic clock read instead, the one the deadlines are
// armed from.
void Node::evaluateTimeout(timespec)
{
    if (!m_tout.nbInput && !m_tout.nbOutput)
        return;
    pthread_mutex_lock(&m_tout.mutex);
    timespec now;
    Utils::now_monotonic(&now);
    // The first pass only arms the deadlines, so a port gets its whole timeout from the first
    // running cycle, not from the node's creation.
    if (!m_tout.init) {
        for (InOutTimeout* ports : {m_tout.input.get(), m_tout.output.get()}) {
            for (uint16_t i = 0; ports && i < MAX_PORTS; ++i) {
                if (ports[i].timeoutVal) {
                    ports[i].nextTimeout = now;
                    Utils::addMsec(&ports[i].nextTimeout, ports[i].timeoutVal);
                }
            }
        }
        m_tout.init = true;
        pthread_mutex_unlock(&m_tout.mutex);
        return;
    }
    for (bool input : {true, false}) {
        if (input ? !m_tout.nbInput : !m_tout.nbOutput)
            continue;
        InOutTimeout* ports = input ? m_tout.input.get() : m_tout.output.get();
        for (uint16_t i = 0; ports && i < MAX_PORTS; ++i) {
            if (ports[i].timeoutVal && !ports[i].onTimeout && Utils::isOlder(&now, &ports[i].nextTimeout)) {
                // onTimeoutTrigger takes this mutex itself and its callback may change the state,
                // so the lock is released around the call. It checks onTimeout again once it has
                // the lock.
                pthread_mutex_unlock(&m_tout.mutex);
                onTimeoutTrigger(input, i);
                pthread_mutex_lock(&m_tout.mutex);
            }
        }
    }
    pthread_mutex_unlock(&m_tout.mutex);
}

// `now` must come from the monotonic clock, since evaluateTimeout compares the deadline with that
// clock. Before the first evaluation no deadline is moved, as that pass arms them all. The exit is
// reported after unlocking because onTimeoutExit locks the same mutex.
void Node::resetTimeout(bool input, uint16_t port, timespec now)
{
    // Only ports with a timeout can be in timeout: nothing to do without any.
    if ((input ? !m_tout.nbInput : !m_tout.nbOutput) || port >= MAX_PORTS)
        return;
    InOutTimeout& p = input ? m_tout.input[port] : m_tout.output[port];
    pthread_mutex_lock(&m_tout.mutex);
    if (m_tout.init && p.timeoutVal) {
        p.nextTimeout = now;
        Utils::addMsec(&p.nextTimeout, p.timeoutVal);
    }
    bool inTimeout = p.onTimeout;
    pthread_mutex_unlock(&m_tout.mutex);
    if (inTimeout)
        onTimeoutExit(input, port);
}

// Creates the whole table on first use. Callers check `port` against MAX_PORTS and hold
// m_tout.mutex.
Node::InOutTimeout& Node::timeoutPort(bool input, uint16_t port)
{
    std::unique_ptr<InOutTimeout[]>& table = input ? m_tout.input : m_tout.output;
    if (!table)
        table.reset(new InOutTimeout[MAX_PORTS]);
    return table[port];
}

void Node::onTimeoutTrigger(bool input, uint16_t port)
{
    if (port >= MAX_PORTS)
        return;
    {
        MutexLock lock(m_tout.mutex);
        InOutTimeout& p = timeoutPort(input, port);
        if (p.onTimeout)
            return;
        // Only the first port to time out saves the state to return to. If ports 1 and 3 time out
        // in turn, the node is normally already in WARNING at port 3, and saving again would make
        // that the state restored.
        if (m_tout.nbInTout == 0 && m_tout.nbOutTout == 0) {
            // The state in force, which the history may not show yet when
            // the rate window held its publication back.
            m_tout.prevState = getState();
            std::string reason = getStateReason();
            if (!reason.empty())
                m_tout.prevReason = reason;
        }
        p.onTimeout = true;
        ++(input ? m_tout.nbInTout : m_tout.nbOutTout);
    }
    onTimeoutTriggerCb(input, port);
}

void Node::onTimeoutExit(bool input, uint16_t port)
{
    if (port >= MAX_PORTS)
        return;
    {
        MutexLock lock(m_tout.mutex);
        InOutTimeout& p = timeoutPort(input, port);
        if (!p.onTimeout)
            return;
        p.onTimeout = false;
        --(input ? m_tout.nbInTout : m_tout.nbOutTout);
    }
    onTimeoutExitCb(input, port);
}

void Node::onTimeoutTriggerCb(bool input, uint16_t port)
{
    // onTimeoutExitCb recognises this reason by its first seven characters, "Timeout", so the two
    // must change together. Input port 2 gives "Timeout port IN 2" and a newline.
    std::string reason = std::string(input ? "Timeout port IN " : "Timeout port OUT ") + std::to_string(port) + "\n";
    NodeState state = getState();
    if (state == STOPPED || isRunningState(state))
        setState(WARNING, reason, false);
}

void Node::onTimeoutExitCb(bool, uint16_t)
{
    // Restores the saved state once the last port is back, unless another reason has replaced the
    // timeout's. The mutex stays held through setState, so locks are taken in the order
    // m_tout.mutex, then m_stateMutex; the reverse order elsewhere could deadlock.
    MutexLock lock(m_tout.mutex);
    if (m_tout.nbInTout == 0 && m_tout.nbOutTout == 0 && getStateReason().compare(0, 7, "Timeout") == 0)
        setState(m_tout.prevState, m_tout.prevReason, false);
}
