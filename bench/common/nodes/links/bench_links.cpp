// The unit links on one core: a message of 20 values of mixed units made
// into "$IIXDR" sentences (built, not sent), a "#SV" sentence of 10
// channel/value pairs read into an output, and one "#RV" sentence formatted.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/adrena/node_adrena_xdr.h"
#include "nodes/quenta/node_quenta.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Times three text conversions, each on data prepared before its loop: values to sentences, a
// framed sentence back to values, and one value to a framed sentence. Nothing is sent, and the
// results are handed to DoNotOptimize so that the work is kept. The last two share the framing
// function and a variable table indexed by channel, in which an entry is marked initialized before
// use.
void BM_AdrenaSentences(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value settings;
    settings["id"] = "x";
    settings["type"] = "adrena_xdr";
    settings["ip"] = "127.0.0.1";
    settings["port"] = "9";
    NodeAdrenaXdr node(settings);
    const PhysicalUnit::UNIT units[] = {PhysicalUnit::CELSIUS, PhysicalUnit::METERS, PhysicalUnit::NAUTICAL_KNOTS,
                                        PhysicalUnit::ANGULAR_DEGREES_180, PhysicalUnit::VOLTS};
    NodeData data;
    for (int i = 0; i < 20; ++i) {
        NodeDataValue& v = data["VALUE_" + std::to_string(i)];
        v = float(i) * 1.25f;
        // The five units repeat, so each is given to four of the twenty values.
        v.setUnit(units[i % 5]);
    }
    std::vector<std::pair<std::string, std::string>> left;
    for (auto _ : state) {
        std::vector<std::string> sentences = node.buildSentences(data, left);
        benchmark::DoNotOptimize(sentences.data());
    }
}
BENCHMARK(BM_AdrenaSentences);

void BM_QuentaSvSentence(benchmark::State& state)
{
    benchDeviceRoot();
    ThreadQuenta::VariablesStruct table;
    std::string text = "#SV";
    for (int ch = 0; ch < 10; ++ch) {
        table.varTbl[ch].initialized = true;
        table.varTbl[ch].quentavarname = "VAR" + std::to_string(ch);
        table.varTbl[ch].dec = 2;
        // Appends a channel and its value with six decimals: channel 2 adds ",2,6.500000".
        text += "," + std::to_string(ch) + "," + std::to_string(ch * 3.25);
    }
    std::string datagram;
    ThreadQuenta::frame(text, datagram);
    NodeData out;
    for (auto _ : state) {
        // Parsing runs only if the whole datagram validates. It starts 4 bytes in, the length of
        // "#SV,", and its length of size - 7 also leaves out the last 3 bytes.
        const bool ok = NodeQuenta::validateRQSPSentence(datagram.data(), datagram.size()) &&
                        NodeQuenta::parseQuentaData(table, out, datagram.data() + 4, datagram.size() - 7);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_QuentaSvSentence);

void BM_QuentaRvSentence(benchmark::State& state)
{
    ThreadQuenta::VariablesStruct table;
    // The index must be the channel passed to rvSentence below; no other entry is filled.
    table.varTbl[3].initialized = true;
    table.varTbl[3].dec = 2;
    const NodeDataValue value(12.345f);
    std::string datagram;
    for (auto _ : state) {
        ThreadQuenta::frame(NodeQuenta::rvSentence(table, value, 3), datagram);
        benchmark::DoNotOptimize(datagram.data());
    }
}
BENCHMARK(BM_QuentaRvSentence);

} // namespace
