// The examples of the README and of docs/ that run against a unit, run by
// api_examples.py against the real corvane binary, answer as the pages say:
// the curl and websocket examples of docs/api.md and the README's on a copy
// of demo/, and the NMEA 2000 example of docs/nodes/nmea2000.md on the test
// bus. The demo's fixed UDP ports are moved to free ones (and the examples
// that use them follow), so a demo running beside the tests or another test
// does not meet this unit.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "N2kUnit.h"
#include "support/DocExamples.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;

namespace {

const std::string SOURCE = CORVANE_SOURCE_DIR;

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class ApiDocsExamples : public testing::Test
{
protected:
    // A unit on a copy of demo/ whose settings are `settings`; every UDP port
    // of the topology (its own "localport", and the "serverport" and "port"
    // it sends to) moved to a free port, remembered as "demo=free" for the
    // examples.
    std::map<std::string, std::string> demoUnit(const std::string& settings)
    {
        const std::string topology = readFile(SOURCE + "/demo/corvane.json");
        const std::regex PORT("\"(localport|serverport|port)\": \"([0-9]+)\"");
        std::string moved;
        std::smatch m;
        std::string rest = topology;
        while (std::regex_search(rest, m, PORT)) {
            // 0 (any port the system gives) stays.
            const std::string port = m[2].str() == "0" ? "0" : std::to_string(testsupport::freePort());
            if (port != "0")
                m_maps.push_back(m[2].str() + "=" + port);
            moved += m.prefix().str() + "\"" + m[1].str() + "\": \"" + port + "\"";
            rest = m.suffix().str();
        }
        moved += rest;
        EXPECT_FALSE(m_maps.empty());
        m_port = testsupport::freePort();
        std::map<std::string, std::string> env = testsupport::unitEnvironment(m_dir, m_port, moved, settings);
        EXPECT_EQ(system(("cp -r '" + SOURCE + "/demo/userfiles' '" + m_dir.path() + "/conf/'").c_str()), 0);
        m_dir.write("tmp/.keep", "");
        // The demo runs on the tree as its installation root (resources/).
        env["CORVANE_ROOT"] = SOURCE;
        return env;
    }

    // The port the unit under test has in place of the demo's `demoPort`, 0
    // when it has none.
    int movedPort(const std::string& demoPort) const
    {
        for (const std::string& m : m_maps)
            if (m.rfind(demoPort + "=", 0) == 0)
                return std::stoi(m.substr(demoPort.size() + 1));
        return 0;
    }

    // The examples of `page` for this unit (with `options` for the runner):
    // the runner's report, and whether all answered as shown.
    bool examples(const std::string& page, std::vector<std::string> options, std::string& report)
    {
        options.push_back("--port");
        options.push_back(std::to_string(m_port));
        for (const std::string& m : m_maps) {
            options.push_back("--map");
            options.push_back(m);
        }
        return testsupport::docExamples(page, options, report);
    }

    TempDir m_dir;
    std::vector<std::string> m_maps;
    int m_port = 0;
};

} // namespace

TEST_F(ApiDocsExamples, EveryExampleAnswersAsThePageSaysOnTheDemo)
{
    CorvaneProcess p({"--console"}, demoUnit("{}"));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED", 60000)) << p.err();
    std::string report;
    EXPECT_TRUE(examples("docs/api.md", {}, report)) << report << "\n--- unit log ---\n" << p.err();
    // The restart example ends the page: the unit is back and stops cleanly.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(60000), 0) << p.err();
    EXPECT_NE(report.find("examples answer as the page says"), std::string::npos) << report;
}

TEST_F(ApiDocsExamples, TheKeyExamplesAnswerAsThePageSaysOnTheDemoWithAKey)
{
    CorvaneProcess p({"--console"}, demoUnit(R"({"WebServer": {"ApiKey": "s3cret"}})"));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED", 60000)) << p.err();
    EXPECT_TRUE(p.waitErr("changes through the API need the API key")) << p.err();
    std::string report;
    EXPECT_TRUE(examples("docs/api.md", {"--with-key"}, report)) << report << "\n--- unit log ---\n" << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(60000), 0) << p.err();
}

// The README's examples on the demo: a value read, the feed of demo/feed.nmea
// giving the true wind and the sentences on UDP 10111, the websocket client.
TEST_F(ApiDocsExamples, TheReadmeExamplesAnswerAsTheReadmeSaysOnTheDemo)
{
    CorvaneProcess p({"--console"}, demoUnit("{}"));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED", 60000)) << p.err();
    std::string report;
    EXPECT_TRUE(examples("README.md", {}, report)) << report << "\n--- unit log ---\n" << p.err();
    EXPECT_NE(report.find("socat -u FILE:demo/feed.nmea"), std::string::npos) << report;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(60000), 0) << p.err();
}

// One pass of demo/feed.nmea, sent as the README sends it, gives the polar
// as well as the true wind: the boat speed reaches the polar at once, the
// true wind four stages later, and neither order loses the result.
TEST_F(ApiDocsExamples, OnePassOfTheDemoFeedGivesThePolar)
{
    CorvaneProcess p({"--console"}, demoUnit("{}"));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED", 60000)) << p.err();
    const int nmeaPort = movedPort("10110");
    ASSERT_NE(nmeaPort, 0);
    const std::string feed = "socat -u 'FILE:" + SOURCE + "/demo/feed.nmea' UDP:127.0.0.1:" + std::to_string(nmeaPort);
    ASSERT_EQ(system(feed.c_str()), 0);

    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::dataValue(m_port, "TWS_orig", "True wind") > 0; }, 30000))
        << p.err();
    double vmg = 0, target = 0;
    EXPECT_TRUE(testsupport::waitFor([&] {
        vmg = testsupport::dataValue(m_port, "VMG", "Polar");
        target = testsupport::dataValue(m_port, "BSP_Polar", "Polar");
        return vmg > 0 && target > 0;
    }, 30000)) << "VMG " << vmg << ", BSP_Polar " << target << "\n" << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(60000), 0) << p.err();
}

// The NMEA 2000 example: the page's topology on the test bus hub, a wind
// sensor at address 40 as the page starts it, and the values it shows.
TEST_F(ApiDocsExamples, TheNmea2000ExampleAnswersAsThePageSaysOnTheTestBus)
{
    const std::string page = "docs/nodes/nmea2000.md";
    const std::string topology = testsupport::docTopology(page, "n2k-testbus");
    ASSERT_FALSE(topology.empty()) << "no topology marked n2k-testbus in " << page;
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    testsupport::N2kUnit unit(bus.dir.path(), topology);
    m_port = unit.port;
    CorvaneProcess p({"--console"}, unit.env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED", 60000)) << p.err();
    std::string report;
    EXPECT_TRUE(examples(page, {"--kind", "n2k-testbus", "--replace", "/tmp/n2k=" + bus.dir.path()}, report))
        << report << "\n--- unit log ---\n" << p.err();
    EXPECT_NE(report.find("n2k_pgn_peer.py"), std::string::npos) << report;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(60000), 0) << p.err();
}
