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
        // Two senders of one group ("SRC"): the same variables, with other values.
        for (int k = 0; k < 2; ++k) {
            sources[k] = new SourceNode(
                parse("{\"id\":\"s" + std::to_string(k) + "\",\"type\":\"b\",\"name\":\"SRC\",\"wires\":[[]]}"));
            NodeBase::registerNode(sources[k]);
            for (int i = 0; i < 100; ++i)
                sources[k]->out()["v" + std::to_string(i)] = float(i) + float(k);
        }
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
        delete sources[0];
        delete sources[1];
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
    SourceNode* sources[2] = {nullptr, nullptr};
    NodeDataLogger* logger = nullptr;
};

// Arg 0: none of the 100 values changed; arg 1: all of them changed.
void BM_DataLoggerOnInput(benchmark::State& state)
{
    const bool changed = state.range(0) != 0;
    Logger l(false);
    const NodeData* msgs[2] = {&l.sources[0]->out(), &l.sources[1]->out()};
    l.logger->onInput(msgs[0], NodeDataLogger::DATA_INPUT, 0); // declarations
    uint64_t n = 0;
    for (auto _ : state) {
        l.logger->onInput(msgs[changed ? (n & 1) : 0], NodeDataLogger::DATA_INPUT, 0);
        ++n;
        if (changed && (n & 255) == 0) {
            state.PauseTiming();
            Logger::drain();
            state.ResumeTiming();
        }
    }
    state.counters["msgs/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.counters["values/s"] = benchmark::Counter(double(n) * 100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataLoggerOnInput)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

