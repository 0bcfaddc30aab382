// Application's start and stop sequences, with the services that are not
// linked in yet replaced by recorders that note what already exists when
// they are called.
#include "Application.h"
#include "ApplicationServices.h"
#include "Configuration.h"
#include "ThreadCycle.h"
#include "ThreadCycleMonitor.h"
#include "ThreadLeds.h"
#include "ThreadRtc.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/Deployer.h"
#include "nodes/Node.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeData.h"
#include "support/FakeSysfs.h"
#include "support/StderrCapture.h"
#include "utils/system/EngineRunFlag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sys/wait.h>

using testsupport::FakeSysfs;
using testsupport::StderrCapture;

namespace {

// Gives one snapshot of the end flag, which singletons exist and the deployment status.
// StartsAndStopsServicesInOrder compares this text literally, so the leading space, the order of
// the fields and their spelling have to match the strings it builds.
std::string state()
{
    return std::string(" end=") + (Application::theEnd() ? "1" : "0") +
           " leds=" + (ThreadLeds::instance() ? "1" : "0") + " conf=" + (Configuration::instance() ? "1" : "0") +
           " rtc=" + (ThreadRtc::instance() ? "1" : "0") + " cycle=" + (ThreadCycle::instance() ? "1" : "0") +
           " monitor=" + (ThreadCycleMonitor::instance() ? "1" : "0") +
           " deploy=" + Deployer::statusName(Deployer::getStatus());
}

// Hook lines go through Log like the application's own lines, so both land in one captured stream
// and their relative order can be checked.
void note(const char* what) { Log << "hook:" << what << state() << std::endl; }

// Made-up addresses that are compared and passed around here but not dereferenced. They are
// non-null and differ from each other, so a lost or swapped pointer shows up.
N2kXmlParser* const PARSER = reinterpret_cast<N2kXmlParser*>(0x1000);
N2kXmlCodec* const CODEC = reinterpret_cast<N2kXmlCodec*>(0x2000);

// Builds the hooks that stand in for the services. Each one logs a line at the moment it is
// called, so the state in that line is what existed at that step of the start or stop sequence.
ApplicationServices::Hooks recorders()
{
    using namespace ApplicationServices;
    Hooks h;
    h.graphsPagesCreate = [] { note("graphsPagesCreate"); };
    h.graphsPagesDestroy = [] { note("graphsPagesDestroy"); };
    // Logs the path in place of the state, since what matters here is which file under the
    // installation root the parser is asked to load.
    h.n2kParserCreate = [](const std::string& path) {
        Log << "hook:n2kParserCreate " << path << std::endl;
        return PARSER;
    };
    h.n2kCodecCreate = [] {
        note("n2kCodecCreate");
        return CODEC;
    };
    // Says "both" only when the two pointers handed out at creation come back, each in its own
    // position.
    h.n2kDelete = [](N2kXmlParser* p, N2kXmlCodec* c) {
        Log << "hook:n2kDelete " << (p == PARSER && c == CODEC ? "both" : "wrong") << std::endl;
    };
    h.webServerCreate = [] { note("webServerCreate"); };
    h.webServerDestroy = [] { note("webServerDestroy"); };
    h.probesCreate = [] { note("probesCreate"); };
    h.probesDestroy = [] { note("probesDestroy"); };
    h.wsServerCreate = [] { note("wsServerCreate"); };
    h.wsServerStop = [] { note("wsServerStop"); };
    h.wsServerDestroy = [] { note("wsServerDestroy"); };
    return h;
}

// The banners (without their dashes), the hook lines and the other lines
// named in `keep`, in the order logged.
std::vector<std::string> milestones(const std::vector<std::string>& lines, const std::vector<std::string>& keep)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.rfind("hook:", 0) == 0) {
            out.push_back(line);
        } else if (line.rfind("-------", 0) == 0 && line.find_first_not_of("- ") != std::string::npos) {
            // Strips the dashes and spaces around the title: "------- LAUNCH WEB SERVER -------"
            // becomes "LAUNCH WEB SERVER". Both positions are inclusive, hence the + 1. A line of
            // dashes alone has failed the condition above, so neither position can be npos.
            size_t b = line.find_first_not_of("- "), e = line.find_last_not_of("- ");
            out.push_back(line.substr(b, e - b + 1));
        } else {
            // Only whole lines match, and a text listed twice in `keep` would be output twice.
            for (const std::string& k : keep)
                if (line == k)
                    out.push_back(line);
        }
    }
    return out;
}

