// "wind_processor_hr" deployed from a topology, its frames caught by a
// capture node: nothing before the first value, the layout and checksum, the
// treatment of each value, readings that are not finite numbers from XDR
// sentences over UDP, and its "Timer-" thread ended by the stop.
#include "NmeaOverUdp.h"
#include "WindTestEnv.h"

#include "../CaptureDeployTest.h"
#include "nodes/wind/NodeWindProcessorHr.h"
#include "tests/common/support/TestSupport.h"

#include <dirent.h>
#include <fstream>

using namespace deploytest;
using namespace windtest;
using nodetest::capturedOn;
using nodetest::CaptureDeployTest;
using testsupport::waitFor;

namespace {

const char* const KEYS[] = {"Yaw", "Pitch", "Roll", "YawRate", "PitchRate", "RollRate",
                            "AWA", "AWS",   "TWA",  "TWS",     "SOW",       "Declination"};

// A key in lower or upper case.
std::string cased(const char* key, int (*to)(int))
{
    std::string s(key);
    for (char& c : s)
        c = char(to(c));
    return s;
}

// Each value named after its key in lower case, after `prefix`.
std::string names(const std::string& prefix = "", int (*to)(int) = tolower)
{
    std::string s = R"("revision":1)";
    for (const char* k : KEYS)
        s += std::string(R"(,")") + k + R"(":")" + prefix + cased(k, to) + "\"";
    return s;
}

std::string topology()
{
    return "[" + stage("hr", "wind_processor_hr", names(), R"([[{"node":"cap","targetPort":0}]])") +
           R"(,{"id":"cap","type":"capture","name":"cap"}])";
}

std::vector<std::string> frames()
{
    std::vector<std::string> out;
    for (const nodetest::Captured& c : capturedOn(0))
        out.push_back(c.bytes.count("Frame") ? c.bytes.at("Frame") : std::string("(no Frame)"));
    return out;
}

// The twelve fields of a frame whose layout and checksum hold, else empty.
std::vector<std::string> frameFields(const std::string& frame)
{
    const size_t star = frame.find('*');
    if (frame.compare(0, 8, "#WH,KL0,") != 0 || star == std::string::npos || frame.size() != star + 5 ||
        frame.compare(star + 3, 2, "\r\n") != 0)
        return {};
    unsigned check = 0;
    for (size_t i = 0; i < star; ++i)
        check ^= uint8_t(frame[i]);
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", check);
    if (frame.compare(star + 1, 2, hex) != 0)
        return {};
    std::vector<std::string> out;
    size_t from = 8;
    for (size_t comma; (comma = frame.find(',', from)) < star; from = comma + 1)
        out.push_back(frame.substr(from, comma - from));
    out.push_back(frame.substr(from, star - from));
    return out.size() == 12 ? out : std::vector<std::string>();
}

// Threads of this process whose name begins with `prefix`.
size_t threadsNamed(const std::string& prefix)
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

} // namespace

TEST_F(CaptureDeployTest, HighRateFramesStartWithTheFirstValue)
{
    ASSERT_TRUE(start(topology()));
    auto* hr = dynamic_cast<NodeWindProcessorHr*>(node("hr"));
    ASSERT_NE(hr, nullptr);
    ASSERT_TRUE(hr->hasTimer());
    // The thread names itself once it runs.
    EXPECT_TRUE(waitFor([] { return threadsNamed("Timer-hr") == 1; }, 15000));
    // The timer runs, but there is no frame yet; nor after a message that
    // carries none of the twelve values.
    ASSERT_TRUE(waitFor([hr] { return hr->ticks() >= 3; }, 15000));
    ASSERT_TRUE(windtest::apply("hr", {0, {num("other", 1), text("awa", "thirty")}}));
    const uint64_t after = hr->ticks();
    ASSERT_TRUE(waitFor([hr, after] { return hr->ticks() >= after + 3; }, 15000));
    EXPECT_TRUE(frames().empty());
    EXPECT_NE(hr->getState(), NodeBase::OPERATIONAL);

    ASSERT_TRUE(windtest::apply("hr", {2, {num("awa", 30)}}));
    EXPECT_EQ(hr->getState(), NodeBase::OPERATIONAL);
    ASSERT_TRUE(waitFor([] { return frames().size() >= 3; }, 15000));
    for (const std::string& f : frames())
        EXPECT_EQ(frameFields(f), (std::vector<std::string>{"", "", "", "", "", "", "30.00", "", "", "", "", ""}))
            << f;
}

TEST_F(CaptureDeployTest, HighRateFrameExample)
{
    ASSERT_TRUE(start(topology()));
    ASSERT_TRUE(windtest::apply("hr", {0, {num("yaw", 10), num("pitch", 1.5f), num("roll", -3.25f), num("yawrate", 0.5f),
                                 whole("pitchrate", 0), num("rollrate", -1), num("awa", 30), num("aws", 12.345f),
                                 num("twa", 45), num("tws", 10), num("sow", 6.5f), num("declination", -1.2f)}}));
    ASSERT_TRUE(waitFor([] { return !frames().empty(); }, 15000));
    const std::string frame = frames()[0];
    EXPECT_EQ(frame, "#WH,KL0,10.00,1.50,-3.25,0.50,0.00,-1.00,30.00,12.34,45.00,10.00,6.50,-1.20*38\r\n");
    EXPECT_EQ(frame.size(), 80u);
}

