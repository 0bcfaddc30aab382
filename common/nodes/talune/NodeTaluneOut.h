#pragma once
// "talune_out": publishes every variable that reaches its input to a
// "talune_in" of another unit over UDP (see TaluneCodec.h). It greets the
// receiver with the hello every second until the receiver asks for the
// definitions; from then on its sender thread ("Tal-" + name) sends what
// changed at "frequency" passes a second, and its UDP thread ("Udp-" +
// name) answers the receiver's requests. 100 cycles without a request or
// keep-alive drop the link (ERROR "Disconnected") and the hellos start
// again.
//
// Only the values that changed since they were last handed over cross the
// link: a value record when the value differs, and its definition too when
// its type or unit changed. A Float that stays NaN is unchanged.
//
// Settings: "localport", "remoteport" (1..65535), "remoteip" (dotted IPv4),
// "frequency" (an integer from 1 to 1000), "webapp" (ports and address as
// saved dashboard values). Wrong settings: permanent ERROR
// "Configuration error: ...", no thread.

#include "nodes/ThreadedNode.h"
#include "nodes/talune/TaluneCodec.h"
#include "nodes/talune/TaluneLink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <unordered_map>

class NodeDataValue;
class ThreadTalune;
class ThreadUdp;

class NodeTaluneOut : public ThreadedNode
{
public:
    static constexpr uint8_t ALIVE_TIMEOUT_CYCLES = 100;
    static constexpr uint8_t HELLO_PERIOD_CYCLES = 10;

    explicit NodeTaluneOut(const Json::Value& object);
    ~NodeTaluneOut() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onCycleTick() override;
    void onInput(const NodeData* data, uint8_t port, uint8_t channel) override;

    static void udpDataCallback(void* arg, const char* bytes, size_t len, const sockaddr_in& from);
    static void overflowCallback(void* arg);

    ThreadTalune* getSenderThread() const { return m_pThreadTalune; }
    ThreadUdp* getUdpThread() const { return m_port.udp(); }
    bool communicationEstablished() const { return m_communicationEstablished.load(); }

private:
    struct LastCopy {
        std::unique_ptr<NodeDataValue> value;
        PhysicalUnit::UNIT unit;
    };

    void onDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from);
    bool prepareValuesArray(const NodeDataValue& value, ID id);
    void prepareDefArray(const NodeDataValue& value, ID id, const std::string& group, const std::string& name);
    void remember(LastCopy& last, const NodeDataValue& value);

    TaluneLink::Port m_port;
    ThreadTalune* m_pThreadTalune = nullptr;
    // Read by the UDP and sender threads, written under the node mutex.
    std::atomic<bool> m_communicationEstablished{false};
    // Under the node mutex.
    uint8_t m_aliveCpt = 0;
    uint8_t m_comRqstCpt = HELLO_PERIOD_CYCLES;
    uint16_t m_frequency = 0;
    // The last value handed over per identifier, under the node mutex.
    std::unordered_map<RawId, LastCopy> m_lastData;
    Talune::PackedDefArray m_tmpDefArray;
    Talune::PackedValuesArray m_tmpValuesArray;
};
