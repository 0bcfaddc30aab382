// The two readers of whole-number settings over one table of what files
// hold: the open reader gives the number spelt (a magnitude beyond 64 bits
// as the nearest end of the range), the bounded one refuses what is not a
// whole number within its range, each with its own error text. The two
// readers of single-precision settings likewise.
#include "nodes/NodeSettings.h"

#include "utils/JsonInput.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

namespace {

Json::Value settings(const std::string& value)
{
    Json::Value object;
    std::string errors;
    EXPECT_TRUE(JsonInput::parse(value.empty() ? "{}" : "{\"k\":" + value + "}", object, errors)) << value;
    return object;
}

struct Case {
    const char* json;     // the value of "k" ("" for no member)
    bool wholeOk;         // the open reader accepts it
    long long whole;      // what it reads (0 when refused)
    bool boundedOk;       // the reader bounded to [-100, 100] with default 7
    long long bounded;    // what that one reads when it accepts
};

const Case CASES[] = {
    {"", true, 0, true, 7},
    {"null", true, 0, true, 7},
    {"\" \\t \"", true, 0, true, 7},
    {"42", true, 42, true, 42},
    {"-100", true, -100, true, -100},
    {"101", true, 101, false, 0},
    {"\"12\"", true, 12, true, 12},
    {"\" 12 \"", true, 12, true, 12},
    {"\"12 \"", true, 12, true, 12},
    {"\"12x\"", false, 0, false, 0},
    {"\"1e2\"", false, 0, false, 0},
    {"\"2.5\"", false, 0, false, 0},
    // Decimal text whose value is whole is that number, as the JSON number
    // 100.0 is; a fraction, an exponent or trailing junk is not.
    {"\"100.0\"", true, 100, true, 100},
    {"\" 25.00 \"", true, 25, true, 25},
    {"\"-7.\"", true, -7, true, -7},
    {"\"-0.000\"", true, 0, true, 0},
    {"\"101.0\"", true, 101, false, 0},
    {"\"2.50\"", false, 0, false, 0},
    {"\"2.000001\"", false, 0, false, 0},
    {"\"100.0x\"", false, 0, false, 0},
    {"\"1.0e2\"", false, 0, false, 0},
    {"\"12 .0\"", false, 0, false, 0},
    {"\"12..0\"", false, 0, false, 0},
    {"\".0\"", false, 0, false, 0},
    {"\"99999999999999999999.0\"", true, LLONG_MAX, false, 0},
    {"\"nan\"", false, 0, false, 0},
    {"\"inf\"", false, 0, false, 0},
    {"100.0", true, 100, true, 100},
    {"\"x\"", false, 0, false, 0},
    {"\"99999999999999999999\"", true, LLONG_MAX, false, 0},
    {"\"-99999999999999999999\"", true, LLONG_MIN, false, 0},
    {"18446744073709551615", true, LLONG_MAX, false, 0},
    {"1e2", true, 100, true, 100},
    {"2.5", false, 0, false, 0},
    {"1e300", true, LLONG_MAX, false, 0},
    {"-1e300", true, LLONG_MIN, false, 0},
    {"true", false, 0, false, 0},
    {"[1]", false, 0, false, 0},
    {"{\"a\":1}", false, 0, false, 0},
};

} // namespace

TEST(NodeSettingsInteger, BothReadersOverOneTable)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.json);
        const Json::Value object = settings(c.json);

        long long out = -1;
        std::string error;
        EXPECT_EQ(NodeSettings::integer(object, "k", out, error), c.wholeOk);
        EXPECT_EQ(out, c.whole);
        EXPECT_EQ(error, c.wholeOk ? "" : "Configuration error: \"k\" is not a whole number");

        long long bounded = -1;
        std::string boundedError;
        EXPECT_EQ(NodeSettings::integer(object, "k", -100, 100, 7, bounded, boundedError), c.boundedOk);
        if (c.boundedOk) {
            EXPECT_EQ(bounded, c.bounded);
            EXPECT_EQ(boundedError, "");
        } else {
            EXPECT_EQ(bounded, -1) << "a refused value leaves the output alone";
            EXPECT_EQ(boundedError, "Configuration error: \"k\" is not a whole number from -100 to 100");
        }
    }
}

