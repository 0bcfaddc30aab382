/*
 * These tests run real threads through a small subclass whose body is a lambda, and check start,
 * stop, naming, priority, pinning and failed creation. Results come back in locals captured by
 * reference, read after join(), and in log lines taken from the captured standard error. The mutex
 * and crash-report helpers are tested here too. Cases that end the process or drop its rights run
 * in a death-test child, where the exit code and the text on standard error are the result.
 */
#include "Application.h"
#include "utils/system/CrashHandler.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A thread whose work is a lambda.
class LambdaThread : public Thread
{
public:
    // The base constructor runs before m_fn is set, so the body must not be entered until start().
    // Lambdas here capture locals by reference, so those locals must live until join() returns.
    LambdaThread(const std::string& name, bool rt, int prio, std::function<void()> fn)
        : Thread(name, rt, prio), m_fn(std::move(fn))
    {
    }

protected:
    void exec() override { m_fn(); }

private:
    std::function<void()> m_fn;
};

// Works only while the thread is alive, since its /proc entry goes with it; a file that cannot be
// opened gives an empty string.
std::string readComm(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

} // namespace

TEST(Thread, RunsOnlyAfterStartAndRegistersItsName)
{
    const std::string name = "AVeryLongThreadName2"; // 20 characters
    std::atomic<bool> ran{false};
    std::atomic<pid_t> tid{0};
    std::string registered, comm;
    // Capture begins before the thread is built, so that its creation line is in the log as well.
    testing::internal::CaptureStderr();
    LambdaThread t(name, false, 0, [&] {
        tid = gettid();
        registered = Thread::nameFromTid(tid);
        comm = readComm(tid);
        ran = true;
    });
    // Gives a thread that failed to wait for start() time to set ran and be noticed.
    usleep(50000);
    EXPECT_FALSE(ran.load()) << "exec ran before start()";
    EXPECT_FALSE(t.hasStarted());
    t.start();
    t.join();
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(t.hasStarted());
    EXPECT_TRUE(t.isStopped());
    EXPECT_EQ(registered, name);
    // The kernel keeps 15 characters and a terminating zero, so comm is "AVeryLongThread" while
    // the registry holds all 20 characters.
    EXPECT_EQ(comm, name.substr(0, 15));
    EXPECT_NE(log.find("New thread created: " + name + " (" + std::to_string(tid) + ")"), std::string::npos) << log;
    EXPECT_NE(log.find(name + " started."), std::string::npos) << log;
    EXPECT_NE(log.find(name + " exit."), std::string::npos) << log;
    EXPECT_NE(log.find(name + " JOINED"), std::string::npos) << log;
}

// stop() must release a thread still waiting for its start, or join() would hang. The log then has
// the exit line without the started line.
TEST(Thread, StopBeforeStartEndsWithoutExec)
{
    std::atomic<bool> ran{false};
    testing::internal::CaptureStderr();
    LambdaThread t("NeverStarted", false, 0, [&] { ran = true; });
    t.stop();
    t.join();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(t.hasStarted());
    EXPECT_NE(log.find("NeverStarted exit."), std::string::npos) << log;
    EXPECT_EQ(log.find("NeverStarted started."), std::string::npos) << log;
}

// Both ids lie above the largest Linux thread id, 4194304, so no live thread can own them. A
// second registration replaces the first, as when an id is used again.
TEST(Thread, UnknownTidAndReregistration)
{
    EXPECT_EQ(Thread::nameFromTid(999999999), "Unknown");
    Thread::addTidName(999999998, "first");
    Thread::addTidName(999999998, "second");
    EXPECT_EQ(Thread::nameFromTid(999999998), "second");
    char buf[Thread::SIGNAL_SAFE_NAME_LEN];
    Thread::copyNameSignalSafe(999999998, buf, sizeof buf);
    EXPECT_STREQ(buf, "second");
    Thread::copyNameSignalSafe(999999999, buf, sizeof buf);
    EXPECT_STREQ(buf, "Unknown");
}

TEST(Thread, PriorityClamping)
{
    struct Case {
        bool realtime;
        int prio;
        int effective;
        int applied; // SCHED_RR priority, when real-time is granted
    };
    // Real-time cases expect minus one minus the applied priority: 60 is cut to 43 and gives -44,
    // 0 is raised to 1 and gives -2. The others expect 20 plus a nice value held to -20..19: -30
    // gives 0, 25 gives 39.
    const Case cases[] = {
        {true, 60, -44, 43}, {true, 0, -2, 1}, {true, 7, -8, 7}, {false, -30, 0, 0}, {false, 25, 39, 0}, {false, 0, 20, 0},
    };
    for (const Case& c : cases) {
        std::atomic<int> policy{-1}, applied{-1};
        std::atomic<bool> granted{false};
        // A start value no case expects, so a call that leaves it unwritten fails the check.
        int effective = 12345;
        LambdaThread t("Prio", false, 0, [&] {
            granted = Thread::setPrio(pthread_self(), c.realtime, c.prio, effective);
            struct sched_param p;
            int pol;
            pthread_getschedparam(pthread_self(), &pol, &p);
            policy = pol;
            applied = p.sched_priority;
        });
        t.start();
        t.join();
        SCOPED_TRACE("realtime=" + std::to_string(c.realtime) + " prio=" + std::to_string(c.prio));
        // Checked even when real-time was refused: the clamped value does not depend on the grant,
        // whereas policy and applied priority do.
        EXPECT_EQ(effective, c.effective);
        if (!c.realtime) {
            EXPECT_TRUE(granted.load());
            EXPECT_EQ(policy.load(), SCHED_OTHER);
        } else if (granted.load()) {
            EXPECT_EQ(policy.load(), SCHED_RR);
            EXPECT_EQ(applied.load(), c.applied);
        }
    }
}

