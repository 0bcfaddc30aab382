#pragma once
// UDP socket worker of a node. Made receiving (bound to a local port, every
// datagram to the input callback or sent from the owner's output 0) or
// sending (datagrams to one server address from the callers' threads,
// optionally also receiving on the same socket). No multicast.
//
// While its receive loop runs only the worker closes the socket (see
// SocketWorker); senders use it under the worker's mutex.

#include "utils/network/SocketWorker.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>
#include <string>

class ThreadUdp : public SocketWorker
{
public:
    static constexpr int RECEIVE_WAIT_MS = 1000;
    static constexpr size_t RECEIVE_BUFFER_SIZE = 2048;
    static constexpr int RECEIVE_PRIO = 7;
    static constexpr int SEND_PRIO = 9;

    // Bytes valid only during the call.
    using InputCallback = void (*)(void* arg, const char* bytes, size_t len);
    // The same with the datagram's source address.
    using InputFromCallback = void (*)(void* arg, const char* bytes, size_t len, const sockaddr_in& from);

    // Receiving thread on localPort; with a non-empty filterIP only datagrams
    // from that dotted address are taken.
    ThreadUdp(const std::string& name, ThreadedNode* owner, uint16_t localPort, bool addTs, std::string filterIP);
    // Sending thread: source port localPort (0: any), destination
    // serverIP:serverPort; alsoReceive runs the receive loop on the socket.
    ThreadUdp(const std::string& name, ThreadedNode* owner, uint16_t localPort, uint16_t serverPort,
              std::string serverIP, bool alsoReceive, bool broadcast);
    ~ThreadUdp() override;

    // One callback at a time: setting either replaces the other; null clears.
    void setInputCallback(InputCallback cb, void* arg);
    void setInputFromCallback(InputFromCallback cb, void* arg);

    // One datagram to the server address without blocking: the byte count,
    // or -1 (errno set) without socket or on failure.
    int sendbuf(const char* bytes, size_t length);
    // Each Opaque and String value of the message as one datagram.
    bool send(const NodeData* data);

    void updateClient(std::string serverIP, uint16_t serverPort);
    // New local port: the receive loop reopens on it; a sending socket
    // without loop is reopened at once on the calling thread.
    void updateServer(uint16_t localPort);

    // The port the socket is bound to now (0 without socket).
    uint16_t getBoundPort() const;
    bool isOpen() const;
    sockaddr_in getServerAddress() const;

protected:
    void exec() override;

private:
    bool openLocalPort() override;
    void closeSocket();
    bool recvData(char* buf);
    void deliver(const char* bytes, size_t len, const sockaddr_in& from);
    void setServer(const std::string& serverIP, uint16_t serverPort, const char* what);

    bool m_addTs;
    bool m_directionIn;
    // Under m_mutex: the descriptor, the ports and addresses, the callbacks.
    int m_sockFd = -1;
    std::string m_filterIP;
    uint16_t m_localPort;
    std::string m_serverIP;
    uint16_t m_serverPort = 0;
    sockaddr_in m_srvAddr{};
    InputCallback m_inputCallback = nullptr;
    InputFromCallback m_inputFromCallback = nullptr;
    void* m_inputCallbackArg = nullptr;
    bool m_broadcast;
};
