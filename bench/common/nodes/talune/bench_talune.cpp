// The receiver of the unit link ("talune_in") decoding full values
// datagrams of known Float records (155 records, 2019 bytes): the records
// read, each value set on the output with its unit, the output sent
// (without wires). A 100 Mbit/s link carries about 6,000 such datagrams a
// second. The codec's own walk through the same datagram is measured too.

#include "../BenchEnv.h"
#include "nodes/talune/NodeTaluneIn.h"
#include "nodes/talune/TaluneCodec.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Talune;

namespace {

// Builds one set of datagrams in memory and measures two ways of reading the values datagram. The
// node case calls onDatagram directly, so no socket work is timed, and it must deliver the hello
// and the definitions before the values. The codec case needs neither, since it checks and walks
// the raw bytes itself. Record and definition k share the id FIRST_ID + k, which ties the two
// kinds of datagram together.
constexpr uint32_t FIRST_ID = 0x00050001;

std::string closedDatagram(char type, const std::string& body)
{
    // The checksum covers everything before it, the opening # and closing * included, so it has to
    // be appended last.
    std::string d = std::string("#") + type + body + "*";
    d += char(checksum(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
    return d;
}

// Full values datagrams of Float records, and the definitions they need.
struct Traffic {
    std::vector<std::string> definitions;
    std::string values;
    size_t records = 0;
};

Traffic traffic()
{
    Traffic t;
    std::string body;
    // The size is tested before each record is added, so the last one may carry the body past
    // VALUES_CLOSE_FROM. At 13 bytes a record, 155 records and 4 framing bytes make 2019.
    for (uint32_t k = 0; HEADER_SIZE + body.size() < VALUES_CLOSE_FROM; ++k) {
        PackedValue v;
        memset(static_cast<void*>(&v), 0, sizeof v);
        v.type = WIRE_FLOAT;
        v.id = FIRST_ID + k;
        v.data.d.id = v.id;
        v.data.d.d = 12.5 + k;
        uint8_t rec[64];
        body.append(reinterpret_cast<const char*>(rec), writeRecord(v, rec));
        ++t.records;
    }
    t.values = closedDatagram(VALUE_MSG, body);
    std::string defs;
    for (uint32_t k = 0; k < t.records; ++k) {
        PackedDef d;
        // The struct is appended as raw bytes, so whatever is not set below must be zero rather
        // than leftover stack content.
        memset(static_cast<void*>(&d), 0, sizeof d);
        d.id = FIRST_ID + k;
        copyName(d.groupName, "Instruments");
        copyName(d.varName, "Value" + std::to_string(k));
        d.type = 3;
        d.unitId = PhysicalUnit::NAUTICAL_KNOTS;
        defs.append(reinterpret_cast<const char*>(&d), sizeof d);
        // Sends off 25 definitions at a time, and the remainder at the last record: 155 records
        // give six full datagrams and one of 5.
        if (defs.size() / sizeof d == 25 || k + 1 == t.records) {
            t.definitions.push_back(closedDatagram(DEF_MSG, defs));
            defs.clear();
        }
    }
    return t;
}

void BM_TaluneInValuesDatagram(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-talune-in";
    o["type"] = "talune_in";
    o["name"] = "bench-talune-in";
    o["localport"] = "40000";
    o["remoteport"] = "40001";
    o["remoteip"] = "127.0.0.1";
    o["wires"].append(Json::Value(Json::arrayValue));
    std::unique_ptr<NodeTaluneIn> node(new NodeTaluneIn(o));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    auto deliver = [&](const std::string& d) {
        node->onDatagram(reinterpret_cast<const uint8_t*>(d.data()), d.size(), from);
    };
    const Traffic t = traffic();
    deliver(hello());
    for (const std::string& d : t.definitions)
        deliver(d);
    // One untimed delivery shows that the setup worked. Without the size check, a node that
    // dropped the datagram would still yield a time, and a misleadingly short one.
    deliver(t.values);
    if (node->getOutput(0)->size() != t.records) {
        state.SkipWithError("the datagram gave no values");
        return;
    }
    for (auto _ : state)
        deliver(t.values);
    // An item is one datagram, not one record.
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["records"] = double(t.records);
    state.counters["bytes"] = double(t.values.size());
}
BENCHMARK(BM_TaluneInValuesDatagram);

void BM_TaluneCodecWalk(benchmark::State& state)
{
    const Traffic t = traffic();
    const uint8_t* b = reinterpret_cast<const uint8_t*>(t.values.data());
    for (auto _ : state) {
        double sum = 0;
        benchmark::DoNotOptimize(valid(b, t.values.size(), "4"));
        forEachValue(b, t.values.size(), [&](const ValueRecord& r) {
            double x;
            // Reading a double from each payload relies on traffic() writing just WIRE_FLOAT
            // records. The copy avoids an unaligned read, as records are packed back to back.
            memcpy(&x, r.payload, sizeof x);
            sum += x;
        });
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TaluneCodecWalk);

} // namespace
