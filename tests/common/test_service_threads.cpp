/*
 * Runs the process's service threads through their create() and destroy() calls: the cycle clock,
 * its monitor, the deferred-job queue, the midnight thread and the clock-device writer. Hooks,
 * jobs and handlers run on those threads and leave traces in namespace-level atomics and
 * mutex-guarded vectors, which the tests poll with waitFor or read once destroy() has ended the
 * thread. Hooks, fake clocks and environment variables go in before create(), so the thread's
 * first turn already sees them. The fixture does not clear those globals; runStuckClock and
 * resetJobs do so for the groups that share them.
 */
#include "Application.h"
#include "ThreadCycle.h"
#include "ThreadCycleMonitor.h"
#include "ThreadMidnight.h"
#include "ThreadPeon.h"
#include "ThreadRtc.h"
#include "support/TestSupport.h"
#include "utils/system/EngineRunFlag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

using testsupport::nowMs;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Starts each test with the engine flagged as not running, so a test that needs node ticks has to
// set EngineRunFlag itself.
class ServiceThreads : public testing::Test
{
protected:
    void SetUp() override
    {
        Application::setEnd(false);
        EngineRunFlag::set(false);
    }
    // Runs after a failed ASSERT too, and for tests that created no thread or already destroyed
    // theirs, so destroy() has to accept a missing instance. The threads go before the hooks are
    // cleared, so no hook is swapped under a running thread.
    void TearDown() override
    {
        ThreadCycleMonitor::destroy();
        ThreadCycle::destroy();
        ThreadPeon::destroy();
        ThreadMidnight::destroy();
        ThreadRtc::destroy();
        EngineRunFlag::set(false);
        // What a test plugged in or changed stays process-wide: back to a
        // fresh process's state for the next test of the binary.
        ThreadCycle::setCycleTickHook(nullptr);
        ThreadCycle::setTooLongHook(nullptr);
        ThreadCycle::setThreadHooks(nullptr, nullptr);
        ThreadCycleMonitor::setStuckReportHook(nullptr);
        // runStuckClock sets this delay to 0 while MonitorStartLine expects 5000 in the log;
        // without the reset the result would depend on test order.
        ThreadCycleMonitor::setStartDelayMs(ThreadCycleMonitor::START_MS);
        unsetenv("MONITOR_PERIOD");
        unsetenv("MONITOR_DISABLED");
    }
};

std::atomic<int> g_ticks{0};
// Guards the four vectors below, not just the names: the clock thread appends while the test
// thread polls.
std::mutex g_namesMutex;
std::vector<std::string> g_hookThreads;
// Start time in ms of each tick; its size doubles as the 1-based number of the latest tick.
std::vector<uint64_t> g_tickStarts;
std::vector<uint64_t> g_longTickEnds;
std::vector<size_t> g_reportedTicks;

// Serves as both thread hooks. It looks up the name from the calling thread's own tid, so the
// record shows which thread ran the hook.
void recordHookThread()
{
    std::lock_guard<std::mutex> l(g_namesMutex);
    g_hookThreads.push_back(Thread::nameFromTid(gettid()));
}

} // namespace

TEST_F(ServiceThreads, CycleCountsAlwaysAndTicksNodesOnlyWhileRunning)
{
    // The default action of SIGUSR2 would kill the test process. With sa_flags left at 0 there is
    // no SA_RESTART, so the empty handler still lets the signal interrupt a blocking call.
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR2, &sa, nullptr);
    ThreadCycle::setCycleTickHook([] { ++g_ticks; });
    ThreadCycle::setThreadHooks(recordHookThread, recordHookThread);
    ThreadCycle* cycle = ThreadCycle::create();

    // The counter moves with the engine flag still false; three counts give the hook several
    // chances to be called wrongly.
    ASSERT_TRUE(waitFor([] { return ThreadCycle::getCpt() >= 3; }));
    EXPECT_EQ(g_ticks.load(), 0) << "nodes ticked while the engine was not running";

    EngineRunFlag::set(true);
    ASSERT_TRUE(waitFor([] { return g_ticks.load() >= 3; }));

    // A signal to the clock thread neither ends nor stalls it.
    for (int i = 0; i < 5; ++i)
        cycle->kill(SIGUSR2);
    // Read after the signals went out, so three further counts show progress made since them.
    uint64_t before = ThreadCycle::getCpt();
    EXPECT_TRUE(waitFor([&] { return ThreadCycle::getCpt() >= before + 3; }));
    EXPECT_FALSE(cycle->isStopped());

    // Ends the thread so that both hooks have run: one name from each, and both must be the clock
    // thread's.
    ThreadCycle::destroy();
    std::lock_guard<std::mutex> l(g_namesMutex);
    EXPECT_EQ(g_hookThreads, (std::vector<std::string>{"ThreadCycle", "ThreadCycle"}));
}