class ApplicationRun : public testing::Test
{
protected:
    // The paths and the environment are put in place before a test calls create(), with an empty
    // but valid topology as the default. There is no corvane.conf unless a test writes one.
    void SetUp() override
    {
        m_root = m_fs.dir().path() + "/root";
        setenv("CORVANE_ROOT", m_root.c_str(), 1);
        unsetenv("HARDWARE_JSON");
        topology("[]");
        Configuration::setConfDir(m_fs.dir().path() + "/conf");
        Application::setConfFileName("corvane.conf");
        Application::setNodePath(m_fs.dir().path() + "/conf/corvane.json");
        // The end flag outlives the instance: it still reads true after stop(), so a test
        // following another in the same process has to clear it.
        Application::setEnd(false);
    }
    void TearDown() override
    {
        // Runs even when the test has already stopped the application or left early on a failed
        // ASSERT. It comes before the hooks are reset, so that services created by recorders are
        // also torn down by them. m_fs is destroyed only after TearDown, which keeps the files in
        // place during the stop.
        Application::stop();
        ApplicationServices::set({});
        unsetenv("CORVANE_ROOT");
    }
    void topology(const std::string& json) { m_fs.dir().write("conf/corvane.json", json); }

    FakeSysfs m_fs;
    std::string m_root;
};

} // namespace

TEST_F(ApplicationRun, StartsAndStopsServicesInOrder)
{
    ApplicationServices::set(recorders());
    StderrCapture capture;
    Application::create("corvane");
    Application::start();
    EXPECT_EQ(Application::getStatus(), Application::RUNNING);
    EXPECT_GE(Application::getSessionId(), 1u);
    EXPECT_EQ(Application::getN2kParser(), PARSER);
    EXPECT_EQ(Thread::nameFromTid(gettid()), "corvane") << "the main thread is named for crash reports";
    Application::stop();
    capture.restore();

    const std::string topologyPath = m_fs.dir().path() + "/conf/corvane.json";
    // The part of the state that stays the same from the web server's start to the WS server's
    // stop; cycle and monitor are appended separately because they turn from 0 to 1 in between.
    const std::string on = " end=0 leds=1 conf=1 rtc=1";
    // Once the system threads are stopped, only the configuration is left. It stays until the last
    // services are gone, so conf is still 1 in every line that uses this.
    const std::string down = " end=1 leds=0 conf=1 rtc=0 cycle=0 monitor=0";
    // The full sequence, compared as a whole: a missing, additional or displaced milestone fails
    // the test. RTC is still 0 when the parser is created and 1 by the web server's start, which
    // pins its start between the two.
    const std::vector<std::string> expected = {
        "STARTING APPLICATION",
        "WARNING Configuration error", // there is no corvane.conf: start-up goes on
        "hook:graphsPagesCreate end=0 leds=1 conf=1 rtc=0 cycle=0 monitor=0 deploy=IDLE",
        "hook:n2kParserCreate " + m_root + "/resources/N2KdatabaseSorted.xml",
        "hook:n2kCodecCreate end=0 leds=1 conf=1 rtc=0 cycle=0 monitor=0 deploy=IDLE",
        "LAUNCH WEB SERVER",
        "hook:webServerCreate" + on + " cycle=0 monitor=0 deploy=IDLE",
        "DEPLOYING APPLICATION",
        "Deployer: Opening " + topologyPath + "...",
        "APPLICATION DEPLOYED",
        "hook:probesCreate" + on + " cycle=0 monitor=0 deploy=DEPLOYED",
        "LAUNCH WS SERVER",
        "hook:wsServerCreate" + on + " cycle=1 monitor=1 deploy=DEPLOYED",
        "APPLICATION STARTED",
        "STOPPING THE APPLICATION",
        "Application: Stop WS Server",
        "hook:wsServerStop" + on + " cycle=1 monitor=1 deploy=RUNNING",
        "Application: Stop system threads ...",
        "hook:probesDestroy" + down + " deploy=RUNNING",
        "Application: Invoking UnDeployer...",
        "DEPLOYER: STOP ALL NODES",
        "DEPLOYER: UNDEPLOYING",
        "Application: Stop Web Server",
        "hook:webServerDestroy" + down + " deploy=UNDEPLOYED",
        "hook:wsServerDestroy" + down + " deploy=UNDEPLOYED",
        "hook:graphsPagesDestroy" + down + " deploy=UNDEPLOYED",
        "Application: Destroy configuration",
        "hook:n2kDelete both",
        "~Application",
        "APPLICATION STOPPED",
    };
    const std::vector<std::string> keep = {"Application: Stop WS Server",  "Application: Stop system threads ...",
                                           "Application: Invoking UnDeployer...", "Application: Stop Web Server",
                                           "Application: Destroy configuration", "~Application",
                                           "Deployer: Opening " + topologyPath + "...", "DEPLOYER: STOP ALL NODES",
                                           "DEPLOYER: UNDEPLOYING"};
    EXPECT_EQ(milestones(capture.texts(), keep), expected) << capture.text();
    // After stop() the instance is gone, yet the static accessors still answer: no parser, and the
    // end flag set.
    EXPECT_EQ(Application::instance(), nullptr);
    EXPECT_EQ(Application::getN2kParser(), nullptr);
    EXPECT_TRUE(Application::theEnd());
}

