// Message path speed: messages/s and values/s from one sender to 1 or 8
// receivers with 1, 10 or 100 float values, send-to-onInput latency (median
// and 99th percentile) when idle, a chain of 10 nodes, heap allocations per
// message, and the processor time that 100 input threads use when their
// graph is idle or nearly so.
#include "Application.h"
#include "nodes/Node.h"
#include "nodes/ThreadInputData.h"
#include "utils/Utils.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// ---- Heap allocation count -------------------------------------------------------

static std::atomic<uint64_t> g_allocs{0};

void* operator new(size_t size)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

Json::Value parse(const std::string& text)
{
    Json::Value v;
    std::istringstream in(text);
    in >> v;
    return v;
}

uint64_t nowNs()
{
    timespec ts;
    Utils::now_monotonic(&ts);
    return Utils::timespec2nsec(&ts);
}

// Counts what it receives, keeps the latency from the message's stamp, and
// optionally passes the message on.
class SinkNode : public Node
{
public:
    explicit SinkNode(const Json::Value& v) : Node(v) {}
    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        uint64_t now = nowNs();
        if (m_forward) {
            send(msg, 0);
        } else if (m_keepLatency) {
            timespec ts;
            msg->getTimeStamp(&ts);
            m_latencies.push_back(double(now - Utils::timespec2nsec(&ts)) / 1000.0);
        }
        m_lastNs.store(now, std::memory_order_relaxed);
        m_count.fetch_add(1, std::memory_order_release);
    }
    std::atomic<uint64_t> m_count{0};
    std::atomic<uint64_t> m_lastNs{0};
    bool m_forward = false;
    bool m_keepLatency = false;
    std::vector<double> m_latencies; // written by the input thread only
};

class SourceNode : public Node
{
public:
    explicit SourceNode(const Json::Value& v) : Node(v) {}
    void onInput(const NodeData*, uint8_t, uint8_t) override {}
    NodeData& out() { return m_nodeData[0]; }
};

