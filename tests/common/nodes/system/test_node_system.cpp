// "system" deployed alone on a temporary board tree (CORVANE_DEVICE_ROOT):
// the files are rewritten between evaluations, which the test runs through
// the node's timer callback (the deployment is not started, so the node's
// own timer never fires meanwhile), and the web server's publishing gap is
// told as its publishing pass tells it. Figures, statuses and node states
// are compared with an independent python3 model of the formulas.
#include "../DeployTestEnv.h"

#include "corvane_test_paths.h"
#include "nodes/system/NodeSystem.h"
#include "tests/common/support/JsonText.h"
#include "web/ThreadWebServer.h"

#include <cstdio>
#include <thread>
#include <vector>

using namespace deploytest;
using testsupport::waitFor;

namespace {

const char* const TOPOLOGY = R"([{"id":"sys","type":"system","name":"sys","wires":[]}])";

NodeSystem* sys() { return dynamic_cast<NodeSystem*>(node("sys")); }

const NodeDataValue* value(const std::string& name)
{
    NodeData* out = sys() ? sys()->getOutput(0) : nullptr;
    return out && out->has(name) ? &out->get(name) : nullptr;
}

std::string netDev(uint64_t eth0Rx, uint64_t eth0Tx, uint64_t can0Frames, uint64_t can1Frames)
{
    char text[1024];
    snprintf(text, sizeof text,
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
             "colls carrier compressed\n"
             "  eth0:%llu     100    0    0    0     0          0         0 %llu      200    0    0    0     0  "
             "     0          0\n"
             "  can0:       0 %llu    0    0    0     0          0         0        0        0    0    0    0     0 "
             "      0          0\n"
             "  can1:       0 %llu    0    0    0     0          0         0        0        0    0    0    0     0 "
             "      0          0\n",
             (unsigned long long)eth0Rx, (unsigned long long)eth0Tx, (unsigned long long)can0Frames,
             (unsigned long long)can1Frames);
    return text;
}

class SystemNode : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        setenv("CORVANE_CONF", m_conf.path().c_str(), 1);
        setenv("CORVANE_RECORD_ARCHDIR", m_archive.path().c_str(), 1);
        put("proc/net/dev", netDev(0, 0, 0, 0));
    }
    void TearDown() override
    {
        DeployTest::TearDown();
        for (const char* itf : {"can0", "can1"})
            NodeSystem::setCanBaudrate(0, itf);
    }

    // Replaces the board file `rel` at once (write and rename).
    void put(const std::string& rel, const std::string& text)
    {
        const std::string path = m_dir.write(rel + ".new", text);
        ASSERT_EQ(rename(path.c_str(), (m_dir.path() + "/" + rel).c_str()), 0) << rel;
    }
    void drop(const std::string& rel) { remove((m_dir.path() + "/" + rel).c_str()); }

    void evaluate() { NodeSystem::timerCallback(sys()); }

    testsupport::TempDir m_conf;
    testsupport::TempDir m_archive;
};

// The worst status of the figures the model leaves to the machine (its
// partitions and the engine's tables), among those the run folds.
int machineStatus(bool firstRun)
{
    int worst = 1;
    for (const char* name : {"Status_ConfUsage", "Status_OutConnectorsUsage", "Status_NumControlsUsage",
                             "Status_NumVariablesUsage", "Status_CycleUsage", "Status_RecordsDiskUsage",
                             "Status_RecordsFilesUsage"}) {
        const bool firstOnly = std::string(name) == "Status_OutConnectorsUsage" ||
                               std::string(name) == "Status_NumControlsUsage";
        if (value(name) && (firstRun || !firstOnly))
            worst = std::max(worst, int(value(name)->asInteger()));
    }
    return worst;
}

