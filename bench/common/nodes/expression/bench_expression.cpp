// One pass of the expression node: inputs written into the bound storage,
// one evaluation, outputs written by type; the formula is compiled once.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/expression/NodeExpression.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

Json::Value variable(const std::string& name, const char* type, const char* direction, int unit = 0)
{
    Json::Value s;
    s["alias"] = name;
    s["nature"] = "Variable";
    s["varname"] = name;
    s["vartype"] = type;
    s["direction"] = direction;
    s["unit"] = unit;
    return s;
}

// `inputs` Double inputs summed into a heading, plus a CAN frame copied.
std::unique_ptr<NodeExpression> makeNode(int inputs)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-expr-" + std::to_string(inputs);
    o["type"] = "expression";
    o["name"] = o["id"];
    std::string sum = "0";
    for (int i = 0; i < inputs; ++i) {
        o["symbols"].append(variable("x" + std::to_string(i), "Double", "Input"));
        sum += " + x" + std::to_string(i);
    }
    o["symbols"].append(variable("frame", "CanFrame", "Input"));
    o["symbols"].append(variable("hdg", "Double", "Output", 16));
    o["symbols"].append(variable("copy", "CanFrame", "Output"));
    o["expression"] = "hdg := " + sum + "; copy := frame; hdg";
    return std::unique_ptr<NodeExpression>(new NodeExpression(o));
}

void BM_ExpressionPass(benchmark::State& state)
{
    const int inputs = int(state.range(0));
    auto n = makeNode(inputs);
    NodeData msg;
    for (int i = 0; i < inputs; ++i)
        msg["x" + std::to_string(i)] = float(i) * 10.5f;
    can_frame cf;
    memset(&cf, 0, sizeof cf);
    cf.can_id = 0x18FF1234u | CAN_EFF_FLAG;
    cf.can_dlc = 8;
    msg["frame"] = cf;
    for (auto _ : state)
        n->onInput(&msg, 0, 0);
    state.counters["inputs"] = inputs;
}
BENCHMARK(BM_ExpressionPass)->Arg(1)->Arg(10)->Arg(90);

} // namespace
