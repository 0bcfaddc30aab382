// Runs per second of one "python_function" node on a message of 20 values,
// the script returning a dictionary. All scripts of the process run one at a
// time, so this is the budget of every node together: ten nodes at 100 Hz
// need 1,000 runs per second.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/python/NodePythonFunction.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>

namespace {

constexpr int VALUES = 20;

std::unique_ptr<NodePythonFunction> makeNode(const std::string& id, const char* script)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = id;
    o["type"] = "python_function";
    o["name"] = id;
    o["func"] = script;
    o["outputs"] = 1;
    o["wires"][0] = Json::Value(Json::arrayValue);
    return std::unique_ptr<NodePythonFunction>(new NodePythonFunction(o));
}

// Both nodes exist before the interpreter is set up, as in the program.
struct Nodes {
    std::unique_ptr<NodePythonFunction> small =
        makeNode("bench-small", "v = list(msg.values())\n"
                                "rep = {'sum': sum(v), 'max': max(v), 'count': len(v)}\n");
    std::unique_ptr<NodePythonFunction> wide =
        makeNode("bench-wide", "rep = {'o' + k: x * 2.0 for k, x in msg.items()}\n");
    Nodes() { NodePythonFunction::pythonInit(); }
};

Nodes& nodes()
{
    static Nodes n;
    return n;
}

void run(benchmark::State& state, NodePythonFunction& node, const char* expected)
{
    NodeData msg;
    for (int i = 0; i < VALUES; ++i)
        msg["v" + std::to_string(i)] = float(i) * 1.5f;
    for (auto _ : state)
        node.onInput(&msg, 0, 0);
    if (node.getState() == NodeBase::ERROR)
        state.SkipWithError(node.getStateReason().c_str());
    else if (!node.getOutput(0)->has(expected))
        state.SkipWithError("the script's reply is missing");
    state.SetItemsProcessed(state.iterations());
}

void BM_TwentyValuesToSmallDict(benchmark::State& state) { run(state, *nodes().small, "sum"); }
BENCHMARK(BM_TwentyValuesToSmallDict);

void BM_TwentyValuesToTwentyValueDict(benchmark::State& state) { run(state, *nodes().wide, "ov19"); }
BENCHMARK(BM_TwentyValuesToTwentyValueDict);

} // namespace
