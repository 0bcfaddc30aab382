// The "signal_generator" node deployed from real topologies: its sample
// sequences against numpy arrays built from the same formulas, the spacing of
// its sends, and its white noise against scipy's uniform law.
#include "../CaptureDeployTest.h"

#include "corvane_test_paths.h"
#include "nodes/signal_generator/NodeSignalGenerator.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

using namespace deploytest;
using nodetest::Captured;
using nodetest::MessageCaptureNode;
using nodetest::capture;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

// Deploys signal generators wired to capture nodes and compares what arrives with results from a
// Python script. The script is started through the shell by run(), and its output becomes numbers
// in numbers(); both give back little or nothing on failure, so callers check the size before they
// use the result. Samples are compared after deploy, start and a wait for enough captures.
// Settings are checked right after the deploy, without a start.
const std::string ORACLE = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/signal_generator/signal_oracle.py";

// Returns all the command prints, or an empty string if it cannot be started or ends with an
// error, even if it had printed something. The output is read to its end before pclose() waits for
// the exit status. The shell splits the command, so arguments with spaces need quotes.
std::string run(const std::string& cmd)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0 ? out : "";
}

// Stops without complaint at the first text that is not a number, so a shorter result is the only
// sign of bad input.
std::vector<double> numbers(const std::string& text)
{
    std::istringstream s(text);
    std::vector<double> v;
    for (double d; s >> d;)
        v.push_back(d);
    return v;
}

// Gives the fixture the name under which TEST_F lists these tests.
typedef nodetest::CaptureDeployTest SignalGenerator;

} // namespace

TEST_F(SignalGenerator, ShapesMatchTheirFormulasAndSendAtTheSamplePeriod)
{
    struct Case {
        const char* shape;
        int periodMs;
        float amplitude, offset;
        // Number of samples to compare, chosen to run past the first period: the 1000 ms sine has
        // 100 samples of 10 ms, so 110 reach into the second and show that the shape repeats.
        size_t count;
    };
    const Case cases[] = {
        {"Sinus", 1000, 2, 1, 110},
        {"Square", 50, 1.5f, -1, 120},
        {"Triangle", 200, 1, 0, 130},
        {"Sawtooth", 100, 1, 0, 130},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    // A capture per generator: each input thread keeps up with 1 kHz.
    std::string topo = "[";
    for (size_t i = 0; i < n; ++i) {
        // snprintf() cuts off what does not fit, which would leave broken JSON, so a longer text
        // needs a larger buffer.
        char b[500];
        snprintf(b, sizeof b,
                 R"(%s{"id":"cap%zu","type":"capture"},
                    {"id":"g%zu","type":"signal_generator","name":"g%zu","revision":"11","shape":"%s",
                     "periodms":"%d","amplitude":"%g","offset":"%g","wires":[[{"node":"cap%zu","targetPort":0}]]})",
                 i ? "," : "", i, i, i, cases[i].shape, cases[i].periodMs, double(cases[i].amplitude),
                 double(cases[i].offset), i);
        topo += b;
    }
    std::string specs;
    // One quoted argument for each case, its fields separated by commas. The script answers with
    // one line each, in the same order.
    for (const Case& c : cases)
        specs += std::string(" '") + c.shape + "," + std::to_string(c.periodMs) + "," + std::to_string(c.amplitude) +
                 "," + std::to_string(c.offset) + "," + std::to_string(c.count) + "'";
    std::vector<std::vector<double>> oracle;
    std::istringstream lines(run(ORACLE + specs));
    for (std::string line; std::getline(lines, line);)
        oracle.push_back(numbers(line));
    // Also catches a script that failed: its output is then empty and gives no lines.
    ASSERT_EQ(oracle.size(), n);

    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    for (size_t i = 0; i < n; ++i) {
        const Case& c = cases[i];
        const std::string cap = "cap" + std::to_string(i);
        // The captures run on while earlier ones are checked, so there may be more samples than
        // asked for; only the first count of them are used.
        ASSERT_TRUE(waitFor([&] { return capture(cap)->count() >= c.count; }, 10000)) << c.shape;
        auto* g = dynamic_cast<NodeSignalGenerator*>(node("g" + std::to_string(i)));
        // No data name is given in this topology, so the output is named after the shape.
        EXPECT_EQ(g->outputName(), c.shape);
        const std::vector<double>& expected = oracle[i];
        ASSERT_EQ(expected.size(), c.count) << c.shape;
        std::vector<Captured> got = capture(cap)->captured();
        // Sample k is compared with value k of the formula, so the first one sent must be the
        // start of the period and none may be lost. The tolerance leaves room for single
        // precision.
        for (size_t k = 0; k < c.count; ++k)
            ASSERT_NEAR(got[k].number(c.shape), expected[k], 1e-5) << c.shape << " sample " << k;
        // Never faster than the sample period; slower only by a loaded
        // machine, which lengthens the gaps after late wake-ups (each period
        // counts from the wake-up) but not the fastest tenth of them.
        const double period = double(g->samplePeriodUs());
        // The time from first to last sample covers one gap less than there are samples.
        const double mean = double(got[c.count - 1].stampUs() - got[0].stampUs()) / double(c.count - 1);
        EXPECT_GE(mean, 0.95 * period) << c.shape;
        std::vector<double> gaps;
        for (size_t k = 1; k < c.count; ++k)
            gaps.push_back(double(got[k].stampUs() - got[k - 1].stampUs()));
        std::sort(gaps.begin(), gaps.end());
        // Sorted, so this is near the fastest tenth: of the sine's 109 gaps it is number 11, which
        // may be at most 10000 + 2000 µs.
        EXPECT_LE(gaps[gaps.size() / 10], period + 2000) << c.shape;
        EXPECT_EQ(g->getState(), NodeBase::OPERATIONAL);
    }
}