// The engine runs only on a graph that deployed; a failed one is still torn
// down by stop().
TEST_F(ApplicationRun, FailedDeploymentStartsNoEngine)
{
    struct Case {
        const char* topology; // null: no file
        Application::Status status;
        const char* node;     // a node the deployment leaves until stop, or null
    };
    // A missing file and an empty array both count as a successful start. JSON cut short fails
    // before any node is expected, while an unknown type in second place fails with the first
    // node, "t", already created.
    const Case cases[] = {
        {nullptr, Application::RUNNING, nullptr},
        {"[]", Application::RUNNING, "SYSTEM"},
        {"[{\"id\": \"1\", \"type\": \"tick\", \"name\": \"t\", \"z\": \"\", \"wires\": [[]]}]",
         Application::RUNNING, "t"},
        {"[{\"id\": \"1\", \"type\": \"tick\"", Application::ERROR, nullptr},
        {"[{\"id\": \"1\", \"type\": \"tick\", \"name\": \"t\", \"wires\": [[]]},"
         " {\"id\": \"2\", \"type\": \"no such kind\", \"wires\": []}]",
         Application::ERROR, "t"},
    };
    for (const Case& c : cases) {
        const std::string label = c.topology ? c.topology : "(no file)";
        if (c.topology)
            topology(c.topology);
        else
            remove((m_fs.dir().path() + "/conf/corvane.json").c_str());
        // The stop() of the previous round left the end flag set, and SetUp runs only once for the
        // whole table.
        Application::setEnd(false);
        StderrCapture capture;
        Application::create("corvane");
        Application::start();
        EXPECT_EQ(Application::getStatus(), c.status) << label;
        const bool running = c.status == Application::RUNNING;
        EXPECT_EQ(ThreadCycle::instance() != nullptr, running) << label;
        EXPECT_EQ(EngineRunFlag::isRunning(), running) << label;
        if (c.node) {
            EXPECT_NE(NodeBase::getNodeBaseByName(c.node), nullptr) << label << ": deployed nodes stay until stop";
        }
        Application::stop();
        capture.restore();
        // The failure message has to appear exactly when the start failed, so this catches both a
        // missing message and a needless one.
        EXPECT_EQ(capture.text().find("Application: failed to deploy") != std::string::npos, !running)
            << label << "\n" << capture.text();
        EXPECT_FALSE(EngineRunFlag::isRunning()) << label;
        EXPECT_EQ(ThreadLeds::instance(), nullptr) << label << ": torn down after a failed start";
        EXPECT_EQ(Configuration::instance(), nullptr) << label;
        if (c.node) {
            EXPECT_EQ(NodeBase::getNodeBaseByName(c.node), nullptr) << label << ": undeployed";
        }
    }
}