TEST(Thread, RealTimeThreadAppliesItsPriority)
{
    std::atomic<int> policy{-1}, prio{-1};
    LambdaThread t("RtThread", true, 60, [&] {
        struct sched_param p;
        int pol;
        pthread_getschedparam(pthread_self(), &pol, &p);
        policy = pol;
        prio = p.sched_priority;
    });
    t.start();
    t.join();
    // -44 stands for the requested 60 cut to 43; any other value is taken as a refusal and skips
    // the test.
    if (t.getEffectivePrio() != -44)
        GTEST_SKIP() << "real-time scheduling not granted here";
    EXPECT_EQ(policy.load(), SCHED_RR);
    EXPECT_EQ(prio.load(), 43);
}

namespace {

// Drops the right to real-time scheduling, then runs a real-time thread.
void runRealTimeWithoutRights()
{
    // Either this limit or CAP_SYS_NICE is enough to get real-time scheduling, so both must go,
    // and before the thread is made, because it inherits them from its creator.
    struct rlimit rl = {0, 0};
    setrlimit(RLIMIT_RTPRIO, &rl);
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface uses two 32-bit halves; CAP_SYS_NICE is bit 23, in the
    // first.
    struct __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &hdr, data);
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    syscall(SYS_capset, &hdr, data);
    std::atomic<bool> ran{false};
    LambdaThread t("NoRtRights", true, 11, [&] { ran = true; });
    t.start();
    t.join();
    // Exit code 0 proves that the body ran, not merely that join() returned.
    _exit(ran ? 0 : 1);
}

} // namespace

// Without the right to real-time scheduling the thread logs the refusal and
// still does its work.
TEST(ThreadDeathTest, RefusedRealTimeStillRuns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runRealTimeWithoutRights(), testing::ExitedWithCode(0),
                "Unable to set priority: .*NoRtRights started");
}

TEST(Thread, CpuPinningAndKill)
{
    std::atomic<int> cpu{-1};
    std::atomic<bool> ignoredOk{false}, pinnedOk{false};
    LambdaThread t("Pinned", false, 0, [&] {
        ignoredOk = Thread::setCPU(7); // not a processor of the board: ignored
        pinnedOk = Thread::setCPU(0);
        usleep(1000);
        cpu = sched_getcpu();
    });
    testing::internal::CaptureStderr();
    // Signal 0 delivers nothing, so the waiting thread is undisturbed and the log shows the name
    // "None".
    t.kill(0);
    t.start();
    t.join();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ignoredOk.load());
    EXPECT_TRUE(pinnedOk.load());
    EXPECT_EQ(cpu.load(), 0);
    EXPECT_NE(log.find("KILL thread Pinned with None"), std::string::npos) << log;
}

TEST(Thread, CreationFailureIsAConstructorError)
{
    // The error list is shared by the whole process: cleared here so that the count of one is
    // exact, and again at the end for later tests.
    Application::clearConstructorErrors();
    testing::internal::CaptureStderr();
    {
        class Huge : public Thread
        {
        public:
            // Asks for a stack of 2^50 bytes, which cannot be mapped, so pthread_create fails.
            Huge() : Thread("Huge", false, 0, size_t(1) << 50) {}

        protected:
            void exec() override {}
        } t;
        t.start();
        t.join(); // nothing to wait for
    }
    // Logged when it happens, for a thread made while the unit runs.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR, thread Huge cannot be created: "), std::string::npos) << log;
    ASSERT_EQ(Application::constructorErrors().size(), 1u);
    EXPECT_EQ(Application::constructorErrors().front(), "Thread:Thread: pthread_create failed\n");
    Application::clearConstructorErrors();
}

TEST(MutexAttr, ErrorCheckingWithPriorityInheritance)
{
    pthread_mutex_t m;
    ASSERT_EQ(MutexAttr::pthread_mutex_robust_init(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), EPERM) << "unlock of a mutex not held must be refused";
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_lock(&m), EDEADLK) << "relock by the owner must be refused";
    std::atomic<int> otherUnlock{0};
    // The main thread still holds the mutex here, so this checks ownership and not just the locked
    // state. A lambda that never ran would leave 0 and fail too.
    LambdaThread t("Other", false, 0, [&] { otherUnlock = pthread_mutex_unlock(&m); });
    t.start();
    t.join();
    EXPECT_EQ(otherUnlock.load(), EPERM);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    pthread_mutex_destroy(&m);
}

