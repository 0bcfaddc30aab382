// The KRF reader and CSV writer against an independent python reading of the
// same recordings (struct + zlib, tests/KRF_decoder/data/krf_csv.py).

#include "DecoderTestSupport.h"

#include <gtest/gtest.h>

#include <linux/can.h>
#include <sys/stat.h>

using namespace dectest;
using krftest::Decl;
using testsupport::TempDir;

namespace {

// Applies the python script's options to a decoder.
void apply(Decoder& d, const Json::Value& o)
{
    d.setColumnSeparator(o.get("sep", ";").asString());
    d.setDecimalSeparator(o.get("dec", ".").asString());
    d.setFloatFormat(o.get("float", "7 decimals").asString());
    d.m_milliseconds = o.get("ms", false).asBool();
    d.m_utc = o.get("utc", true).asBool();
    d.m_unitLine = o.get("units", false).asBool();
    d.m_leaveBlank = o.get("blank", false).asBool();
    d.setResamplingFreq(Decoder::RESAMPLING_FREQ(o.get("hz", 0).asUInt()));
    for (const Json::Value& a : o["aliases"])
        d.m_aliases.push_back({a[0].asString(), a[1].asString()});
    for (const Json::Value& f : o["filters"])
        d.m_filters.push_back({f[0].asString(), f[1].asString(), f[2].asString()});
    if (o.isMember("select")) {
        d.unselectAllVars();
        for (const VarDesc& v : d.getVariables())
            for (const Json::Value& name : o["select"])
                if (name.asString() == v.name)
                    d.m_selected[v.id.varId] = true;
    }
    d.m_selectedStart = o.get("start", 0).asUInt64();
    d.m_selectedEnd = o.get("end", 0).asUInt64();
}

// Decodes `krf` with `options` into `csv`; the text of the file written.
std::string decode(const std::string& krf, const std::string& csv, const Json::Value& options, bool* ok = nullptr)
{
    auto d = makeDecoder(krf);
    EXPECT_EQ(d->m_lastError, "") << krf;
    apply(*d, options);
    d->m_csvPath = csv;
    bool result = d->run();
    if (ok)
        *ok = result;
    else
        EXPECT_TRUE(result) << (report().errors.empty() ? "" : report().errors.back());
    return readAll(d->outputPath());
}

Json::Value json(const std::string& text) { return testsupport::parseJson(text); }

// Every record type the recorder writes, CAN frames of each kind of
// identifier, texts holding separators and quotes.
const std::vector<Decl> KINDS = {
    {3, 10, DataValue::Boolean, PhysicalUnit::BOOLEAN, "nav", "Alarm", 0},
    {3, 11, DataValue::Integer, PhysicalUnit::UNSET, "nav", "Count", 0},
    {8, 12, DataValue::Float, PhysicalUnit::NAUTICAL_KNOTS, "Alpha", "Speed", 2},
    {4, 13, DataValue::Float, PhysicalUnit::NAUTICAL_KNOTS, "Beta", "Speed", 1},
    {8, 14, DataValue::Float, PhysicalUnit::ANGULAR_DEGREES, "Alpha", "Heading", 0},
    {5, 15, DataValue::String, PhysicalUnit::UNSET, "ais", "Name", 0},
    {6, 16, DataValue::CanFrame, PhysicalUnit::UNSET, "can", "Ext", 0},
    {6, 17, DataValue::CanFrame, PhysicalUnit::UNSET, "can", "Std", 0},
    {6, 18, DataValue::CanFrame, PhysicalUnit::UNSET, "can", "Rtr", 0},
    {6, 19, DataValue::CanFrame, PhysicalUnit::UNSET, "can", "Err", 0},
    {7, 20, DataValue::TimeStamp, PhysicalUnit::TIME, "gps", "Fix", 0},
};

can_frame frame(uint32_t id, std::vector<uint8_t> data)
{
    can_frame f{};
    f.can_id = id;
    f.can_dlc = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

// A recording of the recorder: 40 blocks 10 ms apart, each variable
// recorded in some of them only.
std::string recordFixture(const TempDir& dir)
{
    Recording rec(dir);
    EXPECT_TRUE(rec.ready());
    EXPECT_TRUE(rec.declare(KINDS));
    EXPECT_TRUE(rec.note("fixture"));
    const char* names[] = {"Name; with, separators", "\"quoted\" name", "plain", "Line\nend"};
    for (int b = 0; b < 40; ++b) {
        std::vector<krftest::SingleData> v;
        auto add = [&](uint16_t g, uint16_t id) -> krftest::SingleData& {
            v.push_back(value(g, id));
            return v.back();
        };
        if (b % 3 == 0)
            add(3, 10).data.b = b % 2 == 0;
        if (b % 4 == 1)
            add(3, 11).data.i = -1000 + b * 77;
        add(8, 12).data.f = 3.3f + float(b) * 0.61f;
        if (b % 2 == 0)
            add(4, 13).data.f = -1.7f + float(b) * 0.5f;
        if (b % 5 == 2)
            add(8, 14).data.f = float(b * 9);
        if (b % 7 == 3)
            strcpy(add(5, 15).data.s, names[(b / 7) % 4]);
        if (b % 6 == 4) {
            add(6, 16).data.cf = frame(0x18EEFF01u | CAN_EFF_FLAG, {1, 2, 3, 0xAB, 0xCD, 6, 7, 8});
            add(6, 17).data.cf = frame(0x123, {0xFF});
            add(6, 18).data.cf = frame(0x456 | CAN_RTR_FLAG, {});
            add(6, 19).data.cf = frame(0x00000004u | CAN_ERR_FLAG, {0, 0, 0, 0, 0, 0, 0, 0});
        }
        if (b % 8 == 5) {
            krftest::SingleData& t = add(7, 20);
            t.data.ts.tv_sec = 1700000000 + b;
            t.data.ts.tv_nsec = 250000000 + b * 1000;
        }
        EXPECT_TRUE(rec.push(100 + b * 10, v));
    }
    return rec.finish();
}

} // namespace

TEST(Decoder, RecorderOutputEqualsIndependentReadingUnderEveryOptionSet)
{
    TempDir dir;
    std::string krf = recordFixture(dir);
    ASSERT_FALSE(krf.empty());
    auto info = makeDecoder(krf);
    ASSERT_EQ(info->m_lastError, "");
    uint64_t start = info->m_startRealMs;
    Json::Value blocks = krftest::readWithPython(krf)["blocks"];
    ASSERT_EQ(blocks.size(), 40u);

    setenv("TZ", "Pacific/Auckland", 1);
    tzset();
    const char* cases[] = {
        R"({})",
        R"({"sep": "tab", "dec": ",", "float": "1 decimal", "ms": true})",
        R"({"sep": ",", "dec": ",", "float": "3 decimals", "units": true})",
        R"({"float": "Talune", "utc": false, "ms": true})",
        R"({"float": "5 decimals", "blank": true, "units": true})",
        R"({"hz": 10, "ms": true})",
        R"({"hz": 5, "blank": true, "ms": true, "float": "Talune"})",
        R"({"aliases": [["Alpha.Speed", "Speed, log"], ["Beta.Speed", "first"], ["Beta.Speed", "Boat \"B\""]]})",
        R"({"filters": [["Alpha.Speed", "minimum", "8"], ["Beta.Speed", "maximum", "12.3"], ["nav.Count", "other", "0"]]})",
        R"({"filters": [["nav.Count", "minimum", "-500"]], "blank": true})",
        R"({"dec": ",", "float": "1 decimal", "filters": [["Alpha.Speed", "maximum", "20"]]})",
        R"({"select": ["Alpha.Speed", "ais.Name", "can.Ext", "can.Rtr", "can.Err", "can.Std", "gps.Fix"]})",
        R"({"select": []})",
        R"({"select": ["nav.Alarm"], "blank": true})",
    };
    int n = 0;
    for (const char* c : cases) {
        Json::Value o = json(c);
        std::string csv = decode(krf, dir.path() + "/case" + std::to_string(n++) + ".csv", o);
        EXPECT_EQ(csv, pythonCsv(krf, o, "TZ=Pacific/Auckland")) << c;
    }
    // A window inside the recording: values before its start fill nothing.
    Json::Value w = json("{}");
    w["start"] = Json::UInt64(start + blocks[10]["t"].asUInt64());
    w["end"] = Json::UInt64(start + blocks[22]["t"].asUInt64() - 5);
    w["ms"] = true;
    std::string csv = decode(krf, dir.path() + "/window.csv", w);
    EXPECT_EQ(csv, pythonCsv(krf, w));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 13) << "blocks 10 to 22, the one reaching the end included";
}

