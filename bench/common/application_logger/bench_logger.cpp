// Log lines per second into a listening collector on 127.0.0.1:4660, from 1
// and from 8 threads. Every line differs, so the repeat filter lets all through.
#include "application_logger/ApplicationLogger.h"
#include "tests/common/support/UdpListener.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Worker threads write lines through the shared Log while a background thread empties the UDP port
// they are meant for. The socket is bound before the logger connects, and both stay up until the
// process ends, so the runs with 1 and 8 threads share one collector and one running count.
constexpr int LINES_PER_RUN = 80000;

// Drains the collector port while the benchmark runs.
struct Collector {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread drain;

    bool open()
    {
        fd = testsupport::bindUdpLoopback(ApplicationLogger::COLLECTOR_PORT);
        if (fd < 0)
            return false;
        drain = std::thread([this] {
            char buf[70000];
            while (!stop.load()) {
                // The 50 ms timeout lets the loop look at stop again on a quiet port; a plain
                // blocking recv could hold up the join in the destructor for good.
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) > 0)
                    ++received;
            }
        });
        return true;
    }
    // The thread must have ended before its descriptor is closed. If open() failed, there is no
    // thread to join.
    ~Collector()
    {
        stop = true;
        if (drain.joinable())
            drain.join();
        if (fd >= 0)
            close(fd);
    }
};

void BM_LoggerLinesToCollector(benchmark::State& state)
{
    static Collector collector;
    // Evaluated once per process: the logger connects only if the bind worked, and a failure makes
    // the later runs skip too.
    static bool ready = collector.open() && Log.connect();
    if (!ready) {
        state.SkipWithError("port 4660 busy or logger not connected");
        return;
    }
    const int threads = int(state.range(0));
    const int perThread = LINES_PER_RUN / threads;
    // The count is never reset, so each run reports the difference from here.
    long before = collector.received.load();
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t, perThread] {
                for (int i = 0; i < perThread; ++i)
                    Log << "bench thread " << t << " line " << i << " value " << 3.25 * i << std::endl;
            });
        for (auto& w : workers)
            w.join();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(perThread) * threads);
    state.counters["received"] = double(collector.received.load() - before);
}

} // namespace

// The work happens in other threads while this one waits in join, so wall time is what counts.
BENCHMARK(BM_LoggerLinesToCollector)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
