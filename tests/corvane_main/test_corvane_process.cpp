// The real corvane binary, supervising parent and working process, run on a
// temporary configuration directory and device tree.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <set>
#include <json/reader.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const USAGE = "\t--node <file> accepted and ignored: the topology is $CORVANE_CONF/corvane.json\n"
                          "\t--conf <file> accepted and ignored: the configuration directory is $CORVANE_CONF\n"
                          "\t--console output to console instead of logger\n"
                          "\t--debug launch a single process, with no automatic relaunch upon deploy\n"
                          "\t-h, --help display this message\n";

class Corvane : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir.write("conf/corvane.json", "[]");
        m_dir.write("dev/ttyprintk", "");
        m_dir.write("root/web/public/index.html", "");
        m_env = {
            {"CORVANE_CONF", m_dir.path() + "/conf"},
            {"CORVANE_ROOT", m_dir.path() + "/root"},
            {"CORVANE_DEVICE_ROOT", m_dir.path()},
            {"HARDWARE_JSON", ""},
            {"HARDWARE_DATALOGGER", ""},
            {"HALT_IF_LOW_BATT", ""},
        };
    }
    std::string path(const std::string& rel) const { return m_dir.path() + "/" + rel; }
    std::string kernelLog() const { return m_dir.read("dev/ttyprintk"); }
    // The demo configuration, its NMEA 0183 UDP source moved to `udpPort`,
    // the other fixed UDP ports to free ones.
    bool writeDemo(int udpPort)
    {
        for (const char* file : {"corvane.json", "corvane.conf", "userfiles/replay_demo.csv"}) {
            std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/demo/" + file);
            if (!in)
                return false;
            std::stringstream content;
            content << in.rdbuf();
            std::string text = content.str();
            const size_t at = text.find("\"10110\"");
            if (at != std::string::npos)
                text.replace(at, 7, "\"" + std::to_string(udpPort) + "\"");
            // The strain interrogator's port too, so demos running side by side never share one.
            const size_t strain = text.find("\"10113\"");
            if (strain != std::string::npos)
                text.replace(strain, 7, "\"" + std::to_string(testsupport::freePort()) + "\"");
            // And the bus sensors' port.
            const size_t bus = text.find("\"10115\"");
            if (bus != std::string::npos)
                text.replace(bus, 7, "\"" + std::to_string(testsupport::freePort()) + "\"");
            // And the AIS receiver's port.
            const size_t aisPort = text.find("\"10116\"");
            if (aisPort != std::string::npos)
                text.replace(aisPort, 7, "\"" + std::to_string(testsupport::freePort()) + "\"");
            m_dir.write(std::string("conf/") + file, text);
        }
        m_env["CORVANE_NMEA_PLUGIN_DIR"] = std::string(CORVANE_BINARY_DIR) + "/plugins";
        return true;
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_env;
};

const char* const RUNNING = "Launching QT engine";

} // namespace

TEST_F(Corvane, UsageOnHelpAndOnBadOptions)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"--help"}, {"--bogus"}, {"--node"}, {"--console", "-x"},
    };
    for (const auto& args : cases) {
        CorvaneProcess p(args, m_env);
        EXPECT_EQ(p.wait(), 0) << args[0];
        EXPECT_EQ(p.out(), USAGE) << args[0];
        EXPECT_EQ(p.err().find("Corvane has pid"), std::string::npos) << p.err();
    }
}

TEST_F(Corvane, MissingConfigurationDirectoryIsReported)
{
    m_env["CORVANE_CONF"] = "";
    CorvaneProcess p({"--console"}, m_env);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.err().find("CORVANE_CONF is not set"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("Corvane has pid"), std::string::npos) << p.err();
}

