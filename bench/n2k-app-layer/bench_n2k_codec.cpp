// Decoding and encoding of three shipped PGNs through the codec: a single
// frame (130306 wind), a fast packet (129029 GNSS position) and a repeating
// multiplexer (130824 B&G key/value data). canboat_codec_bench.js times the
// public canboat codec on the same payloads for comparison.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "N2kXmlCodec.h"
#include "BenchDatabase.h"
#include "N2kXmlParser.h"
#include "corvane_test_paths.h"

namespace {

using benchdb::database;

std::vector<uint8_t> bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The payloads canboat_codec_bench.js uses too.
const std::string& payloadHex(uint32_t pgn)
{
    static const std::string wind = "012602e02efaffff";
    static const std::string position =
        "014151b48e6a2f0080352901548906ff7fdc78afa783ffffffffffffffff7ff2ff09ff7fff7fffffff7fff";
    // B&G, then User1..User3 as 4-byte floats: 12-bit key, 4-bit length
    static const std::string keyValue = "7d99" "00420000c03f" "01420000a0c0" "024200002041";
    return pgn == 130306 ? wind : pgn == 129029 ? position : keyValue;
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
    size_t fields = 0;
    for (auto _ : state) {
        QList<sDispValue> out = codec.decode(db, 255, pgn, payload.data(), size, false, 12, bus);
        fields += size_t(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fields"] = double(fields) / double(state.iterations());
}

void BM_Encode(benchmark::State& state)
{
    const uint32_t pgn = uint32_t(state.range(0));
    N2kXmlParser* db = database();
    std::vector<uint8_t> payload = bytes(payloadHex(pgn));
    N2kXmlCodec codec;
    const QString bus = QStringLiteral("can0");
    QList<sDispValue> values = codec.decode(db, 255, pgn, payload.data(), uint8_t(payload.size()), false, 12, bus);
    const sMessage* m = db->findMessage(pgn);
    std::vector<uint8_t> tx(m->payload);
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
}

void pgns(benchmark::internal::Benchmark* b)
{
    b->Arg(130306)->Arg(129029)->Arg(130824);
}

} // namespace

// On a shared machine the CPU time of the benchmark's own threads is the
// fairer figure; the four-thread run also shows the wall-clock rate.
BENCHMARK(BM_Decode)->Apply(pgns)->Threads(1);
BENCHMARK(BM_Decode)->Apply(pgns)->Threads(4)->UseRealTime();
BENCHMARK(BM_Encode)->Apply(pgns)->Threads(1);
