#pragma once
// The client of an Enlight sensing server for one "enlight" node
// ("Enlight-" + the node's name, real-time priority 7): connect to port
// 1853, walk the server through its commands (version, module connected,
// streaming on, divider 1, all sensors, the streamed and known sensor ids,
// their properties, streaming of sensors on), then publish every streamed
// record on the owner's output 0, one Float per streamed sensor. Any
// failure ends in ERROR, which closes the link and connects again a second
// later. Connection failures are logged once until the link works again.
//
// A reply whose framing is lost (a size refused, a connection closed or a
// time-out inside a reply) leaves the socket closed: later requests fail at
// once instead of reading a body as a header.

#include "nodes/Companion.h"
#include "nodes/enlight/EnlightProtocol.h"
#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <string>
#include <vector>

class ThreadedNode;

class ThreadEnlight : public Companion, public Thread
{
public:
    static constexpr int PRIORITY = 7;
    static constexpr int CONNECT_WAIT_MS = 10000;
    static constexpr int IO_TIMEOUT_MS = 500;
    static constexpr uint32_t RETRY_MS = 1000;

    enum State : int {
        DISCONNECTED = 0,
        CONNECTED = 1,
        MODULE_CONNECTED = 2,
        MODULE_DISCONNECTED = 3,
        VERSIONED = 4,
        STREAMING_ENABLED = 5,
        DIVIDER_SET = 6,
        STREAMING_SENSORS_ID_SET = 7,
        STREAMING_SENSORS_ID_LISTED = 8,
        SENSORS_ID_LISTED = 9,
        SENSORS_PROPERTIES_LISTED = 10,
        RUNNING = 11,
        NO_STREAM = 12,
        ERROR = 13,
    };

    ThreadEnlight(const std::string& name, ThreadedNode* owner, const std::string& ip);
    // Switches the server's sensor streaming off, then closes the socket.
    ~ThreadEnlight() override;

    // Also cuts a retry pause short.
    void stop() override;

    State getEnlightState() const { return m_state.load(std::memory_order_acquire); }
    static const char* stateName(State state);

protected:
    void exec() override;

private:
    bool running() const;
    void pause(uint32_t ms);
    void step();

    bool connectEnlight();
    void failConnection();
    void closeSocket();
    bool sendRequest(const std::string& command, std::string& reply);
    bool readResponse(Enlight::ResponseHeader& header);
    // Reads `size` bytes into m_buffer; false with `error` set otherwise.
    bool readFully(size_t size, size_t& got, std::string& error);
    bool readData();
    // One command of the sequence: `next` on success, ERROR with `reason` on
    // failure (unless the state is ERROR already).
    bool command(const std::string& text, State next, const char* reason, std::string* reply = nullptr);
    bool moduleConnected(bool& connected, const char* reason);
    void applyUnits(const std::string& table);

    void setEnlightState(State state, const std::string& reason = std::string());
    void setMute(bool mute);
    void sendOwner();

    std::string m_ip;
    int m_sockFd = -1;
    std::atomic<State> m_state{DISCONNECTED};
    bool m_mute = false;
    std::vector<std::string> m_streamedSensorsIds;
    // The body of the last reply, with room for the terminating NUL.
    char m_buffer[Enlight::MAX_RESPONSE_LEN + 1] = {};
    size_t m_bodySize = 0;
    InterruptibleSleeper m_sleeper;
};
