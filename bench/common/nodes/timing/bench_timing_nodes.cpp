// Timing nodes: messages per second through "add_delay" at delay 0 (queue
// copy, consumer wake-up, send), and how late the timed nodes act after
// their due time: an add-delay message past its delay and a debounce edge
// past its rising delay (median and 99th percentile, in microseconds).
#include "../BenchEnv.h"

#include "Application.h"
#include "nodes/Deployer.h"
#include "nodes/Node.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/delay/NodeAddDelay.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint64_t nowUs()
{
    timespec ts;
    Utils::now_monotonic(&ts);
    return Utils::timespec2usec(&ts);
}

// Keeps the lateness of each message: its arrival stamp minus the stamp in
// its "t0" value (µs) minus the expected delay.
class LatenessSink : public Node
{
public:
    explicit LatenessSink(const Json::Value& v) : Node(v) {}
    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        timespec ts;
        msg->getTimeStamp(&ts);
        std::lock_guard<std::mutex> l(m_mutex);
        if (msg->has("t0"))
            m_lateness.push_back(double(Utils::timespec2usec(&ts)) - msg->get("t0").asDouble() - s_expectedUs);
        ++m_count;
    }
    static double s_expectedUs;
    std::mutex m_mutex;
    std::vector<double> m_lateness;
    size_t m_count = 0;
};
double LatenessSink::s_expectedUs = 0;

bool deploy(const std::string& topology)
{
    benchDeviceRoot();
    static bool registered = [] {
        NodeFactory::add("lateness_sink", [](const Json::Value& v) -> NodeBase* { return new LatenessSink(v); });
        return true;
    }();
    (void)registered;
    const std::string path = std::string(getenv("CORVANE_DEVICE_ROOT")) + "/tmp/timing.json";
    std::ofstream(path) << topology;
    Application::setEnd(false);
    if (!Deployer::create(path)->deploy())
        return false;
    Deployer::getInstance()->start();
    return true;
}

void finish()
{
    if (Deployer* d = Deployer::getInstance()) {
        d->stop();
        d->undeploy();
        Deployer::destroy();
    }
}

void percentiles(benchmark::State& state, std::vector<double> v)
{
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    state.counters["late_median_us"] = v[v.size() / 2];
    state.counters["late_p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// A full queue (60,000 messages) handed to the node as its input thread
// hands them, then drained by its consumer at delay 0: items are messages
// enqueued, copied and sent.
void BM_AddDelayThroughput(benchmark::State& state)
{
    if (!deploy(R"([{"id":"ad","type":"add_delay","name":"ad","revision":"10","nbio":"1","delay":"0",
                     "wires":[[]]}])")) {
        state.SkipWithError("deployment failed");
        finish();
        return;
    }
    auto* ad = dynamic_cast<NodeAddDelay*>(NodeBase::getNodeBaseByID("ad"));
    NodeData msg;
    msg["speed"] = 6.5f;
    msg["heading"] = int32_t(270);
    msg["on"] = true;
    const int64_t n = NodeAddDelay::m_FIFO_MAX_SIZE_PER_INPUT;
    uint64_t target = 0;
    for (auto _ : state) {
        timespec now;
        Utils::now_monotonic(&now);
        msg.stamp(now);
        for (int64_t i = 0; i < n; ++i) {
            MutexLock lock(*ad->getNodeMutex());
            ad->onInput(&msg, 0, 0);
        }
        target += uint64_t(n);
        while (ad->consumedCount() < target)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * n);
    finish();
}
BENCHMARK(BM_AddDelayThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lateness of add-delay messages 20 ms after their stamp, 10 per second.
void BM_AddDelayLateness(benchmark::State& state)
{
    LatenessSink::s_expectedUs = 20000;
    if (!deploy(R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"ad","targetPort":0}]]},
                    {"id":"ad","type":"add_delay","name":"ad","revision":"10","nbio":"1","delay":"0.02",
                     "wires":[[{"node":"sink","targetPort":0}]]},
                    {"id":"sink","type":"lateness_sink","name":"sink"}])")) {
        state.SkipWithError("deployment failed");
        finish();
        return;
    }
    Node* src = dynamic_cast<Node*>(NodeBase::getNodeBaseByID("src"));
    auto* sink = dynamic_cast<LatenessSink*>(NodeBase::getNodeBaseByID("sink"));
    for (auto _ : state) {
        NodeData* out = src->getOutput(0);
        (*out)["t0"] = double(nowUs()); // the send's own stamp follows within microseconds
        src->send(out, 0);
        usleep(100000);
    }
    finish();
    percentiles(state, sink->m_lateness);
}
BENCHMARK(BM_AddDelayLateness)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lateness of a debounce rising edge of 50 ms on its 10 ms timer.
void BM_DebounceEdgeLateness(benchmark::State& state)
{
    LatenessSink::s_expectedUs = 50000;
    if (!deploy(R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"db","targetPort":0}]]},
                    {"id":"db","type":"debounce","name":"db","revision":"10",
                     "variables":[{"name":"in","outname":"out","rising":"50","falling":"0"}],
                     "wires":[[{"node":"sink","targetPort":0}]]},
                    {"id":"sink","type":"lateness_sink","name":"sink"}])")) {
        state.SkipWithError("deployment failed");
        finish();
        return;
    }
    Node* src = dynamic_cast<Node*>(NodeBase::getNodeBaseByID("src"));
    Node* db = dynamic_cast<Node*>(NodeBase::getNodeBaseByID("db"));
    auto* sink = dynamic_cast<LatenessSink*>(NodeBase::getNodeBaseByID("sink"));
    std::vector<double> lateness;
    NodeData* out = src->getOutput(0);
    (*out)["in"] = false;
    src->send(out, 0);
    for (auto _ : state) {
        size_t before;
        {
            std::lock_guard<std::mutex> l(sink->m_mutex);
            before = sink->m_count;
        }
        (*out)["in"] = true;
        src->send(out, 0);
        timespec edge;
        out->getTimeStamp(&edge);
        for (;;) {
            usleep(1000);
            std::lock_guard<std::mutex> l(sink->m_mutex);
            if (sink->m_count > before)
                break;
        }
        timespec sent;
        db->getOutput(0)->getTimeStamp(&sent);
        lateness.push_back(double(Utils::timespec2usec(&sent)) - double(Utils::timespec2usec(&edge)) - 50000.0);
        (*out)["in"] = false;
        src->send(out, 0);
        usleep(20000);
    }
    finish();
    percentiles(state, lateness);
}
BENCHMARK(BM_DebounceEdgeLateness)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
