#pragma once
// The negotiation with a Quenta processor for one "quenta in" or "quenta
// out" node: clear this link's variables on the processor, declare the
// node's channels one by one (each acknowledged), then, for "quenta in",
// ask the processor every second to keep refreshing them. The node's TCP
// and UDP callbacks report what happened through the notify operations;
// the sentences go out through the node's UDP thread.
//
// RQSP sentences: the text ('#', keyword, fields each after ','), ',', the
// XOR of every byte from the '#' through that ',' as two upper-case hex
// digits, and a line feed; one UDP datagram of at most 256 bytes.
//
// The state is written by three threads (TCP, UDP and this one), so every
// change of it, with the owner's state it causes, is made under a small
// lock taken after the node mutex. The channel flags are this thread's own.
// The loop ends only once the application's stop flag is set.

#include "nodes/Companion.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>

class ThreadUdp;
class ThreadedNode;

class ThreadQuenta : public Companion, public Thread
{
public:
    static constexpr uint8_t MAX_CHANNELS = 255;
    // 255 names no channel.
    static constexpr uint8_t NO_CHANNEL = 255;
    static constexpr size_t MAX_RQSP_SENTENCE_SIZE = 256;
    // The longest text that fits with ',', two digits and the line feed.
    static constexpr size_t MAX_RQSP_TEXT = MAX_RQSP_SENTENCE_SIZE - 4;
    static constexpr uint8_t AUTO_DECIMALS = 255;

    static constexpr uint32_t WAIT_PAUSE_MS = 100;
    static constexpr uint32_t SLOW_PAUSE_MS = 1000;

    enum State : int {
        INITIAL = 0,
        CONNECTED = 1,
        WAITCLRVARACK = 2,
        CLRVARACK = 3,
        SUBSCRIBEVAR = 4,
        WAITSUBSCRIBEVARACK = 5,
        SUBSCRIBEVARACK = 6,
        INITDONE = 7,
        DISCONNECTED = 8,
        ERROR = 9,
    };

    struct VariableStruct {
        bool initialized = false;
        std::string quentavarname;
        std::string talunevarname;
        uint8_t dec = 0;
        bool waitSubscribedAck = false;
        bool subscribed = false;
    };

    struct VariablesStruct {
        VariableStruct varTbl[MAX_CHANNELS];
        uint8_t nbVars = 0;
        // Set the first time the negotiation completes; never cleared.
        std::atomic<bool> initDone{false};
    };

    ThreadQuenta(const std::string& name, ThreadedNode* owner, ThreadUdp* udp, VariablesStruct* vars,
                 bool directionIn);
    ~ThreadQuenta() override;

    void notifyConnected();
    void notifyDisconnected();
    void notifyClearVarAck();
    void notifySubscribeVarAck();
    // `text`: the received sentence; '<' and '>' are shown as blanks.
    void notifyQuentaError(const std::string& text);

    // Adds the checksum and sends; false (owner ERROR "Error sending data "
    // + text) when the send fails or the text is longer than MAX_RQSP_TEXT.
    bool rqspSend(const std::string& sentence);

    State getQuentaState() const { return m_state.load(std::memory_order_acquire); }

    // The XOR of `length` bytes.
    static uint8_t checksum(const char* bytes, size_t length);
    // The datagram of `text` (text, ',', checksum, line feed); false when the
    // text does not fit MAX_RQSP_SENTENCE_SIZE.
    static bool frame(const std::string& text, std::string& datagram);

protected:
    void exec() override;

private:
    // Sets `next` unless it is the state already; ERROR shows `reason` on
    // the owner, INITDONE makes it OPERATIONAL.
    void setQuentaState(State next, const std::string& reason = std::string());
    // The same, only while the state is still `from` (a notification that
    // came meanwhile wins); false otherwise.
    bool moveQuentaState(State from, State next, const std::string& reason = std::string());
    void applyLocked(State next, const std::string& reason);

    bool startInNegotiation();
    uint8_t getNextVarToRefresh();
    bool sendVarToSubscribe(uint8_t channel);
    void clearChannelFlags(const char* who);
    // One turn of the loop: the pause that follows it, in milliseconds.
    uint32_t step();

    ThreadUdp* m_pThreadUdp;
    std::atomic<State> m_state{INITIAL};
    bool m_directionIn;
    VariablesStruct* m_pVars;
    mutable pthread_mutex_t m_stateMutex;
};
