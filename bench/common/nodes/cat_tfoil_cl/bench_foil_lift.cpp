// The foil lift kinds' work per step: the coefficient model and the lift
// model in H0 (table look-up) with a one-second median window at 50 Hz (50
// samples), and one timer step of a "cat_tfoil_lift" node after its eight
// inputs. A step runs at most every 20 ms. The node's window follows the
// real clock, which the loop outruns by far: it runs with "filterDuration" 0
// so that its window holds the steps of the current millisecond rather than
// thousands of samples no unit ever keeps.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/cat_tfoil_cl/CatTFoilCL.h"
#include "nodes/cat_tfoil_lift/CatTFoilLift.h"
#include "nodes/cat_tfoil_lift/NodeCatTFoilLift.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

const char* const TABLE = R"({"lookUp2D_ID": {"flap": {"axes_id": "a", "interpolation_type": "bilinear",
    "x_count": 4, "y_count": 3, "x_name": "CL", "y_name": "AoA"}},
    "lookUp2D_axis": {"a": [[0.1, 0.4, 0.8, 1.2], [-2, 1, 5]]},
    "lookUp2D_definition": {"flap": [[-3, 0.5, 4, 9.5], [-4.5, -1, 2.5, 7], [-7, -3.5, 0, 3]]}})";

Json::Value table()
{
    Json::Value v;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
    r->parse(TABLE, TABLE + strlen(TABLE), &v, &errors);
    return v;
}

void BM_CLModelStep(benchmark::State& state)
{
    CatTFoilCL m;
    m.Init("SNAME", "KNT", 0.25f, 10, 1025, 6000, 10, 300, 900, 1.0f);
    double t = 0;
    unsigned k = 0;
    for (auto _ : state) {
        ++k;
        m.Process(0.8f, float(k % 13) - 6, 1, 1, 1.5f, 14 + float(k % 7), 1, -0.5f, 15, t += 0.02);
        benchmark::DoNotOptimize(m.GetCLs());
    }
}
BENCHMARK(BM_CLModelStep);

void BM_LiftModelStepH0(benchmark::State& state)
{
    CatTFoilLift m;
    std::string msg;
    m.Init("SNAME", "KNT", 0.25f, 10, 1025, 6000, 10, 300, 900, 1.0f, "flap", table(), 12, 6, msg);
    double t = 0;
    unsigned k = 0;
    for (auto _ : state) {
        ++k;
        m.Process(0.8f, float(k % 13) - 6, 1, aUtilities::foilMode::on, 1.5f, 14 + float(k % 7), 2,
                  aUtilities::foilMode::on, -0.5f, 15, 1, t += 0.02);
        benchmark::DoNotOptimize(m.GetLifts());
    }
}
BENCHMARK(BM_LiftModelStepH0);

void BM_LiftNodeInputAndStep(benchmark::State& state)
{
    benchDeviceRoot();
    char path[] = "/tmp/bench-flap-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, TABLE, strlen(TABLE)) < 0) {
        state.SkipWithError("no table file");
        return;
    }
    close(fd);
    Json::Value o;
    o["id"] = o["name"] = "bench-lift";
    o["type"] = "cat_tfoil_lift";
    o["frequency"] = "50";
    const char* const numbers[][2] = {{"filterDuration", "0"}, {"foilArea", "0.25"}, {"foilDihedral", "10"},
                                      {"waterDensity", "1025"}, {"boatSailingDisplacement", "6000"},
                                      {"liftFractionSharingHeelLimit", "10"}, {"foilRisingForce", "300"},
                                      {"foilDropingForce", "900"}, {"h0LowerSpeedLimit", "12"},
                                      {"h1LowerSpeedLimit", "6"}, {"speedUnit", "KNT"}, {"lookupID", "flap"}};
    for (const auto& kv : numbers)
        o[kv[0]] = kv[1];
    o["lookupFileName"] = path;
    const char* const names[] = {"mappingBoatLiftFract", "mappingRoll", "mappingPitch", "mappingPortFoilMode",
                                 "mappingPortFoilRake", "mappingPortFoilSpeed", "mappingPortFoilAoa",
                                 "mappingStbdFoilMode", "mappingStbdFoilRake", "mappingStbdFoilSpeed",
                                 "mappingStbdFoilAoa", "mappingFoilPortCL", "mappingFoilStbdCL",
                                 "mappingFoilPortFlapAngle", "mappingFoilStbdFlapAngle"};
    for (const char* key : names)
        o[key] = key;
    NodeCatTFoilLift n(o);
    unlink(path);
    NodeData msg;
    for (const char* key : names)
        msg[key] = 1.5f;
    msg["mappingPortFoilMode"] = 1;
    msg["mappingStbdFoilMode"] = 1;
    unsigned k = 0;
    for (auto _ : state) {
        msg["mappingRoll"] = float(++k % 13) - 6;
        msg["mappingPortFoilSpeed"] = 14 + float(k % 7);
        msg["mappingStbdFoilSpeed"] = 15.0f;
        for (uint8_t i = 0; i < 8; ++i)
            n.onInput(&msg, i, 0);
        TimedStepNode::timerCallback(&n);
    }
}
BENCHMARK(BM_LiftNodeInputAndStep);

} // namespace
