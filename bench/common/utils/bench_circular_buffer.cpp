// Records per second through one CircularBuffer<char>: producers on their own
// threads push 32-byte records, the consumer on the benchmark's thread peeks
// and drops them as a frame decoder does.
#include "utils/CircularBuffer.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

// Each iteration starts the producers, drains exactly the bytes they will push, then joins them.
// The buffer is therefore empty again when the next iteration reuses it. Both sides yield when
// they cannot proceed, and thread start and join are part of the measured time.
constexpr size_t RECORD_SIZE = 32;
constexpr int RECORDS_PER_RUN = 200000;

void BM_CircularBufferThroughput(benchmark::State& state)
{
    const int producers = int(state.range(0));
    // The total to drain is computed from this rounded share, so an uneven division cannot leave
    // the consumer waiting for records nobody pushes.
    const int perProducer = RECORDS_PER_RUN / producers;
    CircularBuffer<char> buffer(2048 * 4);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&buffer, perProducer] {
                char rec[RECORD_SIZE] = {};
                for (int i = 0; i < perProducer;)
                    if (buffer.push_multiple(rec, sizeof rec))
                        ++i;
                    else
                        std::this_thread::yield();
            });
        char chunk[RECORD_SIZE * 64];
        size_t remaining = size_t(perProducer) * size_t(producers) * RECORD_SIZE;
        while (remaining) {
            size_t len = 0;
            buffer.get_bytes(chunk, sizeof chunk, len);
            // Takes whole records only; 70 bytes become 64 and the other 6 stay in the buffer for
            // the next peek.
            len -= len % RECORD_SIZE;
            if (len == 0) {
                std::this_thread::yield();
                continue;
            }
            buffer.drop_bytes(len);
            remaining -= len;
        }
        // Joining before the drain would hang, since the producers push far more than the
        // 8192-byte buffer holds.
        for (auto& t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(perProducer) * producers);
}

} // namespace

BENCHMARK(BM_CircularBufferThroughput)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
