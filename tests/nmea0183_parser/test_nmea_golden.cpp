// Walks the golden fixtures: each sentence with the record fields it must give.
//
// Fixture format (data/golden/*.txt): a sentence line (starting with '$' or '!'),
// then one line per expected field "name value" (value: a number, nan, "text",
// null, true or false), or the single line "rejected"; a blank line ends the case.
// Fields a case does not list must hold their empty value (NaN, 0, "", null, false).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nmea0183_parser/nmea.h"
#include "support/record_fields.h"
#include "corvane_test_paths.h"

namespace {

// Turns the fixture files into cases, parses each sentence and compares every field of the
// resulting record with its expected text. loadCases builds the cases, recordFields breaks a
// record into FieldValues, and matches compares one of them with the fixture notation that
// describe and emptyValue also write. The second test needs no fixtures: it builds sentences from
// the known ids and checks the defaults. Both tests choose the plug-in directory before their
// first parse.
struct GoldenCase {
    std::string file;
    int line = 0;
    std::string sentence;
    bool rejected = false;
    std::map<std::string, std::string> expected;
};

// Gives an empty list when the directory cannot be opened; the caller's minimum number of cases
// turns that into a failure.
std::vector<GoldenCase> loadCases(const std::string& dir)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".txt") {
                files.push_back(name);
            }
        }
        closedir(d);
    }
    // readdir promises no order, so sorting keeps the cases in the same sequence on each run.
    std::sort(files.begin(), files.end());
    std::vector<GoldenCase> cases;
    for (const std::string& name : files) {
        std::ifstream in(dir + "/" + name);
        std::string line;
        int number = 0;
        GoldenCase current;
        // Stores the case being built and starts a fresh one. Nothing is stored without a
        // sentence, so repeated blank lines add no cases and field lines ahead of the first
        // sentence are dropped.
        auto flush = [&] {
            if (!current.sentence.empty()) {
                cases.push_back(current);
            }
            current = GoldenCase();
        };
        while (std::getline(in, line)) {
            ++number;
            // getline removes only the '\n'. With a '\r' left over, a blank line would not look
            // empty and values would not match.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty()) {
                flush();
            } else if (line[0] == '#') {
                continue;
            } else if (line[0] == '$' || line[0] == '!') {
                // A new sentence also closes the case before it, even without a blank line between
                // them.
                flush();
                current.file = name;
                current.line = number;
                current.sentence = line;
            } else if (line == "rejected") {
                current.rejected = true;
            } else {
                // Splits at the first space only, so a quoted text may itself contain spaces. A
                // name without a value is stored as "", which matches no field.
                size_t space = line.find(' ');
                current.expected[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
            }
        }
        // The last case of a file may end without a blank line.
        flush();
    }
    return cases;
}

std::string describe(const nmea_test::FieldValue& f)
{
    using nmea_test::FieldType;
    std::ostringstream out;
    switch (f.type) {
    case FieldType::Double:
        if (std::isnan(f.number)) {
            return "nan";
        }
        // 17 significant digits are enough to tell any two different doubles apart in a failure
        // message.
        out.precision(17);
        out << f.number;
        return out.str();
    case FieldType::Bool:
        return f.number != 0 ? "true" : "false";
    case FieldType::Int:
    case FieldType::Int8:
    case FieldType::UInt8:
        return std::to_string(static_cast<long long>(f.number));
    case FieldType::Pointer:
        // A null pointer and a pointer to an empty text stay distinct: null against "".
        return f.isNull ? "null" : "\"" + f.text + "\"";
    default:
        return "\"" + f.text + "\"";
    }
}

// Doubles are compared as numbers, the other types through the text that describe gives, so a
// fixture must write texts with their quotes.
bool matches(const nmea_test::FieldValue& f, const std::string& expected)
{
    using nmea_test::FieldType;
    if (f.type == FieldType::Double) {
        // NaN compares unequal to everything, itself included, so it needs its own test.
        if (expected == "nan") {
            return std::isnan(f.number);
        }
        char* end = nullptr;
        double value = std::strtod(expected.c_str(), &end);
        // The whole value must be a number, so "12x" fails. The tolerance is relative above 1 and
        // absolute below: 4807.038 allows about 4.8e-6, 0.5 allows 1e-9. A NaN field fails against
        // a number, because the comparison is then false.
        return end != expected.c_str() && *end == '\0' && std::fabs(f.number - value) <= 1e-9 * std::max(1.0, std::fabs(value));
    }
    return describe(f) == expected;
}

