// Replay: lines per second of a time-stamped file whose lines are all due at
// once (read, stamp parsed with date::from_stream, three fields converted,
// sent), and how late paced lines leave against their stamps (10 ms apart;
// median and 99th percentile, in microseconds).
#include "../BenchEnv.h"

#include "Application.h"
#include "nodes/Deployer.h"
#include "nodes/Node.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/UcDataValue.h"
#include "nodes/replay/NodeReplayContainer.h"
#include "utils/Utils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps the send stamp of every message it receives (a burst may overflow
// its input queue: the replay's own count tells when a pass is sent).
class StampSink : public Node
{
public:
    explicit StampSink(const Json::Value& v) : Node(v) {}
    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        timespec ts;
        msg->getTimeStamp(&ts);
        std::lock_guard<std::mutex> l(m_mutex);
        m_stamps.push_back(Utils::timespec2usec(&ts));
        m_count.store(m_stamps.size(), std::memory_order_release);
    }
    std::mutex m_mutex;
    std::vector<uint64_t> m_stamps;
    std::atomic<size_t> m_count{0};
};

// `lines` lines `stepMs` apart, as the node's file; the topology that plays it.
std::string writeFile(size_t lines, int stepMs)
{
    benchDeviceRoot();
    const std::string path = std::string(getenv("CORVANE_DEVICE_ROOT")) + "/tmp/replay.csv";
    std::ofstream out(path);
    out << "stamp,SOG,HDG,Leg\n";
    for (size_t i = 0; i < lines; ++i) {
        const long ms = long(i) * stepMs;
        char line[96];
        snprintf(line, sizeof line, "2024-05-01T10:%02ld:%02ld.%03ld,%.1f,%.1f,%zu\n", ms / 60000 % 60,
                 ms / 1000 % 60, ms % 1000, 6.0 + double(i % 10) / 10, double(i % 360), i % 7);
        out << line;
    }
    return R"([{"id":"rp","type":"replay","name":"rp","revision":"20","separatorType":",","filePath":")" + path +
           R"(","timestampFormat":"\"%Y-%m-%dT%H:%M:%S\"","outputDicos":[{"headersTypeKey":"x,d,d,i"}],
              "wires":[[{"node":"sink","targetPort":0}]]},
             {"id":"sink","type":"stamp_sink","name":"sink"}])";
}

StampSink* deploy(const std::string& topology)
{
    static bool registered = [] {
        NodeFactory::add("stamp_sink", [](const Json::Value& v) -> NodeBase* { return new StampSink(v); });
        return true;
    }();
    (void)registered;
    const std::string path = std::string(getenv("CORVANE_DEVICE_ROOT")) + "/tmp/replay.json";
    std::ofstream(path) << topology;
    Application::setEnd(false);
    if (!Deployer::create(path)->deploy())
        return nullptr;
    Deployer::getInstance()->start();
    return dynamic_cast<StampSink*>(NodeBase::getNodeBaseByID("sink"));
}

void finish()
{
    if (Deployer* d = Deployer::getInstance()) {
        d->stop();
        d->undeploy();
        Deployer::destroy();
    }
}

// Deploys and starts the replay into its sink; false (benchmark skipped) on failure.
bool start(benchmark::State& state, const std::string& topology, StampSink*& sink, NodeReplayContainer*& rp)
{
    sink = deploy(topology);
    rp = dynamic_cast<NodeReplayContainer*>(NodeBase::getNodeBaseByID("rp"));
    if (sink && rp)
        return true;
    state.SkipWithError("deployment failed");
    finish();
    return false;
}

void waitSent(NodeReplayContainer* rp, size_t n)
{
    while (rp->linesSent() < n)
        std::this_thread::yield();
}

void waitCount(StampSink* sink, size_t n)
{
    while (sink->m_count.load(std::memory_order_acquire) < n)
        std::this_thread::yield();
}

// The "Restart" button pushed and released, as two ticks see it.
void restart(NodeReplayContainer* rp)
{
    rp->findUcDataValue("Restart")->setVal(true);
    rp->onCycleTick();
    rp->findUcDataValue("Restart")->setVal(false);
    rp->onCycleTick();
}

void BM_ReplayLinesDueAtOnce(benchmark::State& state)
{
    const size_t n = 20000;
    StampSink* sink = nullptr;
    NodeReplayContainer* rp = nullptr;
    if (!start(state, writeFile(n, 0), sink, rp))
        return;
    size_t target = n;
    waitSent(rp, target);
    for (auto _ : state) {
        restart(rp);
        target += n;
        waitSent(rp, target);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
    finish();
}
BENCHMARK(BM_ReplayLinesDueAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayPaceLateness(benchmark::State& state)
{
    const size_t n = 100;
    const int stepMs = 10;
    StampSink* sink = nullptr;
    NodeReplayContainer* rp = nullptr;
    if (!start(state, writeFile(n, stepMs), sink, rp))
        return;
    size_t target = n;
    std::vector<double> lateness;
    for (auto _ : state) {
        waitCount(sink, target);
        std::vector<uint64_t> stamps;
        {
            std::lock_guard<std::mutex> l(sink->m_mutex);
            stamps.assign(sink->m_stamps.end() - long(n), sink->m_stamps.end());
        }
        for (size_t i = 1; i < n; ++i)
            lateness.push_back(double(stamps[i] - stamps[0]) - double(i * stepMs * 1000));
        restart(rp);
        target += n;
    }
    finish();
    std::sort(lateness.begin(), lateness.end());
    if (!lateness.empty()) {
        state.counters["late_median_us"] = lateness[lateness.size() / 2];
        state.counters["late_p99_us"] = lateness[std::min(lateness.size() - 1, lateness.size() * 99 / 100)];
    }
}
BENCHMARK(BM_ReplayPaceLateness)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
