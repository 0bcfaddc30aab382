#include "Application.h"
#include "../../support/TestSupport.h"
#include "../../support/ThreadStatus.h"
#include "utils/Utils.h"
#include "utils/system/EngineRunFlag.h"
#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/ThreadConsumer.h"
#include "utils/system/ThreadInotify.h"
#include "utils/system/ThreadTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::nowMs;
using testsupport::TempDir;
using testsupport::waitFor;

class WorkerThreads : public testing::Test
{
protected:
    void SetUp() override
    {
        Application::setEnd(false);
        EngineRunFlag::set(true);
    }
    void TearDown() override
    {
        Application::setEnd(false);
        EngineRunFlag::set(false);
    }
};

} // namespace

TEST_F(WorkerThreads, TimerPeriodLimits)
{
    struct Case {
        uint32_t requested, period;
        bool warningDisabled;
    };
    const Case cases[] = {{500, 500, true}, {999, 999, true}, {1000, 1000, false}, {60000000, 30000000, false}};
    for (const Case& c : cases) {
        ThreadTimer t("Timer-limits", c.requested);
        EXPECT_EQ(t.getPeriodUs(), c.period) << c.requested;
        EXPECT_EQ(t.warningDisabled(), c.warningDisabled) << c.requested;
        t.stop();
        t.join();
    }
}

TEST_F(WorkerThreads, TimerTicksOnlyWhileTheEngineRuns)
{
    std::atomic<int> calls{0};
    EngineRunFlag::set(false);
    ThreadTimer t("Timer-run", 10000);
    t.setTimerCallback([&] { ++calls; });
    t.start();
    usleep(100000);
    EXPECT_EQ(calls.load(), 0) << "ticked while the engine was not running";
    EngineRunFlag::set(true);
    EXPECT_TRUE(waitFor([&] { return calls.load() >= 5; }));
    // The application's stop flag alone ends the loop.
    Application::setEnd(true);
    EXPECT_TRUE(waitFor([&] { return t.isStopped(); }));
    t.join();
    int after = calls.load();
    usleep(30000);
    EXPECT_EQ(calls.load(), after);
}

TEST_F(WorkerThreads, TimerWithFunctionAndArgument)
{
    std::atomic<int> calls{0};
    ThreadTimer t("Timer-fn", 5000);
    t.setTimerCallback([](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &calls);
    t.start();
    EXPECT_TRUE(waitFor([&] { return calls.load() >= 3; }));
    t.stop();
    t.join();
}

// A long period does not hold up the owner's stop.
TEST_F(WorkerThreads, TimerStopsPromptlyDuringALongPeriod)
{
    ThreadTimer t("Timer-long", 30000000);
    t.setTimerCallback([] {});
    t.start();
    usleep(20000);
    uint64_t t0 = nowMs();
    t.stop();
    t.join();
    EXPECT_LT(nowMs() - t0, 10000u);
}

TEST_F(WorkerThreads, TimerOverrunIsReportedAndTheNextCallFollowsAtOnce)
{
    // Calls 1, 3 and 5 last 100 ms each, twice the period; the others return
    // at once.
    std::vector<uint64_t> starts, longEnds;
    std::mutex m;
    testing::internal::CaptureStderr();
    ThreadTimer t("Timer-slow", 50000);
    t.setTimerCallback([&] {
        size_t n;
        {
            std::lock_guard<std::mutex> l(m);
            starts.push_back(nowMs());
            n = starts.size();
        }
        if (n == 1 || n == 3 || n == 5) {
            usleep(100000);
            std::lock_guard<std::mutex> l(m);
            longEnds.push_back(nowMs());
        }
    });
    t.start();
    waitFor(
        [&] {
            std::lock_guard<std::mutex> l(m);
            return starts.size() >= 6;
        },
        20000);
    t.stop();
    t.join();
    std::string log = testing::internal::GetCapturedStderr();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        log, match, std::regex("Timer-slow warning, too long, measured: ([0-9]+\\.[0-9]{6}) ms, expected max: 50\\.000000 ms")))
        << log;
    EXPECT_GE(std::stod(match[1]), 100.0);
    std::lock_guard<std::mutex> l(m);
    ASSERT_GE(starts.size(), 6u);
    ASSERT_EQ(longEnds.size(), 3u);
    // The call after a 100 ms call comes without waiting another period:
    // waiting would put every next start 50 ms or more after the long call's
    // end. A loaded machine may delay one of them, hardly all three.
    uint64_t shortestGap = UINT64_MAX;
    for (size_t i = 0; i < 3; ++i)
        shortestGap = std::min(shortestGap, starts[2 * i + 1] - longEnds[i]);
    EXPECT_LT(shortestGap, 50u);
}

