/*
 * Runs the negotiation as a state machine: exec() calls step() over and over, and each turn acts
 * on the current state, moves it on and returns the pause that follows. The notify operations,
 * called from the node's TCP and UDP threads, set the state whatever it was, while step() changes
 * it only through moveQuentaState(), which gives way to a notification that came first. Sentences
 * pass through rqspSend(), which the node also uses for its values. The channel table belongs to
 * the node and has to outlive this thread.
 */
#include "nodes/quenta/thread_quenta.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/ThreadedNode.h"
#include "nodes/udp/ThreadUdp.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <cstdio>

ThreadQuenta::ThreadQuenta(const std::string& name, ThreadedNode* owner, ThreadUdp* udp, VariablesStruct* vars,
                           bool directionIn)
    : Companion(owner), Thread(name, true, 9), m_pThreadUdp(udp), m_directionIn(directionIn), m_pVars(vars)
{
    if (MutexAttr::pthread_mutex_robust_init(&m_stateMutex) != 0)
        Application::notifyConstructorError("ThreadQuenta:ThreadQuenta: failed to initialize m_stateMutex\n");
}

// The node has halted its threads and joined this one before deleting it, so nobody holds the lock
// any more.
ThreadQuenta::~ThreadQuenta() { pthread_mutex_destroy(&m_stateMutex); }

// ---- Sentences ------------------------------------------------------------------

uint8_t ThreadQuenta::checksum(const char* bytes, size_t length)
{
    return Utils::lrc8(reinterpret_cast<const uint8_t*>(bytes), length);
}

bool ThreadQuenta::frame(const std::string& text, std::string& datagram)
{
    // 252 characters are the most that fit: comma, two digits and line feed bring them to 256.
    if (text.size() > MAX_RQSP_TEXT)
        return false;
    datagram = text;
    datagram += ',';
    char digits[3];
    // Computed after the comma is appended, because the checksum covers it;
    // NodeQuenta::validateRQSPSentence() counts the same way. "%02X" keeps the leading zero, so 15
    // gives "0F" and the length stays fixed.
    snprintf(digits, sizeof digits, "%02X", checksum(datagram.data(), datagram.size()));
    datagram += digits;
    datagram += '\n';
    return true;
}

bool ThreadQuenta::rqspSend(const std::string& sentence)
{
    // Built in a local string, so that the negotiation thread and the node's input can send at the
    // same time without sharing a buffer.
    std::string datagram;
    // A text too long for the datagram is never cut: a cut sentence would
    // name another variable or carry another number.
    if (!frame(sentence, datagram) || !m_pThreadUdp ||
        m_pThreadUdp->sendbuf(datagram.data(), datagram.size()) < 0) {
        setState(NodeBase::ERROR, "Error sending data " + sentence, false);
        return false;
    }
    return true;
}

// ---- State ----------------------------------------------------------------------

void ThreadQuenta::applyLocked(State next, const std::string& reason)
{
    // Needs m_stateMutex held. Inside this class a plain ERROR is the negotiation's state, while
    // NodeBase::ERROR is the one shown on the owner. The other states leave the owner's state as
    // it is.
    if (next == ERROR)
        setState(NodeBase::ERROR, reason, false);
    else if (next == INITDONE)
        setState(NodeBase::OPERATIONAL, "", false);
    m_state.store(next, std::memory_order_release);
}

void ThreadQuenta::setQuentaState(State next, const std::string& reason)
{
    MutexLock lock(m_stateMutex);
    if (m_state.load(std::memory_order_acquire) == next)
        return;
    applyLocked(next, reason);
}

bool ThreadQuenta::moveQuentaState(State from, State next, const std::string& reason)
{
    MutexLock lock(m_stateMutex);
    State current = m_state.load(std::memory_order_acquire);
    // For example, step() has read CLRVARACK and the TCP thread then sets DISCONNECTED: the move
    // to SUBSCRIBEVAR is refused, and the next turn handles the loss.
    if (current != from)
        return false;
    if (current != next)
        applyLocked(next, reason);
    return true;
}

void ThreadQuenta::notifyConnected() { setQuentaState(CONNECTED); }
void ThreadQuenta::notifyDisconnected() { setQuentaState(DISCONNECTED); }
void ThreadQuenta::notifyClearVarAck() { setQuentaState(CLRVARACK); }
void ThreadQuenta::notifySubscribeVarAck() { setQuentaState(SUBSCRIBEVARACK); }

void ThreadQuenta::notifyQuentaError(const std::string& text)
{
    std::string shown = text;
    for (char& c : shown)
        if (c == '<' || c == '>')
            c = ' ';
    setQuentaState(ERROR, "Error from Quenta processor: " + shown);
}

// ---- Negotiation ----------------------------------------------------------------

bool ThreadQuenta::startInNegotiation()
{
    return rqspSend(m_directionIn ? "#CLEARREFRESHEDVARS" : "#CLEARREMOTEVARS");
}

uint8_t ThreadQuenta::getNextVarToRefresh()
{
    // The lowest channel that is neither declared nor waiting for its answer. nbVars is at most
    // 255, so a real result is at most 254 and cannot be taken for NO_CHANNEL. With no channels at
    // all the negotiation completes at once.
    for (unsigned ch = 0; ch < m_pVars->nbVars; ++ch) {
        const VariableStruct& v = m_pVars->varTbl[ch];
        if (!v.initialized) {
            Log << "getNextVarToRefresh" << "attempt to read a non initialized channel : " << ch << std::endl;
            continue;
        }
        if (!v.subscribed && !v.waitSubscribedAck)
            return uint8_t(ch);
    }
    return NO_CHANNEL;
}

