/*
 * Runs real programs through CommandRunner::run and compares the returned status, then checks that
 * a recorder set with setRecorder gets the arguments in their place. The recorder stays in force
 * for later runs until it is set to nullptr.
 */
#include "utils/system/CommandRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

TEST(CommandRunner, ExitStatuses)
{
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    // Death by a signal reads as 128 plus the signal number, a program that cannot be found as
    // 127, an empty command as -1.
    const Case cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -9 $$"}, 128 + 9},
        {{"/nonexistent/program"}, 127},
        {{}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandRunner::run(c.argv), c.status) << (c.argv.empty() ? "(empty)" : c.argv.back());
}

// Each argument reaches the program whole, however it looks to a shell.
TEST(CommandRunner, ArgumentsAreNotShellSyntax)
{
    char dir[] = "/tmp/corvane-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string victim = std::string(dir) + "/victim";
    std::string tricky = "a b; touch " + victim + " $(touch " + victim + ")";
    // test exits with 0 only if both copies arrive as single, equal arguments.
    EXPECT_EQ(CommandRunner::run({"test", tricky, "=", tricky}), 0);
    EXPECT_NE(access(victim.c_str(), F_OK), 0) << "an argument was run by a shell";
    rmdir(dir);
}

TEST(CommandRunner, RecorderReplacesExecution)
{
    char dir[] = "/tmp/corvane-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/made";
    std::vector<std::vector<std::string>> seen;
    CommandRunner::setRecorder([&](const std::vector<std::string>& argv) {
        seen.push_back(argv);
        return 32;
    });
    EXPECT_EQ(CommandRunner::run({"touch", file}), 32);
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "the recorder must replace execution";
    // Must happen while seen still exists, since the lambda holds it by reference; the run below
    // is then real.
    CommandRunner::setRecorder(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"touch", file}));
    EXPECT_EQ(CommandRunner::run({"touch", file}), 0);
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    unlink(file.c_str());
    rmdir(dir);
}
