#pragma once
// What the OPC UA node tests share: the node-opcua server that the test
// fixture started on loopback (its port), a node that records the values of
// every message, and a loopback TCP relay in front of the server that a test
// can close, open and cut to stand for a server that is down or restarts,
// and that dates the connections and read requests it sees.

#include "../ByteCaptureNode.h"
#include "../NodeTestEnv.h"
#include "OpcTestServer.h"
#include "tests/common/support/LoopbackSocket.h"
#include "tests/common/support/TcpRelay.h"
#include "nodes/Node.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace opctest {

// A TCP socket listening on a free loopback port.
inline int tcpListener()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = testsupport::loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    return fd;
}

// One received value in a form tests compare.
struct Value {
    DataValue::DataType type = DataValue::UnknownDt;
    bool b = false;
    int32_t i = 0;
    double f = 0;
    std::string bytes;
    timespec ts{0, 0};
};
using Message = std::map<std::string, Value>;

class CaptureNode : public Node
{
public:
    explicit CaptureNode(const Json::Value& v) : Node(v) {}

    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        Message m;
        for (const auto& e : *msg) {
            const NodeDataValue& d = *e.second;
            Value v;
            v.type = d.type();
            switch (v.type) {
            case DataValue::Boolean: v.b = d.asBoolean(); break;
            case DataValue::Integer: v.i = d.asInteger(); break;
            case DataValue::Float: case DataValue::Double: v.f = d.asDouble(); break;
            case DataValue::String: v.bytes = d.asString(); break;
            case DataValue::Opaque: {
                std::vector<char> buf(NodeDataValue::MAX_OPAQUE_SIZE);
                d.getOpaqueBufferCopy(buf.data());
                v.bytes.assign(buf.data(), d.opaqueSize());
                break;
            }
            case DataValue::TimeStamp: v.ts = d.asTimeStamp(); break;
            default: break;
            }
            m[e.first] = v;
        }
        timespec sent;
        msg->getTimeStamp(&sent);
        std::lock_guard<std::mutex> l(m_mutex);
        m_messages.push_back(m);
        m_sent.push_back(double(sent.tv_sec) + double(sent.tv_nsec) / 1e9);
        m_cv.notify_all();
    }

    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_messages;
    }
    // When (seconds, the sender's stamps) each message was sent.
    std::vector<double> sentAt()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_sent;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_messages.clear();
        m_sent.clear();
    }
    // The last value of each name seen so far.
    Message latest()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        Message all;
        for (const Message& m : m_messages)
            for (const auto& e : m)
                all[e.first] = e.second;
        return all;
    }
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& cond, int ms = 15000)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return cond(m_messages); });
    }
    bool waitName(const std::string& name, int ms = 15000)
    {
        return waitFor([&](const std::vector<Message>& ms_) {
            for (const Message& m : ms_)
                if (m.count(name))
                    return true;
            return false;
        }, ms);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Message> m_messages;
    std::vector<double> m_sent;
};

// The read requests among a client's bytes. OPC UA TCP messages: a type of
// three letters, a chunk type and the size (32 bits little-endian, header
// included). A request ("MSG") goes on with the channel, token, sequence
// number and request id, then the type of its body: a read request is
// encoded as the node id i=631 in four bytes.
inline long cutMessage(const uint8_t* m, size_t size, bool& read)
{
    static const uint8_t READ_REQUEST[] = {0x01, 0x00, 631 & 0xFF, 631 >> 8};
    if (size < 8)
        return 0;
    const uint32_t length = uint32_t(m[4]) | uint32_t(m[5]) << 8 | uint32_t(m[6]) << 16 | uint32_t(m[7]) << 24;
    if (length < 8)
        return -1;
    read = size >= length && std::memcmp(m, "MSG", 3) == 0 && length >= 28 && std::memcmp(m + 24, READ_REQUEST, 4) == 0;
    return long(length);
}

// A relay in front of the server that dates the read requests.
class Relay : public testsupport::TcpRelay
{
public:
    explicit Relay(uint16_t target) : TcpRelay(target, cutMessage) {}
};

} // namespace opctest