TEST_F(ServiceThreads, LongCycleIsReportedAndTheNextStartsAtOnce)
{
    // Ticks 2, 4 and 6 last 150 ms each; the others return at once.
    ThreadCycle::setCycleTickHook([] {
        // The tick number is taken under the lock, but the 150 ms sleep happens outside it, so the
        // test thread can go on polling g_tickStarts.
        size_t n;
        {
            std::lock_guard<std::mutex> l(g_namesMutex);
            g_tickStarts.push_back(nowMs());
            n = g_tickStarts.size();
        }
        if (n == 2 || n == 4 || n == 6) {
            usleep(150000);
            std::lock_guard<std::mutex> l(g_namesMutex);
            g_longTickEnds.push_back(nowMs());
        }
    });
    // Which tick each report is about.
    ThreadCycle::setTooLongHook([] {
        // The size is the number of the last tick begun. A report sent after the next tick had
        // started would record 3 instead of 2.
        std::lock_guard<std::mutex> l(g_namesMutex);
        g_reportedTicks.push_back(g_tickStarts.size());
    });
    EngineRunFlag::set(true);
    testing::internal::CaptureStderr();
    ThreadCycle::create();
    // The result is not checked here: the clock has to be destroyed and stderr released first, and
    // the size assertion further down catches a time-out.
    waitFor(
        [] {
            std::lock_guard<std::mutex> l(g_namesMutex);
            return g_tickStarts.size() >= 7;
        },
        20000);
    // Read once the clock has ended: a tick between reading and ending would
    // leave a new maximum behind the reset.
    ThreadCycle::destroy();
    float percent = ThreadCycle::getAndResetConsumedPercent();
    std::string log = testing::internal::GetCapturedStderr();

    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("ThreadCycle warning, too long, measured: ([0-9]+) ms, expected max: 100 ms")))
        << log;
    EXPECT_GE(std::stoi(m[1]), 150);
    // 150 ms used of a 100 ms period is 150 percent. The first call also cleared the maximum,
    // hence 0 from the second.
    EXPECT_GE(percent, 150.0f);
    EXPECT_EQ(ThreadCycle::getAndResetConsumedPercent(), 0.0f);
    std::lock_guard<std::mutex> l(g_namesMutex);
    EXPECT_EQ(g_reportedTicks, (std::vector<size_t>{2, 4, 6}));
    // Fatal checks, because the loop below indexes up to g_tickStarts[6] and g_longTickEnds[2].
    ASSERT_GE(g_tickStarts.size(), 7u);
    ASSERT_EQ(g_longTickEnds.size(), 3u);
    // Deadline = wake-up + 100 ms, long past when a 150 ms tick ends: the next
    // tick follows at once. Waiting a period from the end of the long tick
    // would put every next start 100 ms or more after that end; a loaded
    // machine may delay one of them, hardly all three.
    uint64_t shortestGap = UINT64_MAX;
    // Pairs the end of a long tick with the following start: i = 0 takes tick 3 (index 2) minus
    // the end of tick 2, and i = 2 takes tick 7 minus the end of tick 6.
    for (size_t i = 0; i < 3; ++i)
        shortestGap = std::min(shortestGap, g_tickStarts[2 * i + 2] - g_longTickEnds[i]);
    EXPECT_LT(shortestGap, 100u);
}