// --node and --conf are accepted but the paths always come from CORVANE_CONF.
TEST_F(Corvane, RunsUntilInterruptForwardedAsTerm)
{
    CorvaneProcess p({"--node", "/elsewhere/topology.json", "--conf", "/elsewhere", "--console"}, m_env);
    ASSERT_TRUE(p.waitErr(RUNNING)) << p.err();
    std::vector<pid_t> workers = p.workerPids();
    ASSERT_EQ(workers.size(), 1u) << p.err();
    EXPECT_NE(workers[0], p.pid());
    std::string log = p.err();
    EXPECT_NE(log.find("Setting node topology path to:" + path("conf/corvane.json")), std::string::npos) << log;
    EXPECT_NE(log.find("Deployer: Opening " + path("conf/corvane.json")), std::string::npos) << log;
    EXPECT_NE(log.find("Opening " + path("conf/corvane.conf")), std::string::npos) << log;
    EXPECT_NE(log.find("APPLICATION STARTED"), std::string::npos) << log;

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    log = p.err();
    const char* const inOrder[] = {
        "QT exited",
        "STOPPING THE APPLICATION",
        "APPLICATION STOPPED",
        "Bye ! (Application::EXITING)",
        "Corvane has exited with exit status 0",
        "BREAK",
        "CORVANE supervisor -> EXIT",
    };
    size_t at = 0;
    for (const char* line : inOrder) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    EXPECT_EQ(log.find("died with signal"), std::string::npos) << "the worker ends itself on SIGTERM\n" << log;
    // Without a hardware description there is no power to wait for: the
    // kernel log tells of none.
    std::string klog = kernelLog();
    EXPECT_EQ(klog.find("WAITING CAPACITOR AND POWER UP..."), std::string::npos) << klog;
    EXPECT_NE(log.find("No power supervision: start without waiting for power"), std::string::npos) << log;
    EXPECT_NE(klog.find("CORVANE EXIT"), std::string::npos) << klog;
}

// The README's demo: Ctrl-C in the terminal interrupts the parent and the
// worker together; both end cleanly.
TEST_F(Corvane, DemoConfigurationStopsCleanlyOnCtrlC)
{
    ASSERT_TRUE(writeDemo(testsupport::freePort()));
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    kill(p.workerPids().at(0), SIGINT);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    std::string log = p.err();
    EXPECT_NE(log.find("Bye ! (Application::EXITING)"), std::string::npos) << log;
    EXPECT_NE(log.find("Corvane has exited with exit status 0"), std::string::npos) << log;
    EXPECT_EQ(testsupport::occurrences(log, "Corvane has pid"), 1u) << log;
    // Every node of the demo has a name of its own, so every route can name it.
    EXPECT_EQ(log.find("is borne by"), std::string::npos) << log;
}