// Each value in turn on the same node: the field it gives in the next frames.
TEST_F(CaptureDeployTest, HighRateValueTreatments)
{
    struct Case {
        const char* name;
        size_t index;
        float value;
        const char* field;
    };
    const float NaN = NAN;
    const Case cases[] = {
        {"yaw", 0, 370, "10.00"},          {"yaw", 0, -0.5f, "359.50"},         {"pitch", 1, 200, "-160.00"},
        {"roll", 2, -180, "-180.00"},      {"yawrate", 3, 150, "99.00"},        {"pitchrate", 4, 12.349f, "12.34"},
        {"rollrate", 5, -150, "-99.00"},   {"awa", 6, -0.5f, "-0.50"},          {"aws", 7, 120, "99.00"},
        {"aws", 7, -3, "0.00"},            {"twa", 8, 190, "-170.00"},          {"tws", 9, 12.345f, "12.34"},
        {"sow", 10, 6.999f, "6.99"},       {"declination", 11, -120, "-99.00"}, {"yaw", 0, NaN, ""},
        {"yaw", 0, 370, "10.00"},          {"yaw", 0, -NaN, ""},                {"twa", 8, INFINITY, ""},
        {"tws", 9, INFINITY, ""},
    };
    ASSERT_TRUE(start(topology()));
    for (const Case& c : cases) {
        ASSERT_TRUE(windtest::apply("hr", {0, {num(c.name, c.value)}})) << c.name;
        // The latest frame carries the value (the one before may not yet).
        std::string last;
        EXPECT_TRUE(waitFor([&] {
            const std::vector<std::string> all = frames();
            last = all.empty() ? std::string() : all.back();
            const std::vector<std::string> f = frameFields(last);
            return f.size() == 12 && f[c.index] == c.field;
        }, 15000)) << c.name << " " << c.value << " gives " << last;
    }
    for (const std::string& f : frames())
        EXPECT_EQ(frameFields(f).size(), 12u) << f;
}

// XDR sentences over UDP, each carrying the twelve values: a reading of NaN
// or beyond the float range is an empty field whatever its treatment (a
// clamp would give its bound), and good readings fill the fields again.
TEST_F(CaptureDeployTest, HighRateFieldsOfReadingsThatAreNoFiniteNumbersAreEmpty)
{
    windtest::NmeaOverUdp feed;
    ASSERT_TRUE(start("[" + feed.nodes(R"(["XDR"])", R"([[{"node":"hr","targetPort":0}]])") +
                      stage("hr", "wind_processor_hr", names("XDR_", toupper), R"([[{"node":"cap","targetPort":0}]])",
                            0) +
                      R"(,{"id":"cap","type":"capture","name":"cap"}])"));
    struct Case {
        std::vector<std::string> readings;
        std::vector<std::string> fields;
    };
    const std::vector<std::string> empty(12, "");
    const Case cases[] = {
        {std::vector<std::string>(12, "nan"), empty},
        {{"10", "1.5", "-3.25", "0.5", "0", "-1", "30", "12.345", "45", "10", "6.5", "-1.2"},
         {"10.00", "1.50", "-3.25", "0.50", "0.00", "-1.00", "30.00", "12.34", "45.00", "10.00", "6.50", "-1.20"}},
        {{"inf", "-inf", "1e39", "-1e39", "inf", "-inf", "1e39", "inf", "-inf", "1e39", "inf", "-1e39"}, empty},
    };
    for (const Case& c : cases) {
        std::string xdr = "IIXDR";
        for (size_t i = 0; i < 12; ++i)
            xdr += ",A," + c.readings[i] + ",D," + cased(KEYS[i], toupper);
        ASSERT_TRUE(feed.send(xdr));
        std::string last;
        EXPECT_TRUE(waitFor([&] {
            const std::vector<std::string> all = frames();
            last = all.empty() ? std::string() : all.back();
            return frameFields(last) == c.fields;
        }, 15000)) << c.readings[0] << " gives " << last;
    }
}

TEST_F(CaptureDeployTest, HighRateTimerThreadEndsWithTheStop)
{
    ASSERT_TRUE(start(topology()));
    ASSERT_TRUE(windtest::apply("hr", {0, {num("awa", 30)}}));
    ASSERT_TRUE(waitFor([] { return !frames().empty(); }, 15000));
    EXPECT_EQ(threadsNamed("Timer-hr"), 1u);
    Deployer::getInstance()->stop();
    EXPECT_EQ(threadsNamed("Timer-"), 0u);
}
