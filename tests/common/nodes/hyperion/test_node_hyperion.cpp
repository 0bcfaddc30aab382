// The "hyperion" node deployed against the interrogator simulator on its
// own loopback address: peak sets become messages, acquisition is switched
// by input and toggle, failed and lost connections send NaN and recover,
// spectra reach the publishing function, and settings and files that are
// wrong leave the node in a clear state.

#include "../CaptureDeployTest.h"
#include "Configuration.h"
#include "HyperionSim.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/UcDataValue.h"
#include "nodes/hyperion/hyperion_config.h"
#include "nodes/hyperion/node_hyperion.h"
#include "nodes/hyperion/thread_hyperion.h"
#include "physical_unit_c.h"
#include "tests/common/support/JsonText.h"
#include "tests/common/support/LoopbackSocket.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

using namespace nodetest;
using deploytest::node;
using hyperionsim::Simulator;

namespace {

// The reason that goes with the ERROR state after a failed attempt. stateIs compares it as a
// whole.
const char* const FAILED = "Failed to establish connection or to init interrogator";

Json::Value parse(const std::string& text)
{
    return testsupport::parseJson(text);
}

// The delays (ms, on the stamps of the log lines) from each line holding
// `from` to the next line holding `to`; the last `from` without a `to`
// after it gives none.
std::vector<long long> loggedDelays(const std::string& log, const std::string& from, const std::string& to)
{
    std::vector<long long> out;
    std::istringstream in(log);
    // -1 means that no `from` line is waiting for its `to`.
    long long since = -1;
    for (std::string line; std::getline(in, line);) {
        int h, m, s, ms;
        // Lines without a stamp at their start are passed over, even when they hold one of the two
        // texts.
        if (sscanf(line.c_str(), "[%d:%d:%d.%d]", &h, &m, &s, &ms) != 4)
            continue;
        // The time of day in milliseconds: 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 =
        // 3723004.
        const long long at = ((h * 60LL + m) * 60 + s) * 1000 + ms;
        // A `to` line counts only while a `from` is waiting, and closes it. A second `from` before
        // any `to` restarts the measure, so a delay runs from the latest one.
        if (since >= 0 && line.find(to) != std::string::npos) {
            const long long day = 24LL * 3600 * 1000;
            // The stamps carry no date. Adding a day and taking the remainder handles midnight:
            // from 23:59:59.900 to 00:00:00.100 is -86399800 + 86400000 = 200 ms.
            out.push_back((at - since + day) % day);
            since = -1;
        } else if (line.find(from) != std::string::npos) {
            since = at;
        }
    }
    return out;
}

// Peaks by optical port; with an SI155 channels 1 and 2 share ports 1, 2, 4.
Json::Value scenario(const std::string& extra = "{}")
{
    // The peaks of port 1 are those of 1.1 and 2.1 together: 1530.5 and 1533.4 fall in windows of
    // channel 1's sensors, 1541 and 1542.5 in those of channel 2's. The configuration's windows
    // tell them apart.
    Json::Value sc = parse(R"({"hardware":"HYP#SI155#A","channels":4,"rate":100,
        "peaks":[{"1":[1530.5,1533.4,1541,1542.5,1560.1],"2":[1550.2,1555.5],"4":[1535]},
                 {"1":[1531,1534,1545,1538],"2":[1548,1557],"4":[1533.5]}]})");
    const Json::Value more = parse(extra);
    // Replaces whole top-level keys and leaves the others: {"rate":200} changes the rate and keeps
    // the peaks, while an extra "peaks" would replace both sets.
    for (const std::string& key : more.getMemberNames())
        sc[key] = more[key];
    return sc;
}

// What the publishing function was handed.
std::mutex g_spectraMutex;
// Pairs of published JSON and node id, oldest first. keepSpectra is a free function with no test
// object to write to, so they are kept here. Each access takes g_spectraMutex, because the node
// may be publishing while a test reads.
std::vector<std::pair<Json::Value, std::string>> g_spectra;

void keepSpectra(const Json::Value& json, const std::string& id)
{
    std::lock_guard<std::mutex> lock(g_spectraMutex);
    g_spectra.emplace_back(json, id);
}

size_t spectraCount()
{
    std::lock_guard<std::mutex> lock(g_spectraMutex);
    return g_spectra.size();
}

// Returns a copy, so the caller can examine it without the lock while newer spectra arrive. It is
// a null value when nothing has been published.
Json::Value lastSpectra()
{
    std::lock_guard<std::mutex> lock(g_spectraMutex);
    return g_spectra.empty() ? Json::Value() : g_spectra.back().first;
}