namespace {

// Cycle number at which blockingTick holds the clock; ticks of other cycles return at once.
std::atomic<uint64_t> g_blockAtCycle{0};
std::atomic<bool> g_releaseTick{false};
std::atomic<int> g_stuckReports{0};

// Runs on the clock thread, so looping here keeps the cycle counter from advancing, which is what
// the monitor looks for.
void blockingTick()
{
    if (ThreadCycle::getCpt() == g_blockAtCycle.load())
        while (!g_releaseTick.load())
            usleep(1000);
}

// Starts a clock that will hang in cycle blockAt, with a monitor looking at it every 100 ms from
// the start. Flags and hooks are set before the threads exist, and the engine flag must be true or
// the blocking hook would not be called.
void runStuckClock(uint64_t blockAt)
{
    setenv("MONITOR_PERIOD", "1", 1);
    g_releaseTick = false;
    g_stuckReports = 0;
    g_blockAtCycle = blockAt;
    ThreadCycle::setCycleTickHook(blockingTick);
    ThreadCycleMonitor::setStuckReportHook([] { ++g_stuckReports; });
    ThreadCycleMonitor::setStartDelayMs(0);
    EngineRunFlag::set(true);
    ThreadCycle::create();
    ThreadCycleMonitor::create();
}

// The flag comes first: the clock thread cannot leave blockingTick without it. The monitor goes
// before the clock it watches.
void releaseStuckClock()
{
    g_releaseTick = true;
    ThreadCycleMonitor::destroy();
    ThreadCycle::destroy();
}

} // namespace

TEST_F(ServiceThreads, MonitorReportsAClockStuckPastTheFirstCycles)
{
    testing::internal::CaptureStderr();
    // Cycle 12 lies beyond the early cycles that the monitor leaves alone; the next test hangs in
    // cycle 3 for the opposite result.
    runStuckClock(12);
    EXPECT_TRUE(waitFor([] { return g_stuckReports.load() >= 1; }));
    // Checked while the tick is still held, since releasing it lets the clock move on.
    EXPECT_TRUE(ThreadCycle::isStuck());
    releaseStuckClock();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ThreadCycleMonitor: detected that ThreadCycle is stuck"), std::string::npos) << log;
}

TEST_F(ServiceThreads, MonitorIgnoresTheFirstCycles)
{
    runStuckClock(3);
    // The counter stays at 3 while the tick is held, so polling for equality cannot miss it.
    ASSERT_TRUE(waitFor([] { return ThreadCycle::getCpt() == 3; }));
    usleep(800000); // eight looks of the monitor
    EXPECT_EQ(g_stuckReports.load(), 0);
    EXPECT_FALSE(ThreadCycle::isStuck());
    releaseStuckClock();
}

