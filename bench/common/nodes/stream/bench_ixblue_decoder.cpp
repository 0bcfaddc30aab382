// Bytes per second through the "ixblue" decoder: 1 MB of SEAPATH frames and
// 1 MB of PIXSE sentences (the three groups in turn) in 1 kB chunks. A
// 115200-baud line carries 11.5 kB/s; the decoder should keep up with a
// hundred of them on one core (1.15 MB/s).

#include "StreamBench.h"
#include "nmea0183_parser/nmea.h"
#include "nodes/ixblue/NodeIxBlue.h"
#include "tests/common/support/NmeaSentence.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <random>
#include <string>

namespace {

constexpr size_t STREAM_BYTES = 1 << 20;
constexpr size_t CHUNK = 1024;

std::string seapathFrame(std::mt19937& rng)
{
    std::string f(42, '\0');
    f[0] = 'q';
    for (size_t i = 1; i < 40; ++i)
        f[i] = char(rng());
    const uint16_t crc = NodeIxBlue::binaryChecksum(reinterpret_cast<const uint8_t*>(f.data()) + 1, 39);
    f[40] = char(crc & 0xFF);
    f[41] = char(crc >> 8);
    return f;
}

void runStream(benchmark::State& state, const char* protocol, const std::string& bytes, unsigned frames)
{
    nmea_set_plugin_dir(NMEA_BENCH_PLUGIN_DIR);
    Json::Value o = streambench::object("ixblue", 1);
    o["protocol"] = protocol;
    NodeIxBlue node(o);
    timespec ts{1, 0};
    streambench::run(state, bytes, CHUNK, frames,
                     [&](const char* p, size_t n) { node.pushDecode(p, n, &ts); });
    // A stream that decodes nothing would measure only the search for sync.
    if (node.getState() != NodeBase::OPERATIONAL)
        state.SkipWithError("nothing decoded");
}

void BM_IxBlueSeapath1kChunks(benchmark::State& state)
{
    std::mt19937 rng(7);
    std::string bytes;
    unsigned frames = 0;
    while (bytes.size() < STREAM_BYTES) {
        bytes += seapathFrame(rng);
        ++frames;
    }
    runStream(state, "SEAPATH", bytes, frames);
}
BENCHMARK(BM_IxBlueSeapath1kChunks)->Unit(benchmark::kMillisecond);

void BM_IxBluePixse1kChunks(benchmark::State& state)
{
    const std::string group = nmeaSentence("PIXSE,SUBGP1,123456.789,48.1234567,-4.7654321,12.5,-35.2,0.5,-1.25,0.02,"
                                       "6.4,181.5,-2.5,1.75,6.35,-0.15,1A2B3C4D,ABCDEF01") +
                              nmeaSentence("PIXSE,SUBGP2,1.25,1.5,0.5,0.75,0.02,0.03,0.01,0.04,0.1,0.01,0.01,0.02,0.03") +
                              nmeaSentence("PIXSE,SUBGP3,1.234,-0.5,0.25,0.012,-0.034,9.81");
    std::string bytes;
    unsigned frames = 0;
    while (bytes.size() < STREAM_BYTES) {
        bytes += group;
        frames += 3;
    }
    runStream(state, "SUBMERGENCE_B", bytes, frames);
}
BENCHMARK(BM_IxBluePixse1kChunks)->Unit(benchmark::kMillisecond);

} // namespace
