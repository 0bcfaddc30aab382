// Records per second through one Queue: producers on their own threads, the
// consumer on the benchmark's thread. Records of the deferred-work size.
#include "utils/system/Queue.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

constexpr size_t RECORD_SIZE = 524;
constexpr int RECORDS_PER_RUN = 100000;

void BM_QueueThroughput(benchmark::State& state)
{
    const int producers = int(state.range(0));
    Queue q("/BENCH_QUEUE", 256, RECORD_SIZE, false, false);
    char rec[RECORD_SIZE] = {};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&q, producers] {
                char r[RECORD_SIZE] = {};
                for (int i = 0; i < RECORDS_PER_RUN / producers; ++i)
                    q.send(r, sizeof r, 0);
            });
        for (int i = 0; i < RECORDS_PER_RUN / producers * producers; ++i)
            q.recv(rec, sizeof rec);
        for (auto& t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * (RECORDS_PER_RUN / producers * producers));
}

} // namespace

BENCHMARK(BM_QueueThroughput)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
