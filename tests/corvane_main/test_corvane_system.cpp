// The real corvane binary on a board tree whose counters advance at fixed
// rates while it runs (a writer thread replaces the files every 10 ms):
// two cores at 25 % and 88 %, eth0 at 100 kB/s, can0 at 60 % of 250 kbit/s.
// The "SYSTEM" node the deployer adds shows them on /api/v1/data.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Ticks per second per core, high so that a 2 s interval holds many.
constexpr double HZ = 10000.0;

void replace(const TempDir& dir, const std::string& rel, const std::string& text)
{
    const std::string path = dir.write(rel + ".new", text);
    rename(path.c_str(), (dir.path() + "/" + rel).c_str());
}

std::string statLine(const char* label, uint64_t active, uint64_t idle)
{
    char line[256];
    snprintf(line, sizeof line, "%s %llu 0 0 %llu 0 0 0 0 0 0\n", label, (unsigned long long)active,
             (unsigned long long)idle);
    return line;
}

void writeBoard(const TempDir& dir, double t)
{
    const uint64_t a0 = uint64_t(0.25 * HZ * t) + 1000, i0 = uint64_t(0.75 * HZ * t) + 1000;
    const uint64_t a1 = uint64_t(0.88 * HZ * t) + 1000, i1 = uint64_t(0.12 * HZ * t) + 1000;
    replace(dir, "proc/stat",
            statLine("cpu", a0 + a1, i0 + i1) + statLine("cpu0", a0, i0) + statLine("cpu1", a1, i1) + "intr 0\n");
    const unsigned long long eth = 1000 + (unsigned long long)(102400.0 * t);
    const unsigned long long can = 10 + (unsigned long long)(0.6 * 1953.125 * t);
    char dev[512];
    snprintf(dev, sizeof dev,
             "Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame compressed multicast|...\n"
             "  eth0: %llu 10 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
             "  can0: 0 %llu 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
             eth, can);
    replace(dir, "proc/net/dev", dev);
}

} // namespace

