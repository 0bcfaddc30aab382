// What a bus thread pays when a device tells about itself: decoding an
// address claim or a product information through the codec into the device
// registry, a repeat (nothing changes) and an alternation of two devices on
// one address (every message changes the record). The saves, made on the
// timer from a copy, are timed apart.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "N2kXmlCodec.h"
#include "BenchDatabase.h"
#include "N2kXmlParser.h"
#include "N2kXmlRegistry.h"
#include "corvane_test_paths.h"

namespace {

using benchdb::database;

std::vector<uint8_t> claim(uint32_t unique)
{
    const uint64_t v = (uint64_t(unique) & 0x1FFFFF) | (uint64_t(229) << 21) | (uint64_t(130) << 40) |
                       (uint64_t(120) << 49) | (uint64_t(4) << 60) | (uint64_t(1) << 63);
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i)
        b[size_t(i)] = uint8_t(v >> (8 * i));
    return b;
}

std::vector<uint8_t> product()
{
    std::vector<uint8_t> b = {0x34, 0x08, 0xD2, 0x04};
    for (const char* t : {"GHC 20", "1.0", "rev A", "SN 42"}) {
        std::string s(t);
        s.resize(32, ' ');
        b.insert(b.end(), s.begin(), s.end());
    }
    b.push_back(1);
    b.push_back(2);
    return b;
}

std::string scratch()
{
    char tmpl[] = "/tmp/bench-registry-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp/bench-registry";
}

// A registry and its codec over a scratch directory removed afterwards.
struct Bench {
    Bench() : dir(scratch()), registry(dir) { codec.setRegistry(&registry); }
    ~Bench() { std::filesystem::remove_all(dir); }
    std::string dir;
    N2kDeviceRegistry registry;
    N2kXmlCodec codec;
};

void BM_RegistryClaimRepeat(benchmark::State& state)
{
    Bench b;
    N2kXmlCodec& codec = b.codec;
    const std::vector<uint8_t> c = claim(1234);
    const QString bus = QStringLiteral("can0");
    for (auto _ : state)
        benchmark::DoNotOptimize(codec.decode(database(), 255, 60928, c.data(), 8, false, 5, bus));
}
BENCHMARK(BM_RegistryClaimRepeat);

void BM_RegistryNewNameEachClaim(benchmark::State& state)
{
    Bench b;
    N2kXmlCodec& codec = b.codec;
    const std::vector<uint8_t> one = claim(1234), other = claim(4321), p = product();
    const QString bus = QStringLiteral("can0");
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        benchmark::DoNotOptimize(codec.decode(database(), 255, 60928, (flip ? one : other).data(), 8, false, 5, bus));
        benchmark::DoNotOptimize(codec.decode(database(), 255, 126996, p.data(), uint8_t(p.size()), false, 5, bus));
    }
}
BENCHMARK(BM_RegistryNewNameEachClaim);

// The device file of a bus with `range(0)` devices: copy and write.
void BM_RegistrySaveDevices(benchmark::State& state)
{
    Bench b;
    N2kXmlCodec& codec = b.codec;
    const std::vector<uint8_t> p = product();
    const QString bus = QStringLiteral("can0");
    for (int64_t a = 0; a < state.range(0); ++a) {
        const std::vector<uint8_t> c = claim(uint32_t(1000 + a));
        codec.decode(database(), 255, 60928, c.data(), 8, false, uint8_t(a), bus);
        codec.decode(database(), 255, 126996, p.data(), uint8_t(p.size()), false, uint8_t(a), bus);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(b.registry.saveDevicesInformationJson(bus));
}
BENCHMARK(BM_RegistrySaveDevices)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace
