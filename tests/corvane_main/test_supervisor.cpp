// The supervisor's restart decisions, with working processes that follow a
// script: each forked body reads how many ran before it from a file and ends
// as its line of the script says.
#include "Application.h"
#include "CorvaneProcess.h"
#include "Supervisor.h"
#include "support/StderrCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>

using testsupport::StderrCapture;
using testsupport::TempDir;

namespace {

// A script entry: an exit code, or -n for "killed by signal n".
using Script = std::vector<int>;

// Counts the runs in `dir` and plays the script's entry for this run.
int playScript(const TempDir& dir, const Script& script)
{
    std::string runs = dir.read("runs");
    size_t index = runs.size();
    std::ofstream(dir.path() + "/runs", std::ios::app) << "x";
    int entry = index < script.size() ? script[index] : 99;
    if (entry < 0) {
        signal(-entry, SIG_DFL);
        kill(getpid(), -entry);
        pause();
    }
    return entry;
}


} // namespace

TEST(Supervisor, RestartsByTheLastExitCode)
{
    struct Case {
        Script script;
        size_t runs;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {{0}, 1, {"Corvane has exited with exit status 0"}},
        {{2}, 1, {"Corvane has exited with exit status 2"}},
        {{134}, 1, {"Corvane has exited with exit status 134"}},
        {{1, 0}, 2, {"Restart corvane ..."}},
        {{1, 1, 2}, 3, {"Corvane has exited with exit status 2"}},
        {{3, 0}, 2, {"Power cut -> wait, then attempt restart"}},
        // A killed worker leaves the decision to the code before it.
        {{-SIGKILL}, 1, {"Corvane has died with signal SIGKILL(9)"}},
        {{1, -SIGKILL, 0}, 3, {"Corvane has died with signal SIGKILL(9)"}},
        {{3, -SIGTERM, 0}, 3, {"Corvane has died with signal SIGTERM(15)"}},
    };
    Supervisor::setPowerCutWaitMs(50);
    for (const Case& c : cases) {
        TempDir dir;
        StderrCapture capture;
        int status = Supervisor::run([&] { return playScript(dir, c.script); });
        capture.restore();
        std::string log = capture.text();
        std::string label = "script of " + std::to_string(c.script.size()) + " starting " +
                            std::to_string(c.script[0]) + "\n" + log;
        EXPECT_EQ(status, 0) << label;
        EXPECT_EQ(dir.read("runs").size(), c.runs) << label;
        EXPECT_EQ(testsupport::occurrences(log, "Corvane has pid "), c.runs) << label;
        for (const std::string& line : c.logged)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << label;
        EXPECT_EQ(testsupport::occurrences(log, "BREAK"), 1u) << label;
        EXPECT_NE(log.find("CORVANE supervisor -> EXIT"), std::string::npos) << label;
    }
}

TEST(Supervisor, PowerCutWaitsBeforeTheNextWorker)
{
    Supervisor::setPowerCutWaitMs(700);
    TempDir dir;
    StderrCapture capture;
    uint64_t start = testsupport::nowMs();
    Supervisor::run([&] { return playScript(dir, {3, 0}); });
    uint64_t elapsed = testsupport::nowMs() - start;
    capture.restore();
    EXPECT_GE(elapsed, 700u) << capture.text();
    EXPECT_EQ(dir.read("runs").size(), 2u);
}

namespace {
std::atomic<bool> g_usr2{false};
void onUsr2(int) { g_usr2 = true; }
} // namespace

// SIGUSR1 to the supervisor (archive partition ready) reaches the running
// worker as SIGUSR2, and workers forked afterwards start with the flag set.
TEST(Supervisor, ArchiveReadyReachesTheWorkers)
{
    Supervisor::installSignals();
    ASSERT_FALSE(Application::getArchiveReady());
    TempDir dir;
    StderrCapture capture;
    Supervisor::run([&] {
        std::string runs = dir.read("runs");
        std::ofstream(dir.path() + "/runs", std::ios::app) << "x";
        if (!runs.empty()) // the second worker reports the flag it was born with
            return Application::getArchiveReady() ? 10 : 11;
        if (Application::getArchiveReady())
            return 12;
        signal(SIGUSR2, onUsr2); // as the recording thread does
        kill(getppid(), SIGUSR1);
        for (int i = 0; i < 500 && !g_usr2; ++i)
            usleep(10000);
        return g_usr2 ? 1 : 13;
    });
    capture.restore();
    std::string log = capture.text();
    EXPECT_NE(log.find("Restart corvane ..."), std::string::npos) << log;
    EXPECT_NE(log.find("Corvane has exited with exit status 10"), std::string::npos) << log;
    EXPECT_TRUE(Application::getArchiveReady());
}