TEST_F(ServiceThreads, MonitorStartLine)
{
    struct Case {
        const char* period;
        const char* disabled;
        const char* line;
    };
    // A null means the variable is unset. MONITOR_PERIOD counts in units of 100 ms, so "5" gives
    // 500; unset, the period is 200 ms.
    const Case cases[] = {
        {nullptr, nullptr, "Thread monitor - enable : 1 - startMs : 5000 - periodMs : 200"},
        {"5", "1", "Thread monitor - enable : 0 - startMs : 5000 - periodMs : 500"},
    };
    for (const Case& c : cases) {
        c.period ? setenv("MONITOR_PERIOD", c.period, 1) : unsetenv("MONITOR_PERIOD");
        c.disabled ? setenv("MONITOR_DISABLED", c.disabled, 1) : unsetenv("MONITOR_DISABLED");
        testing::internal::CaptureStderr();
        ThreadCycleMonitor::create();
        ThreadCycleMonitor::destroy();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

namespace {

std::mutex g_jobsMutex;
// Job numbers in the order they ran, guarded by g_jobsMutex.
std::vector<int> g_jobsRun;
std::atomic<bool> g_releaseJob{false};
std::atomic<bool> g_blockingJobRunning{false};
std::atomic<int> g_probesRun{0};

// Owns its argument: the heap int is deleted here once recorded, so a caller keeps ownership only
// when push() refuses the job.
void* recordJob(void* arg)
{
    int* n = static_cast<int*>(arg);
    {
        std::lock_guard<std::mutex> l(g_jobsMutex);
        g_jobsRun.push_back(*n);
    }
    delete n;
    return nullptr;
}

// The jobs' records, empty, and the blocking job held, for a test's start.
void resetJobs()
{
    std::lock_guard<std::mutex> l(g_jobsMutex);
    g_jobsRun.clear();
    g_releaseJob = false;
    g_blockingJobRunning = false;
    g_probesRun = 0;
}

// Takes no argument and leaves g_jobsRun alone, so late probes can be counted without disturbing
// the order check.
void* countProbe(void*)
{
    ++g_probesRun;
    return nullptr;
}

// Occupies the job thread until g_releaseJob is set, then records its number like an ordinary job,
// so later jobs stay queued meanwhile.
void* blockingJob(void* arg)
{
    g_blockingJobRunning = true;
    while (!g_releaseJob.load())
        usleep(1000);
    return recordJob(arg);
}

} // namespace

// Jobs waiting in the queue when the thread is destroyed (a configuration
// save, a recording move) still run, in order, before it ends.
TEST_F(ServiceThreads, PeonRunsQueuedJobsBeforeEnding)
{
    resetJobs();
    EXPECT_FALSE(ThreadPeon::push("test", "before", recordJob, nullptr, false)) << "no thread yet";
    ThreadPeon::create();
    // Held until the release below, so jobs 2 and 3 are still waiting when destruction begins.
    ASSERT_TRUE(ThreadPeon::push("test", "first", blockingJob, new int(1), false));
    ASSERT_TRUE(ThreadPeon::push("Configuration", "Configuration::save", recordJob, new int(2), false));
    ASSERT_TRUE(ThreadPeon::push("ThreadDataLogger", "moveFilesToArchive", recordJob, new int(3), false));

    // destroy() waits for the queued jobs, and the first of them waits for this test, so calling
    // it on the test thread would deadlock.
    std::thread destroyer(ThreadPeon::destroy);
    // Jobs pushed until the destroyer has queued the end job: those taken
    // before still run; the first refused one would have come behind it.
    int probes = 0;
    // Polls until a push is refused, counting the accepted probes. The check after it adds 3 for
    // the test's own jobs, an upper bound on what the queue can hold.
    EXPECT_TRUE(waitFor([&] {
        if (!ThreadPeon::push("test", "late", countProbe, nullptr, false))
            return true;
        ++probes;
        return false;
    })) << "a job behind the end job is lost";
    // Refused for the end, not for a full queue (the blocking job holds it).
    EXPECT_LT(probes + 3, int(ThreadPeon::QUEUE_SIZE));
    g_releaseJob = true;
    destroyer.join();

    // An accepted push is a promise to run: the count must match exactly, with none lost behind
    // the end job.
    EXPECT_EQ(g_probesRun.load(), probes);
    std::lock_guard<std::mutex> l(g_jobsMutex);
    EXPECT_EQ(g_jobsRun, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(ThreadPeon::push("test", "after", recordJob, nullptr, false));
}

TEST_F(ServiceThreads, PeonFullQueueLosesTheJobAndTheEndStillComes)
{
    resetJobs();
    ThreadPeon::create();
    ASSERT_TRUE(ThreadPeon::push("test", "block", blockingJob, new int(0), false));
    ASSERT_TRUE(waitFor([] { return g_blockingJobRunning.load(); }, 20000)); // it has left the queue
    int accepted = 0;
    // One push more than the queue holds, while the job thread is busy: QUEUE_SIZE are accepted
    // and the last is refused, leaving its int to be deleted here.
    for (int i = 1; i <= ThreadPeon::QUEUE_SIZE + 1; ++i) {
        int* n = new int(i);
        if (ThreadPeon::push("test", "fill", recordJob, n, false))
            ++accepted;
        else
            delete n;
    }
    EXPECT_EQ(accepted, ThreadPeon::QUEUE_SIZE);
    std::thread destroyer(ThreadPeon::destroy); // must wait for room for its end job
    // Gives destroy() time to meet the full queue before the release makes room.
    usleep(50000);
    g_releaseJob = true;
    destroyer.join();
    std::lock_guard<std::mutex> l(g_jobsMutex);
    // The fillers that were accepted plus the blocking job.
    EXPECT_EQ(g_jobsRun.size(), size_t(ThreadPeon::QUEUE_SIZE + 1));
}

// Also: jobs queued right after create() run even when destroy() follows at
// once, before the thread has looked at its start signal.
TEST_F(ServiceThreads, PeonVerboseJobsAreLoggedWithTextsCut)
{
    resetJobs();
    const std::string longSender(300, 'S');
    testing::internal::CaptureStderr();
    ThreadPeon::create();
    ASSERT_TRUE(ThreadPeon::push("Configuration", "Configuration::save", recordJob, new int(1), true));
    ASSERT_TRUE(ThreadPeon::push(longSender.c_str(), "quiet", recordJob, new int(2), false));
    ASSERT_TRUE(ThreadPeon::push(longSender.c_str(), "cut", recordJob, new int(3), true));
    ThreadPeon::destroy();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Deferred work execution of 'Configuration::save' on behalf of Configuration\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("'quiet'"), std::string::npos);
    // The newline straight after 256 characters proves the cut: with the full 300-character sender
    // another S would stand there.
    EXPECT_NE(log.find("'cut' on behalf of " + std::string(256, 'S') + "\n"), std::string::npos);
    EXPECT_NE(log.find("~ThreadPeon"), std::string::npos);
}

namespace {

// 2026-12-14 23:59:59.400 UTC
constexpr time_t FAKE_DAY_END = 1765756800 - 1;
// Second shown by the fake clock. 1765756800 is 20437 * 86400, a UTC midnight, so the clock starts
// 0.6 s before it with the 400000000 ns below.
std::atomic<time_t> g_fakeSec{FAKE_DAY_END};
std::atomic<long> g_fakeNsec{400000000};
// g_go holds the first wait until the handlers are registered; g_releaseSleep ends the wait for
// the second midnight.
std::atomic<bool> g_go{false}, g_releaseSleep{false};
std::mutex g_midnightMutex;
std::vector<timespec> g_targets;
std::vector<int> g_handlerRuns;

void fakeNow(timespec* now)
{
    now->tv_sec = g_fakeSec.load();
    now->tv_nsec = g_fakeNsec.load();
}

// Scripted by call number: the first wait is interrupted, the second reaches its deadline, and
// later ones hold until released. Like clock_nanosleep, it returns an error number, not -1.
int fakeSleepUntil(const timespec* until)
{
    size_t n;
    {
        // Recorded before blocking, so the test can tell from the count which wait the thread is
        // in.
        std::lock_guard<std::mutex> l(g_midnightMutex);
        g_targets.push_back(*until);
        n = g_targets.size();
    }
    if (n == 1) {
        while (!g_go.load())
            usleep(1000);
        return EINTR; // a signal cut the first wait short
    }
    if (n == 2) {
        // Moves the fake clock to the deadline; otherwise the thread would wake and still read a
        // time before midnight.
        g_fakeSec = until->tv_sec;
        g_fakeNsec = until->tv_nsec;
        return 0;
    }
    while (!g_releaseSleep.load())
        usleep(1000);
    return EINTR;
}

void handlerA()
{
    std::lock_guard<std::mutex> l(g_midnightMutex);
    g_handlerRuns.push_back(1);
}
void handlerB()
{
    std::lock_guard<std::mutex> l(g_midnightMutex);
    g_handlerRuns.push_back(2);
}

} // namespace

TEST_F(ServiceThreads, MidnightFiresHandlersInOrderAndSurvivesInterruptedWaits)
{
    EXPECT_FALSE(ThreadMidnight::addHandler(handlerA)) << "no thread yet";
    ThreadMidnight::setClock(fakeNow, fakeSleepUntil);
    testing::internal::CaptureStderr();
    ThreadMidnight::create();
    ASSERT_TRUE(ThreadMidnight::addHandler(handlerA));
    ASSERT_TRUE(ThreadMidnight::addHandler(handlerB));
    g_go = true;
    // A third target means the thread has passed the fake midnight and is waiting for the next
    // one.
    ASSERT_TRUE(waitFor([] {
        std::lock_guard<std::mutex> l(g_midnightMutex);
        return g_targets.size() >= 3;
    }));
    std::thread destroyer(ThreadMidnight::destroy);
    // Lets destroy() ask for the stop before the wait returns. Extra waits would do no harm, as
    // just the first three targets are checked.
    usleep(20000);
    g_releaseSleep = true;
    destroyer.join();
    // TearDown does not restore the clock, and MidnightWaitOutlastsSignals needs the real one.
    ThreadMidnight::setClock(nullptr, nullptr);
    std::string log = testing::internal::GetCapturedStderr();

    std::lock_guard<std::mutex> l(g_midnightMutex);
    // 23:59:59.400 -> 00:00:00.400; the interrupted wait resumes to the same target.
    EXPECT_EQ(g_targets[0].tv_sec, FAKE_DAY_END + 1);
    EXPECT_EQ(g_targets[0].tv_nsec, 400000000);
    EXPECT_EQ(g_targets[1].tv_sec, g_targets[0].tv_sec);
    EXPECT_EQ(g_targets[1].tv_nsec, g_targets[0].tv_nsec);
    // The wake-up falls at 00:00:00.400, already in the new day, so the next target is a full day
    // later.
    EXPECT_EQ(g_targets[2].tv_sec, FAKE_DAY_END + 1 + ThreadMidnight::SECONDS_PER_DAY);
    EXPECT_EQ(g_handlerRuns, (std::vector<int>{1, 2}));
    EXPECT_NE(log.find("MIDNIGHT !"), std::string::npos);
    EXPECT_EQ(log.find("ThreadMidnight Interrupted"), std::string::npos);
}

TEST_F(ServiceThreads, MidnightTargets)
{
    // Current second and expected target. The result is the next multiple of 86400 strictly after
    // the input, with the nanoseconds carried over: 1765756799 gives 1765756800, which itself
    // gives 1765843200.
    const std::pair<time_t, time_t> cases[] = {
        {FAKE_DAY_END, FAKE_DAY_END + 1},
        {FAKE_DAY_END + 1, FAKE_DAY_END + 1 + 86400}, // at midnight: the next one
        {0, 86400},
    };
    for (auto& c : cases) {
        timespec t = ThreadMidnight::nextMidnight({c.first, 123});
        EXPECT_EQ(t.tv_sec, c.second);
        EXPECT_EQ(t.tv_nsec, 123);
    }
}

// With the real clock: SIGUSR2 (archive ready) does not end the wait for midnight.
TEST_F(ServiceThreads, MidnightWaitOutlastsSignals)
{
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR2, &sa, nullptr);
    ThreadMidnight* t = ThreadMidnight::create();
    ASSERT_TRUE(waitFor([&] { return t->hasStarted(); }));
    for (int i = 0; i < 5; ++i) {
        t->kill(SIGUSR2);
        usleep(10000);
    }
    usleep(50000);
    EXPECT_FALSE(t->isStopped());
    // Real midnight may be hours away, so a quick end shows that destroy() cuts the wait short.
    uint64_t t0 = nowMs();
    ThreadMidnight::destroy();
    EXPECT_LT(nowMs() - t0, 5000u);
}

TEST_F(ServiceThreads, RtcUpdate)
{
    TempDir root;
    // Redirects the device path into the temporary directory, so the machine's own clock is left
    // alone. With dev/ present but no rtc in it, the open fails with ENOENT.
    setenv("CORVANE_DEVICE_ROOT", root.path().c_str(), 1);
    mkdir((root.path() + "/dev").c_str(), 0755);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(ThreadRtc::updateRTC());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unable to open RTC device:No such file or directory"), std::string::npos) << log;

    // /dev/null opens but does not know the clock ioctl, which gives ENOTTY.
    ASSERT_EQ(symlink("/dev/null", (root.path() + "/dev/rtc").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ThreadRtc::updateRTC());
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to set RTC !: Inappropriate ioctl for device"), std::string::npos) << log;
    // Without this, the write below would follow the link into /dev/null and no file content could
    // be read back.
    unlink((root.path() + "/dev/rtc").c_str());

    // The thread writes the time at once, then waits ten minutes unless stopped.
    root.write("dev/rtc", "");
    ThreadRtc::create();
    ASSERT_TRUE(waitFor([&] { return !root.read("dev/rtc").empty(); }));
    uint64_t t0 = nowMs();
    ThreadRtc::destroy();
    EXPECT_LT(nowMs() - t0, 5000u);
    struct tm tm = {};
    ASSERT_NE(strptime(root.read("dev/rtc").c_str(), "%Y-%m-%d %H:%M:%S\n", &tm), nullptr) << root.read("dev/rtc");
    // timegm reads the written text as UTC; 5 s allow for a slow machine.
    EXPECT_LE(std::labs(long(timegm(&tm) - time(nullptr))), 5L);
    unsetenv("CORVANE_DEVICE_ROOT");
}