// Runs a flow with the hyperion node between two capture nodes: "feed" sends to its input and
// "cap" records its output. The helpers wait on or count what can be seen from outside: the node's
// state, its Enable value and the captured messages.
class HyperionTest : public CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        // Must come before a flow is started, since file names in the node's settings are looked
        // up under conf/userfiles of this directory.
        Configuration::setConfDir(m_dir.path() + "/conf");
        // Spectra kept by an earlier test of the process are not this one's.
        std::lock_guard<std::mutex> lock(g_spectraMutex);
        g_spectra.clear();
    }

    // Node "h" reading moi.xml (pointed at `sim`), wired to capture "cap";
    // capture "feed" wired to its input.
    bool startWith(const Simulator& sim, const std::string& settings = "")
    {
        // The file is written before the flow starts, because the node reads it when it is
        // deployed. `settings` is pasted into the node's JSON right after fileName and so has to
        // begin with a comma, as in ,"divider":"25".
        m_dir.write("conf/userfiles/moi.xml", hyperionsim::moiFor(sim.address()));
        return start(R"([{"id":"h","type":"hyperion","name":"hyp","fileName":"moi.xml")" + settings + R"(,
            "wires":[[{"node":"cap","targetPort":0}]]},
          {"id":"cap","type":"capture","name":"cap","wires":[]},
          {"id":"feed","type":"capture","name":"feed","wires":[[{"node":"h","targetPort":0}]]}])");
    }
    // The cast gives null for a node of another type, and the helpers below use the pointer
    // directly, so they need a started flow that has a hyperion node with that id.
    NodeHyperion* hyperion(const std::string& id = "h") { return dynamic_cast<NodeHyperion*>(node(id)); }
    std::string state(const std::string& id = "h")
    {
        NodeHyperion* h = hyperion(id);
        return std::to_string(int(h->getState())) + " " + h->getStateReason();
    }
    // State and reason must both match in the same poll. The state alone would not do: WARNING is
    // used both for "Disabled" and for a refused input.
    bool stateIs(NodeBase::NodeState s, const std::string& reason, int ms = 5000)
    {
        return testsupport::waitFor(
            [&] { return hyperion()->getState() == s && hyperion()->getStateReason() == reason; }, ms);
    }
    // Needs a node whose file was read: after a failed read findUcDataValue("Enable") gives null.
    bool enableValue() { return hyperion()->findUcDataValue("Enable")->asBoolean(); }
    void feed(const std::function<void(NodeData&)>& fill) { sendFrom(node("feed"), fill); }
    // Messages whose every value is NaN.
    size_t nanMessages()
    {
        size_t n = 0;
        for (const Captured& c : capturedOn(0)) {
            // Starts false for a message without numbers, which therefore isn't counted; otherwise
            // one real number is enough to rule the message out.
            bool allNan = !c.numbers.empty();
            for (const auto& v : c.numbers)
                allNan = allNan && std::isnan(v.second);
            n += allNan;
        }
        return n;
    }
    // Messages with a number in T2.
    size_t valueMessages()
    {
        // T2 serves as the probe for a real measurement. has() comes first, so number() is not
        // asked for a value the message lacks.
        size_t n = 0;
        for (const Captured& c : capturedOn(0))
            n += c.has("T2") && !std::isnan(c.number("T2"));
        return n;
    }
};

} // namespace

TEST_F(HyperionTest, PeakSetsBecomeMessagesOfTheWantedTransducers)
{
    Simulator sim("127.0.0.21", scenario());
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    ASSERT_TRUE(startWith(sim, R"(,"unwanted_vars":[{"name":"T4"}])")) << log();
    ASSERT_TRUE(stateIs(NodeBase::OPERATIONAL, "")) << state() << log();
    // Waiting for several value messages makes sure that the one examined below comes from a
    // running stream.
    ASSERT_TRUE(testsupport::waitFor([&] { return valueMessages() >= 5; })) << log();

    // A copy, so messages that arrive during the checks don't disturb it.
    const Captured last = capturedOn(0).back();
    EXPECT_FALSE(last.has("T4")) << "unwanted";
    EXPECT_FALSE(last.has("T9")) << "not active";
    EXPECT_EQ(last.units.at("T1"), PhysicalUnit::MICROSTRAIN);
    EXPECT_EQ(last.units.at("T2"), PhysicalUnit::CELSIUS);
    EXPECT_EQ(last.units.at("T3"), PhysicalUnit::MILLIMETERS);

    // The unwanted transducer is still a known variable; newest first.
    std::string known;
    for (const Json::Value& v : hyperion()->getKnownVariables())
        known += v["name"].asString() + "(" + v["unit"].asString() + ") ";
    // One comparison covers names, order and units. T4 has no unit, hence its empty parentheses.
    EXPECT_EQ(known, "T4() T3(" + std::string(_unitSym(PhysicalUnit::MILLIMETERS)) + ") T2(" +
                         _unitSym(PhysicalUnit::CELSIUS) + ") T1(" + _unitSym(PhysicalUnit::MICROSTRAIN) + ") ");

    // The instrument was set up as the configuration says.
    bool sawActive = false, sawStream = false;
    // The two flags are needed because the checks sit inside the loop: with neither event
    // recorded, nothing in it would fail.
    for (const Json::Value& e : sim.events()) {
        if (e["event"] == "active") {
            sawActive = true;
            // One entry per configured port, in the order of the channel list: 1.1, 1.2, 1.4, 2.1,
            // 2.2, 2.4. The numbers repeat because both channels sit on the same optical ports.
            EXPECT_EQ(e["ports"], parse("[1,2,4,1,2,4]"));
        }
        if (e["event"] == "stream") {
            sawStream = true;
            EXPECT_EQ(e["divider"], 1) << "missing divider";
        }
    }
    EXPECT_TRUE(sawActive && sawStream) << sim.recordText();
    for (const char* line : {"Hyperion: attempting connection at 127.0.0.21", "Hyperion: serial number is SIM-0001",
                             "Hyperion: Available scan speeds [ 1000 5000 ]", "Hyperion: Current scan speed = 1000",
                             "Hyperion: HW model = SI155", "Channel 2, Port 4 -> physicalPort 4",
                             "HYPERION Hyperion-hyp connected"})
        EXPECT_TRUE(logged(line)) << line << "\n" << log();
}

