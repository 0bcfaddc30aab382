// The polar node's per-cycle and per-request work on the widest polar the
// files allow (20 speeds of 16 angle pairs): the tick that compares the
// dashboard table with the polar in use (every 100 ms, under the node mutex)
// and the live-curves JSON a browser fetches.
#include "../BenchEnv.h"

#include "Configuration.h"
#include "nodes/polar/NodePolar.h"

#include <benchmark/benchmark.h>
#include <fstream>
#include <json/json.h>
#include <memory>
#include <sys/stat.h>

namespace {

std::unique_ptr<NodePolar> widePolar()
{
    benchDeviceRoot();
    char tmpl[] = "/tmp/corvane-bench-conf-XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    mkdir((dir + "/userfiles").c_str(), 0755);
    {
        std::ofstream f(dir + "/userfiles/wide.d");
        f << "header\n";
        for (int r = 0; r < 20; ++r) {
            f << 4 + r;
            for (int k = 1; k <= 16; ++k)
                f << "\t" << 3 + r * 0.1 + k * 0.2 << "\t" << 10 * k;
            f << "\n";
        }
    }
    Configuration::setConfDir(dir);
    Configuration::create();
    Json::Value object;
    const std::string text = R"({"id":"p","type":"polar","name":"p","revision":22,"interpol":"Spline",)"
                             R"("polarFileName":"wide.d"})";
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &object, nullptr);
    std::unique_ptr<NodePolar> n(new NodePolar(object));
    n->connect();
    return n;
}

void BM_PolarTickNoChange(benchmark::State& state)
{
    std::unique_ptr<NodePolar> n = widePolar();
    for (auto _ : state)
        n->onCycleTick();
    if (n->getState() == NodeBase::ERROR)
        state.SkipWithError(n->getStateReason().c_str());
}
BENCHMARK(BM_PolarTickNoChange)->Unit(benchmark::kMicrosecond);

void BM_PolarCurvesJson(benchmark::State& state)
{
    std::unique_ptr<NodePolar> n = widePolar();
    for (auto _ : state) {
        Json::Value c = n->curvesToJson();
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_PolarCurvesJson)->Unit(benchmark::kMicrosecond);

} // namespace