// Versions 1 to 3 (4-byte block times, 1024 group rows, no serial before 3)
// and the double records of type 4, from the test writer.
TEST(Decoder, OlderVersionsAndDoubleRecordsEqualIndependentReading)
{
    TempDir dir;
    for (uint32_t version = 1; version <= 4; ++version) {
        KrfFile k;
        k.version = version;
        k.groups = {{0, "Pos"}, {1023, "Last"}};
        k.vars = {{1, 0, KRF_DOUBLE, 16, 7, "Lat"}, {2, 1023, KRF_FLOAT, 3, 2, "Depth"},
                  {3, 0, KRF_STRING, 0, 0, "Label"}, {4, 0, KRF_BOOL, 0, 0, "Fix"},
                  {5, 0, KRF_INTEGER, 0, 0, "Sats"}, {6, 0, KRF_TIMESTAMP, 0, 0, "Utc"},
                  {7, 0, KRF_CANFRAME, 0, 0, "Frame"}};
        k.time(0);
        k.d(1, 47.123456789);
        k.f(2, 12.25f);
        k.s(3, std::string(32, 'x')); // the longest string the format allows
        k.time(1500);
        k.d(1, -0.1);
        k.b(4, true);
        k.i(5, 11);
        k.ts(6, 1500000);
        k.can(7, 0x0CF00400u | CAN_EFF_FLAG, {0x10, 0x20});
        k.time(2000);
        k.f(2, 1e30f);
        std::string krf = k.write(dir.path() + "/v" + std::to_string(version) + ".krf");
        auto d = makeDecoder(krf);
        ASSERT_EQ(d->m_lastError, "") << version;
        EXPECT_EQ(d->m_version, version);
        EXPECT_EQ(d->serial(), version > 2 ? "TAL-0099" : "");
        EXPECT_EQ(d->getUid(), version > 2 ? "12345678-9abc-def0-0123-456789abcdef" : "00000000-0000-0000-0000-000000000000");
        for (const char* c : {R"({"units": true})", R"({"float": "Talune", "dec": ","})", R"({"float": "1 decimal", "ms": true})"}) {
            Json::Value o = json(c);
            std::string csv = decode(krf, dir.path() + "/v.csv", o);
            EXPECT_EQ(csv, pythonCsv(krf, o)) << "version " << version << " " << c;
        }
    }
    // A double keeps its precision: a position to 7 decimals stays exact.
    std::string csv = decode(dir.path() + "/v4.krf", dir.path() + "/p.csv", json("{}"));
    EXPECT_NE(csv.find(";47.1234568;"), std::string::npos) << csv;
    EXPECT_NE(csv.find(";-0.1000000;"), std::string::npos) << csv;
}

