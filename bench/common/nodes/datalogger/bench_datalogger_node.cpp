// The "datalogger" node's input: messages/s through onInput with 100-value
// messages, none of them changed (change detection only) or all of them
// changed (change detection, conversion and a 100-value batch queued to the
// recording thread, which writes it). Set beside bench_message_path's
// BM_Throughput/100/1, the rate at which the graph delivers such messages.
#include "../BenchEnv.h"
#include "Application.h"
#include "nodes/NodeBase.h"
#include "nodes/datalogger/NodeDataLogger.h"
#include "nodes/datalogger/ThreadDataLogger.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <json/json.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

Json::Value parse(const std::string& text)
{
    Json::Value v;
    std::istringstream in(text);
    in >> v;
    return v;
}

class SourceNode : public Node
{
public:
    explicit SourceNode(const Json::Value& v) : Node(v) {}
    void onInput(const NodeData*, uint8_t, uint8_t) override {}
    NodeData& out() { return m_nodeData[0]; }
};

struct Logger {
    explicit Logger(bool fullLog)
    {
        benchDeviceRoot();
        Application::setEnd(false);
        char tmpl[] = "/tmp/corvane-bench-dlnode-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("CORVANE_RECORD_CURDIR", dir.c_str(), 1);
        setenv("HARDWARE_DATALOGGER", "true", 1);
        source = new SourceNode(parse("{\"id\":\"s\",\"type\":\"b\",\"name\":\"SRC\",\"wires\":[[]]}"));
        NodeBase::registerNode(source);
        for (int i = 0; i < 100; ++i)
            source->out()["v" + std::to_string(i)] = float(i);
        logger = new NodeDataLogger(parse(std::string("{\"id\":\"dl\",\"type\":\"datalogger\",\"name\":\"L\","
                                                      "\"revision\":20,\"full_log\":") +
                                          (fullLog ? "true" : "false") + "}"));
        NodeBase::registerNode(logger);
        for (auto& e : NodeBase::getGenNodeList())
            e.second->connect();
        NodeBase::start();
    }
    ~Logger()
    {
        NodeBase::stop();
        delete logger;
        delete source;
        NodeBase::clearRegistries();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    // Lets the recording thread catch up, outside the timing.
    static void drain()
    {
        if (ThreadDataLogger::bufferUsage() < 50.0f)
            return;
        while (ThreadDataLogger::bufferUsage() > 5.0f)
            usleep(200);
    }
    std::string dir;
    SourceNode* source = nullptr;
    NodeDataLogger* logger = nullptr;
};

// Arg 0: none of the 100 values changed; arg 1: all of them changed. Only
// onInput is timed (the values are rewritten between calls).
void BM_DataLoggerOnInput(benchmark::State& state)
{
    const bool changed = state.range(0) != 0;
    Logger l(false);
    NodeData& msg = l.source->out();
    l.logger->onInput(&msg, NodeDataLogger::DATA_INPUT, 0); // declarations
    uint64_t n = 0;
    for (auto _ : state) {
        if (changed) {
            const float base = float(n % 1000);
            for (auto& v : msg)
                *v.second = base + float(v.second->getVarId() % 100);
        }
        const auto t0 = std::chrono::steady_clock::now();
        l.logger->onInput(&msg, NodeDataLogger::DATA_INPUT, 0);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        ++n;
        if (changed && (n & 255) == 0)
            Logger::drain();
    }
    state.counters["msgs/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.counters["values/s"] = benchmark::Counter(double(n) * 100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataLoggerOnInput)->Arg(0)->Arg(1)->UseManualTime();

} // namespace

