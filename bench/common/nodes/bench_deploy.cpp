// Deployment of generated topologies (factory, subflow expansion, connection,
// loop check, undeploy) and the engine cycle's cost for ticks on the cycle.
#include "Application.h"
#include "nodes/Deployer.h"
#include "nodes/NodeBase.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A temporary device root for the node error log; the log lines go nowhere.
const std::string& workDir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/corvane-bench-deploy-XXXXXX";
        std::string d = mkdtemp(tmpl);
        mkdir((d + "/var").c_str(), 0755);
        mkdir((d + "/var/log").c_str(), 0755);
        setenv("CORVANE_DEVICE_ROOT", d.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
        return d;
    }();
    return dir;
}

std::string wire(const std::string& id)
{
    return R"([[{"node":")" + id + R"(","targetPort":0}]])";
}

// `chains` chains of tick -> subflow instance (two tubes) -> link out ->
// link in -> tube, on two pages.
std::string topology(int chains, uint32_t periodMs)
{
    std::string t = R"([{"id":"p1","type":"tab","label":"a"},{"id":"p2","type":"tab","label":"b"},
        {"id":"S","type":"subflow","name":"sf","in":[{"wires":[{"node":"A","targetPort":0}]}],
         "out":[{"wires":[{"id":"B","port":0}]}]},
        {"id":"A","type":"tube","z":"S","wires":)" + wire("B") + R"(},{"id":"B","type":"tube","z":"S"})";
    for (int i = 0; i < chains; ++i) {
        std::string n = std::to_string(i);
        t += R"(,{"id":"t)" + n + R"(","type":"tick","z":"p1","periodms":")" + std::to_string(periodMs) +
             R"(","wires":)" + wire("i" + n) + "}";
        t += R"(,{"id":"i)" + n + R"(","type":"subflow:S","z":"p1","wires":)" + wire("lo" + n) + "}";
        t += R"(,{"id":"lo)" + n + R"(","type":"link out","z":"p1","links":["li)" + n + R"("]})";
        t += R"(,{"id":"li)" + n + R"(","type":"link in","z":"p2","wires":)" + wire("e" + n) + "}";
        t += R"(,{"id":"e)" + n + R"(","type":"tube","z":"p2"})";
    }
    return t + "]";
}

std::string writeTopology(int chains, uint32_t periodMs)
{
    std::string path = workDir() + "/corvane-" + std::to_string(chains) + "-" + std::to_string(periodMs) + ".json";
    std::ofstream(path) << topology(chains, periodMs);
    return path;
}

void finish()
{
    Deployer* d = Deployer::getInstance();
    d->stop();
    d->undeploy();
    Deployer::destroy();
}

// Whole deployment and undeploy; items: graph elements made.
void BM_DeployUndeploy(benchmark::State& state)
{
    int chains = int(state.range(0));
    std::string path = writeTopology(chains, 1000);
    Application::setEnd(false);
    size_t elements = 0;
    for (auto _ : state) {
        if (!Deployer::create(path)->deploy())
            state.SkipWithError("deployment failed");
        elements = NodeBase::getGenNodeList().size();
        finish();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(elements));
    state.counters["elements"] = double(elements);
}
BENCHMARK(BM_DeployUndeploy)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// One engine cycle over a running graph whose ticks all run on the cycle.
void BM_CycleTickWithCycleTicks(benchmark::State& state)
{
    std::string path = writeTopology(int(state.range(0)), 1000);
    Application::setEnd(false);
    if (!Deployer::create(path)->deploy()) {
        state.SkipWithError("deployment failed");
        finish();
        return;
    }
    Deployer::getInstance()->start();
    for (auto _ : state)
        NodeBase::cycleTick();
    state.counters["elements"] = double(NodeBase::getGenNodeList().size());
    finish();
}
BENCHMARK(BM_CycleTickWithCycleTicks)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

} // namespace
