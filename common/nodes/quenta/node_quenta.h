#pragma once
// "quenta in" and "quenta out": the link to a Quenta processor whose
// address a "quenta-config" node holds ("quentaconfig": its id). The
// processor's TCP port is only connected to ("Tcp-" + name), to know that
// it is reachable; RQSP sentences go both ways in UDP datagrams
// ("Udp-" + name, one socket that sends to the processor and receives its
// answers); "Quenta-" + name runs the negotiation (ThreadQuenta).
//
// "variables": element i is channel i, {"quenta": the processor's name,
// "dec": decimals or "Auto"} and, for "quenta out", "talune": the incoming
// value sent on that channel. "quenta in" publishes the values of each
// "#SV" sentence on output 0 under their "quenta" names; "quenta out"
// sends "#RV" sentences for its incoming values once the negotiation has
// completed a first time.
//
// Locks: the node mutex, then the class-wide m_varsMutex (channel tables),
// then the negotiation's state lock.

#include "nodes/ThreadedNode.h"
#include "nodes/quenta/thread_quenta.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <json/value.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>

class NodeDataValue;
class NodeQuentaConfig;
class ThreadTcp;
class ThreadUdp;

class NodeQuenta : public ThreadedNode
{
public:
    static constexpr size_t MAX_SENTENCE_DATA = 30;
    static constexpr uint8_t MAX_CHANNELS = ThreadQuenta::MAX_CHANNELS;
    static constexpr size_t MAX_RQSP_SENTENCE_SIZE = ThreadQuenta::MAX_RQSP_SENTENCE_SIZE;

    explicit NodeQuenta(const Json::Value& object);
    ~NodeQuenta() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;

    static void tcpConnectionCallback(void* node, bool connected);
    static void udpDataCallback(void* node, const char* bytes, size_t length, const sockaddr_in& from);

    // The sentence checks of a received datagram (its `length` bytes only).
    static bool validateRQSPSentence(const char* bytes, size_t length);
    // Reads the channel/value pairs of a "#SV" sentence (`count` bytes after
    // "#SV,", through the ',' before the checksum) into `out`; true when at
    // least one value was stored.
    static bool parseQuentaData(ThreadQuenta::VariablesStruct& table, NodeData& out, const char* chars,
                                size_t count);
    // The "#RV" text of `value` on `channel` ("" when the channel is not
    // configured).
    static std::string rvSentence(const ThreadQuenta::VariablesStruct& table, const NodeDataValue& value,
                                  uint8_t channel);

    ThreadQuenta* getQuentaThread() const { return m_pThreadQuenta; }
    ThreadUdp* getUdpThread() const { return m_pThreadUdp; }
    const ThreadQuenta::VariablesStruct& getVars() const { return m_vars; }

private:
    bool sendData(const NodeDataValue& value, uint8_t channel);
    void haltThreads();
    void onDatagram(const char* bytes, size_t length, const sockaddr_in& from);

    NodeQuentaConfig* m_pNodeQuentaConfig = nullptr;
    std::string m_quentaConfigName;
    bool m_directionIn;
    ThreadUdp* m_pThreadUdp = nullptr;
    ThreadTcp* m_pThreadTcp = nullptr;
    ThreadQuenta* m_pThreadQuenta = nullptr;
    ThreadQuenta::VariablesStruct m_vars;
    // The processor's address: datagrams from elsewhere are not taken.
    in_addr m_processor{};
    // Another sender whose datagrams were dropped (logged once), UDP thread.
    in_addr_t m_ignoredSender = INADDR_NONE;
    // Channels below the walk's end that are not configured, logged once.
    bool m_unsetLogged[MAX_CHANNELS] = {};
    // Between onStart and onStop: callbacks that come later change nothing.
    std::atomic<bool> m_running{false};

    static pthread_mutex_t m_varsMutex;
    static bool m_varsMutex_initialized;
};
