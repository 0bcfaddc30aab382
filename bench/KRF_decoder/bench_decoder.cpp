// Decoding speed: 200 Floats recorded at 100 Hz, decoded to CSV. The counter
// "x_realtime" is the recorded duration over the decoding time on one core.

#include "Decoder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr unsigned VARS = 200;
constexpr unsigned HZ = 100;
constexpr unsigned SECONDS = 60;

std::string makeRecording()
{
    std::string path = "/tmp/bench_decoder_" + std::to_string(getpid()) + ".krf";
    std::unique_ptr<DataLogFileHeader> h(new DataLogFileHeader());
    memset(h.get(), 0, sizeof *h);
    memcpy(h->logMagic.magic, KRF_MAGIC, 4);
    h->logInfo.krfversion = 4;
    h->logInfo.m_startDateMonotonic.tv_sec = 1000;
    h->logInfo.m_endDateMonotonic.tv_sec = 1000 + SECONDS;
    h->logInfo.m_endDateRealTime.tv_sec = 1700000000;
    h->logInfo.closed = 1;
    h->logInfo.m_maxFreq = HZ;
    Krf::writeUnitSymbols(h.get());
    for (unsigned g = 0; g < 10; ++g)
        snprintf(h->logHeader.groupName[g], KRF_NAME_LEN, "Group%u", g);
    for (unsigned v = 0; v < VARS; ++v) {
        snprintf(h->logHeader.varName[v], KRF_NAME_LEN, "Value%03u", v);
        SingleVar& s = h->logHeader.variables[v];
        s.id.varId = uint16_t(v);
        s.id.groupId = uint16_t(v % 10);
        s.type = KRF_FLOAT;
        s.unitId = 1;
        s.nbDec = 2;
    }
    std::string plain;
    for (unsigned b = 0; b < SECONDS * HZ; ++b) {
        uint16_t id = KRF_BLOCK_TIME_ID;
        int64_t t = int64_t(b) * 1000 / HZ;
        plain.append(reinterpret_cast<const char*>(&id), 2).append(reinterpret_cast<const char*>(&t), 8);
        for (uint16_t v = 0; v < VARS; ++v) {
            float f = float(std::sin(b * 0.01 + v) * 100.0);
            plain.append(reinterpret_cast<const char*>(&v), 2).append(reinterpret_cast<const char*>(&f), 4);
        }
    }
    h->logInfo.uncompressedSize = uint32_t(plain.size());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, h.get(), sizeof *h) != ssize_t(sizeof *h))
        return "";
    gzFile gz = gzdopen(fd, "wb");
    gzwrite(gz, plain.data(), unsigned(plain.size()));
    gzclose(gz);
    return path;
}

void BM_DecodeToCsv(benchmark::State& state)
{
    std::string krf = makeRecording();
    std::string csv = "/tmp/bench_decoder_" + std::to_string(getpid()) + ".csv";
    std::string none;
    for (auto _ : state) {
        unlink(csv.c_str());
        std::unique_ptr<Decoder> d(new Decoder(krf, false, false, 0, none, none, none, none, nullptr, false, true));
        d->m_csvPath = csv;
        if (!d->run())
            state.SkipWithError("decoding failed");
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(SECONDS) * double(state.iterations()), benchmark::Counter::kIsRate);
    unlink(csv.c_str());
    unlink(krf.c_str());
}
BENCHMARK(BM_DecodeToCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