// Every scenario of the model, run by run: the figures the model gives are
// on output 0 with their statuses, "System status" folds them (with the
// machine's own figures), and the node's state and reason follow the last
// failed reading of the run. The web server's gap runs from none to on time
// to beyond every bound: a pass exactly on time is normal.
TEST_F(SystemNode, FiguresAndStatusesFollowTheModel)
{
    const Json::Value scenarios = testsupport::commandJson(
        "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/system/system_model.py");
    ASSERT_TRUE(scenarios.isArray() && scenarios.size() == 4u);
    std::string logs;
    for (const Json::Value& sc : scenarios) {
        const std::string name = sc["name"].asString();
        ASSERT_TRUE(deploy(TOPOLOGY)) << name;
        ASSERT_NE(sys(), nullptr);
        int run = 0;
        for (const Json::Value& r : sc["runs"]) {
            const std::string where = name + " run " + std::to_string(++run);
            const size_t logBefore = log().size();
            for (const std::string& rel : r["files"].getMemberNames()) {
                if (r["files"][rel].isNull())
                    drop(rel);
                else
                    put(rel, r["files"][rel].asString());
            }
            if (r["refresh"].asUInt() != 0)
                ThreadWebServer::noteRefreshMs(r["refresh"].asUInt());
            evaluate();
            const Json::Value& values = r["values"];
            for (const std::string& v : values.getMemberNames()) {
                const NodeDataValue* got = value(v);
                ASSERT_NE(got, nullptr) << where << ": " << v;
                if (v == "System status")
                    EXPECT_EQ(got->asInteger(), std::max(values[v].asInt(), machineStatus(run == 1)))
                        << where << ": " << v;
                else if (values[v].isBool())
                    EXPECT_EQ(got->asBoolean(), values[v].asBool()) << where << ": " << v;
                else if (values[v].isInt())
                    EXPECT_EQ(got->asInteger(), values[v].asInt()) << where << ": " << v;
                else
                    EXPECT_NEAR(got->asFloat(), values[v].asDouble(), 1e-3) << where << ": " << v;
            }
            // Cores beyond what the model writes (16 cores: eleven kept) are never published.
            for (int k = 1; k <= 16; ++k) {
                const std::string v = "CPU " + std::to_string(k);
                EXPECT_EQ(value(v) != nullptr, values.isMember(v)) << where << ": " << v;
            }
            EXPECT_EQ(sys()->getState(), r["state"].asString() == "WARNING" ? NodeBase::WARNING : NodeBase::OPERATIONAL)
                << where;
            EXPECT_EQ(sys()->getStateReason(), r["reason"].asString()) << where;
            EXPECT_FALSE(sys()->isStatePermanent()) << where;
            // A run without alarm logs none (the logger may fold a line that
            // repeats the previous one, so only the absence is certain).
            const std::string lines = log().substr(logBefore);
            if (values["Status_WebRefresh"].asInt() != 7) {
                EXPECT_EQ(lines.find("SYSTEM: Web refresh too long"), std::string::npos) << where;
            }
            if (!values["Slowdown detected"].asBool()) {
                EXPECT_EQ(lines.find("SYSTEM: Slowdown detected"), std::string::npos) << where;
            }
        }
        EXPECT_EQ(value("System uptime")->asInteger(), 2 * (run - 1)) << name;
        logs += log();
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
    }
    for (const char* line : {"CPU Temperature: 75.5", "SYSTEM: CPU Temperature too high", "SYSTEM: Mem usage too high",
                             "SYSTEM: CPU total too high", "No temperature device found", "No meminfo entry in /proc",
                             "SYSTEM: Web refresh too long", "SYSTEM: Slowdown detected"})
        EXPECT_NE(logs.find(line), std::string::npos) << line;
}

