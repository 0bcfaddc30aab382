// libFuzzer target for the frame input of a claimed stack (built with clang only).
// Input: records of 13 bytes: identifier (4, little-endian), dlc (low 4 bits;
// the high 4 bits step the 10 ms tick that many times), 8 data bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "libn2kstack/can_drivers/can_memory.h"
#include "libn2kstack/nmea2000.h"
#include "libn2kstack/timer_drivers/timer_manual.h"

namespace {

// Feeds each input to one stack instance as a series of raw CAN frames on an in-memory bus. The
// first call opens the stack and steps manual time while it claims its address; later calls reuse
// the handle, so protocol state carries over from one input to the next. Each record is pushed,
// polled and may then advance the clock.
const char kBus[] = "fuzz";
int g_handle = -1;

void ignore(void*, uint8_t, uint32_t, const uint8_t*, size_t, struct timespec) {}

void setUp()
{
    char tmpl[] = "/tmp/n2kstack-fuzz-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/conf");
    // The environment must be in place before nmea2000_init, since the library binds its timer and
    // clock at first initialisation.
    setenv("CORVANE_ROOT", dir.c_str(), 1);
    setenv("CORVANE_N2K_TIMER", "timer_manual", 1);
    setenv("CORVANE_N2K_CLOCK", "manualclock", 1);
    N2KProfile p{};
    p.idNumber = 1001;
    p.manCode = 1857;
    p.indGroup = 4;
    p.preferredAddress = 40;
    nmea2000_handle h;
    if (nmea2000_init(&h, "mem:fuzz", &p) != 0)
        abort();
    // Static because the stack keeps using the table after setUp returns; the entry with PGN 0
    // ends it.
    static n2kMessageDef defs[] = {
        {59392, 6, 8, 0, nullptr, nullptr, nullptr},       {59904, 6, 3, 0, nullptr, nullptr, nullptr},
        {60160, 6, 8, 0, nullptr, nullptr, nullptr},       {60416, 6, 8, 0, nullptr, nullptr, nullptr},
        {60928, 6, 8, 0, nullptr, nullptr, nullptr},       {126208, 3, 223, 0, nullptr, nullptr, nullptr},
        {126464, 6, 223, 0, nullptr, nullptr, nullptr},    {126996, 6, 134, 0, nullptr, nullptr, nullptr},
        {126998, 6, 213, 0, nullptr, nullptr, nullptr},    {65408, 6, 8, 0xFFFF, nullptr, nullptr, nullptr},
        {65409, 6, 8, 0xFFFF, nullptr, nullptr, nullptr},  {65410, 6, 8, 0, nullptr, nullptr, nullptr},
        {65411, 6, 8, 0, nullptr, nullptr, nullptr},       {65240, 6, 9, 0xFFFF, nullptr, nullptr, nullptr},
        {130306, 2, 6, 0xFFFF, nullptr, nullptr, nullptr}, {129029, 3, 43, 0xFFFF, nullptr, nullptr, nullptr},
        {0, 0, 0, 0, nullptr, nullptr, nullptr}};
    nmea2000_set_usedMessagesDef(h, defs);
    for (const n2kMessageDef& d : defs)
        if (d.pgn)
            nmea2000_set_rcvCallBack(h, d.pgn, ignore, nullptr);
    // Gives the claim at most 100 rounds of 5 ticks, 5 s of manual time, and goes on even if
    // address 40 was not reached.
    for (int i = 0; i < 100 && nmea2000_getSA(h) != 40; ++i) {
        nmea2000_pool(h);
        timer_manual_step(5);
    }
    g_handle = h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_handle < 0)
        setUp();
    // A tail shorter than 13 bytes is ignored: 30 bytes give two records and leave 4 unread.
    for (size_t off = 0; off + 13 <= size; off += 13) {
        klvRawCanMsg f{};
        uint32_t id;
        memcpy(&id, data + off, 4);
        // Keeps the 29 identifier bits and sets bit 31, the extended-frame flag: 0xFFFFFFFF
        // becomes 0x9FFFFFFF.
        f.msgID = (id & 0x1FFFFFFF) | 0x80000000u;
        // Lengths 9 to 15 are kept although only 8 data bytes follow; 0x3A gives dlc 10 and,
        // below, 3 ticks.
        f.dlc = data[off + 4] & 0x0F;
        memcpy(f.data, data + off + 5, 8);
        memcan_push(kBus, &f);
        nmea2000_pool(g_handle);
        if (data[off + 4] >> 4)
            timer_manual_step(data[off + 4] >> 4);
    }
    // Empties the frames the stack wrote, so they do not pile up across inputs.
    while (memcan_pop_written(kBus, nullptr)) {
    }
    return 0;
}
