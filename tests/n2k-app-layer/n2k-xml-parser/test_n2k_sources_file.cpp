// The source definitions file written from a small database: what each
// device type sends, completed field lists, the address-claim tables, and a
// file that stays readable JSON whatever the database holds.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <sstream>

#include "DatabaseToolRun.h"
#include "corvane_test_paths.h"
#include "support/FileSizeLimit.h"
#include "support/TestSupport.h"

using namespace n2kdbtest;
using testsupport::TempDir;

namespace {

const std::string kSmall = std::string(CORVANE_TEST_DATA_DIR) + "/sources/small.xml";

// Strict JSON, as any other reader of the file would take it.
Json::Value parseStrict(const std::string& text, std::string* errors)
{
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    r->parse(text.data(), text.data() + text.size(), &v, errors);
    return v;
}

// Writes the sources file of `database` into `dir`; the writer's result.
int writeSources(const std::string& database, const std::string& dir)
{
    bool parsed = false;
    auto p = load(database, &parsed);
    int result = 99;
    capture([&] { result = p->createSourcesDefinitionJSON(QString::fromStdString(dir)); });
    return result;
}

Json::Value strings(std::initializer_list<const char*> list)
{
    Json::Value a(Json::arrayValue);
    for (const char* s : list)
        a.append(s);
    return a;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

TEST(N2kSourcesFile, ListsWhatEachDeviceTypeSends)
{
    TempDir dir;
    ASSERT_EQ(writeSources(kSmall, dir.path() + "/out"), 0);
    const std::string text = dir.read("out/n2k_sources.json");
    std::string errors;
    const Json::Value root = parseStrict(text, &errors);
    ASSERT_TRUE(errors.empty()) << errors << text;

    const Json::Value& sources = root["source"];
    ASSERT_EQ(sources.size(), 3u) << "the fixed entry, then the two sources that send something";
    EXPECT_EQ(sources[0]["name"], "Undefined");
    EXPECT_EQ(sources[0]["icon"], "compass_64.png");
    EXPECT_EQ(sources[0]["pgn_list"][0]["value"], "0");

    const Json::Value& wind = sources[1];
    EXPECT_EQ(wind["number"], "12");
    EXPECT_EQ(wind["name"], "Wind Sensor");
    EXPECT_EQ(wind["type"], "visible");
    EXPECT_EQ(wind["icon"], "wind_sensor_64.png");
    EXPECT_EQ(wind["md"], "n2k_wind_sensor.md");
    const Json::Value& list = wind["pgn_list"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["value"], "127257");
    EXPECT_EQ(list[0]["var_list"], strings({"SID", "Yaw"}));
    // Named in the message and, for one field, in that field's unit: one
    // element with every field once, "_" fields left out.
    EXPECT_EQ(list[1]["value"], "130306");
    EXPECT_EQ(list[1]["name"], "Wind Data");
    EXPECT_EQ(list[1]["cycleTime"], "100");
    EXPECT_EQ(list[1]["priority"], "2");
    EXPECT_EQ(list[1]["var_list"], strings({"WindAngle", "SID", "WindSpeed"}));
    // Nested multiplexers: own fields, the mask, every layout's fields and
    // the nested mask, each once.
    EXPECT_EQ(list[2]["var_list"], strings({"Address", "Key", "Gain", "Sub", "Limit", "Counter", "Rate"}));
    EXPECT_EQ(list[2]["in"], "2");
    EXPECT_EQ(list[2]["out"], "2");

    // Only the field its unit names.
    const Json::Value& heading = sources[2];
    EXPECT_EQ(heading["name"], "Heading Sensor");
    EXPECT_EQ(heading["icon"], "heading_sensor_64.png");
    ASSERT_EQ(heading["pgn_list"].size(), 2u);
    EXPECT_EQ(heading["pgn_list"][0]["value"], "127250");
    EXPECT_EQ(heading["pgn_list"][0]["var_list"], strings({"Heading"}));
    EXPECT_EQ(heading["pgn_list"][1]["in"], "1");

    const Json::Value& db = root["database"][0];
    EXPECT_TRUE(db["version"].isDouble()) << "a numeric version stays a number";
    EXPECT_DOUBLE_EQ(db["version"].asDouble(), 1.4);
    EXPECT_FALSE(db["date"].asString().empty());
    EXPECT_EQ(db["function_class"]["Autopilot"], "60140");
    EXPECT_EQ(db["function_class"]["PC Gateway"], "25130");
    EXPECT_EQ(db["manufacturer_code"]["B&G"], "381");
    EXPECT_EQ(db["industry_group"]["Marine"], "4");
    EXPECT_EQ(db["cert_level"]["Level B"], "1");
    // Members keep their order: the claim tables in the order of the
    // claim's fields, then the certification levels.
    EXPECT_LT(text.find("\"manufacturer_code\""), text.find("\"function_class\""));
    EXPECT_LT(text.find("\"industry_group\""), text.find("\"cert_level\""));
    EXPECT_LT(text.find("\"source\""), text.find("\"database\""));

    // The same database gives the same bytes, whatever the hash order.
    ASSERT_EQ(writeSources(kSmall, dir.path() + "/again/"), 0);
    EXPECT_EQ(dir.read("again/n2k_sources.json"), text);
}

TEST(N2kSourcesFile, StaysValidJsonWhateverTheDatabaseHolds)
{
    const std::string small = readFile(kSmall);
    struct Case {
        const char* what;
        std::string database;
        std::string check; // a member that must read back as written
    } cases[] = {
        {"a version that is no number",
         replaced(small, "<PRJ-VERSION>1.4</PRJ-VERSION>", "<PRJ-VERSION>1.4 beta</PRJ-VERSION>"), "1.4 beta"},
        {"an empty version", replaced(small, "<PRJ-VERSION>1.4</PRJ-VERSION>", "<PRJ-VERSION></PRJ-VERSION>"), ""},
        {"quotes, backslash and a tab in a name",
         replaced(small, "12, Wind Sensor, 0", "12, Wind \"Sensor\" \\ A&#9;B, 0"), "Wind \"Sensor\" \\ A\tB"},
        {"no source sends anything",
         replaced(replaced(replaced(replaced(replaced(small, "130306, Wind Data, 2, 12, ", "130306, Wind Data, 2"),
                                             "127257, Attitude, 3, 40, 12", "127257, Attitude, 3"),
                                    "rad2PI,40", "rad2PI"),
                           "rad2PI,12", "rad2PI"),
                  "130845, Parameter Handle, 3, 12, ", "130845, Parameter Handle, 3"),
         ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string db = dir.write("db.xml", c.database);
        ASSERT_EQ(writeSources(db, dir.path()), 0) << c.what;
        const std::string text = dir.read("n2k_sources.json");
        std::string errors;
        const Json::Value root = parseStrict(text, &errors);
        ASSERT_TRUE(errors.empty()) << c.what << ": " << errors << text;
        EXPECT_EQ(root["source"][0]["name"], "Undefined") << c.what;
        const std::string what = c.what;
        if (what == "no source sends anything") {
            EXPECT_EQ(root["source"].size(), 1u);
        } else if (what.rfind("quotes", 0) == 0) {
            EXPECT_EQ(root["source"][1]["name"].asString(), c.check);
        } else {
            EXPECT_TRUE(root["database"][0]["version"].isString()) << what;
            EXPECT_EQ(root["database"][0]["version"].asString(), c.check) << what;
        }
    }
}

TEST(N2kSourcesFile, FailuresWriteNothingAndKeepTheOldFile)
{
    TempDir dir;
    // A database in error writes nothing.
    const std::string bad = dir.write("bad.xml", replaced(readFile(kSmall), "127257, Attitude, 3, 40, 12",
                                                          "127257, Attitude, 3, 41"));
    EXPECT_EQ(writeSources(bad, dir.path() + "/bad"), -1);
    EXPECT_FALSE(std::ifstream(dir.path() + "/bad/n2k_sources.json").good());

    // A file that cannot be completed leaves the one before it whole.
    dir.write("full/n2k_sources.json", "{\"source\": []}\n");
    bool parsed = false;
    auto p = load(kSmall, &parsed);
    const int result = testsupport::resultWithFileSizeLimit(200, [&] {
        int r = 0;
        capture([&] { r = p->createSourcesDefinitionJSON(QString::fromStdString(dir.path() + "/full")); });
        return r == 1;
    });
    EXPECT_EQ(result, 1) << "the writer reports the failed write";
    EXPECT_EQ(dir.read("full/n2k_sources.json"), "{\"source\": []}\n");

    // Through the tool: a directory standing where the file should be.
    dir.write("blocked/n2k_sources.json/keep", "");
    EXPECT_EQ(run(tool("sources " + kSmall + " " + dir.path() + "/blocked")).status, 1);
    EXPECT_EQ(run(tool("sources " + kSmall + " " + dir.path() + "/tool")).status, 0);
    EXPECT_EQ(dir.read("tool/n2k_sources.json").substr(0, 2), "{\n");
}
