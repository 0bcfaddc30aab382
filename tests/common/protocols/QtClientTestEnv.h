#pragma once
// Set-up of the tests of the instrument clients that live on the main
// thread's Qt event loop: a QCoreApplication, an owner node that records
// every output it is asked to send and every state it takes, and a loop
// that runs Qt's events until a condition holds.

#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "tests/common/nodes/NodeTestEnv.h"
#include "tests/common/support/OwnSockets.h"

#include <QCoreApplication>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qtclient {

// Runs for a while what the clients left for the loop (objects handed to
// deleteLater, FTP connections that Qt closes with the server once their
// manager is gone), so nothing is left behind when the application object
// goes. Servers must still be up meanwhile.
inline void drainQtEvents(int ms = 200)
{
    const uint64_t end = testsupport::nowMs() + uint64_t(ms);
    do {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (testsupport::nowMs() < end);
}

// One value of a sent output.
struct Sample {
    DataValue::DataType type = DataValue::UnknownDt;
    double value = std::nan("");
    PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
};
typedef std::map<std::string, Sample> Snapshot;

struct StateSeen {
    NodeBase::NodeState state;
    std::string reason;
};

// The node a client writes into: keeps a picture of each output it sends.
class OwnerNode : public ThreadedNode
{
public:
    explicit OwnerNode(const Json::Value& v) : ThreadedNode(v) {}

    // Every state applied (also those whose publication the rate window holds).
    void onStateChangedCb(NodeBase::NodeState s, const std::string& reason) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back({s, reason});
    }

    void onCompanionSend(const NodeData* data) override
    {
        Snapshot snap;
        for (auto it = data->begin(); it != data->end(); ++it) {
            Sample s;
            s.type = it->second->type();
            if (it->second->isScalar())
                s.value = it->second->asDouble();
            s.unit = it->second->getUnit();
            snap[it->first] = s;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sends.push_back(snap);
        }
        ThreadedNode::onCompanionSend(data);
    }

    std::vector<Snapshot> sends()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sends;
    }
    size_t sendCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sends.size();
    }
    std::vector<StateSeen> states()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    // A state with this reason was published.
    bool sawState(NodeBase::NodeState state, const std::string& reason)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const StateSeen& s : m_states)
            if (s.state == state && s.reason == reason)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Snapshot> m_sends;
    std::vector<StateSeen> m_states;
};

class QtClientTest : public nodetest::NodeTest
{
protected:
    void SetUp() override
    {
        nodetest::NodeTest::SetUp();
        static int argc = 1;
        static char arg0[] = "corvane-test";
        static char* argv[] = {arg0, nullptr};
        m_app.reset(new QCoreApplication(argc, argv));
        m_owner = makeAs<OwnerNode>(R"({"id":"owner","type":"owner","name":"Owner","wires":[[]]})");
        deploy();
    }
    void TearDown() override
    {
        // FTP sessions that Qt closes with their servers are freed once the
        // server answers, which on a loaded machine takes its time: the loop
        // runs until none is left (the servers must still be up).
        spin([] { return testsupport::ownTcpConnectionsTo(21) == 0; }, 20000);
        drainQtEvents();
        nodetest::NodeTest::TearDown();
        m_app.reset();
    }

    // Runs Qt's events until `done` holds (true) or `ms` pass (false);
    // `each` runs at every turn.
    bool spin(const std::function<bool()>& done, int ms, const std::function<void()>& each = {})
    {
        return testsupport::waitFor(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                if (each)
                    each();
                return done();
            },
            ms);
    }
    // Runs Qt's events for `ms`.
    void runFor(int ms, const std::function<void()>& each = {})
    {
        spin([] { return false; }, ms, each);
    }

    std::unique_ptr<QCoreApplication> m_app;
    OwnerNode* m_owner = nullptr;
};

} // namespace qtclient