// Ethernet bytes and CAN frames between two readings, against the time the
// node can have measured between them: a first reading shows no traffic,
// can0 counts at 250 kbit/s until a rate is reported (a reported 0 keeps
// it), can1 at the 500 kbit/s reported, loads stop at 100, and a counter
// that went backwards shows no traffic.
TEST_F(SystemNode, TrafficFollowsTheCountersAndBitRates)
{
    ASSERT_TRUE(deploy(TOPOLOGY));
    NodeSystem::setCanBaudrate(0, "can0");
    NodeSystem::setCanBaudrate(500000, "can1");
    uint64_t before = testsupport::nowMs();
    put("proc/net/dev", netDev(1000000, 24000, 500, 70));
    evaluate();
    uint64_t after = testsupport::nowMs();
    EXPECT_FLOAT_EQ(value("Ethernet")->asFloat(), 0.0f);
    EXPECT_FLOAT_EQ(value("Bus Load Can 2")->asFloat(), 0.0f);
    EXPECT_FLOAT_EQ(value("Bus Load Can 1")->asFloat(), 0.0f);

    struct Step {
        uint64_t eth, can0, can1;
    };
    const Step steps[] = {{1024 * 100, 100, 300}, {1024 * 5, 1, 100000}};
    uint64_t eth = 1024000, can0 = 500, can1 = 70;
    for (const Step& s : steps) {
        eth += s.eth;
        can0 += s.can0;
        can1 += s.can1;
        put("proc/net/dev", netDev(eth - 24000, 24000, can0, can1));
        const uint64_t lastBefore = before, lastAfter = after;
        before = testsupport::nowMs();
        evaluate();
        after = testsupport::nowMs();
        // The node's interval lies between these two, in seconds (1 ms granularity).
        const double shortest = std::max(double(before) - double(lastAfter) - 1.0, 0.0) / 1000.0;
        const double longest = (double(after) - double(lastBefore) + 1.0) / 1000.0;
        auto within = [&](const char* name, double count, double perSecondFull, double cap) {
            const double hi = shortest > 0 ? std::min(count / (shortest * perSecondFull), cap) : cap;
            const double lo = std::min(count / (longest * perSecondFull), cap);
            const float got = value(name)->asFloat();
            EXPECT_GE(got, lo * 0.999) << name;
            EXPECT_LE(got, hi * 1.001) << name;
        };
        within("Ethernet", double(s.eth), 1024.0, 1e30);
        within("Bus Load Can 2", double(s.can0) * 100.0, 1953.125, 100.0);
        within("Bus Load Can 1", double(s.can1) * 100.0, 1953.125 * 2, 100.0);
    }
    EXPECT_FLOAT_EQ(value("Bus Load Can 1")->asFloat(), 100.0f);
    EXPECT_EQ(value("Status_Can1")->asInteger(), 7);
    EXPECT_TRUE(logged("SYSTEM: CAN1 usage too high"));

    // Interface reset: every counter below its previous reading.
    put("proc/net/dev", netDev(10, 10, 3, 3));
    evaluate();
    EXPECT_FLOAT_EQ(value("Ethernet")->asFloat(), 0.0f);
    EXPECT_FLOAT_EQ(value("Bus Load Can 2")->asFloat(), 0.0f);
    EXPECT_FLOAT_EQ(value("Bus Load Can 1")->asFloat(), 0.0f);
    EXPECT_EQ(value("Status_Can2")->asInteger(), 1);
}

// A send load of 130 on COM3 is published, and kept, as 100 with status 7
// and its alarm line; a load for COM7 makes no value.
TEST_F(SystemNode, SerialLoadsAreLimitedAndChecked)
{
    ASSERT_TRUE(deploy(TOPOLOGY));
    NodeSystem::setSerialLoad(130.0f, "COM3", false);
    NodeSystem::setSerialLoad(65.0f, "COM3", true);
    NodeSystem::setSerialLoad(50.0f, "COM7", true);
    evaluate();
    EXPECT_FLOAT_EQ(value("COM3 Tx Load")->asFloat(), 100.0f);
    EXPECT_EQ(value("Status_Com3Tx")->asInteger(), 7);
    EXPECT_FLOAT_EQ(value("COM3 Rx Load")->asFloat(), 65.0f);
    EXPECT_EQ(value("Status_Com3Rx")->asInteger(), 3);
    EXPECT_FLOAT_EQ(NodeSystem::getSerialLoad(3).out, 100.0f);
    EXPECT_EQ(value("COM7 Rx Load"), nullptr);
    EXPECT_TRUE(logged("SYSTEM: COM3Tx usage too high"));
    EXPECT_FALSE(logged("SYSTEM: COM3Rx usage too high"));
    NodeSystem::setSerialLoad(0.0f, "COM3", false);
    NodeSystem::setSerialLoad(0.0f, "COM3", true);
}