TEST(CorvaneSystem, BoardFiguresOnTheDataApi)
{
    TempDir dir;
    const int port = testsupport::freePort();
    auto env = testsupport::unitEnvironment(dir, port, R"([])");
    dir.write("sys/class/thermal/thermal_zone0/temp", "45000\n");
    dir.write("proc/meminfo", "MemTotal: 1000000 kB\nMemAvailable: 600000 kB\n");
    const auto t0 = std::chrono::steady_clock::now();
    auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    writeBoard(dir, 0.0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            writeBoard(dir, now());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join()
        {
            stop = true;
            t.join();
        }
    } join{stop, writer};

    CorvaneProcess unit({"--console"}, env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    auto shown = [&] {
        std::map<std::string, double> out;
        std::string raw;
        for (const Json::Value& e : testsupport::dataEntries(port, raw))
            if (e.isObject() && e["group"].asString() == "SYSTEM")
                out[e["name"].asString()] =
                    e["value"].isString() ? strtod(e["value"].asString().c_str(), nullptr) : e["value"].asDouble();
        return out;
    };
    // The third evaluation (two intervals measured) comes about 6 s after the start.
    std::map<std::string, double> v;
    ASSERT_TRUE(waitFor(
        [&] {
            v = shown();
            return v.count("System uptime") && v["System uptime"] >= 4;
        },
        30000))
        << unit.err();
    EXPECT_NEAR(v["CPU 1"], 25.0, 2.0);
    EXPECT_NEAR(v["CPU 2"], 88.0, 2.0);
    EXPECT_NEAR(v["CPU Total"], 56.5, 2.0);
    // Rates over the unit's 2 s interval of counters the writer renews every
    // 10 ms: what the unit reads is as old as the writer is late, which a
    // loaded machine makes up to a few hundred milliseconds at either end of
    // the interval, so a rate may be off either way by up to some 15 %.
    EXPECT_NEAR(v["Ethernet"], 100.0, 15.0);
    EXPECT_NEAR(v["Bus Load Can 2"], 60.0, 9.0);
    EXPECT_EQ(v["Num CPU"], 2.0);
    EXPECT_NEAR(v["CPU Temperature"], 45.0, 1e-3);
    EXPECT_NEAR(v["Mem Usage"], 40.0, 1e-3);
    EXPECT_EQ(v["Status_Cpu2"], 7.0);
    EXPECT_EQ(v["Status_Can2"], 3.0);
    EXPECT_EQ(v["System status"], 7.0);
    std::string state;
    for (const Json::Value& n : testsupport::httpGetJson(port, "/api/v1/nodes"))
        if (n.isObject() && n["name"].asString() == "SYSTEM")
            state = n["state"].asString() + " " + n["stateReason"].asString();
    EXPECT_EQ(state, "OPERATIONAL ");
}

// An idle unit (one "tick", 45 C, 20 % of memory in use) whose web server
// publishes on its nominal deadlines: a pass exactly on time is normal, so
// an evaluation shows "Web refresh" 0 with "Status_WebRefresh" 1 and no web
// refresh alarm. A loaded machine may delay a pass past a threshold; each
// evaluation's status then follows the gap it measured.
TEST(CorvaneSystem, IdleUnitPublishesOnTimeWithoutAlarm)
{
    TempDir dir;
    const int port = testsupport::freePort();
    auto env = testsupport::unitEnvironment(
        dir, port, R"([{"id":"tick","type":"tick","name":"tick","periodms":"1000","wires":[[]]}])");
    dir.write("sys/class/thermal/thermal_zone0/temp", "45000\n");
    dir.write("proc/meminfo", "MemTotal: 1000000 kB\nMemAvailable: 800000 kB\n");
    dir.write("proc/stat", statLine("cpu", 1000, 100000) + statLine("cpu0", 1000, 100000));
    dir.write("proc/net/dev", "Inter-|\n face |\n");

    CorvaneProcess unit({"--console"}, env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    // Each evaluation's "Web refresh" and "Status_WebRefresh" by its "System
    // uptime" (2 s apart). A reading may catch the unit writing them, one
    // old and one new: only a reading that the next one repeats counts.
    struct Seen {
        double uptime = NAN, refresh = NAN, status = NAN;
        bool operator==(const Seen& o) const
        {
            return uptime == o.uptime && refresh == o.refresh && status == o.status;
        }
    };
    std::map<int, Seen> evaluations;
    Seen last;
    ASSERT_TRUE(waitFor(
        [&] {
            std::map<std::string, double> v;
            std::string raw;
            for (const Json::Value& e : testsupport::dataEntries(port, raw))
                if (e.isObject() && e["group"].asString() == "SYSTEM")
                    v[e["name"].asString()] = e["value"].isString() ? strtod(e["value"].asString().c_str(), nullptr)
                                                                    : e["value"].asDouble();
            Seen now;
            if (v.count("System uptime") && v.count("Status_WebRefresh") && v.count("Web refresh"))
                now = {v["System uptime"], v["Web refresh"], v["Status_WebRefresh"]};
            if (std::isfinite(now.uptime) && now == last)
                evaluations[int(now.uptime)] = now;
            last = now;
            if (evaluations.size() >= 10)
                return true;
            // An evaluation every 2 s: a few looks at each are enough.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        },
        120000))
        << unit.err();
    const std::string log = unit.err();
    // The thresholds: up to 1 s between passes (750 ms late) normal, up to
    // 1.5 s a warning, beyond an alarm. 0 is a pass on time, not a missing
    // one (no pass in 2 s, which an idle unit does not do).
    int onTime = 0, alarms = 0;
    for (const auto& e : evaluations) {
        const double refresh = e.second.refresh;
        const double status = refresh > 1250 ? 7 : refresh > 750 ? 3 : 1;
        EXPECT_EQ(e.second.status, status) << "uptime " << e.first << ", web refresh " << refresh;
        onTime += refresh <= 750 && e.second.status == 1;
        alarms += e.second.status == 7;
    }
    EXPECT_GE(onTime, 1);
    // The alarm line goes with an alarm status only; an evaluation this test
    // did not see (the last one may be under way) may have had one.
    const int unseen = evaluations.rbegin()->first / 2 + 2 - int(evaluations.size());
    EXPECT_LE(int(testsupport::occurrences(log, "SYSTEM: Web refresh too long")), alarms + unseen) << log;
}

// A web port another program holds: the unit runs without its API and says
// so once; a server that never started is no slowdown, evaluation after
// evaluation. Each evaluation is told by an alarm line the test brings about
// in turn (the CPU temperature, then the memory, too high), so that no line
// repeats the one before it.
TEST(CorvaneSystem, AWebServerThatNeverStartedIsNoSlowdown)
{
    TempDir dir;
    const int port = testsupport::freePort();
    const int holder = testsupport::tcpListener("0.0.0.0", uint16_t(port));
    ASSERT_GE(holder, 0);
    auto env = testsupport::unitEnvironment(dir, port, R"([])");
    // Either the CPU temperature or the memory usage in alarm.
    auto board = [&](bool hotCpu) {
        replace(dir, "sys/class/thermal/thermal_zone0/temp", hotCpu ? "90000\n" : "40000\n");
        replace(dir, "proc/meminfo", hotCpu ? "MemTotal: 1000000 kB\nMemAvailable: 900000 kB\n"
                                            : "MemTotal: 1000000 kB\nMemAvailable: 50000 kB\n");
    };
    dir.write("sys/class/thermal/thermal_zone0/.keep", "");
    writeBoard(dir, 0.0);
    board(true);
    CorvaneProcess unit({"--console"}, env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    for (size_t round = 1; round <= 2; ++round) {
        board(true);
        ASSERT_TRUE(unit.waitErr("SYSTEM: CPU Temperature too high", 30000, round)) << unit.err();
        board(false);
        ASSERT_TRUE(unit.waitErr("SYSTEM: Mem usage too high", 30000, round)) << unit.err();
    }
    close(holder);
    const std::string log = unit.err();
    EXPECT_EQ(testsupport::occurrences(log, "WebServer: not started, the API is not served"), 1u) << log;
    EXPECT_EQ(testsupport::occurrences(log, "SYSTEM: Web refresh too long"), 0u) << log;
    EXPECT_EQ(testsupport::occurrences(log, "SYSTEM: Slowdown detected"), 0u) << log;
}
