#pragma once
// A node that records the "data" bytes and the "KLV_TS" stamp of every
// message it receives: the far end of the byte-stream node tests.

#include "nodes/Node.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nodetest {

// The "wires" member of a node object: output 0 to input 0 of node `id`.
inline std::string wireTo(const std::string& id)
{
    return R"("wires":[[{"node":")" + id + R"(","targetPort":0}]])";
}

struct Capture {
    std::string data;
    bool hasData = false;
    bool hasTs = false;
    timespec ts{0, 0};
};

class ByteCaptureNode : public Node
{
public:
    explicit ByteCaptureNode(const Json::Value& v) : Node(v) {}

    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        Capture c;
        if (msg->has("data") && msg->get("data").isOpaque()) {
            const NodeDataValue& d = msg->get("data");
            char buf[NodeDataValue::MAX_OPAQUE_SIZE];
            d.getOpaqueBufferCopy(buf);
            c.data.assign(buf, d.opaqueSize());
            c.hasData = true;
        }
        if (msg->has("KLV_TS")) {
            c.hasTs = true;
            c.ts = msg->get("KLV_TS").asTimeStamp();
        }
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_captures.push_back(c);
        }
        m_cv.notify_all();
    }
    bool waitCount(size_t n, int seconds = 10)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::seconds(seconds), [&] { return m_captures.size() >= n; });
    }
    std::vector<Capture> captures()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_captures;
    }
    // Every captured "data" joined, for byte streams cut anywhere.
    std::string stream()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::string s;
        for (const Capture& c : m_captures)
            s += c.data;
        return s;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Capture> m_captures;
};

} // namespace nodetest