// A callback that runs out of work: no call until wake(), then calls again
// at the period, on the grid of the calls before the pause.
TEST_F(WorkerThreads, IdleTimerWaitsForWorkAndKeepsItsPeriod)
{
    // Long enough that a late wake-up of a loaded machine stays well inside
    // the half period the grid check allows.
    constexpr uint64_t PERIOD_US = 100000;
    constexpr uint64_t LATE_US = 35000;
    std::mutex m;
    std::vector<uint64_t> calls; // µs, monotonic
    std::atomic<bool> idle{false};
    ThreadTimer t("Timer-idle", uint32_t(PERIOD_US));
    t.setIdleCallback([&] {
        timespec now;
        Utils::now_monotonic(&now);
        std::lock_guard<std::mutex> l(m);
        calls.push_back(Utils::timespec2usec(&now));
        return idle.load();
    });
    auto count = [&] {
        std::lock_guard<std::mutex> l(m);
        return calls.size();
    };
    t.start();
    ASSERT_TRUE(waitFor([&] { return count() >= 2; }));
    idle = true;
    const size_t busy = count();
    ASSERT_TRUE(waitFor([&] { return count() > busy; })); // the call that found nothing
    const size_t atRest = count();
    usleep(5 * PERIOD_US);
    EXPECT_EQ(count(), atRest) << "called while it had nothing to do";

    idle = false;
    t.wake();
    ASSERT_TRUE(waitFor([&] { return count() > atRest; }));
    ASSERT_TRUE(waitFor([&] { return count() > atRest + 1; })); // and on at its period
    {
        std::lock_guard<std::mutex> l(m);
        const uint64_t pause = calls[atRest] - calls[atRest - 1];
        EXPECT_GE(pause, 5 * PERIOD_US);
        // On the old grid: a whole number of periods after the last call,
        // give or take a late wake-up of the thread.
        const uint64_t offGrid = (pause + PERIOD_US / 2) % PERIOD_US;
        EXPECT_GT(offGrid, PERIOD_US / 2 - LATE_US) << pause;
        EXPECT_LT(offGrid, PERIOD_US / 2 + LATE_US) << pause;
    }
    t.stop();
    t.join();
}

TEST_F(WorkerThreads, IdleTimerCallsAgainWhenWokenDuringACall)
{
    std::atomic<int> calls{0};
    ThreadTimer t("Timer-rewoken", 10000);
    t.setIdleCallback([&] {
        // Work for the next call arrives while this one runs.
        if (++calls == 1)
            t.wake();
        return true;
    });
    t.start();
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 2; }));
    // Stopping ends an idle timer at once.
    const uint64_t t0 = nowMs();
    t.stop();
    t.join();
    EXPECT_LT(nowMs() - t0, 5000u);
    EXPECT_EQ(calls.load(), 2);
}

