// Bytes per second through the "nortek" decoder: 1 MB of burst records of
// about 1 kB (40 cells of 4 beams with every block present) in 1 kB chunks,
// as a serial line delivers them, in the standard and the "Specific"
// namings. A 115200-baud line carries 11.5 kB/s; the decoder should keep up
// with a hundred of them on one core (1.15 MB/s).

#include "StreamBench.h"
#include "nodes/nortek/NodeNortek.h"
#include "tests/common/nodes/nortek/NortekFrames.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <random>
#include <string>

namespace {

constexpr size_t STREAM_BYTES = 1 << 20;
constexpr size_t CHUNK = 1024;
constexpr unsigned NC = 40, NB = 4, SAMPLES = 39;

std::string burstRecord(std::mt19937& rng, uint32_t ensemble)
{
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = char(rng());
        return s;
    };
    std::string r = bytes(76);
    nortektest::put16(r, 2, 0x7FEF); // every block, every valid bit
    nortektest::put16(r, 30, uint16_t(NC | NB << 12));
    r[58] = char(-3);
    nortektest::put32(r, 72, ensemble);
    const float f[16] = {1.5f, 0.5f, 0.25f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.2f, 0.3f};
    r += bytes(NC * NB * 2) + bytes(NC * NB) + bytes(NC * NB); // velocity, amplitude, correlation
    r += std::string(reinterpret_cast<const char*>(f), 4) + bytes(4);         // altimeter
    r += std::string(reinterpret_cast<const char*>(f), 8) + bytes(12);        // AST
    std::string raw(6, '\0');
    nortektest::put32(raw, 0, SAMPLES);
    r += raw + bytes(2 * SAMPLES);                                             // raw altimeter
    r += bytes(NC * 2);                                                        // echo sounder
    r += std::string(reinterpret_cast<const char*>(f), sizeof f);              // AHRS
    r += bytes(NC) + bytes(8);                                                 // percent good, deviations
    return nortektest::frame(r);
}

void run(benchmark::State& state, const char* convention)
{
    Json::Value o = streambench::object("nortek", 8);
    o["revision"] = 11;
    o["convention"] = convention;
    o["installation"] = "Port";
    NodeNortek node(o);
    std::mt19937 rng(66);
    std::string bytes;
    unsigned frames = 0;
    while (bytes.size() < STREAM_BYTES)
        bytes += burstRecord(rng, ++frames);
    timespec ts{1, 0};
    streambench::run(state, bytes, CHUNK, frames, [&](const char* p, size_t n) { node.decodeNortek(p, n, &ts); });
    state.counters["record bytes"] = double(bytes.size()) / frames;
}

void BM_NortekBurstRecordsStandard(benchmark::State& state) { run(state, ""); }
BENCHMARK(BM_NortekBurstRecordsStandard)->Unit(benchmark::kMillisecond);

void BM_NortekBurstRecordsSpecific(benchmark::State& state) { run(state, "Specific"); }
BENCHMARK(BM_NortekBurstRecordsSpecific)->Unit(benchmark::kMillisecond);

} // namespace