// The real start is the real end minus the monotonic duration, whatever the
// stored start says; a monotonic end before the start has no duration.
TEST(Decoder, StartTimeComesFromTheEndAndTheDuration)
{
    TempDir dir;
    KrfFile k;
    k.endRealMs = 1700042400000ULL; // 15/11/2023 10:00:00 UTC
    k.startMonoMs = 1000000;
    k.endMonoMs = 4600000;
    auto d = makeDecoder(k.write(dir.path() + "/a.krf"));
    EXPECT_EQ(d->m_startRealMs, 1700038800000ULL);
    EXPECT_EQ(d->m_endRealMs, 1700042400000ULL);
    EXPECT_EQ(d->m_startMonoMs, 1000000u);
    EXPECT_EQ(d->m_endMonoMs, 4600000u);

    k.endMonoMs = 999000;
    d = makeDecoder(k.write(dir.path() + "/b.krf"));
    EXPECT_EQ(d->m_startRealMs, d->m_endRealMs);
}

TEST(Decoder, SelectedStartBelowTheFileIsRefusedAndEqualAccepted)
{
    TempDir dir;
    KrfFile k;
    k.groups = {{1, "g"}};
    k.vars = {{1, 1, KRF_FLOAT, 0, 1, "v"}};
    k.time(0);
    k.f(1, 1.5f);
    k.time(100);
    k.f(1, 2.5f);
    std::string krf = k.write(dir.path() + "/a.krf");
    auto d = makeDecoder(krf);
    uint64_t start = d->m_startRealMs;

    d->m_csvPath = dir.path() + "/below.csv";
    d->m_selectedStart = start - 1;
    EXPECT_FALSE(d->run());
    EXPECT_EQ(report().errors, std::vector<std::string>{"Start Time selected is below start time of the file"});

    report() = Report();
    d->m_csvPath = dir.path() + "/equal.csv";
    d->m_selectedStart = start;
    EXPECT_TRUE(d->run());
    EXPECT_TRUE(report().errors.empty());
    EXPECT_EQ(readAll(d->outputPath()), "\xEF\xBB\xBF"
                                       "Date;Hour;g_v\n14/11/2023;21:13:20;1.5000000\n14/11/2023;21:13:20;2.5000000\n");

    report() = Report();
    d->m_csvPath = dir.path() + "/after.csv";
    d->m_selectedStart = 0;
    d->m_selectedEnd = d->m_endRealMs + 1;
    EXPECT_FALSE(d->run());
    EXPECT_EQ(report().errors, std::vector<std::string>{"End Time selected is over end time of the file"});
}

