// The sentence plug-ins as the host sees them: exported entry points and field functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nmea0183_sentences/common/sentence_table.h"
#include "corvane_test_paths.h"

namespace {

// Deliverable kind -> identifier its init writes.
const std::map<std::string, std::string> IDENTIFIERS = {
    { "pgoex", "PGOEX" }, { "pixse", "PIXSE" }, { "psbgb", "PSBGB" }, { "iixdr", "XDR" },  { "gpgga", "GGA" },
    { "gprmc", "RMC" },   { "rmb", "RMB" },     { "mob", "MOB" },     { "indyn", "INDYN" }, { "prdm", "PRDM" },
    { "prdc", "PRDC" },   { "vbw", "VBW" },     { "ttm", "TTM" },     { "psbgi", "PSBGI" }, { "psxn", "PSXN" },
    { "tll", "TLL" },     { "gpgll", "GLL" },   { "penon", "PENON" }, { "iivwr", "VWR" },  { "hdg", "HDG" },
    { "vlw", "VLW" },     { "iimwv", "MWV" },   { "phtro", "PHTRO" }, { "phrot", "PHROT" }, { "zda", "ZDA" },
    { "vdr", "VDR" },     { "vdm", "VDM" },     { "xte", "XTE" },     { "pcbt", "PCBT" },  { "lwy", "LWY" },
    { "vmnla", "VMNLA" }, { "ztg", "ZTG" },     { "hehdt", "HDT" },   { "tlb", "TLB" },    { "ptxt", "PTXT" },
};

// dlsym looks these up by plain name, so a plug-in has to export them with C linkage; a mangled
// C++ symbol would not be found.
const char* const EXPORTED[] = {
    "init", "allocate_data", "set_default", "free_data", "parse",
    "nmea_position_parse", "nmea_position_to_double", "nmea_cardinal_direction_parse",
    "nmea_time_parse", "nmea_date_parse", "nmea_time_to_seconds_day",
};

// Owns one dlopen reference and drops it in the destructor. Function pointers from get() are
// usable only while the Plugin lives, because dlclose may unmap the code behind them.
struct Plugin {
    void* handle = nullptr;
    explicit Plugin(const std::string& kind)
    {
        std::string path = std::string(NMEA_TEST_PLUGIN_DIR) + "/sentence_" + kind + ".so";
        // RTLD_NOW makes an unresolved symbol fail here instead of at the first call. RTLD_LOCAL
        // keeps the names out of the global scope, which matters because the plug-ins all export
        // the same ones.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~Plugin()
    {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    // F must match the exported function's real signature, since the cast checks nothing. A
    // missing name gives a null pointer.
    template <typename F> F get(const char* name) { return reinterpret_cast<F>(dlsym(handle, name)); }
};

} // namespace

TEST(SentencePlugins, EveryKindExportsItsEntryPointsAndIdentifier)
{
    for (const auto& [kind, id] : IDENTIFIERS) {
        SCOPED_TRACE(kind);
        Plugin plugin(kind);
        // Stops the whole test, later kinds included: dlsym on a null handle could search the
        // global scope instead of the plug-in.
        ASSERT_NE(plugin.handle, nullptr) << dlerror();
        for (const char* name : EXPORTED) {
            EXPECT_NE(dlsym(plugin.handle, name), nullptr) << name;
        }
        nmea_parser_s parser;
        // Non-zero filler shows what init really writes. A type_word left without its terminator
        // would run on into 'U' (0x55) bytes and fail the comparison below, while strnlen keeps
        // the read inside the array.
        std::memset(&parser, 0x55, sizeof(parser));
        ASSERT_EQ(plugin.get<nmea_plugin_init_fn>("init")(&parser), 0);
        EXPECT_EQ(std::string(parser.type_word, strnlen(parser.type_word, sizeof(parser.type_word))), id);

        // The host's call order, with an index past the last field: nothing changes.
        ASSERT_EQ(plugin.get<nmea_plugin_allocate_fn>("allocate_data")(&parser), 0);
        ASSERT_NE(parser.data, nullptr);
        ASSERT_EQ(plugin.get<nmea_plugin_set_default_fn>("set_default")(&parser), 0);
        // Snapshot of the nmea_s header and the 8 bytes after it, taken once the defaults are set.
        // Each kind's allocation must be at least that long.
        std::vector<unsigned char> before(static_cast<unsigned char*>(parser.data),
                                          static_cast<unsigned char*>(parser.data) + sizeof(nmea_s) + 8);
        char text[] = "12";
        // An index outside the sentence's fields, too high or negative, is ignored and still
        // reports 0; it is not an error.
        EXPECT_EQ(plugin.get<nmea_plugin_parse_fn>("parse")(&parser, text, 200), 0);
        EXPECT_EQ(plugin.get<nmea_plugin_parse_fn>("parse")(&parser, text, -1), 0);
        EXPECT_EQ(std::memcmp(before.data(), parser.data, before.size()), 0);
        EXPECT_EQ(plugin.get<nmea_plugin_free_fn>("free_data")(parser.data), 0);
    }
}

// The exported field functions, called as a plug-in's user would.
class FieldFunctions : public ::testing::Test {
protected:
    // Built before SetUp runs and closed after the test, so each test loads the plug-in anew. A
    // failed load ends in SetUp and the test body is skipped.
    Plugin plugin{ "gpgga" };
    void SetUp() override { ASSERT_NE(plugin.handle, nullptr); }
};

TEST_F(FieldFunctions, PositionToDouble)
{
    auto toDouble = plugin.get<int (*)(char*, double*)>("nmea_position_to_double");
    struct Case {
        const char* text;
        int result;
        double value;
    };
    // The two digits before the dot start the minutes and whatever precedes them is degrees:
    // "4807.038" is 48 + 7.038 / 60 = 48.1173, and "07.5" has no degrees, giving 7.5 / 60 = 0.125.
    // "7.5" has one digit before the dot and "4807" has no dot, so both fail. The 99.0 in failing
    // rows is the preset value, which must survive.
    const Case cases[] = {
        { "4807.038", 0, 48.1173 },      { "01131.000", 0, 11.516666666666667 },
        { "07.5", 0, 0.125 },            { "0000.000", 0, 0.0 },
        { "7.5", -1, 99.0 },             { "", -1, 99.0 },
        { "4807", -1, 99.0 },            { "12345.6789", 0, 123 + 45.6789 / 60 },
    };
    for (const Case& c : cases) {
        // The function takes a mutable char*, so it gets a copy; failure messages print the
        // untouched c.text.
        std::string text = c.text;
        double value = 99.0;
        EXPECT_EQ(toDouble(text.data(), &value), c.result) << c.text;
        EXPECT_NEAR(value, c.value, 1e-12) << c.text;
    }
    double value = 99.0;
    EXPECT_EQ(toDouble(nullptr, &value), -1);
    EXPECT_EQ(value, 99.0);
}

TEST_F(FieldFunctions, PositionParseSplitsDegreesAndMinutes)
{
    auto positionParse = plugin.get<int (*)(char*, nmea_position*)>("nmea_position_parse");
    char text[] = "4807.038";
    nmea_position position{ 1, 1 };
    ASSERT_EQ(positionParse(text, &position), 0);
    EXPECT_EQ(position.degrees, 48);
    EXPECT_DOUBLE_EQ(position.minutes, 7.038);
    EXPECT_STREQ(text, "48"); // the split is written into the text
    // position still holds 48 and 7.038 here, so the zeros below prove that a failed parse clears
    // the output, unlike nmea_position_to_double, which leaves its output alone.
    char bad[] = "7.5";
    EXPECT_EQ(positionParse(bad, &position), -1);
    EXPECT_EQ(position.degrees, 0);
    EXPECT_EQ(position.minutes, 0.0);
}

TEST_F(FieldFunctions, CardinalDirection)
{
    auto cardinal = plugin.get<int (*)(const char*)>("nmea_cardinal_direction_parse");
    // The result is the first character's code if it is an upper-case N, S, E or W, else 0. Later
    // characters are ignored ("West"), but a leading space is not skipped.
    const std::map<std::string, int> cases = {
        { "N", 'N' }, { "S", 'S' }, { "E", 'E' }, { "W", 'W' }, { "West", 'W' },
        { "s", 0 },   { "n", 0 },   { "", 0 },    { "X", 0 },   { " N", 0 },
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(cardinal(text.c_str()), expected) << text;
    }
    EXPECT_EQ(cardinal(nullptr), 0);
}

TEST_F(FieldFunctions, TimeAndDate)
{
    auto timeParse = plugin.get<int (*)(const char*, struct tm*)>("nmea_time_parse");
    auto dateParse = plugin.get<int (*)(const char*, struct tm*)>("nmea_date_parse");
    auto secondsOfDay = plugin.get<int (*)(char*, double*)>("nmea_time_to_seconds_day");

    struct tm t;
    // Filler makes each int non-zero, so tm_year == 0 can only come from the parser clearing the
    // struct.
    std::memset(&t, 0x7f, sizeof(t));
    ASSERT_EQ(timeParse("123519.25", &t), 0);
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(t.tm_min, 35);
    EXPECT_EQ(t.tm_sec, 19);
    EXPECT_EQ(t.tm_year, 0); // cleared first
    EXPECT_EQ(timeParse("2359", &t), -1);
    EXPECT_EQ(timeParse("ab1234", &t), -1);

    struct tm d;
    std::memset(&d, 0, sizeof(d));
    // Preset hour: the date parser must keep it, so a time parsed earlier into the same struct
    // survives. The reverse order would lose the date, as the time parser clears first.
    d.tm_hour = 7;
    ASSERT_EQ(dateParse("311299", &d), 0);
    EXPECT_EQ(d.tm_mday, 31);
    EXPECT_EQ(d.tm_mon, 11);
    EXPECT_EQ(d.tm_hour, 7); // not cleared
    EXPECT_EQ(dateParse("3112", &d), -1);

    // 23 * 3600 + 59 * 60 + 59 = 86399. Fractions of a second are dropped, so "120000.50" gives 12
    // * 3600 = 43200.
    const std::map<std::string, double> seconds = { { "235959", 86399 }, { "000000", 0 }, { "120000.50", 43200 } };
    for (const auto& [text, expected] : seconds) {
        std::string copy = text;
        double value = -1;
        EXPECT_EQ(secondsOfDay(copy.data(), &value), 0) << text;
        EXPECT_EQ(value, expected) << text;
    }
    char shortTime[] = "2359";
    double unchanged = 5;
    EXPECT_EQ(secondsOfDay(shortTime, &unchanged), -1);
    EXPECT_EQ(unchanged, 5);
}

// The quick decimal conversion gives exactly what atof gives, whatever the text.
TEST(FieldConversions, NumberMatchesAtof)
{
    // Includes forms beyond plain decimals (exponents, hex, inf, nan, leading space, trailing
    // text) and digit counts around the limit of a double: fifteen nines fit exactly, sixteen
    // exceed 2^53 and get rounded.
    const std::vector<std::string> fixed = {
        "0", "-0", "+1.5", "123.456", ".5", "5.", "-.25", "1e3", "1E-3", "0x1A", "inf", "-nan", " 7",
        "12.5abc", "999999999999999", "9999999999999999", "0.1234567890123456789", "", ".", "-", "00012.000",
        "1234567.1234567", "4807.038",
    };
    for (const std::string& text : fixed) {
        double expected = std::atof(text.c_str());
        double ours = nmea_text_to_number(text.c_str());
        // Comparing bytes tells -0 from 0, which == would not. NaNs are matched by kind only,
        // since their bits may differ.
        EXPECT_TRUE((std::isnan(expected) && std::isnan(ours)) || std::memcmp(&expected, &ours, sizeof(double)) == 0)
            << "\"" << text << "\": " << ours << " != " << expected;
    }
    // A fixed seed repeats the same texts on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // Digits fill 40 of the 45 places, so about eight in nine characters are digits and many texts
    // read as numbers; the rest put dots, signs and exponents in odd places.
    const char alphabet[] = "0123456789012345678901234567890123456789.-+eE";
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        int length = 1 + static_cast<int>(rng() % 20);
        for (int k = 0; k < length; ++k) {
            text += alphabet[rng() % (sizeof(alphabet) - 1)];
        }
        double expected = std::atof(text.c_str());
        double ours = nmea_text_to_number(text.c_str());
        // ASSERT stops at the first mismatch instead of reporting up to 20000 of them.
        ASSERT_TRUE((std::isnan(expected) && std::isnan(ours)) || std::memcmp(&expected, &ours, sizeof(double)) == 0)
            << "\"" << text << "\": " << ours << " != " << expected;
    }
}

TEST(FieldConversions, IntegersAreClampedNotUndefined)
{
    EXPECT_EQ(nmea_text_to_int("42abc"), 42);
    EXPECT_EQ(nmea_text_to_int("-17"), -17);
    EXPECT_EQ(nmea_text_to_int(""), 0);
    EXPECT_EQ(nmea_text_to_int("99999999999999999999"), 2147483647);
    EXPECT_EQ(nmea_text_to_int("-99999999999999999999"), -2147483647 - 1);
}

TEST(FieldConversions, TextCopyIsBoundedAndTerminated)
{
    // Room for four characters and the terminator. The second, shorter copy must write its own
    // terminator, or the "CD" of the first would still show.
    char field[5];
    std::memset(field, 'X', sizeof(field));
    nmea_text_copy(field, sizeof(field), "ABCDEFGH");
    EXPECT_STREQ(field, "ABCD");
    nmea_text_copy(field, sizeof(field), "AB");
    EXPECT_STREQ(field, "AB");
}
