// scripts/run-demo.sh as a newcomer runs it, on a tree of its own: the
// script itself, its set-up and build steps standing for what they would
// make (the corvane binary of this build), a small demo/ and resources/.
// Ctrl-C is a SIGINT to the script's whole process group, as a terminal
// sends it.
#include "CorvaneProcess.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;

namespace {

const char* const STARTED = "APPLICATION STARTED";

class RunDemo : public testing::Test
{
protected:
    void SetUp() override
    {
        const std::string source = CORVANE_SOURCE_DIR;
        const std::string script = m_tree.write("scripts/run-demo.sh", readFile(source + "/scripts/run-demo.sh"));
        chmod(script.c_str(), 0755);
        for (const char* step : {"scripts/setup.sh", "scripts/build.sh"})
            m_tree.write(step, "exit 0\n");
        m_tree.write("demo/corvane.json", "[]");
        m_tree.write("demo/corvane.conf", "{}");
        m_tree.write("build/corvane_main/.keep", "");
        ASSERT_EQ(symlink(CorvaneProcess::binary().c_str(), tree("build/corvane_main/corvane").c_str()), 0);
        ASSERT_EQ(symlink((std::string(CORVANE_BINARY_DIR) + "/plugins").c_str(), tree("build/plugins").c_str()), 0);
        ASSERT_EQ(symlink((source + "/resources").c_str(), tree("resources").c_str()), 0);
    }
    std::string tree(const std::string& rel) const { return m_tree.path() + "/" + rel; }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The script in a session of its own (its pid leads the process group),
    // its web server on `port`; other settings in `env`.
    std::unique_ptr<CorvaneProcess> run(int port, std::map<std::string, std::string> env = {})
    {
        env["CORVANEAPP_PORT"] = std::to_string(port);
        env["CORVANE_DEVICE_ROOT"] = ""; // the script's own device tree
        env["HARDWARE_JSON"] = "";
        env["HARDWARE_DATALOGGER"] = "";
        return std::make_unique<CorvaneProcess>(std::vector<std::string>{"bash", tree("scripts/run-demo.sh")}, env,
                                                "/usr/bin/setsid");
    }
    static void ctrlC(const CorvaneProcess& p) { kill(-p.pid(), SIGINT); }
    static std::string lastLine(const std::string& text)
    {
        const size_t end = text.find_last_not_of('\n');
        if (end == std::string::npos)
            return "";
        const size_t begin = text.rfind('\n', end);
        return text.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
    }

    TempDir m_tree;
};

} // namespace

// A start that fails ends the script with the working process's status, its
// last line naming the cause, which the unit logged long before its stop
// lines: the file that is not JSON, or the element of the graph that cannot
// be deployed, by name, type and id.
TEST_F(RunDemo, AFailedStartEndsWithItsStatusAndTheCauseLast)
{
    struct Case {
        std::string topology;
        std::string cause; // "$CONF" stands for the configuration directory
    };
    const Case cases[] = {
        {"[{\"id\": \"x\",\n",
         "ERROR, the topology file $CONF/corvane.json is not valid JSON: Line 2, Column 1: Missing '}' or object "
         "member name"},
        {R"([{"id":"t1","type":"tick","name":"T","periodms":"1000","wires":[[{"node":"nosuch","targetPort":0}]]}])",
         "ERROR , wire ID nosuch of T (tick, id t1) not found"},
        {R"([{"id":"n1","name":"Untyped"}])", "ERROR, node type  is unknown: Untyped (id n1)"},
        {R"([{"id":"t1","type":"tick","name":"T","z":"nopage"}])", "ERROR, flow nopage of T (tick, id t1) not found"},
        {R"([{"id":"t1","type":"tube","name":"A"},{"id":"t1","type":"tick","name":"B"}])",
         "ERROR, node id t1 of type tick is already used by A (tube): B (tick, id t1)"},
        {R"([{"id":"i1","type":"subflow:gone","name":"S"}])",
         "ERROR, subflow gone of S (subflow:gone, id i1) not found"},
    };
    for (const Case& c : cases) {
        TempDir conf;
        conf.write("corvane.json", c.topology);
        conf.write("corvane.conf", "{}");
        auto p = run(testsupport::freePort(), {{"CORVANE_CONF", conf.path()}});
        EXPECT_EQ(p->wait(120000), 2) << p->err();
        std::string cause = c.cause;
        const size_t at = cause.find("$CONF");
        if (at != std::string::npos)
            cause.replace(at, 5, conf.path());
        EXPECT_EQ(lastLine(p->err()), "run-demo.sh: Corvane has exited with exit status 2; the start failed: " + cause)
            << c.topology << "\n" << p->err();
    }
}

// A second run on the directory a unit runs on (the fresh demo copy, or a
// directory given in CORVANE_CONF) is refused, naming the unit and the
// directory, and leaves the directory as the running unit has it. Once the
// first unit stops, the directory is free again.
TEST_F(RunDemo, ASecondUnitOnTheSameDirectoryIsRefused)
{
    TempDir mine;
    mine.write("corvane.json", "[]");
    mine.write("corvane.conf", "{}");
    const std::pair<std::string, std::string> cases[] = {
        {"", tree("build/demo-conf")},
        {mine.path(), mine.path()},
    };
    for (const auto& c : cases) {
        const std::map<std::string, std::string> env = {{"CORVANE_CONF", c.first}};
        auto first = run(testsupport::freePort(), env);
        ASSERT_TRUE(first->waitErr(STARTED)) << first->err();
        const std::string mark = c.second + "/what the running unit keeps";
        std::ofstream(mark) << "kept";

        auto second = run(testsupport::freePort(), env);
        EXPECT_EQ(second->wait(60000), 1) << second->err();
        const std::vector<pid_t> worker = first->workerPids();
        ASSERT_EQ(worker.size(), 1u) << first->err();
        const std::string refusal = lastLine(second->err());
        EXPECT_NE(refusal.find("run-demo.sh: a unit already runs on CORVANE_CONF=" + c.second + " (corvane, pid "),
                  std::string::npos)
            << refusal;
        EXPECT_NE(refusal.find(" " + std::to_string(worker[0])), std::string::npos) << refusal;
        EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the running unit's directory was replaced";
        EXPECT_EQ(second->err().find(STARTED), std::string::npos) << second->err();

        ctrlC(*first);
        EXPECT_EQ(first->wait(60000), 0) << first->err();
        auto again = run(testsupport::freePort(), env);
        ASSERT_TRUE(again->waitErr(STARTED)) << again->err();
        // The demo's copy is made afresh; a directory given is used as it is.
        EXPECT_EQ(access(mark.c_str(), F_OK) == 0, !c.first.empty()) << c.second;
        ctrlC(*again);
        EXPECT_EQ(again->wait(60000), 0) << again->err();
    }
}