// Damaged recordings: the reader's texts, the rows before the damage kept,
// never a cut record, nothing beyond the tables read.
TEST(Decoder, DamagedRecordingsAsOneTable)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(KrfFile&)> damage;
        bool closeStream;
        const char* constructionError;
        bool runOk;
        const char* runError;
    };
    auto base = [] {
        KrfFile k;
        k.groups = {{1, "g"}};
        k.vars = {{1, 1, KRF_FLOAT, 3, 1, "f"}, {2, 1, KRF_STRING, 0, 0, "s"}, {3, 1, KRF_CANFRAME, 0, 0, "c"}};
        k.time(0);
        k.f(1, 1.5f);
        k.s(2, "ok");
        k.time(100);
        k.f(1, 2.5f);
        return k;
    };
    const char* incompatible5 = "Decoder and krf file format are not compatible. Decoder format version: 4.krf file format version: 5";
    const char* incompatibleMax =
        "Decoder and krf file format are not compatible. Decoder format version: 4.krf file format version: 4294967295";
    std::vector<Case> cases = {
        {"magic", [](KrfFile& k) { k.magic = "OVLX"; }, true, "Unable to read magic section", false,
         "unable to read magic section"},
        {"v5", [](KrfFile& k) { k.version = 5; }, true, incompatible5, false, incompatible5},
        {"vmax", [](KrfFile& k) { k.version = 0xFFFFFFFF; }, true, incompatibleMax, false, incompatibleMax},
        {"cut inside a float", [](KrfFile& k) { k.time(200), k.f(1, 7.75f), k.stream.resize(k.stream.size() - 2); },
         true, "", true, nullptr},
        {"never closed, cut inside a string",
         [](KrfFile& k) { k.time(200), k.s(2, "abcdef"), k.stream.resize(k.stream.size() - 3); }, false, "", true,
         nullptr},
        {"never closed", [](KrfFile& k) { k.time(200), k.f(1, 3.5f); }, false, "", true, nullptr},
        {"string length 40", [](KrfFile& k) { k.time(200), k.raw<uint16_t>(2), k.raw<uint8_t>(40), k.stream += std::string(40, 'y'), k.time(300); },
         true, "", false, "Failed to read file content"},
        {"CAN length 9", [](KrfFile& k) { k.time(200), k.can(3, 0x100, {1, 2, 3, 4, 5, 6, 7, 8, 9}), k.time(300); }, true,
         "", false, "Failed to read file content"},
        {"undeclared id", [](KrfFile& k) { k.time(200), k.f(9, 1.0f), k.time(300); }, true, "", false,
         "Failed to read file content"},
        {"id past the table", [](KrfFile& k) { k.time(200), k.f(30000, 1.0f), k.time(300); }, true, "", false,
         "Failed to read file content"},
        {"group id 65000", [](KrfFile& k) { k.vars.push_back({4, 65000, KRF_FLOAT, 0, 0, "far"}); }, true,
         "Unable to read header", false, "Decoder: unable to read header"},
        {"unitId 200", [](KrfFile& k) { k.vars[0].unitId = 200; }, true, "", true, nullptr},
        {"end before start", [](KrfFile& k) { k.endMonoMs = k.startMonoMs - 5000; }, true, "", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KrfFile k = base();
        c.damage(k);
        std::string krf = k.write(dir.path() + "/" + c.name + ".krf", c.closeStream);
        auto d = makeDecoder(krf);
        EXPECT_EQ(d->m_lastError, c.constructionError);
        d->m_unitLine = true;
        d->m_milliseconds = true;
        d->m_csvPath = dir.path() + "/" + c.name + ".csv";
        report() = Report();
        EXPECT_EQ(d->run(), c.runOk);
        if (c.runError)
            EXPECT_EQ(report().errors, std::vector<std::string>{c.runError});
        else
            EXPECT_TRUE(report().errors.empty()) << report().errors[0];
        std::string csv = readAll(d->outputPath());
        if (std::string(c.constructionError).empty())
            EXPECT_EQ(csv, pythonCsv(krf, json(R"({"units": true, "ms": true})")));
        else
            EXPECT_EQ(csv, "\xEF\xBB\xBF") << "the output exists with its mark only";
        EXPECT_EQ(csv.find("7.7"), std::string::npos) << "a cut record reached the file";
        EXPECT_EQ(csv.find("abc"), std::string::npos) << "a cut record reached the file";
    }

    // A header cut short and a missing file.
    KrfFile k = base();
    std::string krf = k.write(dir.path() + "/short.krf");
    ASSERT_EQ(truncate(krf.c_str(), 5000), 0);
    EXPECT_EQ(makeDecoder(krf)->m_lastError, "Unable to read header");
    EXPECT_EQ(makeDecoder(dir.path() + "/missing.krf")->m_lastError, "Failed to open file " + dir.path() + "/missing.krf");
    EXPECT_EQ(report().errors, std::vector<std::string>{"Failed to open file " + dir.path() + "/missing.krf"});
}

