#pragma once
// Shared set-up of the node engine tests: a temporary device root (the node
// error log lands in it), small node kinds that record what they receive,
// and a graph built from JSON objects and torn down like the undeploy.

#include "Application.h"
#include "nodes/Node.h"
#include "nodes/ThreadInputData.h"
#include "utils/Utils.h"
#include "tests/common/support/JsonText.h"
#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace nodetest {

inline constexpr auto& parse = testsupport::parseJson;

// What a receiver saw of one message.
struct Received {
    uint8_t input;
    uint8_t channel;
    int32_t seq;
    timespec stamp;
    const NodeData* ptr;
    std::thread::id thread;
};

// A node that records every message; optionally holds the first one until
// release() (to fill its queue) or sleeps in onInput.
class RecordingNode : public Node
{
public:
    explicit RecordingNode(const Json::Value& v) : Node(v) {}

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override
    {
        Received r{input, channel, msg->has("seq") ? msg->get("seq").asInteger() : -1, {0, 0}, msg,
                   std::this_thread::get_id()};
        msg->getTimeStamp(&r.stamp);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return !m_hold; });
            m_received.push_back(r);
        }
        m_cv.notify_all();
        if (m_sleepMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_sleepMs));
        if (m_forward)
            send(&m_nodeData[0], 0);
    }
    void onCycleTick() override { ++m_ticks; }

    void hold() { std::lock_guard<std::mutex> l(m_mutex); m_hold = true; }
    void release() { { std::lock_guard<std::mutex> l(m_mutex); m_hold = false; } m_cv.notify_all(); }
    // Waits until onInput has been entered once (it may be held there).
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_entered; });
    }
    bool waitCount(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_received.size() >= n; });
    }
    std::vector<Received> received() { std::lock_guard<std::mutex> l(m_mutex); return m_received; }
    size_t count() { std::lock_guard<std::mutex> l(m_mutex); return m_received.size(); }

    NodeData& out(uint8_t i = 0) { return m_nodeData[i]; }
    NodeTimeout& tout() { return m_tout; }

    int m_sleepMs = 0;
    bool m_forward = false; // sends its output 0 after each message
    std::atomic<int> m_ticks{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_hold = false;
    bool m_entered = false;
    std::vector<Received> m_received;
};

class NodeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/corvane-nodes-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        mkdir((m_root + "/var").c_str(), 0755);
        mkdir((m_root + "/var/log").c_str(), 0755);
        setenv("CORVANE_DEVICE_ROOT", m_root.c_str(), 1);
        Application::setEnd(false);
    }
    void TearDown() override
    {
        undeploy();
        std::string cmd = "rm -rf '" + m_root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Makes and registers a recording node from its JSON object.
    RecordingNode* make(const std::string& json)
    {
        auto* n = new RecordingNode(parse(json));
        NodeBase::registerNode(n);
        m_made.push_back(n);
        return n;
    }
    template <typename T>
    T* makeAs(const std::string& json)
    {
        auto* n = new T(parse(json));
        NodeBase::registerNode(n);
        m_made.push_back(n);
        return n;
    }
    // Connects every registered element, then starts them all.
    void deploy()
    {
        for (auto& e : NodeBase::getGenNodeList())
            ASSERT_TRUE(e.second->connect()) << e.first;
        NodeBase::start();
    }
    void undeploy()
    {
        for (NodeBase* n : m_made)
            if (auto* r = dynamic_cast<RecordingNode*>(n))
                r->release();
        NodeBase::stop();
        for (NodeBase* n : m_made)
            delete n;
        m_made.clear();
        NodeBase::clearRegistries();
    }
    std::string readFile(const std::string& rel)
    {
        std::ifstream in(m_root + rel);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_root;
    std::vector<NodeBase*> m_made;
};

// Polls `cond` until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& cond, double seconds = 10)
{
    return testsupport::waitFor(cond, int(seconds * 1000));
}

} // namespace nodetest