bool ThreadQuenta::sendVarToSubscribe(uint8_t channel)
{
    if (channel >= MAX_CHANNELS || !m_pVars->varTbl[channel].initialized) {
        Log << "sendVarToSubscribe" << "attempt to read a non initialized channel : " << unsigned(channel)
            << std::endl;
        return false;
    }
    VariableStruct& v = m_pVars->varTbl[channel];
    // Marks the channel that the next acknowledgement belongs to. After a failed send the mark
    // stays until clearChannelFlags() removes it.
    v.waitSubscribedAck = true;
    const std::string ch = std::to_string(unsigned(channel));
    // Channel 2 named "T" with one decimal gives "#SETREFRESHEDVAR,2,T,T,1", or
    // "#SETREMOTEVAR,2,T" in the other direction, where no decimals are sent.
    if (m_directionIn)
        return rqspSend("#SETREFRESHEDVAR," + ch + "," + v.quentavarname + "," + v.quentavarname + "," +
                        std::to_string(unsigned(v.dec)));
    return rqspSend("#SETREMOTEVAR," + ch + "," + v.quentavarname);
}

void ThreadQuenta::clearChannelFlags(const char* who)
{
    for (unsigned ch = 0; ch < m_pVars->nbVars; ++ch) {
        VariableStruct& v = m_pVars->varTbl[ch];
        if (!v.initialized) {
            Log << who << "attempt to read a non initialized channel : " << ch << std::endl;
            continue;
        }
        v.waitSubscribedAck = false;
        v.subscribed = false;
    }
}

uint32_t ThreadQuenta::step()
{
    // Read once for the whole turn; the state may change while the turn runs, which is why every
    // move below names the state it starts from.
    const State state = getQuentaState();
    switch (state) {
    case INITIAL: return WAIT_PAUSE_MS;
    case CONNECTED:
        // Every negotiation starts from nothing declared: a loss and a
        // reconnection between two turns must not leave the channels
        // counted as subscribed.
        clearChannelFlags("exec");
        // The waiting state is in force before the sentence leaves, so an
        // acknowledgement that comes at once is not overwritten.
        if (!moveQuentaState(CONNECTED, WAITCLRVARACK))
            return 0;
        if (!startInNegotiation())
            moveQuentaState(WAITCLRVARACK, ERROR, "Error during negotiation phase");
        return 0;
    // Once the clear sentence is out, only a notification leads on from here; the loop looks again
    // every 100 ms.
    case WAITCLRVARACK: return WAIT_PAUSE_MS;
    case CLRVARACK: moveQuentaState(CLRVARACK, SUBSCRIBEVAR); return 0;
    case SUBSCRIBEVAR: {
        const uint8_t channel = getNextVarToRefresh();
        if (channel == NO_CHANNEL) {
            moveQuentaState(SUBSCRIBEVAR, INITDONE);
            return 0;
        }
        // As with the clear sentence, the waiting state comes before the send. A refused move
        // means a notification has arrived, and the channel, not yet marked, is still free for a
        // later negotiation.
        if (!moveQuentaState(SUBSCRIBEVAR, WAITSUBSCRIBEVARACK))
            return 0;
        if (!sendVarToSubscribe(channel))
            moveQuentaState(WAITSUBSCRIBEVARACK, ERROR,
                            "Failed to send #SETREFRESHEDVAR sentence to Quenta processor");
        return 0;
    }
    case WAITSUBSCRIBEVARACK: return WAIT_PAUSE_MS;
    case SUBSCRIBEVARACK:
        // The answer's text is not passed on, so the channel is found by its mark. One declaration
        // is sent at a time, so the first marked channel is the right one. With channels 0 and 2,
        // channel 0 is declared and acknowledged, then 2, and then SUBSCRIBEVAR finds none left
        // and moves to INITDONE.
        for (unsigned ch = 0; ch < m_pVars->nbVars; ++ch) {
            VariableStruct& v = m_pVars->varTbl[ch];
            if (!v.initialized) {
                Log << "exec" << "attempt to read a non initialized channel : " << ch << std::endl;
                continue;
            }
            if (v.waitSubscribedAck) {
                v.subscribed = true;
                v.waitSubscribedAck = false;
                break;
            }
        }
        moveQuentaState(SUBSCRIBEVARACK, SUBSCRIBEVAR);
        return 0;
    case INITDONE:
        // Opens the way for NodeQuenta::onInput(). The state stays INITDONE, so this turn repeats
        // every second and, for "quenta in", sends the refresh request again each time.
        m_pVars->initDone.store(true, std::memory_order_release);
        if (m_directionIn)
            rqspSend("#ENABLEREFRESHEDVARS");
        return SLOW_PAUSE_MS;
    case DISCONNECTED:
        clearChannelFlags("exec");
        // If the link has come back meanwhile, the state is already CONNECTED, this move is
        // refused and the negotiation starts again after the pause.
        moveQuentaState(DISCONNECTED, ERROR, "Connection with Quenta is lost");
        return SLOW_PAUSE_MS;
    // Nothing is retried from here; a notification, such as a new TCP connection, has to change
    // the state.
    case ERROR: return SLOW_PAUSE_MS;
    }
    return SLOW_PAUSE_MS;
}

void ThreadQuenta::exec()
{
    // The stop flag is seen only between turns, so a join can wait for a pause of up to a second.
    // A pause of 0 runs the next turn at once.
    while (!Application::theEnd()) {
        const uint32_t pause = step();
        if (pause)
            Utils::monotonicSleepMs(pause);
    }
}
