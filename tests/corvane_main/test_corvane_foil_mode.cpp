// The real corvane binary with both foil mode kinds fed by a "python_function"
// that reads the sensor and button states from the datagrams a python3 peer
// sends to "udp_in". The modes are sampled on /api/v1/data in the middle of
// each interval; a second "python_function" counts the messages each node
// sends.
#include "FoilPeerUnit.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// "k=v k=v ..." to integer values; every key of the datagram is sent.
const char* const PARSE = "d = {}\n"
                          "for kv in bytes(msg['data']).decode().split():\n"
                          "    k, v = kv.split('=')\n"
                          "    d[k] = int(v)\n"
                          "rep = d\n";

using foilunit::link;
using foilunit::node;

// fm1 ("cat_tfoil_mode") reads pd1, pb, sd, sb; fm2 ("cat_tfoil_mode_2B")
// reads pd2, pbd, pbu, sd, sbd, sbu. r0 to r3 are refused for their
// frequency.
std::string topology(int udpPort)
{
    Json::Value all(Json::arrayValue);
    Json::Value u = node("u", "udp_in");
    u["localport"] = std::to_string(udpPort);
    u["wires"][0].append(link("parse", 0));
    all.append(u);

    Json::Value parse = node("parse", "python_function");
    parse["func"] = PARSE;
    parse["outputs"] = 1;
    Json::Value seen = node("seen", "python_function");
    seen["func"] = foilunit::SEEN;
    seen["outputs"] = 1;

    auto foil = [&](const std::string& id, const char* type, const std::string& suffix, const char* frequency) {
        Json::Value n = node(id, type);
        if (frequency)
            n["frequency"] = frequency;
        n["dropingTimeOut"] = "2";
        n["risingTimeOut"] = "1.5";
        n["foilDownDelay"] = "1";
        n["foilHelpingDuration"] = "1.5";
        n["mappingPortFoilModeInt"] = "pm" + suffix;
        n["mappingPortFoilModeString"] = "pt" + suffix;
        n["mappingStbdFoilModeInt"] = "sm" + suffix;
        n["mappingStbdFoilModeString"] = "st" + suffix;
        n["wires"][0].append(link("seen", 0));
        return n;
    };
    Json::Value fm1 = foil("fm1", "cat_tfoil_mode", "1", "10");
    fm1["mappingPortFoilDown"] = "pd1";
    fm1["mappingPortFoilButton"] = "pb";
    fm1["mappingStbdFoilDown"] = "sd";
    fm1["mappingStbdFoilButton"] = "sb";
    // One datagram reaches a node as one message per port, and its timer may
    // step between two of them. The buttons are wired first so that a
    // release with a sensor change never steps on the new sensor with the
    // button still held (a lowering or a helping that no one pressed).
    for (int i : {1, 3, 0, 2})
        parse["wires"][0].append(link("fm1", i));
    all.append(fm1);

    Json::Value fm2 = foil("fm2", "cat_tfoil_mode_2B", "2", "10");
    fm2["mappingPortFoilDown"] = "pd2";
    fm2["mappingPortFoilButtonDown"] = "pbd";
    fm2["mappingPortFoilButtonUp"] = "pbu";
    fm2["mappingStbdFoilDown"] = "sd";
    fm2["mappingStbdFoilButtonDown"] = "sbd";
    fm2["mappingStbdFoilButtonUp"] = "sbu";
    fm2["mappingActiveFoilModeInt"] = "am2";
    fm2["mappingActiveFoilModeString"] = "at2";
    for (int i : {1, 2, 4, 5, 0, 3})
        parse["wires"][0].append(link("fm2", i));
    all.append(fm2);

    const char* const refused[] = {nullptr, "0", "-5", "abc"};
    for (int i = 0; i < 4; ++i) {
        const std::string id = "r" + std::to_string(i);
        Json::Value r = foil(id, i % 2 ? "cat_tfoil_mode_2B" : "cat_tfoil_mode", "_" + id, refused[i]);
        r["mappingPortFoilDown"] = "pd1";
        for (int port = 0; port < (i % 2 ? 6 : 4); ++port)
            parse["wires"][0].append(link(id, port));
        all.append(r);
    }
    all.append(parse);
    all.append(seen);
    Json::StreamWriterBuilder b;
    return Json::writeString(b, all);
}

class CorvaneFoilMode : public foilunit::FoilPeerTest
{
protected:
    // The states the peer sends from now on (written whole, then renamed).
    void send(const std::map<std::string, int>& changes)
    {
        for (const auto& kv : changes)
            m_values[kv.first] = kv.second;
        std::string text;
        for (const auto& kv : m_values)
            text += kv.first + "=" + std::to_string(kv.second) + " ";
        writeStates(text);
    }
    std::string modes()
    {
        std::map<std::string, std::string> d = data();
        return d["pt1"] + "|" + d["st1"] + "|" + d["pt2"] + "|" + d["st2"] + "|" + d["at2"];
    }
    bool waitModes(const std::string& want, int ms = 10000)
    {
        return waitFor([&] { return modes() == want; }, ms);
    }
    // The modes at `ms` after `from` (monotonic ms); false when the unit
    // answered after `before` ms, too late to tell (a loaded machine).
    bool modesAt(uint64_t from, uint64_t ms, uint64_t before, std::string& out)
    {
        waitFor([&] { return testsupport::nowMs() >= from + ms; }, int(ms) + 1000);
        out = modes();
        return testsupport::nowMs() < from + before;
    }
    double count(const std::string& name)
    {
        return testsupport::dataValue(m_port, "seen_" + name);
    }

