#pragma once
// UDP socket worker of a node. Made receiving (bound to a local port, every
// datagram to the input callback or sent from the owner's output 0) or
// sending (datagrams to one server address from the callers' threads,
// optionally also receiving on the same socket). No multicast.
//
// While its receive loop runs only the worker closes the socket (see
// SocketWorker); senders use it under the worker's mutex.

#include "nodes/network/SocketWorker.h"

#include <cstddef>
#include <cstdint>
#include <string>

class ThreadUdp : public SocketWorker
{
public:
    // The largest UDP payload over IPv4.
    static constexpr size_t MAX_DATAGRAM = 65507;

    // Receiving thread on localPort; with a non-empty filterIP only datagrams
    // from that dotted address are taken.
    ThreadUdp(const std::string& name, ThreadedNode* owner, uint16_t localPort, bool addTs, std::string filterIP);
    // Sending thread: source port localPort (0: any), destination
    // serverIP:serverPort; alsoReceive runs the receive loop on the socket.
    ThreadUdp(const std::string& name, ThreadedNode* owner, uint16_t localPort, uint16_t serverPort,
              std::string serverIP, bool alsoReceive, bool broadcast);
    ~ThreadUdp() override;

    using SocketWorker::setInputFromCallback;

    // Datagrams up to `bytes` (at most MAX_DATAGRAM; RECEIVE_BUFFER_SIZE
    // unless set) are received whole; a longer one is delivered cut, with a
    // WARNING naming its length. Before start.
    void setReceiveSize(size_t bytes);

    // One datagram to the server address without blocking: the byte count,
    // or -1 (errno set) without socket or on failure.
    int sendbuf(const char* bytes, size_t length) override;
    // Each Opaque and String value of the message as one datagram.
    bool send(const NodeData* data);

    void updateClient(std::string serverIP, uint16_t serverPort);
    // New local port: the receive loop reopens on it; a sending socket
    // without loop is reopened at once on the calling thread, and by the
    // worker, until it binds, when that fails.
    void updateServer(uint16_t localPort);

protected:
    void exec() override;

private:
    bool openLocalPort() override;
    bool recvData(char* buf, size_t size);
    // The sending-only thread's whole work: opening the socket again on a
    // new port or after a failed open, until its stop.
    void keepSendingSocket();
    void deliver(const char* bytes, size_t len, const sockaddr_in& from);

    bool m_addTs;
    bool m_directionIn;
    std::string m_filterIP;
    bool m_broadcast;
    size_t m_receiveSize = RECEIVE_BUFFER_SIZE;
    // The length of the last datagram reported cut (receive thread).
    size_t m_lastCut = 0;
};
