// The cost of one thread hand-over on this machine: a thread posts a
// semaphore another thread sleeps on, that thread wakes, and the first one
// sleeps on its own semaphore (what a node's input thread does per message
// when it has gone to sleep). Two threads play ping-pong; each pass of the
// ball is one hand-over. Reported: wall time and process processor time per
// hand-over, with both threads on one core (every hand-over is a switch on
// that core) or on two (a wake-up of a sleeping core each time), at the
// input threads' real-time priority when the process may use it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <thread>
#include <vector>

namespace {

constexpr int INPUT_THREAD_PRIORITY = 11;

double processCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The processors the process was started on (taskset): read at the first
// run, before any run pinned the benchmark's thread.
const cpu_set_t& startAffinity()
{
    static const cpu_set_t set = [] {
        cpu_set_t s;
        CPU_ZERO(&s);
        sched_getaffinity(0, sizeof(s), &s);
        return s;
    }();
    return set;
}

std::vector<int> allowedCpus()
{
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &startAffinity()))
            cpus.push_back(c);
    return cpus;
}

void pinAndRaise(int cpu)
{
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    sched_param param{};
    param.sched_priority = INPUT_THREAD_PRIORITY;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param); // as it is when not permitted
}

void semWait(sem_t* s)
{
    while (sem_wait(s) != 0) {
    }
}

// range(0): 1, both threads on the first allowed core; 2, on the first two.
void BM_HandOver(benchmark::State& state)
{
    std::vector<int> cpus = allowedCpus();
    const bool twoCores = state.range(0) == 2;
    if (cpus.empty() || (twoCores && cpus.size() < 2)) {
        state.SkipWithError("not enough processors allowed");
        return;
    }
    const int mine = cpus[0];
    const int theirs = twoCores ? cpus[1] : cpus[0];
    sem_t ping, pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        pinAndRaise(theirs);
        for (;;) {
            semWait(&ping);
            if (done.load(std::memory_order_acquire))
                break;
            sem_post(&pong);
        }
    });
    pinAndRaise(mine);
    // The peer is asleep on its semaphore before the first timed pass.
    for (int i = 0; i < 100; ++i) {
        sem_post(&ping);
        semWait(&pong);
    }
    int64_t rounds = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        sem_post(&ping);
        semWait(&pong);
        ++rounds;
    }
    const double cpu = processCpuSeconds() - cpu0;
    done.store(true, std::memory_order_release);
    sem_post(&ping);
    peer.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
    pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &startAffinity());
    // Each round passes the ball twice.
    const double handOvers = 2.0 * double(rounds);
    state.counters["handovers/s"] = benchmark::Counter(handOvers, benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_handover"] = 1e6 * cpu / (handOvers > 0 ? handOvers : 1);
}
BENCHMARK(BM_HandOver)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0);

// The hand-overs of the race graph without any node work: 10 chains of 30
// threads, each asleep on its semaphore until the one before posts it, fed
// by this thread at a steady pace so that the threads hand over 15,400
// times a second, as the 300-node graph at 5,000 values/s does. What it
// costs is what one input thread per node costs at that load before any
// node does anything. range(0): 1, every thread on the first allowed core;
// 2, on the first two. Each iteration is one second.
void BM_RaceGraphSkeleton(benchmark::State& state)
{
    constexpr int CHAINS = 10;
    constexpr int LENGTH = 30;
    constexpr double HANDOVERS_PER_S = 15400.0;
    std::vector<int> cpus = allowedCpus();
    const bool twoCores = state.range(0) == 2;
    if (cpus.empty() || (twoCores && cpus.size() < 2)) {
        state.SkipWithError("not enough processors allowed");
        return;
    }
    cpu_set_t use;
    CPU_ZERO(&use);
    CPU_SET(cpus[0], &use);
    if (twoCores)
        CPU_SET(cpus[1], &use);
    std::vector<sem_t> sems(CHAINS * LENGTH);
    for (sem_t& s : sems)
        sem_init(&s, 0, 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < CHAINS; ++c)
        for (int i = 0; i < LENGTH; ++i)
            threads.emplace_back([&, c, i] {
                pthread_setaffinity_np(pthread_self(), sizeof(use), &use);
                pinAndRaise(-1);
                sem_t* mine = &sems[size_t(c * LENGTH + i)];
                for (;;) {
                    semWait(mine);
                    if (done.load(std::memory_order_acquire))
                        break;
                    if (i + 1 < LENGTH)
                        sem_post(mine + 1);
                }
            });
    pthread_setaffinity_np(pthread_self(), sizeof(use), &use);
    pinAndRaise(-1);
    // The feeder's own wake-ups count as hand-overs too, like the UDP
    // receivers' in the graph.
    const double messagesPerS = HANDOVERS_PER_S / double(LENGTH + 1);
    const int64_t periodNs = int64_t(1e9 / messagesPerS);
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    int64_t sent = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        timespec w0;
        clock_gettime(CLOCK_MONOTONIC, &w0);
        for (int n = 0; n < int(messagesPerS); ++n) {
            next.tv_nsec += periodNs;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
            }
            sem_post(&sems[size_t((sent % CHAINS) * LENGTH)]);
            ++sent;
        }
        timespec w1;
        clock_gettime(CLOCK_MONOTONIC, &w1);
        cpu += processCpuSeconds() - cpu0;
        wall += double(w1.tv_sec - w0.tv_sec) + double(w1.tv_nsec - w0.tv_nsec) / 1e9;
    }
    done.store(true, std::memory_order_release);
    for (sem_t& s : sems)
        sem_post(&s);
    for (std::thread& t : threads)
        t.join();
    for (sem_t& s : sems)
        sem_destroy(&s);
    pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &startAffinity());
    state.counters["handovers/s"] = double(sent) * double(LENGTH + 1) / (wall > 0 ? wall : 1);
    state.counters["cpu_pct_of_one_core"] = 100.0 * cpu / (wall > 0 ? wall : 1);
}
BENCHMARK(BM_RaceGraphSkeleton)->Arg(1)->Arg(2)->UseRealTime()->Iterations(5);

} // namespace
