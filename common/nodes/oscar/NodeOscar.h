#pragma once
// "oscar": websocket client of a camera obstacle-detection server. Each text
// message lists the objects the camera sees; those nearer than
// "distancelimit" metres go out one message each on output 0, and output 1
// keeps a table of ten tracker slots (a slot is freed once its tracker went
// unreported in two messages). The server's address is the "IP" and "Port"
// dashboard values (initially "ip" and "port"); the URI is
// ws://IP:Port/<"servicepath">/interface/detections. Failed and dropped
// connections are retried every 500 ms; a change of "IP" or "Port" moves the
// connection within 20 cycle ticks.
//
// The websocket client's event loop runs on a plain thread of its own, which
// runs every handler; onStop and the destructor end it within about a second
// whatever the server does.

#include "nodes/ThreadedNode.h"

#include <cstdint>
#include <memory>
#include <string>

class ScalarUcDataValue;
class StringUcDataValue;
namespace OscarDetections {
struct Message;
struct Proposal;
} // namespace OscarDetections

class NodeOscar : public ThreadedNode
{
public:
    static constexpr unsigned NB_SLOTS = 10;
    static constexpr const char* DEFAULT_SERVICE_PATH = "detection";
    static constexpr unsigned RETRY_DELAY_MS = 500;
    // Longest wait for the server's answer to our closing handshake at stop.
    static constexpr unsigned CLOSE_WAIT_MS = 1000;

    explicit NodeOscar(const Json::Value& value);
    ~NodeOscar() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onCycleTick() override;

    std::string uri() const;

private:
    class Client;
    friend class Client;

    bool readSettings(const Json::Value& value);
    std::string buildUri(const std::string& ip, int port) const;
    void initialOutputs();
    void resetObject(NodeData& out, const std::string& suffix);
    void freeSlot(unsigned slot);
    // The message handler, on the client thread.
    void decodeJson(const std::string& payload);
    void handle(const OscarDetections::Message& message);
    void writeObject(NodeData& out, const std::string& suffix, const OscarDetections::Proposal& p);

    StringUcDataValue* m_ucIP = nullptr;
    ScalarUcDataValue* m_ucPort = nullptr;
    std::string m_ip;
    int m_port = 0;
    std::string m_servicePath = DEFAULT_SERVICE_PATH;
    uint16_t m_distanceLimit = 0;
    // Slot ids hold the 16-bit tracker ids whole (-1: free).
    int32_t m_tracked_ids[NB_SLOTS];
    int16_t m_tracked_not_seen_since[NB_SLOTS];
    uint8_t m_cycleCount = 0;
    std::unique_ptr<Client> m_client;
};