// The running unit answers its REST API on the port of the environment, and
// the demo's values are there, NMEA 0183 sentences received over UDP included.
static void expectDemoServes(int port, int udpPort)
{
    const std::string status = testsupport::httpExchange(port, "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status.rfind("HTTP/1.1 200 OK", 0), 0u) << status;
    EXPECT_NE(status.find("\"recording\""), std::string::npos) << status;

    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = testsupport::loopback(uint16_t(udpPort));
    const std::string mwv = "$IIMWV,270.0,R,10.0,M,A*0A\r\n";
    const std::string hdt = "$HEHDT,10.0,T*1E\r\n";
    std::string data;
    EXPECT_TRUE(waitFor([&] {
        sendto(udp, mwv.data(), mwv.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sendto(udp, hdt.data(), hdt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        data = testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\n\r\n");
        return data.find("\"Tick 1s\"") != std::string::npos && data.find("\"MWV_AWA\"") != std::string::npos &&
               data.find("\"HDT_Reciprocal\"") != std::string::npos && data.find("\"Replay_SOG\"") != std::string::npos;
    }, 15000)) << data;
    close(udp);
}

TEST_F(Corvane, DemoServesItsValuesOverHttp)
{
    const int udpPort = testsupport::freePort();
    ASSERT_TRUE(writeDemo(udpPort));
    const int port = testsupport::freePort();
    m_env["CORVANEAPP_PORT"] = std::to_string(port);
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    expectDemoServes(port, udpPort);
    // The line may still be on its way through the pipe.
    EXPECT_TRUE(p.waitErr("Beaufort: Python script successfully compiled")) << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

// `cmake --install` lays out a whole installation root; the installed program
// runs the demo with CORVANE_ROOT alone: its libraries through its run path,
// the sentence plug-ins from lib/nmea.
TEST_F(Corvane, InstalledRootRunsTheDemo)
{
    const std::string root = path("installed");
    const std::string installLog = path("install.log");
    const std::string install = std::string(CORVANE_CMAKE_COMMAND) + " --install '" + CORVANE_BINARY_DIR +
                                "' --prefix '" + root + "' >'" + installLog + "' 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << m_dir.read("install.log");

    for (const char* file : {"bin/corvane", "bin/n2k_testbus_hub", "lib/libn2kstack.so", "lib/libnmea0183.so"})
        EXPECT_EQ(access((root + "/" + file).c_str(), F_OK), 0) << file;
    for (const char* dir : {"resources", "web/public", "conf"}) {
        struct stat st{};
        EXPECT_TRUE(stat((root + "/" + dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << dir;
    }
    size_t plugins = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/lib/nmea"))
        plugins += entry.path().extension() == ".so";
    EXPECT_EQ(plugins, 35u);

    const int udpPort = testsupport::freePort();
    ASSERT_TRUE(writeDemo(udpPort));
    const int port = testsupport::freePort();
    m_env["CORVANEAPP_PORT"] = std::to_string(port);
    m_env["CORVANE_ROOT"] = root;
    m_env["CORVANE_NMEA_PLUGIN_DIR"] = "";
    m_env["LD_LIBRARY_PATH"] = "";
    CorvaneProcess p({"--console"}, m_env, root + "/bin/corvane");
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    expectDemoServes(port, udpPort);

    // Whatever the working process mapped of the project came from the installation root.
    std::ifstream maps("/proc/" + std::to_string(p.workerPids().at(0)) + "/maps");
    std::string line;
    std::set<std::string> mapped;
    while (std::getline(maps, line)) {
        const size_t at = line.find('/');
        if (at != std::string::npos && (line.find("libnmea0183") != std::string::npos ||
                                        line.find("sentence_") != std::string::npos))
            mapped.insert(line.substr(at));
    }
    EXPECT_TRUE(mapped.count(root + "/lib/libnmea0183.so")) << testing::PrintToString(mapped);
    EXPECT_TRUE(mapped.count(root + "/lib/nmea/sentence_iimwv.so")) << testing::PrintToString(mapped);
    for (const std::string& file : mapped)
        EXPECT_EQ(file.rfind(root + "/", 0), 0u) << file;

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(Corvane, FailedDeploymentEndsWorkerWithTwoAndTheSupervisor)
{
    const char* const topologies[] = {
        "[{\"id\": \"a\", \"type\": \"tick\"",                          // not JSON
        "[{\"id\": \"a\", \"type\": \"no such kind\", \"wires\": []}]", // unknown kind
    };
    for (const char* topology : topologies) {
        m_dir.write("conf/corvane.json", topology);
        CorvaneProcess p({"--console"}, m_env);
        EXPECT_EQ(p.wait(), 0);
        std::string log = p.err();
        EXPECT_NE(log.find("Application: failed to deploy"), std::string::npos) << log;
        EXPECT_NE(log.find("APPLICATION ERROR"), std::string::npos) << log;
        EXPECT_EQ(log.find(RUNNING), std::string::npos) << "no event loop after a failed start\n" << log;
        EXPECT_NE(log.find("Bye ! (Application::EXITING)"), std::string::npos) << log;
        EXPECT_NE(log.find("Corvane has exited with exit status 2"), std::string::npos) << log;
        EXPECT_NE(log.find("BREAK"), std::string::npos) << log;
        EXPECT_EQ(p.workerPids().size(), 1u) << "not restarted\n" << log;
    }
}

TEST_F(Corvane, MissingInstallationRootIsAnError)
{
    m_env["CORVANE_ROOT"] = "";
    CorvaneProcess p({"--console"}, m_env);
    EXPECT_EQ(p.wait(), 0);
    std::string log = p.err();
    EXPECT_NE(log.find("CORVANE_ROOT is not set"), std::string::npos) << log;
    EXPECT_NE(log.find("Corvane has exited with exit status 2"), std::string::npos) << log;
}

// A crash goes through the crash handler (exit status 128 + n); a kill has no
// handler and leaves the previous code (none: 0). Either way the parent ends.
TEST_F(Corvane, CrashOrKillOfTheFirstWorkerEndsTheSupervisor)
{
    const std::pair<int, const char*> cases[] = {
        {SIGSEGV, "Corvane has exited with exit status 139"},
        {SIGKILL, "Corvane has died with signal SIGKILL(9)"},
    };
    for (const auto& c : cases) {
        CorvaneProcess p({"--console"}, m_env);
        ASSERT_TRUE(p.waitErr(RUNNING)) << p.err();
        kill(p.workerPids().at(0), c.first);
        EXPECT_EQ(p.wait(), 0);
        std::string log = p.err();
        EXPECT_NE(log.find(c.second), std::string::npos) << log;
        if (c.first == SIGSEGV) {
            EXPECT_NE(log.find("SIGNAL SIGSEGV(11)"), std::string::npos) << log;
        }
        EXPECT_NE(log.find("BREAK"), std::string::npos) << log;
        EXPECT_EQ(p.workerPids().size(), 1u) << log;
    }
}

TEST_F(Corvane, DebugRunsOneUnsupervisedProcess)
{
    {
        CorvaneProcess p({"--debug", "--console"}, m_env);
        ASSERT_TRUE(p.waitErr(RUNNING)) << p.err();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0);
        std::string log = p.err();
        EXPECT_EQ(log.find("Corvane has pid"), std::string::npos) << log;
        EXPECT_EQ(log.find("CORVANE supervisor -> EXIT"), std::string::npos) << log;
        EXPECT_NE(log.find("Bye ! (Application::EXITING)"), std::string::npos) << log;
    }
    m_dir.write("conf/corvane.json", "[{");
    CorvaneProcess failing({"--debug", "--console"}, m_env);
    EXPECT_EQ(failing.wait(), 2) << "the body's code is the process's status\n" << failing.err();
}

// Without --console the working process's lines go to the log collector
// between connecting and disconnecting; the supervisor's stay on stderr.
TEST_F(Corvane, WithoutConsoleTheWorkerLogsToTheCollector)
{
    CorvaneProcess p({}, m_env);
    ASSERT_TRUE(p.waitErr("corvane started")) << p.err();
    // No line tells that the loop runs; a quit request that comes earlier is
    // kept until it does.
    usleep(500000);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    std::string log = p.err();
    EXPECT_NE(log.find("CORVANE START"), std::string::npos) << log;
    EXPECT_EQ(log.find("STARTING APPLICATION"), std::string::npos) << log;
    EXPECT_EQ(log.find("APPLICATION STOPPED"), std::string::npos) << log;
    EXPECT_NE(log.find("Bye ! (Application::EXITING)"), std::string::npos) << log;
    EXPECT_NE(log.find("Corvane has exited with exit status 0"), std::string::npos) << log;
}

// A unit with recording partitions: mount and umount run from argument
// vectors (a recorder stands first on PATH) and the archive link is made
// without a shell, whatever the directory names hold.
TEST_F(Corvane, RecordingPartitionsMountedLinkedAndUnmounted)
{
    const std::string record = path("commands.txt");
    for (const char* tool : {"mount", "umount"})
        m_dir.write(std::string("bin/") + tool,
                    "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + record + "\nexit 0\n");
    chmod(path("bin/mount").c_str(), 0755);
    chmod(path("bin/umount").c_str(), 0755);
    m_dir.write("tmp/archive_ready", "");
    const std::string archive = path("records/archive;touch pwned");
    m_env["PATH"] = path("bin") + ":" + getenv("PATH");
    m_env["HARDWARE_TYPE"] = "REAL";
    m_env["HARDWARE_DATALOGGER"] = "true";
    m_env["CORVANE_RECORD_ARCHDIR"] = archive;

    for (int run = 0; run < 2; ++run) { // the second run finds the link in place
        CorvaneProcess p({"--console"}, m_env);
        ASSERT_TRUE(p.waitErr(RUNNING)) << p.err();
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(p.err().find("symlink archive error"), std::string::npos) << p.err();
        EXPECT_NE(access((p.cwd() + "/pwned").c_str(), F_OK), 0) << "nothing ran in a shell";
    }
    const std::string expected = "mount LABEL=current\n"
                                 "mount LABEL=archive\n"
                                 "mount -o remount,rw " + m_dir.path() + "/\n"
                                 "mount -o remount,ro " + m_dir.path() + "/\n"
                                 "umount LABEL=current\n"
                                 "umount LABEL=archive\n";
    EXPECT_EQ(m_dir.read("commands.txt"), expected + expected);
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink(path("root/web/public/archive;touch pwned").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), archive);
    std::string klog = kernelLog();
    EXPECT_NE(klog.find("DISKS MOUNTED"), std::string::npos) << klog;
    EXPECT_NE(klog.find("UNMOUNT DISKS"), std::string::npos) << klog;
}

TEST_F(Corvane, ArchiveNotReadyMountsOnlyCurrent)
{
    const std::string record = path("commands.txt");
    m_dir.write("bin/mount", "#!/bin/sh\necho \"mount $*\" >> " + record + "\nexit 1\n");
    chmod(path("bin/mount").c_str(), 0755);
    m_dir.write("bin/umount", "#!/bin/sh\nexit 0\n");
    chmod(path("bin/umount").c_str(), 0755);
    m_env["PATH"] = path("bin") + ":" + getenv("PATH");
    m_env["HARDWARE_TYPE"] = "REAL";
    m_env["HARDWARE_DATALOGGER"] = "true";
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr(RUNNING)) << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(m_dir.read("commands.txt"), "mount LABEL=current\n");
    std::string log = p.err();
    EXPECT_NE(log.find("mount current error"), std::string::npos) << log;
    EXPECT_NE(log.find("mountMmc: archive not ready"), std::string::npos) << log;
}

// Recording tried on a development machine or a virtual machine: the
// partition commands would mount and remount that machine's own file systems
// (its root read-only), so none runs; one line says so, and the archive is
// linked and ready as on the unit.
TEST_F(Corvane, OffTheUnitNoPartitionIsMountedOrRemounted)
{
    const std::string record = path("commands.txt");
    for (const char* tool : {"mount", "umount"}) {
        m_dir.write(std::string("bin/") + tool, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + record + "\n");
        chmod(path(std::string("bin/") + tool).c_str(), 0755);
    }
    m_dir.write("tmp/archive_ready", "");
    const std::string archive = path("records/archive");
    m_env["PATH"] = path("bin") + ":" + getenv("PATH");
    m_env["HARDWARE_DATALOGGER"] = "true";
    m_env["CORVANE_RECORD_ARCHDIR"] = archive;
    for (const char* type : {"", "VM", "HOST"}) {
        m_env["HARDWARE_TYPE"] = type;
        CorvaneProcess p({"--console"}, m_env);
        ASSERT_TRUE(p.waitErr(RUNNING)) << p.err();
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(), 0);
        const std::string log = p.err();
        EXPECT_EQ(testsupport::occurrences(
                      log, "mountMmc: not on the unit (HARDWARE_TYPE is not REAL): no mount, remount or umount is run"),
                  1u)
            << type << "\n" << log;
        EXPECT_EQ(log.find("symlink archive error"), std::string::npos) << type << "\n" << log;
    }
    EXPECT_NE(access(record.c_str(), F_OK), 0) << m_dir.read("commands.txt");
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink(path("root/web/public/archive").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), archive);
    EXPECT_EQ(kernelLog().find("DISKS"), std::string::npos) << kernelLog();
}

// A power cut with HALT_IF_LOW_BATT: the devices are switched off, the worker
// ends with 3, the supervisor waits and starts a new one, which waits for the
// capacitor before starting.
TEST_F(Corvane, PowerCutRestartsAfterTheWait)
{
    constexpr unsigned LOWBATT = 60, STATC = 61, LATCH = 62, RADAR = 88;
    auto gpio = [&](unsigned pin) { return "sys/class/gpio/gpio" + std::to_string(pin) + "/value"; };
    m_dir.write("sys/class/gpio/export", "");
    for (unsigned pin : {LATCH, 494u, 495u})
        m_dir.write(gpio(pin), "0");
    // The radar starts switched off: the unit itself switches it on.
    m_dir.write(gpio(RADAR), "1");
    m_dir.write(gpio(LOWBATT), "1");
    m_dir.write(gpio(STATC), "1");
    for (unsigned pin : {LOWBATT, STATC, LATCH, RADAR, 494u, 495u}) {
        m_dir.write("sys/class/gpio/gpio" + std::to_string(pin) + "/direction", "in\n");
        m_dir.write("sys/class/gpio/gpio" + std::to_string(pin) + "/edge", "none\n");
    }
    m_env["HARDWARE_JSON"] = m_dir.write("hardware.json", R"({
      "lowbatt": {"gpio": "60", "statc": "61", "latch": "62"},
      "pwr_gpios": [{"name": "radar", "gpio": {"88": "1"}}]})");
    m_env["HALT_IF_LOW_BATT"] = "true";
    m_env["CORVANE_TEST_POWER_CUT_WAIT_MS"] = "600";

    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr(RUNNING)) << p.err();
    EXPECT_EQ(m_dir.read(gpio(RADAR)).substr(0, 1), "0") << "radar on (off level 1)";

    m_dir.write(gpio(LOWBATT), "0");
    ASSERT_TRUE(p.waitErr("Power cut -> wait, then attempt restart")) << p.err();
    EXPECT_EQ(m_dir.read(gpio(RADAR)).substr(0, 1), "1") << "radar switched off";
    ASSERT_TRUE(p.waitErr("Corvane has pid", 20000, 2)) << p.err();
    std::string log = p.err();
    long long waited = testsupport::stampMs(log, "Corvane has pid", 1) - testsupport::stampMs(log, "Power cut -> wait");
    if (waited < 0)
        waited += 86400000; // across midnight
    EXPECT_GE(waited, 600) << "restarted before the wait\n" << log;
    EXPECT_NE(log.find("Bye ! (Application::LOWBATT)"), std::string::npos) << log;
    EXPECT_NE(log.find("Corvane has exited with exit status 3"), std::string::npos) << log;

    // The new worker holds until the capacitor is charged again.
    usleep(300000);
    EXPECT_EQ(testsupport::occurrences(p.err(), RUNNING), 1u) << p.err();
    m_dir.write(gpio(LOWBATT), "1");
    ASSERT_TRUE(p.waitErr(RUNNING, 20000, 2)) << p.err();
    EXPECT_EQ(m_dir.read(gpio(RADAR)).substr(0, 1), "0") << "radar back on";

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.err().find("BREAK"), std::string::npos) << p.err();
    // Each worker waited for the power and said so on the kernel log.
    EXPECT_EQ(testsupport::occurrences(kernelLog(), "WAITING CAPACITOR AND POWER UP..."), 2u) << kernelLog();
    EXPECT_EQ(p.err().find("No power supervision"), std::string::npos) << p.err();
}

// The NMEA 2000 database is read before deployment; without it the unit
// still starts and says why no message is known.
TEST_F(Corvane, NmeaDatabaseReadAtStartOrItsAbsenceLogged)
{
    const std::string database = path("root/resources/N2KdatabaseSorted.xml");
    {
        CorvaneProcess p({"--console"}, m_env);
        ASSERT_TRUE(p.waitErr(RUNNING)) << p.err();
        EXPECT_NE(p.err().find("WARNING, NMEA 2000 database " + database + " not found: no NMEA 2000 message is known"),
                  std::string::npos)
            << p.err();
        EXPECT_NE(p.err().find("APPLICATION STARTED"), std::string::npos) << p.err();
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(), 0);
    }
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/n2k-app-layer/n2k-xml-parser/data/export/stack_table.xml");
    std::stringstream content;
    content << in.rdbuf();
    m_dir.write("root/resources/N2KdatabaseSorted.xml", content.str());
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr(RUNNING)) << p.err();
    const std::string log = p.err();
    EXPECT_NE(log.find("NMEA 2000 database " + database + ": 13 messages"), std::string::npos) << log;
    EXPECT_LT(log.find("PARSING XML"), log.find("DEPLOYING APPLICATION")) << log;
    // Every line of the start carries the log's time stamp, the database
    // reader's summary too.
    EXPECT_NE(log.find("] - PARSE Pass : "), std::string::npos) << log;
    std::istringstream lines(log.substr(0, log.find("APPLICATION STARTED")));
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind('[', 0), 0u) << "[" << line << "]";
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