// The running application drives the nodes: the cycle clock ticks them, and
// a node in ERROR blinks the red status light.
TEST_F(ApplicationRun, EngineTicksNodesAndShowsErrors)
{
    m_fs.addGpio(494); // green
    m_fs.addGpio(495); // red, lit by 1
    // The zero period is what puts "broken" in ERROR, while "cycled" ticks normally beside it.
    topology(R"([{"id": "1", "type": "tick", "name": "cycled", "periodms": "300", "wires": [[]]},
                 {"id": "2", "type": "tick", "name": "broken", "periodms": "0", "wires": [[]]}])");
    StderrCapture capture;
    Application::create("corvane");
    Application::start();
    ASSERT_EQ(Application::getStatus(), Application::RUNNING) << capture.text();
    // Looks the node up again on every poll and gives 0 if the node, its output or the count isn't
    // there yet, so polling can begin before the first tick.
    auto count = [] {
        Node* n = dynamic_cast<Node*>(NodeBase::getNodeBaseByName("cycled"));
        NodeData* out = n ? n->getOutput(0) : nullptr;
        return out && out->has("count") ? out->get("count").asInteger() : 0;
    };
    // Two ticks show that the clock repeats; a single one could come from the start alone.
    EXPECT_TRUE(testsupport::waitFor([&] { return count() >= 2; }, 10000)) << capture.text();
    // The red light blinks, so one reading could fall in a dark phase; polling waits for a lit
    // one.
    EXPECT_TRUE(testsupport::waitFor([&] { return m_fs.gpio(495) == "1"; }, 10000)) << "red light blinks";
    EXPECT_EQ(m_fs.gpio(494), "1") << "green light on while running";
}

// Settings of nodes that are no longer in the topology go once it deployed;
// those of deployed nodes and of nodes on a disabled page stay.
TEST_F(ApplicationRun, StaleNodeSettingsAreCleanedAfterDeployment)
{
    topology(R"([{"id": "p", "type": "tab", "label": "off", "disabled": true},
                 {"id": "1", "type": "tick", "name": "t", "z": "", "wires": [[]]},
                 {"id": "2", "type": "tick", "name": "sleeping", "z": "p", "wires": [[]]}])");
    m_fs.dir().write("conf/corvane.conf",
                     R"({"t": {"persistentInfo": {}}, "sleeping": {"persistentInfo": {}}, "gone": {"persistentInfo": {}}})");
    StderrCapture capture;
    Application::create("corvane");
    Application::start();
    ASSERT_EQ(Application::getStatus(), Application::RUNNING) << capture.text();
    // Read while the application still runs, so the cleaned settings must have reached the disk by
    // the end of start(), not at stop.
    std::string saved = m_fs.dir().read("conf/corvane.conf");
    EXPECT_NE(saved.find("\"t\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"sleeping\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"gone\""), std::string::npos) << saved;
}

