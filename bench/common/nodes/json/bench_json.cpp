// "json_enc" and "json_dec" on one instrument message of twelve values (ten
// floats, a Boolean, a text) and on the JSON text of that message: the work
// of one onInput each, send included (no receivers).

#include "../BenchEnv.h"
#include "nodes/json/NodeJson.h"
#include "utils/system/MutexAttr.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>

namespace {

// Times both directions of one node class, where only the type string passed to makeNode selects
// encoding or decoding. The decoder's input is made by running the encoder once before the loop,
// so the text always matches what the encoder writes for the same values. Each onInput call is
// made with the node's mutex held.
std::unique_ptr<NodeJson> makeNode(const char* type)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = std::string("bench-") + type;
    o["type"] = type;
    o["name"] = std::string("bench-") + type;
    o["dataname"] = "doc";
    o["wires"].append(Json::Value(Json::arrayValue));
    return std::unique_ptr<NodeJson>(new NodeJson(o));
}

void fill(NodeData& m, int n)
{
    // Varying n changes the floats and flips the Boolean, so successive messages differ. The
    // encoding loop calls this on every pass, so its cost is part of that figure.
    for (int k = 0; k < 10; ++k)
        m["value" + std::to_string(k)] = 10.0f + float(k) + 0.01f * float(n % 7);
    m["valid"] = (n % 2) == 0;
    m["source"] = "GP";
}

void BM_JsonEncode(benchmark::State& state)
{
    std::unique_ptr<NodeJson> node = makeNode("json_enc");
    NodeData m;
    int n = 0;
    for (auto _ : state) {
        fill(m, n++);
        MutexLock lock(*node->getNodeMutex());
        node->onInput(&m, 0, 0);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_JsonEncode);

void BM_JsonDecode(benchmark::State& state)
{
    std::unique_ptr<NodeJson> encoder = makeNode("json_enc");
    NodeData values;
    fill(values, 0);
    {
        MutexLock lock(*encoder->getNodeMutex());
        encoder->onInput(&values, 0, 0);
    }
    // A reference into the encoder's output, found under the dataname set in makeNode; the encoder
    // must stay alive while it is used.
    const NodeDataValue& text = encoder->getOutput(0)->get("doc");
    NodeData m;
    m["data"] = text;
    state.counters["bytes"] = double(text.opaqueSize());
    std::unique_ptr<NodeJson> node = makeNode("json_dec");
    for (auto _ : state) {
        MutexLock lock(*node->getNodeMutex());
        node->onInput(&m, 0, 0);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_JsonDecode);

} // namespace