// A look-up table and a vector transform fed by a tick: their values reach
// the REST API of the running unit.
TEST_F(Corvane, TableAndVectorValuesReachTheDataApi)
{
    m_dir.write("conf/flap.json", R"({
        "lookUp2D_ID": {"flap": {"axes_id": "a", "x_count": 2, "y_count": 2}},
        "lookUp2D_axis": {"a": [[0, 10], [0, 10]]},
        "lookUp2D_definition": {"flap": [[0, 10], [10, 20]]}})");
    m_dir.write("conf/corvane.json", R"([
        {"id":"t","type":"tick","name":"t","periodms":"20",
         "wires":[[{"node":"lk","targetPort":0},{"node":"lk","targetPort":1},
                   {"node":"vm","targetPort":0},{"node":"vm","targetPort":1}]]},
        {"id":"lk","type":"lookup_2D","name":"lk","frequency":"50","lookupFileName":")" +
                                        path("conf/flap.json") + R"(",
         "lookupID":"flap","mappingX":"count","mappingY":"count","mappingVal":"flapAngle","wires":[]},
        {"id":"vm","type":"vector_man","name":"vm","frequency":"50","mappingVectX":"count",
         "mappingVectY":"count","mappingVectZ":"count","mappingOutVect":"acc","rotationOrder":"1",
         "xOffset":"-1","xMult":"0","yMult":"1","zMult":"1","wires":[]}])");
    const int port = testsupport::freePort();
    m_env["CORVANEAPP_PORT"] = std::to_string(port);
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    std::string data;
    std::map<std::string, std::string> values;
    // The count passes 10 within a second: the table gives its corner value;
    // the vector's y and z follow the count (equal when read between two of
    // its steps), its x has a zero factor.
    EXPECT_TRUE(waitFor([&] {
        data = testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\n\r\n");
        size_t body = data.find("\r\n\r\n");
        Json::Value root;
        std::istringstream in(body == std::string::npos ? std::string() : data.substr(body + 4));
        Json::CharReaderBuilder b;
        std::string errs;
        if (!Json::parseFromStream(b, in, &root, &errs) || !root.isArray())
            return false;
        values.clear();
        for (const Json::Value& v : root)
            if (v.isObject() && (v["nodeId"] == "lk" || v["nodeId"] == "vm"))
                values[v["name"].asString()] = v["value"].asString();
        return values["flapAngle"] == "20.0" && values["acc.x"] == "0.0" && strtod(values["acc.y"].c_str(), nullptr) > 10 &&
               values["acc.y"] == values["acc.z"];
    }, 15000)) << data;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}