// Switches acquisition by messages and then by toggle(), checking the node's state, its Enable
// value and what the simulator saw of the connection. The keys "off", "n" and "on" differ on
// purpose: the node has to act on the value it receives.
TEST_F(HyperionTest, InputAndToggleSwitchAcquisition)
{
    Simulator sim("127.0.0.22", scenario());
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    ASSERT_TRUE(startWith(sim)) << log();
    ASSERT_TRUE(testsupport::waitFor([&] { return valueMessages() >= 2; })) << log();

    // False on the input: the stream ends and the connection goes.
    feed([](NodeData& d) { d["off"] = false; });
    // The state is waited for before Enable is read, as the message may still be on its way when
    // feed returns.
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Disabled")) << state();
    EXPECT_FALSE(enableValue());
    EXPECT_TRUE(sim.waitCount("stop", 1)) << sim.recordText();
    EXPECT_TRUE(sim.waitCount("closed", 1)) << sim.recordText();

    // A number changes nothing but the state.
    feed([](NodeData& d) { d["n"] = 3.0f; });
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Only boolean are allowed as Enable input")) << state();
    // A rejected number must leave acquisition as it was, here switched off.
    EXPECT_FALSE(enableValue());
    EXPECT_FALSE(hyperion()->acquiring());

    feed([](NodeData& d) { d["on"] = true; });
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "")) << state();
    EXPECT_TRUE(enableValue());
    // The second connection: the first was made at deployment and closed by the false above.
    EXPECT_TRUE(sim.waitCount("connect", 2)) << sim.recordText();

    // Two toggles: off, then on again.
    hyperion()->toggle();
    // Read without waiting: toggle() must have changed the value by the time it returns.
    EXPECT_FALSE(enableValue());
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Disabled")) << state();
    hyperion()->toggle();
    EXPECT_TRUE(enableValue());
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "")) << state();
    // Counted after both toggles, so that messages from before them can't satisfy the wait below.
    const size_t before = valueMessages();
    EXPECT_TRUE(testsupport::waitFor([&] { return valueMessages() > before; })) << log();
}

// Instruments that cannot be used: each attempt fails, sends NaN once and
// is logged once; the instrument put right is connected within a retry.
struct Failure {
    // Becomes the last part of the test's name, where gtest accepts only letters, digits and
    // underscores.
    const char* name;
    // Each case has its own loopback address, so instruments of different cases don't meet.
    const char* address;
    // Laid over the working scenario by scenario(), so a case names just what is wrong with its
    // instrument.
    const char* bad; // scenario keys
    const char* logLine;
};

// Found by gtest through the type's namespace, so it must stay beside Failure. Without it a
// failing case would be printed as raw bytes.
void PrintTo(const Failure& f, std::ostream* os)
{
    *os << f.name;
}

class HyperionFailure : public HyperionTest, public ::testing::WithParamInterface<Failure>
{
};

// Starts the node against an instrument that is wrong in one way, watches several attempts fail,
// then corrects the instrument in place and expects the running node to recover without being
// deployed again.
TEST_P(HyperionFailure, FailedAttemptsSendNanAndRecover)
{
    const Failure f = GetParam();
    Simulator sim(f.address, scenario(f.bad));
    // Refused or not, the first attempt meets the instrument as the case has it.
    if (!scenario(f.bad)["refuse"].asBool()) {
        // ready() is not required of a refusing simulator. For the cases without a "refuse" key
        // the lookup gives null, which reads as false.
        ASSERT_TRUE(sim.ready()) << sim.recordText();
    }
    ASSERT_TRUE(startWith(sim)) << log();
    EXPECT_TRUE(stateIs(NodeBase::ERROR, FAILED)) << state() << log();
    // One NaN message per attempt, every 500 ms.
    ASSERT_TRUE(testsupport::waitFor([&] { return nanMessages() >= 3; })) << log();
    // A failed attempt must not let a measurement through.
    EXPECT_EQ(valueMessages(), 0u);
    EXPECT_TRUE(logged(f.logLine)) << log();
    // Muted after the first failure.
    EXPECT_EQ(testsupport::occurrences(log(), "Hyperion : Exception = "), 1u) << log();
    // At least three attempts have been made by now, one for each NaN message, yet the log
    // mentions the first alone.
    EXPECT_EQ(testsupport::occurrences(log(), "Hyperion: attempting connection at "), 1u) << log();

    // Replaces the whole scenario and not just the bad keys; the simulator keeps its address, so
    // the node finds the corrected instrument where it was already looking.
    sim.set(scenario());
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "", 3000)) << state() << log();
    EXPECT_TRUE(testsupport::waitFor([&] { return valueMessages() >= 1; })) << log();
    // The instrument back (on the simulator's clock): asked again within 1 s.
    if (scenario(f.bad)["refuse"].asBool()) {
        // The simulator starts to listen once, when the refusal ends, so there is one delay to
        // measure.
        const std::vector<double> delays = sim.delays("listening", "connect");
        ASSERT_EQ(delays.size(), 1u) << sim.recordText();
        EXPECT_GE(delays[0], 0.0);
        EXPECT_LT(delays[0], 1.0) << sim.recordText();
    }
}