// Power cuts and serial loads told from four threads while evaluations run:
// no count is lost, "Voltage too low detected" is true only in a run that
// saw a new cut, and any cut keeps "System status" at 7.
TEST_F(SystemNode, StaticsWrittenFromOtherThreadsWhileEvaluating)
{
    ASSERT_TRUE(deploy(TOPOLOGY));
    evaluate();
    const uint32_t start = NodeSystem::m_lowBatt.load();
    constexpr int PER_THREAD = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t, &done] {
            const std::string port = "COM" + std::to_string(t + 1);
            for (int i = 0; i < PER_THREAD; ++i) {
                NodeSystem::incLowBatt();
                NodeSystem::setSerialLoad(float(i % 150), port, (i & 1) != 0);
                NodeSystem::setCanBaudrate(250000u * uint32_t(1 + i % 2), t % 2 ? "can0" : "can1");
            }
            done++;
        });
    while (done.load() < 4)
        evaluate();
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(NodeSystem::m_lowBatt.load() - start, 4u * PER_THREAD);
    // The first run after the writers may still see their last cuts.
    evaluate();
    EXPECT_EQ(uint32_t(value("Voltage too low")->asInteger()), NodeSystem::m_lowBatt.load());
    evaluate();
    EXPECT_FALSE(value("Voltage too low detected")->asBoolean());
    // One more cut: seen by the next run only.
    NodeSystem::incLowBatt();
    evaluate();
    EXPECT_EQ(uint32_t(value("Voltage too low")->asInteger()), NodeSystem::m_lowBatt.load());
    EXPECT_TRUE(value("Voltage too low detected")->asBoolean());
    EXPECT_EQ(value("System status")->asInteger(), 7);
    evaluate();
    EXPECT_FALSE(value("Voltage too low detected")->asBoolean());
    EXPECT_EQ(value("System status")->asInteger(), 7);
    for (int port = 1; port <= 4; ++port) {
        const NodeSystem::SerialLoad l = NodeSystem::getSerialLoad(port);
        EXPECT_LE(l.in, 100.0f);
        EXPECT_LE(l.out, 100.0f);
        NodeSystem::setSerialLoad(0.0f, "COM" + std::to_string(port), true);
        NodeSystem::setSerialLoad(0.0f, "COM" + std::to_string(port), false);
    }
}

// Started, the node's own "Timer-" thread runs the first evaluation one
// period after the start; a disabled node has no timer.
TEST_F(SystemNode, TheTimerRunsTheEvaluation)
{
    ASSERT_TRUE(deploy(TOPOLOGY));
    EXPECT_TRUE(sys()->hasTimer());
    Deployer::getInstance()->start();
    ASSERT_TRUE(waitFor([] { return value("System status") != nullptr; }, 15000));
    EXPECT_EQ(value("System uptime")->asInteger(), 0);
    finish();
    Deployer::resetStatus();
    NodeData::resetRegistries();

    ASSERT_TRUE(deploy(R"([{"id":"sys","type":"system","name":"sys","z":"page","wires":[]},)"
                       R"({"id":"page","type":"tab","label":"Off","disabled":true}])"));
    ASSERT_NE(sys(), nullptr);
    EXPECT_FALSE(sys()->hasTimer());
}

} // namespace