// 10,000 samples of white noise from eight generators of the same process
// generator: uniform on [O - A, O + A].
TEST_F(SignalGenerator, WhiteNoiseIsUniform)
{
    std::string topo = "[";
    // Eight generators share the work, so each needs to give only about 1250 samples.
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        topo += std::string(i ? "," : "") + R"({"id":"cap)" + n + R"(","type":"capture"},{"id":"w)" + n +
                R"(","type":"signal_generator","revision":"10","shape":"White noise","periodms":"1",
                    "amplitude":"2","offset":"3","wires":[[{"node":"cap)" + n + R"(","targetPort":0}]]})";
    }
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    // Sums over all captures, as the generators need not be equally fast.
    auto total = [] {
        size_t t = 0;
        for (int i = 0; i < 8; ++i)
            t += capture("cap" + std::to_string(i))->count();
        return t;
    };
    ASSERT_TRUE(waitFor([&] { return total() >= 10000; }, 30000));
    // The generators are stopped before the captures are read out.
    Deployer::getInstance()->stop();
    std::ostringstream samples;
    size_t k = 0;
    for (int i = 0; i < 8; ++i)
        for (const Captured& c : capture("cap" + std::to_string(i))->captured()) {
            // Leaves only the inner loop. Later captures add one to k each and then stop at once,
            // so exactly 10,000 samples are written even though k can end higher.
            if (k++ >= 10000)
                break;
            const float x = c.number("WhiteNoise");
            // Offset 3 and amplitude 2 give the range from 3 - 2 = 1 to 3 + 2 = 5, both ends
            // allowed.
            ASSERT_GE(x, 1.0f);
            ASSERT_LE(x, 5.0f);
            samples << x << "\n";
        }
    ASSERT_GE(k, 10000u);
    // Must live until the script has read the file, so it is declared outside the call.
    testsupport::TempDir dir;
    const std::string file = dir.write("noise.txt", samples.str());
    // The shape is quoted because of its space, and the samples go in through standard input.
    const std::vector<double> p = numbers(run(ORACLE + " 'White noise' 2 3 < " + file));
    ASSERT_EQ(p.size(), 1u);
    // A probability, not a distance: small values speak against a uniform law. Even true uniform
    // noise falls below 0.001 about once in a thousand runs.
    EXPECT_GT(p[0], 1e-3);
}