// An information-only decoder reads any version with the version-4 layout
// and never reads outside the header's tables.
TEST(Decoder, InformationOnlyReadsLaterVersionsAndBoundsEveryLookUp)
{
    TempDir dir;
    KrfFile k;
    k.version = 6;
    k.groups = {{2047, std::string(32, 'G')}};
    k.vars = {{7, 3, KRF_FLOAT, 1, 0, std::string(32, 'V')}, {8, 65000, KRF_INTEGER, 200, 0, "far"},
              {19999, 2047, KRF_BOOL, 127, 0, "last"}};
    k.units[127] = std::string(32, 'U');
    k.note = std::string(1024, 'n'); // no terminator in the field
    k.serial = std::string(32, 'S');
    std::string krf = k.write(dir.path() + "/v6.krf");

    auto info = makeDecoder(krf, true, false);
    EXPECT_EQ(info->m_lastError, "");
    EXPECT_EQ(info->m_version, 6u);
    EXPECT_EQ(info->note(), std::string(1024, 'n'));
    EXPECT_EQ(info->serial(), std::string(32, 'S'));
    EXPECT_TRUE(info->getVariables().empty());

    auto vars = makeDecoder(krf, true, true);
    ASSERT_EQ(vars->m_lastError, "");
    std::vector<VarDesc> v = vars->getVariables();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].id.raw, 3u * 65536 + 7);
    EXPECT_EQ(v[0].name, "." + std::string(32, 'V'));
    EXPECT_EQ(v[0].unitSymbol, "kn");
    EXPECT_EQ(v[1].id.raw, 65000u * 65536 + 8);
    EXPECT_EQ(v[1].name, ".far");
    EXPECT_EQ(v[1].unitSymbol, "");
    EXPECT_EQ(v[2].name, std::string(32, 'G') + ".last");
    EXPECT_EQ(v[2].unitSymbol, std::string(32, 'U'));

    // The window's decoder refuses that version.
    EXPECT_EQ(makeDecoder(krf)->m_lastError,
              "Decoder and krf file format are not compatible. Decoder format version: 4.krf file format version: 6");
}