// The model is taken from the second field of the hardware text: "HYP#SI355#B" has one that isn't
// supported, while "HYP" has no second field, so the log line quotes the text itself.
INSTANTIATE_TEST_SUITE_P(
    Instruments, HyperionFailure,
    ::testing::Values(Failure{"Refused", "127.0.0.23", R"({"refuse":true})", "Connection refused"},
                      Failure{"ScanSpeedZero", "127.0.0.24", R"({"speed":0})", "0:  ScanSpeed is null"},
                      Failure{"UnknownModel", "127.0.0.25", R"({"hardware":"HYP#SI355#B"})",
                              "Hyperion: HW model = SI355"},
                      Failure{"NoModelField", "127.0.0.26", R"({"hardware":"HYP"})", "\"HYP\""}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// The simulator cuts each stream after four peak sets, twenty times over. Each cut must give a NaN
// message and a prompt new connection, and once the cutting stops both values and spectra must
// flow without the watcher having subscribed again.
TEST_F(HyperionTest, DroppedStreamsAreLostConnectionsFollowedByNewOnes)
{
    // A spectrum watcher stays subscribed through every reconnection.
    Simulator sim("127.0.0.27", scenario(R"({"rate":200,"dropAfter":4,"spectrumLength":2000})"));
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    ASSERT_TRUE(startWith(sim)) << log();
    // Set once, before the first awaited drop, and not renewed after a reconnection.
    hyperion()->setSpectrumPublishHandler(&keepSpectra);
    // Twenty drops take a while, each with its own reconnection, hence the longer limit of 30 s.
    ASSERT_TRUE(sim.waitCount("drop", 20, 30000)) << sim.recordText() << log();
    EXPECT_TRUE(logged("HyperionException while in main loop: 1:  connection closed by the interrogator")) << log();
    EXPECT_TRUE(logged("Hyperion Hyperion-hyp main loop exit")) << log();
    EXPECT_GE(nanMessages(), 20u);
    // Each dropped stream is followed by a new connection...
    const std::vector<double> delays = sim.delays("drop", "connect");
    ASSERT_GE(delays.size(), 20u);
    // The newest entry is left out: the stream may have just been cut, with the answering
    // connection still to come.
    for (size_t i = 0; i + 1 < delays.size(); ++i)
        EXPECT_GE(delays[i], 0.0) << i << "\n" << sim.recordText();
    // ...that the node attempts within 1 s of losing the stream, on its own
    // log's stamps: the simulator, busy streaming and cutting spectra, may
    // take its time to accept on a loaded machine.
    const std::vector<long long> retries = loggedDelays(
        log(), "HyperionException while in main loop: 1:  connection closed", "Hyperion: attempting connection at");
    // Also guards the loop below, which would pass without checking anything if the log's wording
    // changed and no pair were found.
    ASSERT_GE(retries.size(), 20u) << log();
    for (size_t i = 0; i < retries.size(); ++i)
        EXPECT_LT(retries[i], 1000) << i << "\n" << log();
    // Every drop is followed by values again.
    sim.change("dropAfter", 0);
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "")) << state();
    // More than five further values means at least six, which a single stream cut after four sets
    // could not supply.
    const size_t values = valueMessages();
    EXPECT_TRUE(testsupport::waitFor([&] { return valueMessages() > values + 5; })) << log();
    EXPECT_TRUE(testsupport::waitFor([&] { return spectraCount() >= 1; })) << log();
    // Ends the subscription before the test does, so that keepSpectra isn't handed spectra that no
    // test is waiting for.
    hyperion()->setSpectrumPublishHandler(nullptr);
}

