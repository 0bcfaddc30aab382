// The working-process body under the real supervisor: a reboot asked while
// the application runs ends the worker with 1 and a new one starts.
#include "Application.h"
#include "Options.h"
#include "CorvaneProcess.h"
#include "Supervisor.h"
#include "WorkingProcess.h"
#include "support/FakeSysfs.h"
#include "support/StderrCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using testsupport::FakeSysfs;
using testsupport::StderrCapture;
using testsupport::waitFor;

TEST(WorkingProcess, RebootRestartsTheWorker)
{
    FakeSysfs fs;
    fs.dir().write("conf/corvane.json", "[]");
    setenv("CORVANE_CONF", (fs.dir().path() + "/conf").c_str(), 1);
    setenv("CORVANE_ROOT", fs.dir().path().c_str(), 1);
    unsetenv("HARDWARE_JSON");
    unsetenv("HARDWARE_DATALOGGER");
    EntryOptions options;
    options.consoleMode = true;
    ASSERT_TRUE(Options::setPaths(options));
    char name[] = "corvane";
    char* argv[] = {name, nullptr};

    StderrCapture capture;
    int status = Supervisor::run([&] {
        const bool first = fs.dir().read("runs").empty();
        std::ofstream(fs.dir().path() + "/runs", std::ios::app) << "x";
        // Once the application runs: the first worker asks for a reboot (as
        // the REST route does), the second is stopped.
        std::thread asker([first] {
            if (!waitFor([] { return Application::getStatus() == Application::RUNNING; }, 20000))
                return;
            if (first)
                Application::reboot(nullptr);
            else
                kill(getpid(), SIGTERM);
        });
        int code = WorkingProcess::run(1, argv, options);
        asker.join();
        return code;
    });
    capture.restore();
    std::string log = capture.text();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fs.dir().read("runs"), "xx") << log;
    EXPECT_NE(log.find("static void Application::reboot(void*): send SIGTERM"), std::string::npos) << log;
    EXPECT_NE(log.find("Bye ! (Application::REBOOTING)"), std::string::npos) << log;
    EXPECT_NE(log.find("Corvane has exited with exit status 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Restart corvane ..."), std::string::npos) << log;
    EXPECT_NE(log.find("Corvane has exited with exit status 0"), std::string::npos) << log;
    // A reboot neither unmounts nor writes the exit line to the kernel log.
    EXPECT_EQ(testsupport::occurrences(fs.kernelLog(), "CORVANE EXIT"), 1u) << fs.kernelLog();
}
