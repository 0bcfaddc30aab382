// The message model: program names, the project date, the export to the
// stack and look-ups from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "N2kModelJson.h"
#include "corvane_test_paths.h"
#include "support/TestSupport.h"

using namespace n2kdbtest;

namespace {

const std::string kDatabases = std::string(CORVANE_TEST_DATA_DIR) + "/databases";

std::string runPython(const std::string& code)
{
    std::string cmd = "/usr/bin/python3 -c '" + code + "'";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A parser loaded from `path`, its outputs kept out of the test's own.
std::unique_ptr<N2kXmlParser> load(const std::string& path, bool* parsed = nullptr)
{
    std::unique_ptr<N2kXmlParser> p;
    bool ok = false;
    capture([&] {
        p = std::make_unique<N2kXmlParser>(QString::fromStdString(path));
        ok = p->parse();
    });
    if (parsed)
        *parsed = ok;
    return p;
}

} // namespace

TEST(N2kMessageModel, ProgramNames)
{
    struct Case {
        const char* display;
        const char* program;
    } cases[] = {
        {"Wind Speed (True)", "Wind_Speed__True_"},
        {"2nd Engine", "_2nd_Engine"},
        {"3", "_3"},
        {"", ""},
        {"Wind Angle \u00b0", "Wind_Angle__"},          // the degree sign is no letter
        {"Temp\u00e9rature", "Temp\u00e9rature"},        // a non-ASCII letter stays
        {"\u0663rd Reef", "_\u0663rd_Reef"},             // an Arabic-Indic digit first
        {"Depth m\u00b2", "Depth_m\u00b2"},              // superscript two is a number
        {"__already__", "__already__"},
        {"&Heading", "_Heading"},                        // only a field name drops the "&"
        {"a\U0001D49Cb", "a\U0001D49Cb"},                // a letter outside the basic plane is one letter
        {"\u20ac/h", "__h"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(N2kXmlParser::ToCname(QString::fromUtf8(c.display)).toStdString(), c.program) << c.display;
}

// The project date is the calendar date of the tick count, as Python's
// datetime computes it for the same instant.
TEST(N2kMessageModel, ProjectDateMatchesPython)
{
    setenv("TZ", "UTC", 1);
    tzset();
    testsupport::TempDir dir;
    const unsigned long long ticks[] = {
        0ULL,                  // 1601-01-01
        116444736000000000ULL, // the Unix epoch
        116444735999990000ULL, // one millisecond before it
        133537248000000000ULL, // 2024-02-29
        133537247999999999ULL, // the last tick of 2024-02-28
        139000000000000000ULL, // 2041
        2650467743999999999ULL, // 9999-12-31
    };
    for (unsigned long long t : ticks) {
        char hex[32];
        snprintf(hex, sizeof hex, "%llX", t);
        const std::string path = dir.write("date.xml", std::string("<DIM-PROJECT><PRJ-DATA><PRJ-DATE>") + hex +
                                                           "</PRJ-DATE></PRJ-DATA></DIM-PROJECT>");
        bool parsed = false;
        auto p = load(path, &parsed);
        EXPECT_TRUE(parsed);
        const std::string expected = runPython(
            "import datetime; d = datetime.datetime(1601, 1, 1) + datetime.timedelta(microseconds=" +
            std::to_string(t / 10000ULL) + "000); print(d.strftime(\"%a %b \") + str(d.day) + \" \" + str(d.year))");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(p->proj.date.toStdString(), expected) << "ticks " << t;
    }
}

TEST(N2kMessageModel, EachExportIsANewEqualArray)
{
    auto p = load(kDatabases + "/long_message.xml");
    n2kMessageDef* a = nullptr;
    n2kMessageDef* b = nullptr;
    uint32_t na = 0, nb = 0;
    ASSERT_TRUE(p->getParsedMsgs(&a, &na));
    ASSERT_TRUE(p->getParsedMsgs(&b, &nb));
    EXPECT_NE(a, b);
    ASSERT_EQ(na, 3u);
    ASSERT_EQ(nb, na);
    EXPECT_EQ(memcmp(a, b, sizeof(n2kMessageDef) * (na + 1)), 0);
    EXPECT_FALSE(p->getParsedMsgs(nullptr, &na));
    EXPECT_FALSE(p->getParsedMsgs(&a, nullptr));
    // The arrays belong to the caller and outlive the model.
    p.reset();
    EXPECT_EQ(a[0].pgn, 126996u);
    EXPECT_EQ(b[2].cycleTime, 0xFFFFu);
    delete[] a;
    delete[] b;
}

TEST(N2kMessageModel, LookUpOfAnAbsentPgnAddsNothing)
{
    auto p = load(kDatabases + "/four_item_name.xml");
    const int before = p->MessageHash.size();
    EXPECT_EQ(p->findMessage(130307), nullptr);
    EXPECT_EQ(p->findMessage(0xFFFFFFFFu), nullptr);
    ASSERT_NE(p->findMessage(130306), nullptr);
    EXPECT_EQ(p->findMessage(130306)->name.toStdString(), "Wind_Data");
    EXPECT_EQ(p->MessageHash.size(), before);
    EXPECT_FALSE(p->MessageHash.contains(130307));
}

// Eight bus threads look messages up while a ninth exports tables for new
// buses: nothing in the model moves.
TEST(N2kMessageModel, ConcurrentLookUpsAndExports)
{
    auto p = load(kDatabases + "/nested_mux.xml");
    const N2kXmlParser& model = *p;
    const int messages = model.MessageHash.size();
    const size_t listed = model.MessageList.size();
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0}, exports{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const uint32_t pgns[] = {126720, 130306, 59904, uint32_t(t), 0};
            while (!stop) {
                for (uint32_t pgn : pgns) {
                    const sMessage* m = model.findMessage(pgn);
                    if ((m != nullptr) != (pgn == 126720))
                        ++wrong;
                    if (m) {
                        size_t fields = m->signalVector.size() + m->muxMask.muxValueVector.size();
                        for (const sMuxValue& v : m->muxMask.muxValueVector)
                            fields += v.signalVector.size() + size_t(v.muxMask.length);
                        if (fields != 3 + 2 + 1 + 1 + 11 || m->SignalInfoHash.value("Rudder").MuxReqList.size() != 2)
                            ++wrong;
                    }
                }
                ++lookups;
            }
        });
    threads.emplace_back([&] {
        while (!stop) {
            n2kMessageDef* defs = nullptr;
            uint32_t n = 0;
            if (!p->getParsedMsgs(&defs, &n) || n != 1 || defs[0].pgn != 126720 || defs[1].pgn != 0)
                ++wrong;
            delete[] defs;
            ++exports;
        }
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return lookups > 20000 && exports > 2000; }, 60000));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(model.MessageHash.size(), messages);
    EXPECT_EQ(model.MessageList.size(), listed);
}
