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

#include "nodes/network/SocketWorker.h"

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
    // Longest wait for the socket to take more of a partly sent buffer.
    static constexpr int SEND_COMPLETION_TIMEOUT_MS = 200;
    static constexpr int KEEPALIVE_COUNT = 10;
    static constexpr int KEEPALIVE_IDLE_S = 30;
    static constexpr int KEEPALIVE_INTERVAL_S = 30;

    using ConnectionChangeCallback = void (*)(void* arg, bool connected);

    // Server on localPort.
    ThreadTcp(const std::string& name, ThreadedNode* owner, bool directionIn, uint16_t localPort);
    // Client of serverIP:serverPort, bound to localPort (0: any).
    ThreadTcp(const std::string& name, ThreadedNode* owner, bool directionIn, uint16_t localPort,
              std::string serverIP, uint16_t serverPort);
    ~ThreadTcp() override;

    void setConnectionChangeCallback(ConnectionChangeCallback cb, void* arg);

    // Writes the whole buffer on the connection: length, or -1 (errno set)
    // when not connected or on failure. Nothing waits unless the socket took
    // only part of the buffer; the rest then goes out as the peer reads, and
    // once the peer takes nothing for SEND_COMPLETION_TIMEOUT_MS the
    // connection, whose stream now holds a cut buffer, is dropped and made
    // again.
    int sendbuf(const char* bytes, size_t length) override;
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

protected:
    void exec() override;

private:
    bool openLocalPort() override;
    bool setOption(int fd, int level, int option, int value, const char* what);
    bool setOptions(int fd);
    void closeAll();
    void runServer(char* buf);
    void runClient(char* buf);
    bool rcvData(char* buf);
    void connectionChanged(bool connected);

    bool m_client;
    // Under m_mutex (held through a whole sendbuf), beside the socket, the
    // ports and the server address: the accepted connection, its address
    // and the connection callback.
    int m_clientSockFd = -1;
    sockaddr_in m_clientAddr{};
    bool m_mute = false;
    // The last read turn ended on a wake-up (worker thread only).
    bool m_woken = false;
    std::atomic<bool> m_connected{false};
    ConnectionChangeCallback m_connectionCb = nullptr;
    void* m_connectionCbArg = nullptr;
};
