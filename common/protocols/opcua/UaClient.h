#pragma once
// A minimal OPC UA client over the binary TCP transport: security policy
// None, anonymous session, reads of one attribute, one subscription with
// data-change monitored items. One thread uses a client: every call and
// every callback happens on it (callbacks run inside connect, runIterate and
// the service calls).
//
// Everything the server sends is outside input: chunk sizes, the message
// size, the chunk count and every decoded length are checked against the
// limits this client declares; a message that breaks them ends the
// connection (the state callback reports the status) and is never decoded.

#include "protocols/opcua/UaBinary.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace opcua {

class Client
{
public:
    // Receive limits declared in Hello.
    static constexpr uint32_t RECEIVE_BUFFER_SIZE = 65536;
    static constexpr uint32_t MAX_MESSAGE_SIZE = 4 * 1024 * 1024;
    static constexpr uint32_t MAX_CHUNK_COUNT = 128;
    static constexpr uint32_t MIN_SEND_BUFFER_SIZE = 8192;
    static constexpr uint32_t SECURE_CHANNEL_LIFETIME_MS = 600000;
    static constexpr uint32_t SESSION_TIMEOUT_MS = 60000;
    // Publish requests kept waiting at the server.
    static constexpr unsigned OUTSTANDING_PUBLISH = 2;
    // Longest wait for the reply to closing the session.
    static constexpr uint32_t CLOSE_WAIT_MS = 250;

    enum class SessionState { Closed, Activated };
    // Called on every change of the connection: good while connected, the
    // reason otherwise. The client must not be deleted inside it.
    using StateCallback = void (*)(Client* client, SessionState state, StatusCode connectStatus);
    using DataChangeCallback = void (*)(Client* client, uint32_t subId, void* subContext, uint32_t monId,
                                        void* monContext, const DataValue& value);

    struct Config
    {
        uint32_t timeoutMs = 5000;
        void* clientContext = nullptr;
        StateCallback stateCallback = nullptr;
        // Asked of the server; it answers with the lifetime it grants.
        uint32_t secureChannelLifetimeMs = SECURE_CHANNEL_LIFETIME_MS;
    };

    struct SubscriptionRequest
    {
        double publishingIntervalMs = 500.0;
        uint32_t lifetimeCount = 10000;
        uint32_t maxKeepAliveCount = 10;
        uint32_t maxNotificationsPerPublish = 0;
        bool publishingEnabled = true;
        uint8_t priority = 0;
    };

    struct SubscriptionResponse
    {
        StatusCode status = GOOD;
        uint32_t subscriptionId = 0;
    };

    struct MonitoredItemResponse
    {
        StatusCode status = GOOD;
        uint32_t monitoredItemId = 0;
    };

    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Config& config() { return m_config; }

    // Hello, secure channel, session and activation: GOOD when connected.
    StatusCode connect(const std::string& url);
    // Sends what is due (publish requests, channel renewal), then handles
    // what the server sends for at most timeoutMs. GOOD while connected.
    StatusCode runIterate(uint32_t timeoutMs);
    bool isConnected() const { return m_connected; }

    // The defaults of SubscriptionRequest.
    SubscriptionResponse createSubscription();
    SubscriptionResponse createSubscription(const SubscriptionRequest& request);
    // Sampling 250 ms, queue 1, discard oldest, reporting, both time stamps.
    MonitoredItemResponse createDataChange(uint32_t subscriptionId, const NodeId& node, DataChangeCallback cb,
                                           void* context);

    // Attribute 13; a bad status of the returned value is the read's status.
    StatusCode readValue(const NodeId& node, Variant& out);
    // Attribute 4, its text.
    StatusCode readDisplayName(const NodeId& node, std::string& out);

    // Closes the session (its subscriptions with it) and the channel.
    void disconnect();

private:
    struct Message
    {
        char type[3];
        uint32_t requestId = 0;
        std::vector<uint8_t> body;
    };
    struct MonitoredItem
    {
        uint32_t monitoredItemId;
        DataChangeCallback cb;
        void* context;
    };
    using Clock = std::chrono::steady_clock;

    StatusCode openSocket(const std::string& url);
    StatusCode hello(const std::string& url);
    StatusCode openChannel(bool renew);
    StatusCode createSession(const std::string& url, std::string& policyId);
    StatusCode activateSession(const std::string& policyId);

    // The bytes whole, within the time-out.
    StatusCode sendAll(const std::vector<uint8_t>& bytes);
    // Sends one service request (body from its type id on) as a MSG.
    StatusCode sendRequest(Writer& body, uint32_t& requestId);
    StatusCode sendChunk(const char* type, uint32_t securityHeaderId, const std::vector<uint8_t>& securityHeader,
                         uint32_t requestId, const std::vector<uint8_t>& body);
    // A request and its reply (type id checked); a service fault gives its
    // result. Replies of other requests met meanwhile are kept for
    // runIterate.
    StatusCode call(Writer& body, uint32_t responseType, std::vector<uint8_t>& response);
    StatusCode waitReply(uint32_t requestId, uint32_t responseType, std::vector<uint8_t>& response);
    // One whole message, chunks reassembled; BadTimeout when none came.
    StatusCode receive(Message& out, int timeoutMs);
    StatusCode readBytes(uint8_t* dst, size_t n, Clock::time_point deadline);
    StatusCode readChunk(std::vector<uint8_t>& chunk, Clock::time_point deadline);

    void handleAsync(const Message& msg);
    void handlePublish(const std::vector<uint8_t>& body);
    void handleDataChange(const std::string& body);
    StatusCode sendPublish();
    StatusCode maintain();
    StatusCode readAttribute(const NodeId& node, uint32_t attribute, DataValue& out);

    void lose(StatusCode status);
    void closeSocket();
    void notify(SessionState state, StatusCode status);

    Config m_config;
    int m_fd = -1;
    bool m_connected = false;
    StatusCode m_lostStatus = GOOD;

    uint32_t m_sendBufferSize = MIN_SEND_BUFFER_SIZE;
    uint32_t m_channelId = 0;
    uint32_t m_tokenId = 0;
    uint32_t m_sequence = 0;
    uint32_t m_requestId = 0;
    uint32_t m_requestHandle = 0;
    Clock::time_point m_renewAt;
    NodeId m_authToken;

    std::vector<uint8_t> m_rx;       // bytes read and not yet framed
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> m_partial; // chunk count and bytes by request id
    std::deque<Message> m_later;     // replies kept for runIterate

    // The subscription (at most one is made by the nodes; others are kept too).
    std::map<uint32_t, bool> m_subscriptions;
    std::vector<std::pair<uint32_t, uint32_t>> m_acks;
    std::map<uint32_t, uint32_t> m_publishIds; // request id -> 1 for outstanding publishes
    Clock::duration m_keepAliveLimit{};
    Clock::time_point m_lastPublishReply;
    std::map<uint32_t, MonitoredItem> m_items; // by client handle
    uint32_t m_nextHandle = 1;
};

} // namespace opcua
