// The per-message work of two instrument inputs: "navdata" renaming one
// processor message (six look-ups, folds, a send), and "sailnet_in"
// decoding one value datagram on its UDP thread's path (node mutex, record
// walk, output values, a send) with 1 to 40 records. Both run at the
// processors' rates (a few to 20 messages a second): microseconds matter
// only for the cycle budget they share.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/sailnet/NodeSailnetIn.h"
#include "nodes/wtp_navdata/NodeNavData.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

void BM_NavDataRename(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-nav";
    o["type"] = "navdata";
    o["name"] = "bench-nav";
    std::unique_ptr<NodeNavData> n(new NodeNavData(o));
    NodeData msg;
    msg.setGroup("H5000");
    msg["Boat Speed"] = 7.5f;
    msg["True Wind Angle"] = 190.0f;
    msg["True Wind Direction"] = -10.0f;
    msg["True Wind Speed"] = 14.0f;
    msg["Apparent Wind Speed"] = 18.0f;
    msg["Apparent Wind Angle"] = 35.0f;
    for (auto _ : state)
        n->onInput(&msg, 0, 0);
}
BENCHMARK(BM_NavDataRename);

std::string record(uint16_t number, float value)
{
    char r[6];
    r[0] = char(number & 0xFF);
    r[1] = char(number >> 8);
    memcpy(r + 2, &value, 4); // little-endian host
    return std::string(r, sizeof r);
}

void BM_SailnetDatagram(benchmark::State& state)
{
    benchDeviceRoot();
    static int argc = 1;
    static char arg0[] = "bench";
    static char* argv[] = {arg0, nullptr};
    static QCoreApplication app(argc, argv);
    // No probe ever answers within the run.
    NodeSailnetIn::PingOptions ping;
    ping.periodMs = 600000;
    ping.socketFactory = []() -> std::unique_ptr<PingSocket> { return nullptr; };
    NodeSailnetIn::setPingOptions(ping);

    const int records = int(state.range(0));
    Json::Value o;
    o["id"] = "bench-nke";
    o["type"] = "sailnet_in";
    o["name"] = "bench-nke";
    o["ip"] = "127.0.0.1";
    o["localport"] = "47001";
    o["remoteport"] = "47002";
    NkeVars table;
    std::string datagram("\x55\x01", 2);
    for (int i = 0; i < records; ++i) {
        const uint16_t number = uint16_t(21 + i);
        o["vars"][i]["id"] = std::to_string(number);
        NkeVar v;
        v.number = number;
        v.name = "Var" + std::to_string(number);
        v.decimals = 2;
        v.unit = PhysicalUnit::NAUTICAL_KNOTS;
        table[number] = v;
        datagram += record(number, float(i) + 0.5f);
    }
    std::unique_ptr<NodeSailnetIn> n(new NodeSailnetIn(o));
    n->connect();
    n->onStart();
    NodeSailnetIn::ftpSuccessCallback(n.get(), table);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    for (auto _ : state)
        NodeSailnetIn::udpDataCallback(n.get(), datagram.data(), datagram.size(), from);
    state.SetItemsProcessed(state.iterations() * records);
    n->onStop();
}
BENCHMARK(BM_SailnetDatagram)->ArgName("records")->Arg(1)->Arg(40);

} // namespace