TEST_F(HyperionTest, SpectraAreCutForTheWatcherAndStopWithIt)
{
    // 20000 samples 0.002 apart cover 40 wavelength units from the start at 1510.
    Simulator sim("127.0.0.28", scenario(R"({"spectrumLength":20000,"spectrumIncr":0.002})"));
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    ASSERT_TRUE(startWith(sim)) << log();
    ASSERT_TRUE(stateIs(NodeBase::OPERATIONAL, "")) << state();
    // Without a handler the node must not ask the instrument for spectra at all.
    EXPECT_EQ(sim.count("spectrum"), 0u) << "nobody watches";

    hyperion()->setSpectrumPublishHandler(&keepSpectra);
    ASSERT_TRUE(testsupport::waitFor([&] { return spectraCount() >= 1; })) << log();
    {
        // The lock is confined to this block: lastSpectra() takes the same mutex, which is not
        // recursive, so holding it further would deadlock.
        std::lock_guard<std::mutex> lock(g_spectraMutex);
        EXPECT_EQ(g_spectra.back().second, "h");
    }
    Json::Value spectra = lastSpectra();
    // Channel 1 port 4 has no sensors: five of the six channels.
    ASSERT_EQ(spectra.size(), 5u) << spectra;
    std::string nums;
    for (const Json::Value& s : spectra)
        nums += s["num"].asString() + " ";
    // The ports of 1.1, 1.2, 2.1, 2.2 and 2.4 in list order. A port used by both channels appears
    // once for each.
    EXPECT_EQ(nums, "1 2 1 2 4 ");
    const Json::Value& info = spectra[1]["spectrumInfo"];
    // 20000 raw samples are thinned to 400 by keeping one in 50, and the increment grows by the
    // same factor, from 0.002 to 0.1.
    ASSERT_EQ(info["data"].size(), 400u) << info;
    EXPECT_DOUBLE_EQ(info["incr"].asDouble(), 50 * 0.002);
    EXPECT_DOUBLE_EQ(info["start"].asDouble(), 1510.0);
    // Every 50th raw sample of port 2 (sample i is (7 i + 2000) mod 65536).
    EXPECT_EQ(info["data"][1].asUInt(), 50u * 7 + 2000);
    // The last point is raw sample 19950: 7 * 19950 + 2000 = 141650, which is 10578 modulo 65536.
    EXPECT_EQ(info["data"][399].asUInt(), (399u * 50 * 7 + 2000) % 65536);
    // The sensors listed at the port's position in the channel list.
    EXPECT_EQ(spectra[0]["fbgs"][1]["name"], "S2") << spectra[0];
    // Port 2 takes the second entry of the list, 1.2 with S3; port 4, checked next, takes the
    // fourth, 2.1, whose first sensor is S4.
    EXPECT_EQ(spectra[1]["fbgs"][0]["name"], "S3") << spectra[1];
    EXPECT_EQ(spectra[4]["fbgs"][0]["name"], "S4") << spectra[4];

    // One sample fewer than the 400 points of a published spectrum. The entry must then come
    // without spectrumInfo but still with its sensors.
    sim.change("spectrumLength", 399);
    ASSERT_TRUE(testsupport::waitFor([&] { return lastSpectra()[0]["spectrumInfo"].isNull(); })) << lastSpectra();
    EXPECT_TRUE(lastSpectra()[0]["fbgs"].isArray());

    // Unsubscribed: no read and no publication while 100 more peak sets
    // (a second at the simulator's rate) go by.
    hyperion()->setSpectrumPublishHandler(nullptr);
    // Taken after the handler is removed, so a round already under way can add at most one
    // publication and, with five ports to read, five reads.
    const size_t published = spectraCount();
    const size_t reads = sim.count("spectrum");
    const size_t values = valueMessages();
    ASSERT_TRUE(testsupport::waitFor([&] { return valueMessages() >= values + 100; })) << log();
    // One round may have been under way.
    EXPECT_LE(spectraCount(), published + 1);
    EXPECT_LE(sim.count("spectrum"), reads + 5);
}

// Deploys three nodes in one flow, each with its own file, simulator and divider, and reads the
// divider from the request that the simulator recorded.
TEST_F(HyperionTest, DividerReachesTheInterrogatorHeldToItsRange)
{
    const char* addresses[] = {"127.0.0.31", "127.0.0.32", "127.0.0.33"};
    const char* settings[] = {R"(,"divider":"0")", R"(,"divider":"20000")", R"(,"divider":"25")"};
    std::vector<std::unique_ptr<Simulator>> sims;
    std::string topology = "[";
    for (int i = 0; i < 3; ++i) {
        sims.emplace_back(new Simulator(addresses[i], scenario()));
        m_dir.write("conf/userfiles/moi" + std::to_string(i) + ".xml", hyperionsim::moiFor(addresses[i]));
        // Gives nodes h0, h1 and h2 with files moi0.xml to moi2.xml. The wires are empty because
        // the requests matter here, not the messages.
        topology += std::string(i ? "," : "") + R"({"id":"h)" + std::to_string(i) +
                    R"(","type":"hyperion","name":"hyp)" + std::to_string(i) + R"(","fileName":"moi)" +
                    std::to_string(i) + R"(.xml")" + settings[i] + R"(,"wires":[[]]})";
    }
    ASSERT_TRUE(start(topology + "]")) << log();
    // 0 is raised to 1, 20000 is cut to 10000, and 25 passes unchanged.
    const int want[] = {1, 10000, 25};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sims[size_t(i)]->waitCount("stream", 1)) << sims[size_t(i)]->recordText() << log();
        for (const Json::Value& e : sims[size_t(i)]->events()) {
            if (e["event"] == "stream") {
                EXPECT_EQ(e["divider"].asInt(), want[i]) << addresses[i];
            }
        }
    }
    EXPECT_TRUE(logged("Hyperion: Output frequency divider = 10000")) << log();
}