// Twenty thousand columns: every field on every line, whatever the names
// and texts hold.
TEST(Decoder, TwentyThousandColumnsComeBackWhole)
{
    TempDir dir;
    KrfFile k;
    for (uint16_t g = 0; g < 20; ++g)
        k.groups[g] = "Group;" + std::to_string(g) + ",\"q\"";
    for (uint16_t id = 0; id < 20000; ++id) {
        char name[40];
        snprintf(name, sizeof name, "Var,%05u;\"%u\"-long-name-here", id, id % 7);
        k.vars.push_back({id, uint16_t(id % 20), id % 2 ? KRF_STRING : KRF_FLOAT, 0, 3, name});
    }
    for (int b = 0; b < 3; ++b) {
        k.time(b * 100);
        for (uint16_t id = 0; id < 20000; ++id) {
            if (id % 2)
                k.s(id, "v;\"" + std::to_string(id) + "\",end-of-a-long-text!");
            else
                k.f(id, -0.5f - float(id));
        }
    }
    std::string krf = k.write(dir.path() + "/wide.krf");
    auto d = makeDecoder(krf);
    ASSERT_EQ(d->m_lastError, "");
    d->m_csvPath = dir.path() + "/wide.csv";
    ASSERT_TRUE(d->run());
    std::string check = R"(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline=''), delimiter=';'))
print(len(rows), min(len(r) for r in rows), max(len(r) for r in rows))
print(rows[0][2]); print(rows[0][3]); print(rows[0][20001])
print(rows[3][3]); print(rows[3][20001]); print(rows[1][2])
)";
    std::string out = commandOutput("/usr/bin/python3 -c " + shellQuote(check) + " " + shellQuote(d->outputPath()));
    // Columns sort by group name ("Group;0,..." < "Group;1,..." < "Group;10,..."),
    // then by variable name.
    EXPECT_EQ(out, "4 20002 20002\n"
                   "Group;0,\"q\"_Var,00000;\"0\"-long-name-here\n"
                   "Group;0,\"q\"_Var,00020;\"6\"-long-name-here\n"
                   "Group;9,\"q\"_Var,19989;\"4\"-long-name-here\n"
                   "-20.5000000\n"
                   "v;\"19989\",end-of-a-long-text!\n"
                   "-0.5000000\n");
}

TEST(Decoder, CancelStopsAtTheNextRecordAndKeepsWholeRows)
{
    TempDir dir;
    KrfFile k;
    k.groups = {{1, "g"}};
    k.vars = {{1, 1, KRF_FLOAT, 0, 1, "a"}, {2, 1, KRF_INTEGER, 0, 0, "b"}};
    for (int b = 0; b < 20000; ++b) {
        k.time(b * 10);
        k.f(1, float(b));
        k.i(2, b);
    }
    std::string krf = k.write(dir.path() + "/long.krf");
    static Decoder* running = nullptr;
    static int reports = 0;
    std::string none;
    auto d = std::make_unique<Decoder>(
        krf, false, false, 0, none, none, none, none,
        [](std::string&, std::string&, unsigned, unsigned, const std::string& message) {
            if (message.empty() && ++reports == 200)
                running->m_stop = true;
            if (!message.empty())
                ADD_FAILURE() << message;
        },
        false, true);
    running = d.get();
    d->m_csvPath = dir.path() + "/long.csv";
    EXPECT_TRUE(d->run());
    std::string csv = readAll(d->outputPath());
    size_t rows = size_t(std::count(csv.begin(), csv.end(), '\n')) - 1;
    EXPECT_GT(rows, 0u);
    EXPECT_LT(rows, 20000u);
    EXPECT_EQ(csv.back(), '\n');
    EXPECT_EQ(csv, pythonCsv(krf, json("{}")).substr(0, csv.size())) << "whole rows, equal to the start of a full decoding";
}