// Each piece of work handed to an idle timer costs it one wake-up: the call
// at its next period, not a wake-up to start that period's wait first.
TEST_F(WorkerThreads, IdleTimerWakesOncePerCall)
{
    constexpr int WAKES = 20;
    std::atomic<int> calls{0};
    std::atomic<pid_t> tid{0};
    ThreadTimer t("Timer-once", 20000);
    t.setIdleCallback([&] {
        tid = pid_t(syscall(SYS_gettid));
        ++calls;
        return true;
    });
    auto voluntarySwitches = [&] { return testsupport::voluntarySwitches(tid.load()); };
    auto asleep = [&] { return testsupport::threadAsleep(tid.load()); };
    t.start();
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 1; }));
    ASSERT_TRUE(waitFor(asleep));
    const long before = voluntarySwitches();
    ASSERT_GE(before, 0);
    for (int i = 0; i < WAKES; ++i) {
        const int n = calls.load();
        t.wake();
        ASSERT_TRUE(waitFor([&] { return calls.load() > n; }));
        ASSERT_TRUE(waitFor(asleep));
    }
    const long used = voluntarySwitches() - before;
    t.stop();
    t.join();
    EXPECT_EQ(calls.load(), WAKES + 1);
    // Two per call would mean the wake-up and then the period's wait; a few
    // more leave room for the odd lock met taken.
    EXPECT_LE(used, WAKES + WAKES / 4) << used << " wake-ups for " << WAKES << " calls";
}

TEST_F(WorkerThreads, SubMillisecondTimerNeverWarns)
{
    std::atomic<int> calls{0};
    testing::internal::CaptureStderr();
    ThreadTimer t("Timer-fast", 500);
    t.setTimerCallback([&] {
        if (++calls < 3)
            usleep(5000);
    });
    t.start();
    waitFor([&] { return calls.load() >= 3; });
    t.stop();
    t.join();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("too long"), std::string::npos) << log;
}

TEST_F(WorkerThreads, ConsumerCountsRequestsMadeBeforeStart)
{
    std::atomic<int> calls{0};
    ThreadConsumer c("Consumer-count");
    c.setCallback([&] { ++calls; });
    c.addOneCall();
    c.addOneCall();
    c.addOneCall();
    usleep(30000);
    EXPECT_EQ(calls.load(), 0);
    c.start();
    EXPECT_TRUE(waitFor([&] { return calls.load() == 3; }));
    usleep(30000);
    EXPECT_EQ(calls.load(), 3);
    c.stop();
    c.join();
}

TEST_F(WorkerThreads, ConsumerStopWhileWaitingMakesNoCall)
{
    std::atomic<int> calls{0};
    ThreadConsumer c("Consumer-stop");
    c.setCallback([&] { ++calls; });
    c.start();
    EXPECT_TRUE(waitFor([&] { return c.hasStarted(); }));
    usleep(20000);
    c.stop();
    c.join();
    EXPECT_EQ(calls.load(), 0);
}

namespace {

struct InotifyRecorder {
    std::mutex m;
    std::vector<size_t> batchSizes;
    std::multiset<std::string> names;
    bool torn = false;

    static void onEvents(void* arg, const char* buf, size_t len)
    {
        auto* self = static_cast<InotifyRecorder*>(arg);
        std::lock_guard<std::mutex> l(self->m);
        self->batchSizes.push_back(len);
        size_t off = 0;
        while (off + sizeof(inotify_event) <= len) {
            auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            if (off + sizeof(inotify_event) + ev->len > len)
                break;
            if (ev->len)
                self->names.insert(ev->name);
            off += sizeof(inotify_event) + ev->len;
        }
        self->torn = self->torn || off != len;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return names.size();
    }
};

} // namespace

