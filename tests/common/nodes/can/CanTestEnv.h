/*
 * Builds small flows as JSON text, deploys them against in-process CAN hubs and collects what
 * comes out of the nodes. A test starts its hubs first, joins strings from the object builders
 * with topology(), and hands them to deployAndStart(). Frames then enter through a raw hub member
 * or a feeder's output, and are read back from the hub or from a capture node, whose list is
 * shared between threads under a mutex. The bus is selected through environment variables, so
 * SetUp() has to run before a deployment.
 */
#pragma once
// Deployments of the raw CAN node kinds on test bus hubs: the hubs stand for
// can0 and can1 (CORVANE_N2K_CAN=testbus), a "can-capture" node keeps every
// frame it receives, a "feed" node sends what a test puts in its output.

#include "../DeployTestEnv.h"
#include "../NodeTestEnv.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "nodes/NodeFactory.h"
#include "nodes/system/NodeSystem.h"
#include "utils/can_utils.h"

#include <linux/can.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cantest {

// One received message, copied field by field so that it can be examined after the message itself
// is gone. `ts` is the "KLV_TS" value and means something only with `hasTs`; `stamp` is the
// message's own time stamp. `values` lets a test prove that nothing else came along.
struct Got {
    can_frame cf;
    bool hasTs = false;
    timespec ts{0, 0};
    size_t values = 0;
    timespec stamp{0, 0};
};

class CanCaptureNode : public Node
{
public:
    explicit CanCaptureNode(const Json::Value& v) : Node(v) {}

    // Fills the record before taking the lock, so a test reading the list is held up only for the
    // push_back.
    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        Got g;
        // Zeroes padding and unused data bytes too, since tests compare frames with memcmp. A
        // message without "can" is recorded as an all-zero frame.
        memset(&g.cf, 0, sizeof g.cf);
        if (msg->has("can"))
            msg->get("can").asCanFrame(g.cf);
        if (msg->has("KLV_TS")) {
            g.hasTs = true;
            g.ts = msg->get("KLV_TS").asTimeStamp();
        }
        g.values = msg->size();
        msg->getTimeStamp(&g.stamp);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_got.push_back(g);
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        m_cv.notify_all();
    }
    // True once at least n messages have arrived since the node was made, those before the call
    // included; false on timeout. The count is never reset, so a second wait in a test must ask
    // for the total.
    bool waitCount(size_t n, int seconds = 10)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::seconds(seconds), [&] { return m_got.size() >= n; });
    }
    // Returns a copy, so a test can walk it while more frames arrive.
    std::vector<Got> got()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_got;
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> t;
        // got() takes the mutex itself and it is not recursive: do not call this with the lock
        // held.
        for (const Got& g : got()) {
            char buf[64];
            sprint_canframe(buf, &g.cf, ' ', 8);
            t.push_back(buf);
        }
        return t;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Got> m_got;
};

// Makes a classic CAN frame; flags such as CAN_EFF_FLAG are passed inside `id`. Give at most 8
// bytes: can_dlc is taken from the list's size, and an empty list gives length 0.
inline can_frame frame(canid_t id, std::vector<uint8_t> bytes)
{
    can_frame cf;
    // Padding has to be zero as well, or a memcmp with a received frame could differ by chance.
    memset(&cf, 0, sizeof cf);
    cf.can_id = id;
    cf.can_dlc = uint8_t(bytes.size());
    for (size_t i = 0; i < bytes.size() && i < 8; ++i)
        cf.data[i] = bytes[i];
    return cf;
}

inline std::string text(const can_frame& cf)
{
    char buf[64];
    sprint_canframe(buf, &cf, ' ', 8);
    return buf;
}

