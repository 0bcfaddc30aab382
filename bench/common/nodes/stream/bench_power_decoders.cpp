// Bytes per second through the "victron" and "wattandsea" ("Aero-v2")
// decoders: 1 MB of their blocks or frames in 64-byte chunks, one block or
// frame in 50 failing its checksum. A 115200-baud line carries 11.5 kB/s; the
// decoders should keep up with a hundred of them on one core (1.15 MB/s).

#include "StreamBench.h"
#include "nodes/victron/NodeVictron.h"
#include "nodes/wattandsea/NodeWattAndSea.h"
#include "tests/common/nodes/victron/VictronBlocks.h"

#include <string>

namespace {

using streambench::object;

// Both cases build their whole input in memory, then pass it to streambench::run with a lambda
// that hands each piece to one node's decoder. Each BAD_EVERY-th unit has one bit flipped after
// its checksum was computed, so rejection is measured along with decoding. The unit counts passed
// on include the corrupted ones.
constexpr size_t STREAM_BYTES = 1 << 20;
constexpr size_t CHUNK = 64;
constexpr unsigned BAD_EVERY = 50;

void BM_VictronBlocks64Chunks(benchmark::State& state)
{
    using namespace victrontest;
    NodeVictron node(object("victron", 1));
    std::string s;
    unsigned blocks = 0;
    while (s.size() < STREAM_BYTES) {
        // The suffix has one to three digits, so block lengths vary and their starts shift against
        // the chunks: count 7 gives V 127, count 123 gives V 12123.
        const std::string n = std::to_string(blocks % 1000);
        std::string b = block({{"V", "12" + n}, {"VS", "13" + n}, {"I", "-1" + n}, {"P", n}, {"CE", "-5" + n},
                               {"SOC", "8" + n}, {"TTG", "3" + n}, {"Alarm", "OFF"}, {"Relay", "OFF"}, {"AR", "0"},
                               {"BMV", "700"}, {"FW", "0308"}}) +
                        part({{"H1", "-5" + n}, {"H2", "0"}, {"H4", "0"}, {"H7", "11" + n}, {"H8", "14" + n},
                              {"H15", "0"}, {"H16", "0"}, {"H21", "1" + n}});
        if (++blocks % BAD_EVERY == 0)
            b[20] = char(b[20] ^ 1);
        s += b;
    }
    timespec ts{1, 0};
    streambench::run(state, s, CHUNK, blocks, [&](const char* p, size_t n) { node.decodeVictron(p, n, &ts); });
}
BENCHMARK(BM_VictronBlocks64Chunks)->Unit(benchmark::kMillisecond);

std::string aeroV2(uint8_t device, const std::string& body)
{
    std::string f("\xFF\xFF\xFD\x00", 4);
    f += char(device);
    // Counts the 0x55 byte, the body and the two CRC bytes: a 22-byte body gives 25, sent as 0x19
    // 0x00, in a frame of 32 bytes.
    const size_t length = 1 + body.size() + 2;
    f += char(length & 0xFF);
    f += char(length >> 8);
    f += '\x55';
    f += body;
    const uint16_t crc = NodeWattAndSea::crc16(reinterpret_cast<const uint8_t*>(f.data()), f.size());
    f += char(crc & 0xFF);
    f += char(crc >> 8);
    return f;
}

void BM_WattAndSeaAeroV2Frames64Chunks(benchmark::State& state)
{
    Json::Value o = object("wattandsea", 2);
    o["protocol"] = "Aero-v2";
    NodeWattAndSea node(o);
    std::string s;
    unsigned frames = 0;
    while (s.size() < STREAM_BYTES) {
        std::string f = frames % 2 ? aeroV2(1, std::string(22, char(frames))) : aeroV2(0, std::string(12, char(frames)));
        // Index 10 is the third body byte, so the header and length stay intact while the CRC no
        // longer matches. The 50th frame is built with frames at 49, so the flip lands in a device
        // 1 frame.
        if (++frames % BAD_EVERY == 0)
            f[10] = char(f[10] ^ 1);
        s += f;
    }
    streambench::run(state, s, CHUNK, frames, [&](const char* p, size_t n) { node.pushDecodeAeroV2(p, n); });
}
BENCHMARK(BM_WattAndSeaAeroV2Frames64Chunks)->Unit(benchmark::kMillisecond);

} // namespace
