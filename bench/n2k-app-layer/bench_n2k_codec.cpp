// Decoding and encoding of shipped PGNs through the codec: single frames
// (130306 wind), fast packets (129029 GNSS position, 129038 AIS class A
// position, 127489 engine parameters), fixed texts (126996 product
// information), numbered copies (129540 satellites in view) and a repeating
// multiplexer (130824 B&G key/value data). canboat_codec_bench.js times the
// public canboat codec on the same payloads for comparison.
//
// Next to the rate, "allocs" counts the heap allocations per message: every
// malloc, calloc and realloc of the benchmark's thread goes through the
// counting wrappers below.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "BenchDatabase.h"
#include "N2kXmlCodec.h"
#include "N2kXmlParser.h"
#include "corvane_test_paths.h"

namespace {
thread_local size_t t_allocations = 0;
} // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);

void* malloc(size_t size)
{
    ++t_allocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    ++t_allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size)
{
    ++t_allocations;
    return __libc_realloc(p, size);
}
}

namespace {

using benchdb::database;

std::vector<uint8_t> bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The payloads canboat_codec_bench.js uses too (built by canboat's encoder
// where they are not the unit's own).
const std::string& payloadHex(uint32_t pgn)
{
    static const std::string wind = "012602e02efaffff";
    static const std::string position =
        "014151b48e6a2f0080352901548906ff7fdc78afa783ffffffffffffffff7ff2ff09ff7fff7fffffff7fff";
    // B&G, then User1..User3 (keys 56 to 58) as 4-byte hundredths: 12-bit
    // key, 4-bit length
    static const std::string keyValue = "7d99" "384096000000" "39400cfeffff" "3a40e8030000";
    // twelve satellites of 12 bytes after the count
    static const std::string satellites =
        "11fc0c"
        "02c4092823800c00000000f2" "057c15e457ac0d00000000f2" "074c1d0c7b740e00000000f2"
        "09f401349e3c0f00000000f2" "0cac0df0d2681000000000f2" "0d941184e4cc1000000000f2"
        "0f6419ac07941100000000f2" "12f401683cc01200000000f2" "14c409905f881300000000f2"
        "186419e0a5181500000000f2" "194c1d74b77c1500000000f2" "1dc409c4fd0c1700000000f2";
    // four 32-byte texts
    static const std::string product =
        "3408d204"
        "54616c756e6520436f7276616e65ffffffffffffffffffffffffffffffffffff"
        "342e322e3137206275696c642033333031ffffffffffffffffffffffffffffff"
        "5265762043ffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "544c4e2d303030343137ffffffffffffffffffffffffffffffffffffffffffff"
        "0102";
    static const std::string engine = "0018101f0eec8b84057c0087d612001a044001ff000000003e30";
    static const std::string ais = "0100a1890dbe5153fdf963d61c8b7c948202510000b493e9ffc0ff00";
    switch (pgn) {
    case 130306: return wind;
    case 129029: return position;
    case 129540: return satellites;
    case 126996: return product;
    case 127489: return engine;
    case 129038: return ais;
    default: return keyValue;
    }
}

void BM_Decode(benchmark::State& state)
{
    const uint32_t pgn = uint32_t(state.range(0));
    N2kXmlParser* db = database();
    std::vector<uint8_t> payload = bytes(payloadHex(pgn));
    const uint8_t size = uint8_t(payload.size());
    payload.resize(223, 0xFF);
    N2kXmlCodec codec;
    const QString bus = QStringLiteral("can0");
    // The entries exist once the first message is decoded: a steady stream
    // of the PGN decodes into them from then on.
    N2kDecoded out;
    codec.decode(db, 255, pgn, payload.data(), size, false, 12, bus, out);
    size_t fields = 0;
    const size_t before = t_allocations;
    for (auto _ : state) {
        codec.decode(db, 255, pgn, payload.data(), size, false, 12, bus, out);
        fields += size_t(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fields"] = double(fields) / double(state.iterations());
    state.counters["allocs"] = double(t_allocations - before) / double(state.iterations());
}

void BM_Encode(benchmark::State& state)
{
    const uint32_t pgn = uint32_t(state.range(0));
    N2kXmlParser* db = database();
    std::vector<uint8_t> payload = bytes(payloadHex(pgn));
    N2kXmlCodec codec;
    const QString bus = QStringLiteral("can0");
    // What a sender holds: the decoded values that are available (canboat's
    // decoder, whose output its encoder takes, leaves the others out too).
    QList<sDispValue> values;
    for (const sDispValue& v :
         codec.decode(db, 255, pgn, payload.data(), uint8_t(payload.size()), false, 12, bus))
        if (!(v.type == N2kType::Double && std::isnan(v.value.d)))
            values.append(v);
    const sMessage* m = db->findMessage(pgn);
    std::vector<uint8_t> tx(m->payload);
    const size_t before = t_allocations;
    for (auto _ : state) {
        uint8_t sizeMax = uint8_t(tx.size());
        sEncodeStatus st = codec.encode(db, 255, pgn, tx.data(), sizeMax, values, bus);
        if (!st.valid) {
            state.SkipWithError(st.errorText.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs"] = double(t_allocations - before) / double(state.iterations());
}

void pgns(benchmark::internal::Benchmark* b)
{
    for (int pgn : {130306, 129029, 130824, 129540, 126996, 127489, 129038})
        b->Arg(pgn);
}

} // namespace

// On a shared machine the CPU time of the benchmark's own threads is the
// fairer figure; the four-thread run also shows the wall-clock rate.
BENCHMARK(BM_Decode)->Apply(pgns)->Threads(1);
BENCHMARK(BM_Decode)->Apply(pgns)->Threads(4)->UseRealTime();
BENCHMARK(BM_Encode)->Apply(pgns)->Threads(1);
