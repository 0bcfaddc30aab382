// "ais" decoding the sentence variables of "nmea0183_decoder": a traffic mix
// of class A and class B position reports (one sentence each) and static
// data (message 5 in two sentences, message 24), sent on no wire. One item
// is one decoded report. An AIS link carries at most 75 reports a second
// (two channels of 2250 slots a minute); the target is 1000 times that,
// 75,000 reports a second on one core.

#include "../BenchEnv.h"
#include "nodes/ais/NodeAis.h"
#include "utils/system/MutexAttr.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Sentence {
    int total, number, id;
    const char* payload;
    bool ends; // completes a report
};

// Payloads of the tests' M.1371 encoder, checked against gpsdecode.
const Sentence MIX[] = {
    {1, 1, -1, "1CHOI:051sOcM@TKclU:VHLHRb:l", true},
    {1, 1, -1, "B3P7oE00@?vPc>7A8SQ=;wnUoP06", true},
    {2, 1, 6, "5SHOI:42:N2THpe4000jLE=18UB0BLE5DU0D000U1P6235oBN84m83@C3h00", false},
    {2, 2, 6, "00000000000", true},
    {1, 1, -1, "1CHOI:051sOcM@TKclU:VHLHRb:l", true},
    {1, 1, -1, "H3P7oE4T13=<=@i=123i000p5220", true},
};

void BM_AisDecode(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-ais";
    o["type"] = "ais";
    o["name"] = "bench-ais";
    o["revision"] = 10;
    for (int k = 0; k < 5; ++k)
        o["wires"].append(Json::Value(Json::arrayValue));
    std::unique_ptr<NodeAis> node(new NodeAis(o));
    node->connect();

    std::vector<NodeData> messages(sizeof(MIX) / sizeof(MIX[0]));
    for (size_t i = 0; i < messages.size(); ++i) {
        NodeData& m = messages[i];
        m["VDM_SentencesTotalNb"] = int32_t(MIX[i].total);
        m["VDM_SentenceNb"] = int32_t(MIX[i].number);
        m["VDM_MsgId"] = int32_t(MIX[i].id);
        m["VDM_Msg"].setOpaque(MIX[i].payload, uint16_t(strlen(MIX[i].payload)));
        m["KLV_TS"] = timespec{1700000000, 0};
    }
    int64_t reports = 0;
    size_t i = 0;
    for (auto _ : state) {
        MutexLock lock(*node->getNodeMutex());
        node->onInput(&messages[i], 0, 0);
        reports += MIX[i].ends ? 1 : 0;
        i = (i + 1) % messages.size();
    }
    if (node->getState() != NodeBase::OPERATIONAL)
        state.SkipWithError(("the node says " + node->getStateReason()).c_str());
    state.SetItemsProcessed(reports);
}
BENCHMARK(BM_AisDecode);

} // namespace