// Settings that give no sample count or period are refused without a timer.
TEST_F(SignalGenerator, SettingsAndTheOnesRefused)
{
    struct Case {
        const char* settings;
        bool valid;
        unsigned spp;
        uint32_t sampleUs;
        const char* name;
    };
    // Short periods are sampled once a millisecond: 7 ms gives 7 samples of 1000 µs. Longer ones
    // get 100 samples: 3000 ms / 100 is 30000 µs. 3000000 ms is still accepted and one more is
    // refused. The period may be text or a number, and an empty data name falls back to the
    // shape's name, without the space for white noise.
    const Case cases[] = {
        {R"("shape":"Sinus","periodms":"1000")", true, 100, 10000, "Sinus"},
        {R"("shape":"Square","periodms":"50","dataname":"sq")", true, 50, 1000, "sq"},
        {R"("shape":"Constant","periodms":"7","dataname":"")", true, 7, 1000, "Constant"},
        {R"("shape":"White noise","periodms":"3000")", true, 100, 30000, "WhiteNoise"},
        {R"("shape":"Sawtooth","periodms":3000000)", true, 100, 30000000, "Sawtooth"},
        {R"("shape":"Sawtooth","periodms":"3000001")", false, 0, 0, ""},
        {R"("shape":"Sinus","periodms":"0")", false, 0, 0, ""},
        {R"("shape":"Sinus")", false, 0, 0, ""},
        {R"("shape":"Sinus","periodms":"fast")", false, 0, 0, ""},
        {R"("shape":"Sinus","periodms":"-10")", false, 0, 0, ""},
        {R"("shape":"Cosine","periodms":"100")", false, 0, 0, ""},
        {R"("periodms":"100")", false, 0, 0, ""},
        // An amplitude or offset that single precision cannot hold.
        {R"("shape":"Sinus","periodms":"100","amplitude":"1e39")", false, 0, 0, ""},
        {R"("shape":"Sinus","periodms":"100","offset":-1e300)", false, 0, 0, ""},
    };
    std::string topo = "[";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        topo += std::string(i ? "," : "") + R"({"id":"g)" + std::to_string(i) +
                R"(","type":"signal_generator","revision":"19",)" + cases[i].settings + "}";
    // Its other settings are valid, so only the revision 9 can be the reason for the refusal.
    topo += R"(,{"id":"rv","type":"signal_generator","revision":"9","shape":"Sinus","periodms":"100"}])";
    // Succeeds although many nodes are refused: a bad generator goes into error by itself and does
    // not stop the deploy.
    ASSERT_TRUE(deploy(topo));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        auto* g = dynamic_cast<NodeSignalGenerator*>(node("g" + std::to_string(i)));
        ASSERT_NE(g, nullptr);
        // The timer is what makes a generator send, so a refused one must have none.
        EXPECT_EQ(g->hasTimer(), c.valid) << c.settings;
        if (c.valid) {
            EXPECT_EQ(g->samplesPerPeriod(), c.spp) << c.settings;
            EXPECT_EQ(g->samplePeriodUs(), c.sampleUs) << c.settings;
            EXPECT_EQ(g->outputName(), c.name) << c.settings;
        } else {
            EXPECT_EQ(g->getState(), NodeBase::ERROR) << c.settings;
            // Permanent, since nothing that happens later can mend the settings.
            EXPECT_TRUE(g->isStatePermanent()) << c.settings;
        }
    }
    auto* rv = dynamic_cast<NodeSignalGenerator*>(node("rv"));
    EXPECT_EQ(rv->getStateReason(), "Node revision mismatch, please replace this box");
    EXPECT_FALSE(rv->hasTimer());
}