// The benchmark's thread sends like a node thread: at the input threads'
// real-time priority when the process may use it (else as it is).
void senderAtNodePriority()
{
    sched_param param{};
    param.sched_priority = ThreadInputData::PRIORITY;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

// A sender wired to `receivers` sinks, or to a chain of `chain` sinks.
struct Graph {
    SourceNode* source = nullptr;
    std::vector<SinkNode*> sinks;

    Graph(int receivers, int chain, int values)
    {
        Application::setEnd(false);
        senderAtNodePriority();
        std::string wires;
        int n = chain ? chain : receivers;
        for (int i = 0; i < (chain ? 1 : receivers); ++i)
            wires += std::string(i ? "," : "") + "{\"node\":\"k" + std::to_string(i) + "\",\"targetPort\":0}";
        source = new SourceNode(parse("{\"id\":\"src\",\"type\":\"b\",\"name\":\"SRC\",\"wires\":[[" + wires + "]]}"));
        NodeBase::registerNode(source);
        for (int i = 0; i < n; ++i) {
            std::string next = chain && i + 1 < n ? "{\"node\":\"k" + std::to_string(i + 1) + "\",\"targetPort\":0}" : "";
            auto* s = new SinkNode(parse("{\"id\":\"k" + std::to_string(i) + "\",\"type\":\"b\",\"name\":\"K" +
                                         std::to_string(i) + "\",\"wires\":[[" + next + "]]}"));
            s->m_forward = chain && i + 1 < n;
            NodeBase::registerNode(s);
            sinks.push_back(s);
        }
        for (auto& e : NodeBase::getGenNodeList())
            e.second->connect();
        NodeBase::start();
        for (int i = 0; i < values; ++i)
            source->out()["v" + std::to_string(i)] = float(i);
    }
    ~Graph()
    {
        NodeBase::stop();
        delete source;
        for (SinkNode* s : sinks)
            delete s;
        NodeBase::clearRegistries();
    }
    uint64_t minCount() const
    {
        uint64_t m = UINT64_MAX;
        for (SinkNode* s : sinks)
            m = std::min(m, s->m_count.load(std::memory_order_acquire));
        return m;
    }
    void waitAll(uint64_t n) const
    {
        while (minCount() < n)
            std::this_thread::yield();
    }
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Throughput: the sender keeps at most 256 messages ahead of the slowest
// receiver so nothing is dropped.
void BM_Throughput(benchmark::State& state)
{
    int values = int(state.range(0));
    int receivers = int(state.range(1));
    Graph g(receivers, 0, values);
    uint32_t overflowBefore = ThreadInputData::getInputOverflow();
    uint64_t sent = 0;
    // Steady state: the pools and queues have grown to what the run needs.
    for (; sent < 1024; ++sent) {
        while (sent - g.minCount() > 256)
            std::this_thread::yield();
        g.source->send(&g.source->out(), 0);
    }
    g.waitAll(sent);
    uint64_t warm = sent;
    uint64_t allocsBefore = g_allocs.load();
    for (auto _ : state) {
        while (sent - g.minCount() > 256)
            std::this_thread::yield();
        g.source->send(&g.source->out(), 0);
        ++sent;
    }
    g.waitAll(sent);
    uint64_t allocs = g_allocs.load() - allocsBefore;
    sent -= warm;
    state.SetItemsProcessed(int64_t(sent));
    state.counters["msgs/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
    state.counters["values/s"] = benchmark::Counter(double(sent) * values, benchmark::Counter::kIsRate);
    state.counters["deliveries/s"] = benchmark::Counter(double(sent) * receivers, benchmark::Counter::kIsRate);
    state.counters["allocs/msg"] = double(allocs) / double(sent ? sent : 1);
    state.counters["dropped"] = double(ThreadInputData::getInputOverflow() - overflowBefore);
}
BENCHMARK(BM_Throughput)->ArgsProduct({{1, 10, 100}, {1, 8}})->UseRealTime();

// Latency when idle: one message at a time, each waited for.
void BM_Latency(benchmark::State& state)
{
    int values = int(state.range(0));
    int receivers = int(state.range(1));
    Graph g(receivers, 0, values);
    for (SinkNode* s : g.sinks) {
        s->m_keepLatency = true;
        s->m_latencies.reserve(200000);
    }
    uint64_t sent = 0;
    for (auto _ : state) {
        g.source->send(&g.source->out(), 0);
        g.waitAll(++sent);
    }
    std::vector<double> all;
    for (SinkNode* s : g.sinks)
        all.insert(all.end(), s->m_latencies.begin(), s->m_latencies.end());
    state.counters["median_us"] = percentile(all, 0.5);
    state.counters["p99_us"] = percentile(all, 0.99);
}
BENCHMARK(BM_Latency)->ArgsProduct({{1, 10, 100}, {1, 8}})->UseRealTime();

// A chain of 10 nodes, each passing the message on from its onInput:
// end-to-end latency and throughput.
void BM_Chain10(benchmark::State& state)
{
    int values = int(state.range(0));
    Graph g(0, 10, values);
    std::vector<double> lat;
    lat.reserve(200000);
    uint64_t sent = 0;
    for (auto _ : state) {
        uint64_t t0 = nowNs();
        g.source->send(&g.source->out(), 0);
        ++sent;
        while (g.sinks.back()->m_count.load(std::memory_order_acquire) < sent)
            std::this_thread::yield();
        lat.push_back(double(g.sinks.back()->m_lastNs.load() - t0) / 1000.0);
    }
    state.counters["median_us"] = percentile(lat, 0.5);
    state.counters["p99_us"] = percentile(lat, 0.99);
    state.counters["msgs/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Chain10)->Arg(1)->Arg(100)->UseRealTime();

double processCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// 100 receivers of one sender: the processor time of the whole process, in
// percent of one core, over one second in which the sender sends nothing
// (range 0) or one message every 100 ms (range 10: 10 Hz), after a burst of
// 200 messages that leaves every input thread freshly active.
void BM_Idle100(benchmark::State& state)
{
    int hz = int(state.range(0));
    Graph g(100, 0, 10);
    for (int i = 0; i < 200; ++i) {
        while (uint64_t(i) - g.minCount() > 256)
            std::this_thread::yield();
        g.source->send(&g.source->out(), 0);
    }
    g.waitAll(200);
    double pct = 0;
    for (auto _ : state) {
        double c0 = processCpuSeconds();
        uint64_t t0 = nowNs();
        for (int tick = 0; tick < 10; ++tick) {
            if (hz)
                g.source->send(&g.source->out(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        double wall = double(nowNs() - t0) / 1e9;
        pct = 100.0 * (processCpuSeconds() - c0) / wall;
    }
    state.counters["cpu_pct_of_one_core"] = pct;
}
BENCHMARK(BM_Idle100)->Arg(0)->Arg(10)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
