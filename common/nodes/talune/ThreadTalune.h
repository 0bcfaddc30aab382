#pragma once
// The sender thread of "talune_out": keeps every definition and the latest
// value of every variable handed over by the node, each with a pending
// flag, and sends what is pending at its own period once the receiver has
// asked for the definitions. It also answers the receiver's requests on the
// node's behalf (on the UDP thread, under the node mutex).
//
// Locks: m_defMutex guards the definitions, m_valuesMutex the values; a
// thread holds at most one of them, after the node mutex when it holds both.

#include "nodes/talune/TaluneCodec.h"
#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <unordered_map>

class ThreadUdp;

class ThreadTalune : public Thread
{
public:
    static constexpr int PRIO = 9;

    struct ExtendedPackedDef {
        bool toSend;
        Talune::PackedDef def;
    };
    struct ExtendedPackedValue {
        bool toSend;
        Talune::PackedValue value;
    };

    // Sends through `udp` (null: nowhere); `frequency` regular passes a
    // second (1 to 1000; 0 counts as 1).
    ThreadTalune(const std::string& name, ThreadUdp* udp, uint16_t frequency);
    ~ThreadTalune() override;

    // Called once, on the thread that hands over the definition that fills
    // the table.
    void setWarningCallback(void (*fn)(void*), void* arg);
    void notifyCommunication() { m_communicationEstablished.store(true); }
    void closeCommunication() { m_communicationEstablished.store(false); }
    bool communicationEstablished() const { return m_communicationEstablished.load(); }
    void sendCommunicationRequest();

    void pushDefToSend(const Talune::PackedDefArray* defs);
    void pushValuesToSend(const Talune::PackedValuesArray* values);
    // ALL: every entry, pending flags cleared; another identifier: that
    // entry alone, its flag left as it is; nothing for an unknown one.
    void sendSpecificTaluneDefinition(int32_t id);
    void sendSpecificTaluneValue(int32_t id);
    // Every pending entry, flags cleared.
    void sendRegularTaluneDefinition();
    void sendRegularTaluneValue();

    uint32_t getPeriodMs() const { return m_periodMs; }
    size_t definitionCount();
    bool overflowed() const { return m_onWarning.load(); }

    // Also cuts the wait between two passes short.
    void stop() override;

protected:
    void exec() override;

private:
    static void sendDatagram(void* arg, const uint8_t* bytes, size_t len);

    uint32_t m_periodMs;
    std::atomic<bool> m_communicationEstablished{false};
    ThreadUdp* m_pThreadUdp;
    std::unordered_map<RawId, ExtendedPackedDef> m_defToSend;
    std::unordered_map<RawId, ExtendedPackedValue> m_valuesToSend;
    pthread_mutex_t m_defMutex;
    pthread_mutex_t m_valuesMutex;
    void (*m_warningCallback)(void*) = nullptr;
    void* m_warningCallbackArg = nullptr;
    std::atomic<bool> m_onWarning{false};
    InterruptibleSleeper m_sleeper;
};
