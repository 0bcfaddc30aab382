#pragma once
// "talune_in": receives the variables that a "talune_out" of another unit
// publishes (see TaluneCodec.h) and sends them on output 0, each named
// group + "_" + variable, with the unit of its definition. It answers the
// emitter's hello with a request for every definition, asks for every value
// after the first definitions that follow a hello, asks for the definition
// of any value it cannot name, and sends a keep-alive every 50 cycles while
// the emitter talks. 100 silent cycles: ERROR "Disconnected" and no more
// keep-alives until the emitter speaks again.
//
// A hello of another version: permanent ERROR "Connexion try with
// mismatched version". A second hello: the emitter restarted, permanent
// WARNING "Emitter restart, potential data out of date", and every
// definition is forgotten. At most 1024 definitions are kept.
//
// Threads: the UDP thread ("Udp-" + name) decodes and sends; the cycle
// thread counts; they share atomics only. Only datagrams from "remoteip"
// are read.

#include "nodes/ThreadedNode.h"
#include "nodes/talune/TaluneCodec.h"
#include "nodes/talune/TaluneLink.h"

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <unordered_map>

class NodeDataValue;
class ThreadUdp;

class NodeTaluneIn : public ThreadedNode
{
public:
    static constexpr uint8_t KEEP_ALIVE_CYCLES = 50;
    static constexpr uint8_t SILENCE_CYCLES = 100;

    explicit NodeTaluneIn(const Json::Value& object);
    ~NodeTaluneIn() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onCycleTick() override;

    static void udpDataCallback(void* arg, const char* bytes, size_t len, const sockaddr_in& from);
    // The datagram handler (the UDP thread's, or a benchmark's).
    void onDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from);

    ThreadUdp* getUdpThread() const { return m_port.udp(); }
    bool communicationEstablished() const { return m_communicationEstablished.load(); }
    // UDP thread only.
    size_t definitionCount() const { return m_defReceived.size(); }

    void sendTaluneDefRequest(int32_t id);
    void sendTaluneValueRequest(int32_t id);
    void sendTaluneKeepAlive();

private:
    struct Definition {
        std::string outputName;
        PhysicalUnit::UNIT unit;
        bool isDouble;
        // The output value of that name, found at its first value: values
        // of output 0 are never removed while the node lives.
        NodeDataValue* value = nullptr;
    };

    void storeDefinitions(const uint8_t* bytes, size_t len);
    void decodeValues(const uint8_t* bytes, size_t len);

    TaluneLink::Port m_port;
    std::atomic<bool> m_communicationEstablished{false};
    // Cycle thread.
    uint8_t m_aliveCpt = 0;
    // Reset by the UDP thread, counted by the cycle thread.
    std::atomic<uint8_t> m_aliveMuteCpt{0};
    std::atomic<bool> m_aliveMuteMode{false};
    // UDP thread.
    std::unordered_map<RawId, Definition> m_defReceived;
    bool m_firstDefMsg = true;
    bool m_tableFullLogged = false;
};