TEST(Decoder, ProgressReachesTheTotalAndOutputNamesNeverOverwrite)
{
    TempDir dir;
    KrfFile k;
    k.groups = {{1, "g"}};
    k.vars = {{1, 1, KRF_FLOAT, 0, 1, "a"}};
    for (int b = 0; b < 100; ++b)
        k.time(b * 10), k.f(1, float(b));
    std::string krf = k.write(dir.path() + "/p.krf");

    struct Name {
        std::string given;
        std::vector<std::string> existing;
        std::string written;
    };
    const Name names[] = {
        {"out.csv", {}, "out.csv"},
        {"out.csv", {"out.csv", "out (2).csv"}, "out (3).csv"},
        {"o", {"o"}, "o (2)"},
        {"x.y/ab", {"x.y/ab"}, "x.y/ab (2)"},
        {"b.csv", {"b.csv", "b (2).csv", "b (3).csv", "b (4).csv", "b (5).csv", "b (6).csv", "b (7).csv", "b (8).csv",
                   "b (9).csv"},
         "b (10).csv"},
    };
    mkdir((dir.path() + "/x.y").c_str(), 0755);
    for (const Name& n : names) {
        for (const std::string& e : n.existing)
            dir.write(e, "keep");
        auto d = makeDecoder(krf);
        d->m_csvPath = dir.path() + "/" + n.given;
        ASSERT_TRUE(d->run()) << n.given;
        EXPECT_EQ(d->outputPath(), dir.path() + "/" + n.written);
        for (const std::string& e : n.existing)
            EXPECT_EQ(dir.read(e), "keep");
        ASSERT_FALSE(report().progress.empty());
        const unsigned total = unsigned(k.stream.size());
        EXPECT_EQ(report().progress.back(), std::make_pair(total, total));
        for (const auto& p : report().progress)
            EXPECT_LE(p.first, p.second);
    }

    auto d = makeDecoder(krf);
    d->m_csvPath = dir.path() + "/missing-dir/out.csv";
    EXPECT_FALSE(d->run());
    EXPECT_EQ(report().errors, std::vector<std::string>{"Failed to open output file"});
}

TEST(Decoder, NoteIsWrittenInPlaceInWholeCharacters)
{
    TempDir dir;
    KrfFile k;
    k.groups = {{1, "g"}};
    k.vars = {{1, 1, KRF_FLOAT, 0, 1, "a"}};
    k.time(0), k.f(1, 1.0f);
    std::string krf = k.write(dir.path() + "/n.krf");
    const std::string before = readAll(krf);
    auto d = makeDecoder(krf, true, false);

    auto outside = [&](const std::string& after) {
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.substr(0, 52), before.substr(0, 52));
        EXPECT_EQ(after.substr(1076), before.substr(1076));
    };
    ASSERT_TRUE(d->setNote(std::string(2000, 'a')));
    std::string after = readAll(krf);
    outside(after);
    EXPECT_EQ(after.substr(52, 1024), std::string(1023, 'a') + '\0');

    ASSERT_TRUE(d->setNote("abc"));
    after = readAll(krf);
    outside(after);
    EXPECT_EQ(after.substr(52, 5), std::string("abc\0a", 5)) << "four bytes written, the rest left";

    // 1021 ASCII bytes and a 4-byte character: the character does not fit.
    std::string text = std::string(1021, 'b') + "\xF0\x9F\x8C\x8A" + "z";
    ASSERT_TRUE(d->setNote(text));
    EXPECT_EQ(makeDecoder(krf, true, false)->note(), std::string(1021, 'b'));

    // Not a recording, or a version it does not know: refused, untouched.
    std::string script = dir.write("script.sh", std::string(3000, '#'));
    std::string error;
    auto other = makeDecoder(script, true, false);
    EXPECT_FALSE(other->setNote("x", &error));
    EXPECT_EQ(error, "Not a KRF recording: " + script);
    EXPECT_EQ(readAll(script), std::string(3000, '#'));
    KrfFile v9;
    v9.version = 9;
    std::string krf9 = v9.write(dir.path() + "/v9.krf");
    std::string before9 = readAll(krf9);
    EXPECT_FALSE(makeDecoder(krf9, true, false)->setNote("x", &error));
    EXPECT_EQ(error, "Unsupported KRF version 9");
    EXPECT_EQ(readAll(krf9), before9);
}

TEST(Decoder, UrlPasswordsAreHidden)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@127.0.0.1:8086/?db=b", "http://user:***@127.0.0.1:8086/?db=b"},
        {"https://u:p@ss:w@host/x", "https://u:***@host/x"},
        // The user information runs to the last "@": a password holding "/",
        // "?", "#" or "@" is hidden whole (and so is anything that looks like one).
        {"http://rec:S3c/ret@127.0.0.1:8086", "http://rec:***@127.0.0.1:8086"},
        {"http://rec:a#b?c@127.0.0.1:8086/path", "http://rec:***@127.0.0.1:8086/path"},
        {"http://rec:/?#@@127.0.0.1", "http://rec:***@127.0.0.1"},
        {"http://127.0.0.1:8086/?db=user:x@y", "http://127.0.0.1:***@y"},
        {"http://user@host:8086", "http://user@host:8086"},
        {"tcp://a:b@gw:1", "tcp://a:***@gw:1"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redactUrl(c.first), c.second) << c.first;
}