TEST(CrashHandler, SignalNames)
{
    const std::pair<int, const char*> cases[] = {
        {0, "None"}, {1, "SIGHUP"}, {11, "SIGSEGV"}, {16, "SIGSTKFLT"}, {29, "SIGPOLL"}, {31, "SIGSYS"},
        {32, "UNKNOWN"}, {-1, "UNKNOWN"},
    };
    for (auto& c : cases)
        EXPECT_STREQ(signalName(c.first), c.second) << c.first;
}

TEST(CrashHandler, Demangle)
{
    // The symbol is what stands between the bracket and the plus sign or closing bracket. Without
    // a symbol the result is the path before it; a symbol that is not mangled gives null.
    const std::pair<const char*, const char*> cases[] = {
        {"./corvane(_ZN6Thread5startEv+0x1c) [0x55d0]", "Thread::start()"},
        {"/lib/libfoo.so(_Z3bari) [0x10]", "bar(int)"},
        {"./corvane(+0x1c) [0x55d0]", "./corvane"},
        {"./corvane [0x55d0]", "./corvane"},
        {"./corvane(_not_mangled+0x1) [0x1]", nullptr},
        {"", nullptr},
    };
    for (auto& c : cases) {
        char* r = demangle(c.first);
        if (c.second)
            EXPECT_STREQ(r, c.second) << c.first;
        else
            EXPECT_EQ(r, nullptr) << c.first;
        // The caller owns the result, so even a plain path must come from malloc; free accepts the
        // null cases.
        free(r);
    }
    EXPECT_EQ(demangle(nullptr), nullptr);
}

namespace {

// Sanitizers are turned off here so that the write raises a real SIGSEGV for the handler instead
// of a sanitizer report.
__attribute__((noinline, no_sanitize("address", "undefined"))) void writeToBadAddress()
{
    // Being volatile, the address is unknown to the compiler, which therefore cannot reason the
    // write away; 16 lies in the unmapped first page.
    static volatile uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

void crashInThread(int sig)
{
    installCrashHandler();
    LambdaThread t("CrashingWorker", false, 0, [sig] {
        if (sig == SIGSEGV)
            writeToBadAddress();
        else
            abort();
    });
    t.start();
    t.join();
    // Reached only if the crash did not end the process; code 0 then fails the expected 128 +
    // signal.
    _exit(0);
}

} // namespace

// A fault in a thread writes the report naming that thread and ends the
// process with 128 + the signal, instead of hanging or dying silently.
TEST(CrashHandlerDeathTest, FaultInThreadReportsAndExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // First a printf format, then a regular expression: for SIGSEGV it begins "SIGNAL
    // SIGSEGV\(11\)" and the expected exit code is 139.
    const char* report = "SIGNAL %s\\(%d\\), current thread is CrashingWorker \\([0-9]+\\).*"
                         "backtrace size is [0-9]+.*#0: 0x[0-9a-f]+, .*no more symbols";
    for (int sig : {SIGSEGV, SIGABRT}) {
        char re[256];
        snprintf(re, sizeof re, report, signalName(sig), sig);
        EXPECT_EXIT(crashInThread(sig), testing::ExitedWithCode(128 + sig), re);
    }
}

namespace {

// The crash comes while another thread holds the standard error stream's lock
// (as it does while logging): a report written through stdio would wait for
// it forever.
void crashWhileStderrIsLocked()
{
    installCrashHandler();
    std::atomic<bool> inExec{false}, go{false};
    LambdaThread t("CrashingWorker", false, 0, [&] {
        inExec = true;
        while (!go)
            usleep(1000);
        writeToBadAddress();
    });
    t.start();
    while (!inExec)
        usleep(1000);
    usleep(20000); // its "started." line is out
    flockfile(stderr);
    // Set only once the lock is held, so the crash is certain to meet a locked stream; the lock is
    // never released.
    go = true;
    t.join();
    _exit(0);
}

} // namespace

TEST(CrashHandlerDeathTest, ReportsWhileTheLogStreamIsLocked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crashWhileStderrIsLocked(), testing::ExitedWithCode(128 + SIGSEGV),
                "SIGNAL SIGSEGV\\(11\\), current thread is CrashingWorker.*no more symbols");
}

// The main thread was not made by Thread, so its name is registered by hand. raise() signals the
// calling thread, and SIGFPE, 8, gives exit code 136.
TEST(CrashHandlerDeathTest, NamesTheMainThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            installCrashHandler();
            Thread::addTidName(gettid(), "MainOfChild");
            raise(SIGFPE);
        },
        testing::ExitedWithCode(128 + SIGFPE), "SIGNAL SIGFPE\\(8\\), current thread is MainOfChild");
}