    std::map<std::string, int> m_values{{"pd1", 1}, {"pd2", 1}, {"pb", 0}, {"pbd", 0}, {"pbu", 0},
                                        {"sd", 0},  {"sb", 0},  {"sbd", 0}, {"sbu", 0}};
};

} // namespace

TEST_F(CorvaneFoilMode, ModesFromDatagramsOnTheRealUnit)
{
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topology(m_udpPort)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    startPeer("10");

    // Before any datagram: WARNING, and no message from either node.
    ASSERT_TRUE(waitFor([&] { return state("fm1") == "WARNING port foil down not defined"; })) << state("fm1");
    ASSERT_TRUE(waitFor([&] { return state("fm2") == "WARNING port foil down N/A"; })) << state("fm2");
    EXPECT_TRUE(std::isnan(count("pm1")));
    EXPECT_TRUE(std::isnan(count("pm2")));
    EXPECT_EQ(modes(), "||OFF|OFF|NONE");
    const char* const refused[] = {"''", "'0'", "'-5'", "'abc'"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(state("r" + std::to_string(i)),
                  std::string("ERROR Invalid frequency ") + refused[i] + ", expected a positive number of Hz");

    // Port down, starboard up.
    send({});
    ASSERT_TRUE(waitModes("PF ON|SF OFF|ON|OFF|PORT")) << modes();
    // The node writes its modes before it sets its state.
    EXPECT_TRUE(waitFor([&] { return state("fm1") == "OPERATIONAL "; })) << state("fm1");

    // Presses, each followed by a release, and the modes that the timers
    // keep until half their time, then the ones they end in by the sensor.
    struct Phase {
        const char* what;
        std::map<std::string, int> press, release;
        const char* timed;     // from the press to the middle of the timer
        uint64_t middleMs;     // from the release
        uint64_t earliestEnd;  // ms from the release: the timer's length less a step
        const char* end;
    };
    const Phase phases[] = {
        {"raising and helping end on", {{"pb", 1}, {"pbd", 1}}, {{"pb", 0}, {"pbd", 0}},
         "PF RISING|SF OFF|HELPING|OFF|PORT", 750, 1400, "PF ON|SF OFF|ON|OFF|PORT"},
        {"raising and helping, the sensor up meanwhile, end off", {{"pb", 1}, {"pbd", 1}},
         {{"pb", 0}, {"pbd", 0}, {"pd1", 0}, {"pd2", 0}}, "PF RISING|SF OFF|HELPING|OFF|PORT", 750, 1400,
         "PF OFF|SF OFF|OFF|OFF|NONE"},
        {"a lowering never down ends off at its time-out", {{"pb", 1}, {"pbd", 1}}, {{"pb", 0}, {"pbd", 0}},
         "PF DROPING|SF OFF|DROPING|OFF|NONE", 1000, 1900, "PF OFF|SF OFF|OFF|OFF|NONE"},
        {"a lowering down ends on after the down delay", {{"pb", 1}, {"pbd", 1}},
         {{"pb", 0}, {"pbd", 0}, {"pd1", 1}, {"pd2", 1}}, "PF DROPING|SF OFF|DROPING|OFF|NONE", 500, 1000,
         "PF ON|SF OFF|ON|OFF|PORT"},
    };
    for (const Phase& p : phases) {
        send(p.press);
        ASSERT_TRUE(waitModes(p.timed)) << p.what << ": " << modes();
        send(p.release);
        const uint64_t released = testsupport::nowMs();
        std::string middle;
        if (modesAt(released, p.middleMs, p.earliestEnd, middle))
            EXPECT_EQ(middle, p.timed) << p.what;
        else
            std::printf("%s: the middle sample came too late to tell\n", p.what);
        ASSERT_TRUE(waitModes(p.end)) << p.what << ": " << modes();
    }

    // An invalid port sensor on fm1 only: it warns and sends nothing, its
    // outputs keep their values, while fm2 goes on sending.
    send({{"pd1", 2}, {"pd2", 0}});
    ASSERT_TRUE(waitFor([&] { return state("fm1") == "WARNING port foil down not defined"; })) << state("fm1");
    ASSERT_TRUE(waitModes("PF ON|SF OFF|OFF|OFF|NONE")) << modes();
    const double sent1 = count("pm1"), sent2 = count("pm2");
    ASSERT_TRUE(waitFor([&] { return count("pm2") >= sent2 + 10; })) << count("pm2");
    EXPECT_EQ(count("pm1"), sent1);
    EXPECT_EQ(modes(), "PF ON|SF OFF|OFF|OFF|NONE");
    send({{"pd1", 0}});
    ASSERT_TRUE(waitModes("PF OFF|SF OFF|OFF|OFF|NONE")) << modes();
    EXPECT_TRUE(waitFor([&] { return state("fm1") == "OPERATIONAL "; })) << state("fm1");
    EXPECT_GT(count("pm1"), sent1);

    // The refused nodes never sent anything.
    const std::map<std::string, std::string> d = data();
    for (const auto& kv : d)
        EXPECT_FALSE(kv.first.rfind("seen_", 0) == 0 && kv.first.find("_r", 5) != std::string::npos) << kv.first;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(state("r" + std::to_string(i)).rfind("ERROR ", 0), 0u) << i;

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}
