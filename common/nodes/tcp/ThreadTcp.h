#pragma once
// TCP connection worker of a node: a server on a local port serving one
// client at a time, or a client of one server that reconnects whenever the
// connection ends. The worker reads the connection and hands the bytes to
// the input callback; senders write from their own threads. Connections use
// TCP keepalive (30 s idle, then 10 probes 30 s apart).
//
// Only the worker closes its descriptors (see SocketWorker): a change of
// address or port, or a stream broken by an incomplete send, is handed to it
// through the wake-up pipe. Senders use the connection under the worker's
// mutex, which also keeps each buffer whole on the wire.

#include "utils/network/SocketWorker.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>
#include <string>

class ThreadTcp : public SocketWorker
{
public:
    static constexpr int TCP_MAX_BACKLOG = 1;
    static constexpr int RECEIVE_WAIT_MS = 1000;
    static constexpr size_t RECEIVE_BUFFER_SIZE = 2048;
    // Longest wait for the socket to take the rest of a partly sent buffer.
    static constexpr int SEND_COMPLETION_TIMEOUT_MS = 200;
    static constexpr int KEEPALIVE_COUNT = 10;
    static constexpr int KEEPALIVE_IDLE_S = 30;
    static constexpr int KEEPALIVE_INTERVAL_S = 30;
    static constexpr int RECEIVE_PRIO = 7;
    static constexpr int SEND_PRIO = 9;

    // Bytes valid only during the call.
    using InputCallback = void (*)(void* arg, const char* bytes, size_t len);
    using ConnectionChangeCallback = void (*)(void* arg, bool connected);

    // Server on localPort.
    ThreadTcp(const std::string& name, ThreadedNode* owner, bool directionIn, uint16_t localPort);
    // Client of serverIP:serverPort, bound to localPort (0: any).
    ThreadTcp(const std::string& name, ThreadedNode* owner, bool directionIn, uint16_t localPort,
              std::string serverIP, uint16_t serverPort);
    ~ThreadTcp() override;

    void setInputCallback(InputCallback cb, void* arg);
    void setConnectionChangeCallback(ConnectionChangeCallback cb, void* arg);

    // Writes the whole buffer on the connection: length, or -1 (errno set)
    // when not connected or on failure. Nothing waits unless the socket took
    // only part of the buffer; the rest then gets SEND_COMPLETION_TIMEOUT_MS,
    // after which the connection, whose stream now holds a cut buffer, is
    // dropped and made again.
    int sendbuf(const char* bytes, size_t length);
    // Each Opaque and String value of the message; false when not connected.
    bool send(const NodeData* data);

    // New server address or local port: the worker drops the connection and
    // reopens.
    void updateClient(std::string serverIP, uint16_t serverPort);
    void updateServer(uint16_t localPort);

    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    bool isClient() const { return m_client; }
    // The peer of the current connection (the server for a client, the
    // accepted client for a server); false when not connected.
    bool getPeerAddress(sockaddr_in& out) const;
    // The local port of the listening socket (server) or of the socket
    // (client); 0 without socket.
    uint16_t getBoundPort() const;

protected:
    void exec() override;

private:
    bool openLocalPort() override;
    bool setOption(int fd, int level, int option, int value, const char* what);
    void closeAll();
    void runServer(char* buf);
    void runClient(char* buf);
    bool rcvData(char* buf);
    void setServer(const std::string& serverIP, uint16_t serverPort, const char* what);
    void connectionChanged(bool connected);

    bool m_client;
    // Under m_mutex (held through a whole sendbuf): the descriptors, the
    // addresses, the ports and the callbacks.
    uint16_t m_localPort;
    std::string m_serverIP;
    uint16_t m_serverPort = 0;
    int m_sockFd = -1;
    int m_clientSockFd = -1;
    sockaddr_in m_srvAddr{};
    sockaddr_in m_clientAddr{};
    InputCallback m_inputCallback = nullptr;
    void* m_inputCallbackArg = nullptr;
    bool m_mute = false;
    // The last read turn ended on a wake-up (worker thread only).
    bool m_woken = false;
    std::atomic<bool> m_connected{false};
    ConnectionChangeCallback m_connectionCb = nullptr;
    void* m_connectionCbArg = nullptr;
};