std::string emptyValue(const nmea_test::FieldValue& f)
{
    using nmea_test::FieldType;
    switch (f.type) {
    case FieldType::Double:
        return "nan";
    case FieldType::Bool:
        return "false";
    case FieldType::Pointer:
        return "null";
    case FieldType::Char:
    case FieldType::Text:
        return "\"\"";
    default:
        return "0";
    }
}

} // namespace

TEST(NmeaGolden, EveryFixtureGivesItsRecord)
{
    ASSERT_EQ(nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR), 35);
    const std::vector<GoldenCase> cases = loadCases(std::string(CORVANE_TEST_DATA_DIR) + "/golden");
    // Keeps the test from passing on a missing or nearly empty fixture directory.
    ASSERT_GT(cases.size(), 40u);
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + " " + c.sentence);
        // The loader stripped the line end, so it is put back before parsing.
        std::string text = c.sentence + "\r\n";
        nmea_s* record = nmea_parse(text.c_str(), static_cast<int>(text.size()), 1, nullptr);
        if (c.rejected) {
            EXPECT_EQ(record, nullptr);
            nmea_free(record);
            continue;
        }
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->errors, 0);
        std::vector<nmea_test::FieldValue> fields;
        ASSERT_TRUE(nmea_test::recordFields(record, fields)) << record->prefix;
        // A working copy: entries are struck off as fields match, and what is left at the end
        // names no field of the record.
        std::map<std::string, std::string> remaining = c.expected;
        // The prefix is compared with the record's own member, then removed so that it is not
        // reported as an unknown field.
        if (remaining.count("prefix") != 0) {
            EXPECT_EQ("\"" + std::string(record->prefix) + "\"", remaining["prefix"]);
            remaining.erase("prefix");
        }
        for (const nmea_test::FieldValue& f : fields) {
            EXPECT_TRUE(f.terminated) << f.name << " is not terminated";
            auto it = remaining.find(f.name);
            if (it == remaining.end()) {
                EXPECT_TRUE(matches(f, emptyValue(f))) << f.name << " = " << describe(f) << ", expected empty";
                continue;
            }
            EXPECT_TRUE(matches(f, it->second)) << f.name << " = " << describe(f) << ", expected " << it->second;
            remaining.erase(it);
        }
        // Catches a misspelt field name in a fixture, which would otherwise go unchecked.
        for (const auto& left : remaining) {
            ADD_FAILURE() << "no field " << left.first << " in the record";
        }
        nmea_free(record);
    }
}

// A sentence without fields gives every kind's defaults: NaN doubles, empty texts, null
// pointers, and -1 where a field has that sentinel.
TEST(NmeaGolden, SentenceWithoutFieldsGivesTheDefaults)
{
    ASSERT_EQ(nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR), 35);
    const std::map<std::string, std::string> minusOne = { { "GGA", "quality" }, { "VDM", "msg_id" }, { "VDO", "msg_id" } };
    const std::vector<std::string> ids = nmea_test::knownIds();
    ASSERT_EQ(ids.size(), 47u);
    for (const std::string& id : ids) {
        for (const std::string& fields : { std::string(), std::string(",,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,") }) {
            // Three-letter ids get the talker GP, as in GGA to GPGGA; longer ids are used as the
            // whole address.
            std::string body = (id.size() == 3 ? "GP" + id : id) + fields;
            unsigned sum = 0;
            for (char c : body) {
                // The checksum is the XOR of the characters between '$' and '*'. The cast keeps
                // the sum within one byte, so two hexadecimal digits hold it.
                sum ^= static_cast<unsigned char>(c);
            }
            char text[128];
            std::snprintf(text, sizeof(text), "$%s*%02X\r\n", body.c_str(), sum);
            SCOPED_TRACE(text);
            nmea_s* record = nmea_parse(text, static_cast<int>(std::strlen(text)), 1, nullptr);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(std::string(record->prefix), id);
            std::vector<nmea_test::FieldValue> values;
            ASSERT_TRUE(nmea_test::recordFields(record, values));
            for (const nmea_test::FieldValue& f : values) {
                auto sentinel = minusOne.find(id);
                // The sentinel is expected in both rounds, with no fields at all and with empty
                // ones.
                std::string expected = sentinel != minusOne.end() && sentinel->second == f.name ? "-1" : emptyValue(f);
                EXPECT_TRUE(matches(f, expected)) << f.name << " = " << describe(f) << ", expected " << expected;
            }
            nmea_free(record);
        }
    }
}
