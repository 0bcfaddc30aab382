// Frames per second through reception and fast-packet reassembly of one
// instance, on one core, from the in-memory CAN driver.
#include <benchmark/benchmark.h>
#include <linux/can.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libn2kstack/can_drivers/can_memory.h"
#include "libn2kstack/nmea2000.h"
#include "libn2kstack/timer_drivers/timer_manual.h"

namespace {

// Measures how fast one NMEA 2000 stack instance takes in CAN frames from a memory bus. openStack
// brings up the instance once and lets it claim its address; both benchmarks build their frames
// before timing starts and hand them to run. There each iteration pushes the whole batch, then
// calls nmea2000_pool once per frame on the same thread, and count tallies the messages that come
// out.
const char kBus[] = "bench";
uint64_t g_delivered = 0;

void count(void*, uint8_t, uint32_t, const uint8_t*, size_t, struct timespec) { ++g_delivered; }

int openStack()
{
    static int handle = -1;
    if (handle >= 0)
        return handle;
    char tmpl[] = "/tmp/n2kstack-bench-XXXXXX";
    static std::string dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/conf");
    // Registered after dir is constructed, so at exit it runs before dir is destroyed. The error
    // code overload keeps a failed removal from throwing there.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    setenv("CORVANE_ROOT", dir.c_str(), 1);
    setenv("CORVANE_N2K_TIMER", "timer_manual", 1);
    setenv("CORVANE_N2K_CLOCK", "manualclock", 1);
    N2KProfile p{};
    p.idNumber = 77;
    p.manCode = 1857;
    p.indGroup = 4;
    p.preferredAddress = 40;
    nmea2000_handle h;
    if (nmea2000_init(&h, "mem:bench", &p) != 0)
        return -1;
    // Static, so the table outlives this call as the handle does; no length is passed, and a row
    // of zeros ends it.
    static n2kMessageDef defs[] = {
        {60928, 6, 8, 0, nullptr, nullptr, nullptr},   {59904, 6, 3, 0, nullptr, nullptr, nullptr},
        {130306, 2, 6, 0xFFFF, nullptr, nullptr, nullptr}, {129029, 3, 43, 0xFFFF, nullptr, nullptr, nullptr},
        {0, 0, 0, 0, nullptr, nullptr, nullptr}};
    nmea2000_set_usedMessagesDef(h, defs);
    nmea2000_set_rcvCallBack(h, 130306, count, nullptr);
    nmea2000_set_rcvCallBack(h, 129029, count, nullptr);
    // The manual timer is stepped by hand, so the address claim advances in this loop: it stops
    // once the preferred address 40 is held, or after 100 steps.
    for (int i = 0; i < 100 && nmea2000_getSA(h) != 40; ++i) {
        nmea2000_pool(h);
        timer_manual_step(5);
    }
    // Drops the frames the stack wrote while claiming its address.
    while (memcan_pop_written(kBus, nullptr)) {
    }
    handle = h;
    return handle;
}

klvRawCanMsg frame(uint32_t pgn, uint8_t src, const uint8_t* data)
{
    klvRawCanMsg f{};
    // Priority 3 from bit 26, PGN from bit 8, source in the low byte: 129029 (0x1F805) from source
    // 1 gives 0x0DF80501 before the extended-frame flag.
    f.msgID = (3u << 26) | (pgn << 8) | src | CAN_EFF_FLAG;
    f.dlc = 8;
    memcpy(f.data, data, 8);
    return f;
}

// A 43-byte fast packet (7 frames) from each of 8 senders, interleaved.
std::vector<klvRawCanMsg> fastPacketTraffic()
{
    std::vector<klvRawCanMsg> frames;
    for (uint8_t k = 0; k < 7; ++k) {
        for (uint8_t src = 1; src <= 8; ++src) {
            // The first byte holds a sequence number in its top 3 bits and the frame counter in
            // the low 5: source 3, frame 2 gives 0x62. Frame 0 also carries the length, leaving 6
            // data bytes; six more frames of 7 make room for 48, enough for 43.
            uint8_t d[8] = {uint8_t((src & 7) << 5 | k), 0, 1, 2, 3, 4, 5, 6};
            if (k == 0)
                d[1] = 43;
            frames.push_back(frame(129029, src, d));
        }
    }
    return frames;
}

void run(benchmark::State& state, const std::vector<klvRawCanMsg>& traffic)
{
    int h = openStack();
    if (h < 0) {
        state.SkipWithError("stack did not open");
        return;
    }
    // The library may call the benchmark several times to settle the iteration count, so the tally
    // restarts with each call.
    g_delivered = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        for (const klvRawCanMsg& f : traffic)
            memcan_push(kBus, &f);
        for (size_t i = 0; i < traffic.size(); ++i)
            nmea2000_pool(h);
        frames += traffic.size();
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["messages"] = double(g_delivered);
}

void BM_FastPacketReassembly(benchmark::State& state)
{
    run(state, fastPacketTraffic());
}

void BM_SingleFrames(benchmark::State& state)
{
    std::vector<klvRawCanMsg> traffic;
    const uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint8_t src = 1; src <= 56; ++src)
        traffic.push_back(frame(130306, src, d));
    run(state, traffic);
}

} // namespace

BENCHMARK(BM_FastPacketReassembly);
BENCHMARK(BM_SingleFrames);
