// The log-collector example of docs/configuration.md, run as the page gives
// it against the real corvane binary without --console: scripts/log-watch.py
// in the collector's place reads the lines the working process sends.

#include "CorvaneProcess.h"
#include "support/DocExamples.h"
#include "support/LoopbackSocket.h"

#include "application_logger/ApplicationLogger.h"

#include <gtest/gtest.h>

using testsupport::CorvaneProcess;
using testsupport::TempDir;

TEST(LogDocsExample, TheCollectorExampleReadsTheLinesTheUnitSends)
{
    // The collector's port is fixed: one test process of the machine at a time.
    ASSERT_TRUE(testsupport::holdFixedPort(ApplicationLogger::COLLECTOR_ADDRESS, ApplicationLogger::COLLECTOR_PORT));
    TempDir dir;
    const int port = testsupport::freePort();
    CorvaneProcess p({}, testsupport::unitEnvironment(dir, port, "[]"));
    ASSERT_TRUE(p.waitErr("corvane started")) << p.err();
    std::string report;
    EXPECT_TRUE(testsupport::docExamples("docs/configuration.md",
                                         {"--kind", "log-collector", "--port", std::to_string(port)}, report))
        << report << "\n--- supervisor ---\n" << p.err();
    EXPECT_NE(report.find("log-watch.py"), std::string::npos) << report;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(60000), 0) << p.err();
}
