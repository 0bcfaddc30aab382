// Sentences per second through the NMEA 0183 decoder fed in 2048-byte
// chunks, and the cost of long input without line ends (which must grow
// linearly with its length).

#include "nmea0183_parser/nmea.h"
#include "nodes/NodeData.h"
#include "nodes/nmea0183/Nmea0183Decoder.h"
#include "tests/common/support/NmeaSentence.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Times a decoder that gets the same prepared byte stream over and over through feed(), with its
// outputs kept in memory and its sends only counted. The constructor creates one NodeData per
// sentence id before configure(), because the output callback indexes that vector without a check.
// Both callbacks capture this, so a Bench must stay where it was built. The decoder is declared
// last, so it is built after the members its callbacks use and destroyed before them.
struct Bench {
    std::vector<std::unique_ptr<NodeData>> outputs;
    unsigned sends = 0;
    Nmea0183Decoder decoder;

    Bench()
        : decoder("bench", [this](int pos) { return outputs[size_t(pos)].get(); }, [this](int) { ++sends; })
    {
        nmea_set_plugin_dir(NMEA_BENCH_PLUGIN_DIR);
        Json::Value settings;
        const char* ids[] = {"GGA", "RMC", "MWV", "VHW", "HDG", "XDR", "VDM", "HDT", "VTG", "PHTRO"};
        for (const char* id : ids)
            settings["sentences"].append(id);
        for (size_t i = 0; i < sizeof(ids) / sizeof(ids[0]); ++i)
            outputs.emplace_back(new NodeData());
        decoder.configure(settings);
    }

    void feed(const std::string& stream, size_t chunk)
    {
        timespec ts{1, 0};
        // The last chunk may be short: 5000 bytes in chunks of 2048 go in as 2048, 2048 and 904. A
        // chunk of 0 would never advance.
        for (size_t pos = 0; pos < stream.size(); pos += chunk) {
            size_t n = std::min(chunk, stream.size() - pos);
            decoder.input(stream.data() + pos, n, &ts);
        }
    }
};

std::string mixedStream(size_t minBytes, unsigned& sentences)
{
    const std::string bodies[] = {
        "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
        "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W",
        "IIMWV,214.8,R,12.1,N,A",
        "VWVHW,245.1,T,245.1,M,6.01,N,11.13,K",
        "HCHDG,98.3,0.0,E,12.6,W",
        "IIXDR,C,21.5,C,AIRT,P,1.013,B,BARO",
        "!AIVDM,1,1,,A,13aEOK?P00PD2wVMdLDRhgvL289?,0",
        "HEHDT,274.07,T",
        "GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A",
        "PHTRO,1.72,M,0.34,T",
    };
    std::string stream;
    sentences = 0;
    // Only whole rounds of the ten bodies are added, so the stream overshoots minBytes a little
    // and the sentence count stays a multiple of ten with an equal share of each kind.
    while (stream.size() < minBytes) {
        for (const std::string& b : bodies) {
            stream += nmeaSentence(b);
            ++sentences;
        }
    }
    return stream;
}

void BM_DecoderSentencesIn2048ByteChunks(benchmark::State& state)
{
    Bench b;
    unsigned perStream = 0;
    std::string stream = mixedStream(256 * 1024, perStream);
    b.feed(stream, 2048); // values made once
    for (auto _ : state)
        b.feed(stream, 2048);
    state.SetItemsProcessed(int64_t(state.iterations()) * perStream);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_DecoderSentencesIn2048ByteChunks)->Unit(benchmark::kMillisecond);

// A sentence start followed by n bytes without a line end, in 2048-byte
// chunks, then the line end.
void BM_LongInputWithoutLineEnds(benchmark::State& state)
{
    Bench b;
    size_t n = size_t(state.range(0));
    // n = 4096 gives 4105 bytes with the start and line end, fed as 2048, 2048 and 9. Each pass
    // carries its own line end, so the unterminated text never runs on into the next iteration.
    std::string stream = "$GPTXT," + std::string(n, 'x') + "\r\n";
    for (auto _ : state)
        b.feed(stream, 2048);
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
// Runs 4096, 8192, 16384, 32768, 65536 and 98304, and fits the times to a straight line in n.
BENCHMARK(BM_LongInputWithoutLineEnds)->RangeMultiplier(2)->Range(4096, 98304)->Complexity(benchmark::oN);

} // namespace