TEST_F(ApplicationRun, ConstructorErrorsKeepTheGraphFromStarting)
{
    ApplicationServices::set(recorders());
    // Reported before any instance exists, and still has to turn the later start into an ERROR.
    Application::notifyConstructorError("LiveCurves:LiveCurves: failed to initialize m_NodeListMutex\n");
    StderrCapture capture;
    Application::create("corvane");
    Application::start();
    EXPECT_EQ(Application::getStatus(), Application::ERROR);
    EXPECT_EQ(ThreadCycle::instance(), nullptr);
    EXPECT_EQ(Deployer::getStatus(), Deployer::DEPLOYED) << "deployed, never started";
    capture.restore();
    std::vector<std::string> lines = capture.texts();
    // The block in order. Threads started just before (LEDs, RTC...) log
    // their own start lines meanwhile, which may fall inside it.
    const std::string dashes(69, '-');
    // Each search begins where the previous one ended, which enforces the order but lets other
    // lines fall in between. If one text is missing, the remaining searches run on an empty range
    // and also give end(), so checking `closing` covers all four.
    auto at = std::find(lines.begin(), lines.end(), "Application: some components reported errors at creation :");
    auto opening = std::find(at, lines.end(), dashes);
    auto message = std::find(opening, lines.end(), "LiveCurves:LiveCurves: failed to initialize m_NodeListMutex");
    auto closing = std::find(message, lines.end(), dashes);
    ASSERT_NE(closing, lines.end()) << capture.text();
    // The closing line is the block's own, not the first line of the next banner.
    auto banner = std::find_if(closing, lines.end(), [](const std::string& l) {
        return l.rfind("-------", 0) == 0 && l.find_first_not_of("- ") != std::string::npos;
    });
    ASSERT_NE(banner, lines.end()) << capture.text();
    // A banner's own dashes stand directly above its title. With the title at index 12, a closing
    // line at 10 passes (10 < 11), but one at 11 is the banner's own and fails (11 < 11).
    EXPECT_LT(closing - lines.begin(), banner - lines.begin() - 1) << capture.text();
    std::vector<std::string> order = milestones(lines, {});
    // The prefix "hook:probes" covers creation and destruction alike: neither the probes nor the
    // WS server may be touched.
    EXPECT_EQ(std::count_if(order.begin(), order.end(), [](const std::string& l) {
                  return l.rfind("hook:probes", 0) == 0 || l.rfind("hook:wsServerCreate", 0) == 0;
              }),
              0)
        << capture.text();
    EXPECT_EQ(order.back(), "APPLICATION ERROR");
    // Reported errors are kept outside the instance, so without this later tests in the same
    // process would fail to start too.
    Application::clearConstructorErrors();
}

TEST_F(ApplicationRun, MissingInstallationRootCreatesNothing)
{
    unsetenv("CORVANE_ROOT");
    ApplicationServices::set(recorders());
    StderrCapture capture;
    Application::create("corvane");
    Application::start();
    EXPECT_EQ(Application::getStatus(), Application::ERROR);
    EXPECT_EQ(ThreadLeds::instance(), nullptr);
    EXPECT_EQ(Configuration::instance(), nullptr);
    capture.restore();
    EXPECT_NE(capture.text().find("CORVANE_ROOT is not set"), std::string::npos) << capture.text();
    EXPECT_EQ(capture.text().find("hook:"), std::string::npos) << capture.text();
}

// Working processes restarted at once (within the same second) still show
// browsers a new session.
TEST_F(ApplicationRun, ConsecutiveRunsHaveTheirOwnSessionIds)
{
    std::vector<unsigned> ids;
    for (int run = 0; run < 3; ++run) {
        const std::string file = m_fs.dir().path() + "/session" + std::to_string(run);
        // Each run gets a fresh process, as a real restart does. The child's memory isn't shared
        // with the parent, so the id comes back through a file.
        pid_t pid = fork();
        if (pid == 0) {
            StderrCapture quiet;
            Application::create("corvane");
            Application::start();
            std::ofstream(file) << Application::getSessionId();
            Application::stop();
            // Leaves without running destructors or the rest of the test run, so the child doesn't
            // remove the temporary directory the parent still uses.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // If the child wrote nothing, the id stays 0 and the range check below fails.
        unsigned id = 0;
        std::ifstream(file) >> id;
        EXPECT_GE(id, 1u);
        EXPECT_LE(id, 65535u);
        ids.push_back(id);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
}

namespace {
// Atomic because the handler can interrupt the test at any point, or run on another thread.
std::atomic<int> g_terms{0};
void onTerm(int) { ++g_terms; }
} // namespace

TEST(ApplicationSignals, RebootAndHaltSendTermToTheProcess)
{
    // Without this handler the first SIGTERM would end the test process.
    signal(SIGTERM, onTerm);
    Application::reboot(nullptr);
    Application::halt();
    EXPECT_EQ(g_terms.load(), 0) << "nothing without an instance";

    Application::create("corvane");
    // Starts from a known status, so that halt() leaving it alone and reboot() changing it can be
    // told apart.
    Application::setStatus(Application::RUNNING);
    Application::halt();
    EXPECT_EQ(g_terms.load(), 1);
    EXPECT_EQ(Application::getStatus(), Application::RUNNING) << "halt leaves the status";
    Application::reboot(nullptr);
    EXPECT_EQ(g_terms.load(), 2);
    EXPECT_EQ(Application::getStatus(), Application::REBOOTING);
    Application::destroy();
}
