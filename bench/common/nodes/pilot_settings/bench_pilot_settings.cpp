// The B&G pilot settings node's work: one engine cycle once all 24 settings
// are answered (24 dashboard reads, nothing to send), which runs every
// 100 ms, and one pilot reply (the setting, its dashboard value and the
// status). Both should stay in the low microseconds.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/pilot_settings/NodePilotSettingsBandG.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>

namespace {

// Times the settings node in its settled state, on one thread and without wired outputs. Both
// benchmarks start from answeredNode(), which connects a node, tells it the pilot's address and
// then plays one reply per setting. That preparation is outside the timed loops, which run either
// the cycle tick or a single reply. The order of this table matters: answeredNode() picks the type
// and value of each reply by index, and reads NB_PARAMS entries from it.
const char* const FIELDS[] = {"RudderGain", "RudderLimit", "CounterRudder", "CruisingSpeed", "ManualSpeed",
                              "BoatLength", "PerformanceMode", "AutoTrim", "TackAngle", "TackTime",
                              "WindMode", "HeelCompensation", "GustResponse", "TWSresponse", "SteeringAutoResp",
                              "SteeringRecovery", "SteeringAdapt", "Offcourse", "LowBoatSpeed", "Rud2RateRatio1",
                              "RudderFeedback", "DriveVoltage", "MotorOutput", "ManualDeadBand"};

// A connected node that knows its pilot (address 7) and has every setting
// answered.
std::unique_ptr<NodePilotSettingsBandG> answeredNode(const char* id)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = id;
    o["type"] = "pilot_settings_bandg";
    o["name"] = id;
    o["revision"] = "41";
    // The bound is inclusive, so the node gets one empty wire list for each output up to and
    // including OUT_STATUS.
    for (int k = 0; k <= NodePilotSettingsBandG::OUT_STATUS; ++k)
        o["wires"].append(Json::Value(Json::arrayValue));
    std::unique_ptr<NodePilotSettingsBandG> n(new NodePilotSettingsBandG(o));
    n->connect();
    NodeData address;
    address["SourceAddress"] = int32_t(7);
    // The address goes in before the replies, and each reply below carries the same source
    // address, 7.
    n->onInput(&address, NodePilotSettingsBandG::INPUT_127237, 0);
    for (int i = 0; i < NodePilotSettingsBandG::NB_PARAMS; ++i) {
        NodeData reply;
        reply["CommandFlag"] = std::string("Rep_Autopilot_") + FIELDS[i];
        const std::string name = std::string("Autopilot_") + FIELDS[i];
        // The cases are indexes into FIELDS, so moving a name there means changing them here. For
        // example, 10 is WindMode and gets "True", 20 is RudderFeedback and gets "External", and
        // 22 is MotorOutput and gets the integer 80. Settings without a case get the float 12.0.
        switch (i) {
        case 10:
            reply[name] = std::string("True");
            break;
        case 11: case 12: case 13: case 16:
            reply[name] = std::string("On");
            break;
        case 14: case 15:
            reply[name] = std::string("Off");
            break;
        case 20:
            reply[name] = std::string("External");
            break;
        case 6:
            reply[name] = int32_t(3);
            break;
        case 22:
            reply[name] = int32_t(80);
            break;
        default:
            reply[name] = 12.0f;
        }
        reply["SourceAddress"] = int32_t(7);
        n->onInput(&reply, NodePilotSettingsBandG::INPUT_130845, 0);
    }
    return n;
}

void BM_PilotSettingsCycle(benchmark::State& state)
{
    std::unique_ptr<NodePilotSettingsBandG> n = answeredNode("bench-ps-cycle");
    for (auto _ : state)
        n->onCycleTick();
}
BENCHMARK(BM_PilotSettingsCycle);

void BM_PilotSettingsReply(benchmark::State& state)
{
    std::unique_ptr<NodePilotSettingsBandG> n = answeredNode("bench-ps-reply");
    NodeData reply;
    reply["CommandFlag"] = std::string("Rep_Autopilot_RudderGain");
    reply["SourceAddress"] = int32_t(7);
    bool up = false;
    for (auto _ : state) {
        up = !up;
        // The value alternates between 1.25 and 0.85, neither of them the 12.0 given during
        // preparation, so each timed reply brings a changed setting rather than a repeat.
        reply["Autopilot_RudderGain"] = up ? 1.25f : 0.85f;
        n->onInput(&reply, NodePilotSettingsBandG::INPUT_130845, 0);
    }
}
BENCHMARK(BM_PilotSettingsReply);

} // namespace