// Events that pile up beyond one buffer arrive in several batches, each made
// of whole event records, and none is lost.
TEST_F(WorkerThreads, InotifyDeliversLargeBacklogsInWholeBatches)
{
    TempDir dir;
    InotifyRecorder rec;
    ThreadInotify t("Inotify-test");
    t.setEventCallback(&InotifyRecorder::onEvents, &rec);
    ASSERT_GE(t.addWatch(dir.path(), IN_CLOSE_WRITE), 0);
    constexpr int FILES = 100;
    for (int i = 0; i < FILES; ++i) {
        std::string name = dir.path() + "/table_file_with_a_rather_long_name_" + std::to_string(i) + ".json";
        int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "{}", 2), 2);
        close(fd);
    }
    t.start();
    EXPECT_TRUE(waitFor([&] { return rec.count() >= FILES; }));
    Application::setEnd(true);
    t.pushBomb();
    t.join();

    std::lock_guard<std::mutex> l(rec.m);
    EXPECT_EQ(rec.names.size(), size_t(FILES));
    EXPECT_EQ(std::set<std::string>(rec.names.begin(), rec.names.end()).size(), size_t(FILES)) << "duplicates";
    EXPECT_GT(rec.batchSizes.size(), 1u);
    for (size_t s : rec.batchSizes)
        EXPECT_LE(s, ThreadInotify::EVENT_BUF_LEN);
    EXPECT_FALSE(rec.torn);
}

TEST_F(WorkerThreads, InotifyEndsOnTheStopFlagWithTheBomb)
{
    TempDir dir;
    ThreadInotify t("Inotify-end");
    EXPECT_EQ(t.addWatch(dir.path() + "/missing", IN_MODIFY), -1);
    int wd = t.addWatch(dir.path(), IN_MODIFY);
    ASSERT_GE(wd, 0);
    EXPECT_EQ(t.rmWatch(wd), 0);
    EXPECT_EQ(t.rmWatch(wd), -1);
    t.start();
    EXPECT_TRUE(waitFor([&] { return t.hasStarted(); }));
    Application::setEnd(true);
    t.pushBomb();
    t.join();
    EXPECT_TRUE(t.isStopped());
}

// An idle watch sleeps until an event or its stop (the time-out is only a
// net): stop() alone ends its wait.
TEST_F(WorkerThreads, InotifyStopAloneEndsItsWait)
{
    TempDir dir;
    InotifyRecorder rec;
    ThreadInotify t("Inotify-stop");
    t.setEventCallback(&InotifyRecorder::onEvents, &rec);
    ASSERT_GE(t.addWatch(dir.path(), IN_CREATE), 0);
    t.start();
    pid_t tid = 0;
    ASSERT_TRUE(waitFor([&] {
        tid = testsupport::threadNamed("Inotify-stop");
        return tid && testsupport::threadAsleep(tid);
    }));
    std::ofstream(dir.path() + "/new").put('x');
    ASSERT_TRUE(waitFor([&] { return rec.count() >= 1 && testsupport::threadAsleep(tid); }));
    EXPECT_LE(testsupport::wakeUpsWithin(tid, 2500), 1);
    const uint64_t stopAt = testsupport::nowMs();
    t.stop();
    t.join();
    EXPECT_LT(testsupport::nowMs() - stopAt, 10000u);
}

TEST_F(WorkerThreads, SleeperIsCutShortFromAnotherThread)
{
    InterruptibleSleeper s;
    uint64_t t0 = nowMs();
    std::thread waker([&] {
        usleep(50000);
        s.stopSleep();
    });
    s.sleepMs(20000);
    waker.join();
    EXPECT_LT(nowMs() - t0, 10000u);
}

TEST_F(WorkerThreads, SleeperKeepsAWakeRequestMadeBeforeTheSleep)
{
    InterruptibleSleeper s;
    s.stopSleep();
    uint64_t t0 = nowMs();
    s.sleepMs(20000);
    EXPECT_LT(nowMs() - t0, 10000u);
    t0 = nowMs();
    s.sleepMs(30);
    EXPECT_GE(nowMs() - t0, 29u) << "the request must cut one sleep only";
}

// Signals to the thread (the archive-ready SIGUSR2) do not end a sleep early.
TEST_F(WorkerThreads, SleeperOutlastsSignals)
{
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR2, &sa, nullptr);
    InterruptibleSleeper s;
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done) {
            pthread_kill(self, SIGUSR2);
            usleep(5000);
        }
    });
    uint64_t t0 = nowMs();
    s.sleepMs(100);
    done = true;
    sender.join();
    EXPECT_GE(nowMs() - t0, 99u);
}