// The readers of number settings over one table: the checked one refuses
// what is not wholly a finite number, the lenient ones read as strtod does;
// the single-precision ones refuse a number that single precision cannot
// hold, naming the key, as they refuse not a number; the double-precision
// lenient one takes such a number and refuses only infinity and NaN.
TEST(NodeSettingsFloat, ReadersRefuseWhatTheirPrecisionCannotHold)
{
    struct FloatCase {
        const char* json;
        bool checkedOk;
        bool lenientOk;
        float value;  // what an accepting reader gives (the checked one 7 when absent)
        double wide;  // what the double-precision lenient reader gives, NaN: refused
    };
    const FloatCase cases[] = {
        {"", true, true, 0, 0},
        {"\"12.5\"", true, true, 12.5f, 12.5},
        {"12.5", true, true, 12.5f, 12.5},
        {"\"12x\"", false, true, 12, 12},
        {"\"x\"", false, true, 0, 0},
        {"true", false, true, 0, 0},
        {"[1]", false, true, 0, 0},
        {"3.4e38", true, true, 3.4e38f, 3.4e38},
        {"-3.4e38", true, true, -3.4e38f, -3.4e38},
        {"1e39", false, false, 0, 1e39},
        {"-1e300", false, false, 0, -1e300},
        {"\"1e39\"", false, false, 0, 1e39},
        {"\"-1e39\"", false, false, 0, -1e39},
        {"\"1e999\"", false, false, 0, NAN},
        {"\"nan\"", false, false, 0, NAN},
        {"\"-inf\"", false, false, 0, NAN},
    };
    const std::string notFinite = "Configuration error: \"k\" is not a finite number";
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(c.json);
        const Json::Value object = settings(c.json);
        float checked = -1, lenient = -1;
        double wide = -1;
        std::string checkedError, lenientError, wideError;
        EXPECT_EQ(NodeSettings::number(object, "k", 7.0f, checked, checkedError), c.checkedOk);
        EXPECT_EQ(NodeSettings::lenientNumber(object, "k", lenient, lenientError), c.lenientOk);
        EXPECT_EQ(NodeSettings::lenientNumber(object, "k", wide, wideError), !std::isnan(c.wide));
        if (c.checkedOk)
            EXPECT_EQ(checked, *c.json ? c.value : 7.0f);
        else
            EXPECT_EQ(checkedError, notFinite);
        if (c.lenientOk)
            EXPECT_EQ(lenient, c.value);
        else
            EXPECT_EQ(lenientError, notFinite);
        if (!std::isnan(c.wide))
            EXPECT_EQ(wide, c.wide);
        else
            EXPECT_EQ(wideError, notFinite);
    }
}

// The hexadecimal reader over one table: an optional "0x", digits of either
// case, blanks around; a JSON number is read as the text it is written as.
// Anything else, or a number beyond its range, is refused naming the key
// rather than cut or wrapped as strtoul would (it read "12g4" as 0x12 and
// "100000001" as 1 once narrowed to 32 bits).
TEST(NodeSettingsHexadecimal, ReadsWholeTextWithinItsRange)
{
    struct HexCase {
        const char* json;
        bool ok;
        unsigned long long value; // 7 when absent
    };
    const HexCase cases[] = {
        {"", true, 7},
        {"null", true, 7},
        {"\" \"", true, 7},
        {"\"2A0\"", true, 0x2A0},
        {"\"2a0\"", true, 0x2A0},
        {"\" 0X2a0 \"", true, 0x2A0},
        {"\"1e20\"", true, 0x1E20},
        {"300", true, 0x300},
        {"\"FFFFFFFF\"", true, 0xFFFFFFFF},
        {"\"100000000\"", false, 0},
        {"\"100000001\"", false, 0},
        {"\"FFFFFFFFFFFFFFFFFFFF\"", false, 0},
        {"\"12g4\"", false, 0},
        {"\"-1\"", false, 0},
        {"\"+1\"", false, 0},
        {"\"0x\"", false, 0},
        {"\"2.5\"", false, 0},
        {"2.5", false, 0},
        {"true", false, 0},
        {"[1]", false, 0},
        {"{\"a\":1}", false, 0},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.json);
        unsigned long long out = 99;
        std::string error;
        EXPECT_EQ(NodeSettings::hexadecimal(settings(c.json), "k", 0xFFFFFFFF, 7, out, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.value);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(out, 99u) << "a refused value leaves the output alone";
            EXPECT_EQ(error, "Configuration error: \"k\" is not a hexadecimal number from 0 to 0xFFFFFFFF");
        }
    }
}

// The readers that keep the first refusal: a later one does not replace it,
// and a refused key reads its default.
TEST(NodeSettingsInteger, TheFirstRefusalIsKept)
{
    const Json::Value object = settings("\"300\"");
    Json::Value list(Json::arrayValue);
    list.append("2.5");
    std::string refused;
    EXPECT_EQ(NodeSettings::integer(object, "k", 0, 255, 4, refused), 4);
    EXPECT_EQ(NodeSettings::integerItem(list[0], "list", 0, 255, 5, refused), 5);
    EXPECT_EQ(NodeSettings::integer(settings("\"x\""), "k", refused), 0);
    EXPECT_EQ(NodeSettings::hexadecimal(settings("\"12g\""), "k", 0xFF, 6, refused), 6u);
    EXPECT_EQ(refused, "Configuration error: \"k\" is not a whole number from 0 to 255");
    std::string second;
    EXPECT_EQ(NodeSettings::integerItem(list[0], "list", 0, 255, 5, second), 5);
    EXPECT_EQ(second, "Configuration error: \"list\" is not a whole number from 0 to 255");
    std::string third;
    EXPECT_EQ(NodeSettings::hexadecimal(settings("\"1FF\""), "k", 0xFF, 6, third), 6u);
    EXPECT_EQ(third, "Configuration error: \"k\" is not a hexadecimal number from 0 to 0xFF");
    EXPECT_EQ(NodeSettings::hexadecimal(settings("\"fe\""), "k", 0xFF, 6, third), 0xFEu);
    EXPECT_EQ(NodeSettings::integer(settings("\"12\""), "k", 0, 255, 4, second), 12);
}