TEST(HyperionSettings, DividerIsADecimalIntegerHeldToOneToTenThousand)
{
    // Text and numbers are both accepted, and what is neither, such as "abc" or a list, gives 1.
    // 1e300 has to be limited before it is narrowed to 16 bits, where it would not fit.
    const struct {
        const char* settings;
        uint16_t divider;
    } cases[] = {
        {R"({})", 1},          {R"({"divider":"0"})", 1},     {R"({"divider":"20000"})", 10000},
        {R"({"divider":"7"})", 7}, {R"({"divider":50})", 50},  {R"({"divider":"abc"})", 1},
        {R"({"divider":-5})", 1},  {R"({"divider":1e300})", 10000}, {R"({"divider":[2]})", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NodeHyperion::dividerOf(parse(c.settings)), c.divider) << c.settings;
}

TEST(HyperionPorts, ModelAndChannelCountGiveThePhysicalPort)
{
    // The model is the second field that isn't empty between the # signs: "##X##SI155" has X and
    // then SI155, while "SI155" alone is a first field and so unknown. On an SI255 the channel
    // count matters too: channel 2 port 5 is physical port 4 with 8 channels and 6 with 16. An
    // unknown model gives 255.
    const struct {
        const char* hardware;
        int count;
        uint8_t channel, port;
        ThreadHyperion::HyperionModel model;
        uint8_t physical;
    } cases[] = {
        {"X#SI155#1", 16, 2, 5, ThreadHyperion::SI155, 5},  {"X#SI255#1", 4, 2, 3, ThreadHyperion::SI255, 3},
        {"X#SI255#1", 8, 2, 5, ThreadHyperion::SI255, 4},   {"X#SI255#1", 16, 2, 5, ThreadHyperion::SI255, 6},
        {"X#SI255#1", 8, 1, 1, ThreadHyperion::SI255, 1},   {"X#SI255#1", 16, 4, 16, ThreadHyperion::SI255, 16},
        {"##X##SI155", 4, 1, 2, ThreadHyperion::SI155, 2},  {"X#SI355", 4, 1, 2, ThreadHyperion::UNKNOWN, 255},
        {"SI155", 4, 1, 2, ThreadHyperion::UNKNOWN, 255},   {"", 4, 1, 2, ThreadHyperion::UNKNOWN, 255},
    };
    for (const auto& c : cases) {
        const ThreadHyperion::HyperionModel model = ThreadHyperion::getModel(c.hardware);
        EXPECT_EQ(model, c.model) << c.hardware;
        HyperionConfig::Channel channel;
        channel.logicalChannel = c.channel;
        channel.logicalPort = c.port;
        ThreadHyperion::setPhysicalPort(&channel, model, c.count);
        // The casts make a failure print numbers; gtest would show a uint8_t as a character.
        EXPECT_EQ(int(channel.physicalPort), int(c.physical)) << c.hardware << " " << c.count;
    }
}

// Sets the physical ports by hand and calls getSpectrums directly, without a node or an
// instrument, to see which sensor list each port is given.
TEST(HyperionSpectra, SensorListOfAPortOutsideTheChannelListIsNull)
{
    HyperionConfig config;
    std::stringstream error;
    testsupport::TempDir dir;
    ASSERT_TRUE(config.readConfig(dir.write("moi.xml", hyperionsim::moiFor("127.0.0.1")), error)) << error.str();
    ASSERT_EQ(config.m_channels.size(), 6u);
    // Ports 0, 7 and 255 are outside the six-channel list; port 3 reads
    // its third entry, port 2 its second.
    const uint8_t ports[] = {0, 7, 9, 255, 3, 2};
    for (size_t i = 0; i < 6; ++i)
        config.m_channels[i]->physicalPort = ports[i];
    // The null pointer stands where the instrument would be, so no spectrum can be read and the
    // sensor lists are what remains to check.
    ThreadSpectrum spectrum("Spectrum-test", nullptr, &config, "h");
    const Json::Value spectra = spectrum.getSpectrums();
    // Stopped and joined before the first ASSERT that follows, since a failing ASSERT leaves the
    // function and would destroy a thread that is still running.
    spectrum.stop();
    spectrum.join();
    // Entry 2, channel 1's port 4, has no sensors and is left out along with the 9 it was given.
    // The five results are therefore ports 0, 7, 255, 3 and 2.
    ASSERT_EQ(spectra.size(), 5u) << spectra;
    EXPECT_TRUE(spectra[0]["fbgs"].isNull()) << spectra[0];
    EXPECT_TRUE(spectra[1]["fbgs"].isNull()) << spectra[1];
    EXPECT_EQ(spectra[2]["num"].asUInt(), 255u);
    EXPECT_TRUE(spectra[2]["fbgs"].isNull());
    // The third entry is channel 1's port 4, which has no sensors.
    EXPECT_EQ(spectra[3]["fbgs"], Json::Value(Json::arrayValue)) << spectra[3];
    // Port 2 leads to the second entry, 1.2, although this result belongs to channel 2's port 4.
    EXPECT_EQ(spectra[4]["fbgs"][0]["name"], "S3") << spectra[4];
    EXPECT_TRUE(spectra[0]["spectrumInfo"].isNull()) << "no instrument";
}

// Four nodes that can't be configured: no file name, a missing file, a path that leaves userfiles,
// and an expression that does not compile. Each must keep its error and stay away from the
// network.
TEST_F(HyperionTest, WrongFilesAreLastingErrorsWithoutAcquisition)
{
    // A good file in the wrong place, so that its location is the one thing the node can object
    // to.
    m_dir.write("outside.xml", hyperionsim::moiFor("127.0.0.1"));
    m_dir.write("conf/userfiles/bad.xml", "<Configuration><ModuleConfiguration><IPAddress>10.1.1.1</IPAddress>"
                                          "<Port>1</Port></ModuleConfiguration><Transducers><Transducer><IsActive>true</IsActive>"
                                          "<ID>X</ID><Expression>1 +</Expression></Transducer></Transducers>"
                                          "</Configuration>");
    ASSERT_TRUE(start(R"([
        {"id":"a","type":"hyperion","name":"a","wires":[[]]},
        {"id":"b","type":"hyperion","name":"b","fileName":"nope.xml","wires":[[]]},
        {"id":"c","type":"hyperion","name":"c","fileName":"../../outside.xml","wires":[[]]},
        {"id":"d","type":"hyperion","name":"d","fileName":"bad.xml","wires":[[]]}])"))
        << log();
    const std::string path = m_dir.path() + "/conf/userfiles/nope.xml";
    const struct {
        const char* id;
        std::string reason;
    } cases[] = {
        {"a", "Please specify a MOI config file"},
        {"b", "Unable to open XML file " + path + " --> Failed to read the config file"},
        {"c", "The MOI config file must be in userfiles: ../../outside.xml"},
    };
    for (const auto& c : cases) {
        NodeHyperion* h = hyperion(c.id);
        EXPECT_EQ(h->getState(), NodeBase::ERROR) << c.id;
        EXPECT_EQ(h->getStateReason(), c.reason) << c.id;
        EXPECT_TRUE(h->isStatePermanent()) << c.id;
        // The Enable value and the known variables come with a configuration that was read, so
        // neither exists here.
        EXPECT_EQ(h->findUcDataValue("Enable"), nullptr) << c.id;
        EXPECT_EQ(h->getKnownVariables().size(), 0u) << c.id;
        // Toggling must not start acquisition on a node that has no usable configuration.
        h->toggle();
        EXPECT_FALSE(h->acquiring());
    }
    // Checked in two parts, because the text between them comes from the expression compiler.
    const std::string bad = hyperion("d")->getStateReason();
    EXPECT_EQ(bad.rfind("Compile error: ", 0), 0u) << bad;
    EXPECT_NE(bad.find(" --> Failed to read the config file"), std::string::npos) << bad;
    EXPECT_FALSE(logged("Hyperion: attempting connection")) << log();
}

TEST_F(HyperionTest, SwitchingOffEndsTheWaitForASlowInstrument)
{
    // One peak set every 8 s: switching off does not wait for the next.
    Simulator sim("127.0.0.29", scenario(R"({"rate":0.125})"));
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    ASSERT_TRUE(startWith(sim)) << log();
    // The set sent with the stream's start came before the connection was
    // ready: the thread now waits for the next one.
    ASSERT_TRUE(testsupport::waitFor([&] { return logged("HYPERION Hyperion-hyp connected"); })) << log();
    feed([](NodeData& d) { d["off"] = false; });
    // The limit of 4 s is half the 8 s between peak sets, so this passes only if the wait is cut
    // short and not if the next set happens to end it.
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Disabled", 4000)) << state();
    EXPECT_TRUE(sim.waitCount("stop", 1, 4000)) << sim.recordText();
    // A wait ended by switching off must not be taken for a lost connection, which would also have
    // sent NaN.
    EXPECT_FALSE(logged("Connection lost")) << log();
    EXPECT_EQ(nanMessages(), 0u);
}

// An instrument that answers each request line with the next scripted
// reply (raw bytes) and closes when its script is done; one script per
// connection, connections served one after the other.
class ScriptedInstrument
{
public:
    // Port 0 lets the system choose a free port, which is read back for port(). The thread starts
    // last because it uses both the listener and the scripts, and listening is already on by then,
    // so a client can connect as soon as the constructor returns.
    explicit ScriptedInstrument(std::vector<std::vector<std::string>> scripts) : m_scripts(std::move(scripts))
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in at = testsupport::loopback(0);
        bind(m_listener, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        listen(m_listener, 4);
        m_port = testsupport::portOf(m_listener);
        m_thread = std::thread([this] {
            for (const std::vector<std::string>& script : m_scripts)
                serve(script);
        });
    }
    // shutdown wakes a thread blocked in accept, and the listener is closed after the join, so the
    // thread never works on a closed descriptor. The join also waits for a connection still being
    // served, so a client must be destroyed first; declaring it after the instrument does that.
    ~ScriptedInstrument()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    uint16_t port() const { return m_port; }

private:
    void serve(const std::vector<std::string>& script)
    {
        const int c = accept(m_listener, nullptr, nullptr);
        // Accept fails once the listener is shut down. The remaining scripts then return the same
        // way, which lets the thread finish.
        if (c < 0)
            return;
        std::string pending;
        char buffer[4096];
        for (const std::string& reply : script) {
            // A request may arrive in pieces, or several at once, so bytes are gathered until a
            // line is complete. What the line says is not looked at.
            while (pending.find('\n') == std::string::npos) {
                const ssize_t n = recv(c, buffer, sizeof buffer, 0);
                // 0 means that the client has closed and a negative value is an error; either way
                // the rest of the script is dropped.
                if (n <= 0) {
                    close(c);
                    return;
                }
                pending.append(buffer, size_t(n));
            }
            // Removes one request and keeps what follows it, which the next reply answers.
            pending.erase(0, pending.find('\n') + 1);
            for (size_t done = 0; done < reply.size();) {
                // send may take just part of a long reply, hence the loop. MSG_NOSIGNAL turns a
                // client that has hung up, as after the endless line, into an error here instead
                // of a SIGPIPE that would end the test program.
                const ssize_t n = send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
        }
        close(c);
    }
    // Read by the thread without a lock, which works because it is filled before the thread starts
    // and not changed afterwards.
    std::vector<std::vector<std::string>> m_scripts;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

TEST(HyperionLink, RepliesThatCannotBeReadAreErrorsNotValues)
{
    // The scripted reply holds both lines: "OK" answers the request, and the PEAKS line behind it
    // is read by stream_peaks without another request.
    const auto stream = [](Hyperion& h) {
        h.enable_peak_streaming(1, nullptr);
        h.stream_peaks();
    };
    // An ERR line carries the instrument's own number and text, here 7 and "laser fault"; a reply
    // that can't be understood gives ERR_PROTOCOL and quotes the offending part. The endless line
    // has no newline, so the limit on its length has to stop it.
    const struct {
        const char* name;
        std::vector<std::string> script;
        std::function<void(Hyperion&)> call;
        int number;
        const char* message; // start of it
    } cases[] = {
        {"instrument error", {"ERR 7 laser fault\n"}, [](Hyperion& h) { h.get_serial_number(); }, 7, "laser fault"},
        {"speed list", {"OK 1000 fast\n"}, [](Hyperion& h) { h.get_available_laser_scan_speeds(); },
         Hyperion::ERR_PROTOCOL, "malformed reply: fast"},
        {"unknown reply", {"HELLO\n"}, [](Hyperion& h) { h.get_laser_scan_speed(); }, Hyperion::ERR_PROTOCOL,
         "malformed reply: HELLO"},
        {"peak text", {"OK\nPEAKS 1=1530.5,abc\n"}, stream, Hyperion::ERR_PROTOCOL, "malformed reply: abc"},
        {"port number", {"OK\nPEAKS 300=1530\n"}, stream, Hyperion::ERR_PROTOCOL, "malformed reply: 300=1530"},
        {"endless line", {"OK\nPEAKS 1=" + std::string(Hyperion::MAX_LINE + 70000, '1')}, stream,
         Hyperion::ERR_PROTOCOL, "reply line too long"},
        // Closed at once: an end of stream or a reset, as the timing has it.
        {"closed", {}, [](Hyperion& h) { h.get_dut_channel_count(); }, Hyperion::ERR_CONNECTION, ""},
    };
    for (const auto& c : cases) {
        ScriptedInstrument instrument({c.script});
        Hyperion h("127.0.0.1", instrument.port(), 5000);
        try {
            c.call(h);
            // Reached when the call returns normally. It records the failure without throwing, so
            // the next case still runs.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const HyperionException& e) {
            EXPECT_EQ(e.number(), c.number) << c.name;
            EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << c.name << ": " << e.message();
            // msg() joins the two parts with a colon and two spaces, as in "7:  laser fault".
            EXPECT_EQ(e.msg(), std::to_string(c.number) + ":  " + e.message());
        }
    }
}

TEST(HyperionLink, PeakSetsAndSpectraAreReadAsSent)
{
    {
        // Two peak sets follow the OK in one reply. The first names port 2 before port 1, so
        // get_channel has to look ports up by number; the second names no port and must read as an
        // empty set.
        ScriptedInstrument instrument({{"OK\nPEAKS 2=1550.25;1=1530.5,1533\nPEAKS\n"}});
        Hyperion h("127.0.0.1", instrument.port(), 5000);
        h.enable_peak_streaming(5, nullptr);
        const hACQPeaks first = h.stream_peaks();
        EXPECT_EQ(first.get_channel(1), (std::vector<double>{1530.5, 1533}));
        EXPECT_EQ(first.get_channel(2), (std::vector<double>{1550.25}));
        // A port the set doesn't mention gives an empty list, not an error.
        EXPECT_TRUE(first.get_channel(3).empty());
        EXPECT_TRUE(h.stream_peaks().ports.empty());
    }
    // Spectra come on a second connection; a sample beyond 16 bits is an
    // error, and the next read goes on.
    ScriptedInstrument instrument({{}, {"OK 1510.5 0.25 0 65535 17\n", "OK 1510 0.25 70000\n", "OK 1 0.5\n"}});
    // The first script is empty, so the connection opened here is closed as soon as it is
    // accepted. The second script serves the three spectrum reads, which share one connection.
    Hyperion h("127.0.0.1", instrument.port(), 5000);
    const hACQSpectrum spectrum = h.get_raw_spectrum(3);
    EXPECT_EQ(spectrum.header.startWavelength, 1510.5);
    EXPECT_EQ(spectrum.header.wavelengthIncrement, 0.25);
    // After OK come the start, the increment and then the samples. 65535 is the largest that fits.
    EXPECT_EQ(spectrum.data, (std::vector<uint16_t>{0, 65535, 17}));
    // 70000 does not fit in 16 bits. The bad line has been consumed, so the read below gets the
    // third reply, which has a start and an increment but no samples.
    EXPECT_THROW(h.get_raw_spectrum(3), HyperionException);
    EXPECT_TRUE(h.get_raw_spectrum(3).data.empty());
}