// The wind chain on the running unit: masthead wind, boat speed, leeway,
// course, mast rotation and tide from NMEA 0183 over UDP, through
// calibration, mast rotation, true, apparent and ground wind; the values the
// data API shows match a peer's own computation.
TEST_F(Corvane, WindChainFromNmeaSentencesMatchesThePeer)
{
    const int udpPort = testsupport::freePort();
    m_dir.write("conf/corvane.conf", R"({"DefaultDecimals":{"display":4}})");
    m_dir.write("conf/corvane.json", R"([
        {"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpPort) + R"(",
         "wires":[[{"node":"nmea","targetPort":0}]]},
        {"id":"nmea","type":"nmea0183_decoder","name":"nmea","sentences":["MWV","VHW","XDR"],
         "wires":[[{"node":"cal","targetPort":0}],
                  [{"node":"tw","targetPort":2},{"node":"aw","targetPort":2}],
                  [{"node":"rot","targetPort":1},{"node":"tw","targetPort":1},{"node":"aw","targetPort":1},
                   {"node":"gw","targetPort":1}]]},
        {"id":"cal","type":"wind_calibrate","name":"cal","Angle":"MWV_AWA","Speed":"MWV_AWS",
         "SpeedLinType":"Linear","MW_AngleOff":"2","MW_SpeedOff":"0.2","MW_SpeedGain":"1.05",
         "wires":[[{"node":"rot","targetPort":0}]]},
        {"id":"rot","type":"wind_mastrot","name":"rot","revision":11,"MHU_angle":"Angle","MHU_speed":"Speed",
         "RotatingMastAngle":"XDR_MASTROT","wires":[[{"node":"tw","targetPort":0}]]},
        {"id":"tw","type":"wind_true","name":"tw","revision":11,"CMW_angle":"MW_angle","CMW_speed":"MW_speed",
         "Leeway":"XDR_LEEWAY","Course":"XDR_COURSE","BoatSpeed":"VHW_Speed_kn",
         "wires":[[{"node":"aw","targetPort":0},{"node":"gw","targetPort":0}]]},
        {"id":"aw","type":"wind_apparent","name":"aw","revision":11,"TWA_undamp":"TWA_orig",
         "TWS_undamp":"TWS_orig","Leeway":"XDR_LEEWAY","BoatSpeed":"VHW_Speed_kn","wires":[]},
        {"id":"gw","type":"wind_ground","name":"gw","revision":11,"TWD_disp":"TWD_orig","TWS_disp":"TWS_orig",
         "TideSet":"XDR_TIDESET","TideRate":"XDR_TIDERATE","wires":[]}])");
    m_env["CORVANE_NMEA_PLUGIN_DIR"] = std::string(CORVANE_BINARY_DIR) + "/plugins";
    const int port = testsupport::freePort();
    m_env["CORVANEAPP_PORT"] = std::to_string(port);
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    const char* const allNodes[] = {"udp", "nmea", "cal", "rot", "tw", "aw", "gw"};
    const std::set<std::string> angles = {"Angle", "MW_angle", "TWA_orig", "TWD_orig", "AWA_undamp", "GW_direction"};
    // Masthead speed in knots, then in metres per second.
    for (const char* unit : {"knots", "mps"}) {
        std::string raw, mismatch;
        bool matched = waitFor([&] {
            // Each run of the peer sends one round of sentences and prints
            // what the stages must show.
            const std::string cmd = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/wind_peer.py " +
                                    std::to_string(udpPort) + " " + unit;
            FILE* peer = popen(cmd.c_str(), "r");
            if (!peer)
                return false;
            std::string text;
            char buf[512];
            while (size_t n = fread(buf, 1, sizeof buf, peer))
                text.append(buf, n);
            if (pclose(peer) != 0)
                return false;
            Json::Value expected;
            std::istringstream in(text);
            Json::CharReaderBuilder b;
            std::string errs;
            if (!Json::parseFromStream(b, in, &expected, &errs) || !expected.isObject())
                return false;
            auto values = testsupport::dataValues(port, raw);
            mismatch = testsupport::dataMismatches(values, expected, angles, [](const std::string&) { return 0.05; });
            return mismatch.empty();
        }, 20000);
        EXPECT_TRUE(matched) << unit << "\n" << mismatch << raw;
    }

    std::string nodes;
    EXPECT_TRUE(waitFor([&] {
        nodes = testsupport::httpExchange(port, "GET /api/v1/nodes HTTP/1.1\r\nHost: x\r\n\r\n");
        size_t body = nodes.find("\r\n\r\n");
        Json::Value root;
        std::istringstream in(body == std::string::npos ? std::string() : nodes.substr(body + 4));
        Json::CharReaderBuilder b;
        std::string errs;
        if (!Json::parseFromStream(b, in, &root, &errs) || !root.isArray())
            return false;
        size_t operational = 0;
        for (const Json::Value& n : root)
            for (const char* id : allNodes)
                if (n.isObject() && n["id"] == id && n["state"] == "OPERATIONAL")
                    ++operational;
        return operational == sizeof allNodes / sizeof allNodes[0];
    }, 5000)) << nodes;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}