// Topology objects.
inline std::string wires(const std::string& to)
{
    // One output with one target: wires("c1") gives "wires":[[{"node":"c1","targetPort":0}]]. An
    // empty target leaves the node unconnected.
    return to.empty() ? R"("wires":[])" : R"("wires":[[{"node":")" + to + R"(","targetPort":0}]])";
}
inline std::string port(const std::string& id, const std::string& itf, const std::string& baud)
{
    // The rate is text, so tests can also write "fast" or "250000x". Nothing is escaped here:
    // arguments must not contain quotes or backslashes.
    return R"({"id":")" + id + R"(","type":"canbus-port","name":")" + id + R"(","canport":")" + itf +
           R"(","canbaud":")" + baud + R"(","wires":[]})";
}
inline std::string canIn(const std::string& id, const std::string& portId, const std::string& to,
                         const std::string& extra = "")
{
    // `extra` is spliced in right after the port value and must therefore bring its own leading
    // comma, as in ,"addts":true.
    return R"({"id":")" + id + R"(","type":"canbus in","name":")" + id + R"(","port":")" + portId + "\"" + extra +
           "," + wires(to) + "}";
}
inline std::string canOut(const std::string& id, const std::string& portId)
{
    return R"({"id":")" + id + R"(","type":"canbus out","name":")" + id + R"(","port":")" + portId +
           R"(","wires":[]})";
}
inline std::string capture(const std::string& id)
{
    return R"({"id":")" + id + R"(","type":"can-capture","name":")" + id + R"(","wires":[]})";
}
inline std::string feed(const std::string& id, const std::string& to)
{
    return R"({"id":")" + id + R"(","type":"feed","name":")" + id + "\"," + wires(to) + "}";
}
inline std::string topology(const std::vector<std::string>& objects)
{
    std::string t = "[";
    // The size exceeds 1 as soon as an object follows the bracket, so commas fall only between
    // objects. Their order is kept, and some tests rely on it.
    for (const std::string& o : objects)
        t += (t.size() > 1 ? "," : "") + o;
    return t + "]";
}

// Null when the node is not a capture node. Look it up again after a new deployment.
inline CanCaptureNode* captured(const std::string& id)
{
    return dynamic_cast<CanCaptureNode*>(NodeBase::getNodeBaseByID(id));
}
inline nodetest::RecordingNode* feeder(const std::string& id)
{
    return dynamic_cast<nodetest::RecordingNode*>(NodeBase::getNodeBaseByID(id));
}

class CanBusTest : public deploytest::DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        // Overwrites whatever is there: one test unsets the variable, and the next must be back on
        // the test bus.
        setenv("CORVANE_N2K_CAN", "testbus", 1);
        // hubPath() puts its sockets in this same directory; the two must stay in step for ports
        // to find the hubs.
        setenv("CORVANE_N2K_TESTBUS_DIR", m_dir.path().c_str(), 1);
        NodeFactory::add("can-capture", [](const Json::Value& v) -> NodeBase* { return new CanCaptureNode(v); });
        NodeFactory::add("feed", [](const Json::Value& v) -> NodeBase* { return new nodetest::RecordingNode(v); });
    }
    void TearDown() override
    {
        // The base class cleans up while the hubs still exist; they are destroyed only afterwards.
        DeployTest::TearDown();
        m_hubs.clear();
        // The rates told to the system are process-wide.
        for (const char* itf : {"can0", "can1"})
            NodeSystem::setCanBaudrate(0, itf);
    }

    // A hub for interface `itf`, logging to <dir>/<itf>.log.
    TestBusHub& hub(const std::string& itf = "can0")
    {
        // The vector owns each hub through a pointer, so references returned earlier stay valid
        // when a further hub is added.
        m_hubs.push_back(std::make_unique<TestBusHub>(hubPath(itf), itf));
        m_hubs.back()->setLogFile(logPath(itf));
        EXPECT_TRUE(m_hubs.back()->start());
        return *m_hubs.back();
    }
    std::string hubPath(const std::string& itf) const { return m_dir.path() + "/" + itf + ".sock"; }
    std::string logPath(const std::string& itf) const { return m_dir.path() + "/" + itf + ".log"; }

    bool deployAndStart(const std::vector<std::string>& objects)
    {
        // Start is skipped when the deployment fails; the caller asserts on the result.
        if (!deploy(topology(objects)))
            return false;
        Deployer::getInstance()->start();
        return true;
    }

    std::vector<std::unique_ptr<TestBusHub>> m_hubs;
};

} // namespace cantest
