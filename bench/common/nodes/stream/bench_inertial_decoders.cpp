// Bytes per second through the "sbg" and "kvh" decoders: 1 MB of their
// frames (every log or packet kind in turn, all enabled) in 1 kB chunks, as
// a serial line delivers them. A 921600-baud line carries 92 kB/s; the
// decoders should keep up with a hundred of them on one core (9.2 MB/s).
// The last case is 1 MB of random bytes, where every byte is a possible
// frame start.

#include "StreamBench.h"
#include "nodes/kvh/NodeKvh.h"
#include "nodes/sbg/NodeSbg.h"
#include "tests/common/nodes/stream/InertialFrames.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <random>
#include <string>

namespace {

using streambench::object;

constexpr size_t STREAM_BYTES = 1 << 20;
constexpr size_t CHUNK = 1024;

std::string randomBytes(size_t n, std::mt19937& rng)
{
    std::string s(n, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

// Frames of every kind in turn with random payloads, up to 1 MB.
template <typename Make>
std::string stream(const std::vector<std::pair<uint8_t, size_t>>& kinds, Make make, unsigned& frames)
{
    std::mt19937 rng(57);
    std::string s;
    frames = 0;
    while (s.size() < STREAM_BYTES)
        for (const auto& k : kinds) {
            s += make(k.first, randomBytes(k.second, rng));
            ++frames;
        }
    return s;
}

template <typename Node, typename Decode>
void run(benchmark::State& state, Node& node, const std::string& bytes, unsigned frames, Decode decode)
{
    timespec ts{1, 0};
    streambench::run(state, bytes, CHUNK, frames,
                     [&](const char* p, size_t n) { (node.*decode)(p, n, &ts); });
}

void BM_SbgMixedLogs1kChunks(benchmark::State& state)
{
    Json::Value o = object("sbg", 9);
    for (const char* k : {"msg01", "msg02", "msg03", "msg06", "msg08", "msg09", "msg13", "msg14", "msg15"})
        o[k] = true;
    NodeSbg node(o);
    unsigned frames = 0;
    auto frame = [](uint8_t id, const std::string& payload) { return inertialtest::sbgFrame(id, payload); };
    const std::string bytes =
        stream({{1, 26}, {2, 21}, {3, 58}, {6, 32}, {8, 72}, {9, 46}, {13, 44}, {14, 57}, {15, 30}}, frame, frames);
    run(state, node, bytes, frames, &NodeSbg::decodeSbg);
}
BENCHMARK(BM_SbgMixedLogs1kChunks)->Unit(benchmark::kMillisecond);

void BM_KvhMixedPackets1kChunks(benchmark::State& state)
{
    Json::Value o = object("kvh", 8);
    for (const char* k : {"p20", "p28", "p36", "p47", "p48", "p58", "p71", "p73"})
        o[k] = true;
    NodeKvh node(o);
    unsigned frames = 0;
    const std::string bytes = stream({{20, 100}, {28, 48}, {36, 12}, {47, 24}, {48, 8}, {58, 16}, {71, 28}, {73, 24}},
                                     inertialtest::kvhPacket, frames);
    run(state, node, bytes, frames, &NodeKvh::decodeKvh);
}
BENCHMARK(BM_KvhMixedPackets1kChunks)->Unit(benchmark::kMillisecond);

void BM_SbgRandomBytes1kChunks(benchmark::State& state)
{
    NodeSbg node(object("sbg", 9));
    std::mt19937 rng(7);
    run(state, node, randomBytes(STREAM_BYTES, rng), 0, &NodeSbg::decodeSbg);
}
BENCHMARK(BM_SbgRandomBytes1kChunks)->Unit(benchmark::kMillisecond);

void BM_KvhRandomBytes1kChunks(benchmark::State& state)
{
    NodeKvh node(object("kvh", 8));
    std::mt19937 rng(7);
    run(state, node, randomBytes(STREAM_BYTES, rng), 0, &NodeKvh::decodeKvh);
}
BENCHMARK(BM_KvhRandomBytes1kChunks)->Unit(benchmark::kMillisecond);

} // namespace
