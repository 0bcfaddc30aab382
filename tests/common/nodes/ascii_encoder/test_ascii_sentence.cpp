// Sentence layouts of the ASCII encoder: field kinds, number formats,
// hexadecimal constants, the checksums (checked against python3 crcmod and a
// plain XOR) and the bounds of the 2048-byte sentence and checksum ranges.

#include "ChecksumOracle.h"
#include "nodes/NodeData.h"
#include "nodes/ascii_encoder/AsciiSentence.h"

#include "../NodeTestEnv.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace AsciiSentence;

namespace {

// Builds `layout` from `msg` into a local buffer of BUFFER_SIZE bytes and returns what was
// written. The string is cut by the returned length, not at a terminator, so a completely full
// buffer is read correctly too. `problems` is overwritten, not appended to, which lets a test pass
// the same vector to several calls.
std::string run(const Layout& layout, const NodeData& msg, std::vector<Problem>* problems = nullptr)
{
    char buf[BUFFER_SIZE];
    std::vector<Problem> p;
    size_t n = build(layout, msg, buf, p);
    if (problems)
        *problems = p;
    return std::string(buf, n);
}

std::string constant(const std::string& text) { return R"({"nature":"Constant","hexa":false,"cstvalue":")" + text + "\"}"; }
std::string hexConstant(const std::string& hex) { return R"({"nature":"Constant","hexa":true,"cstvalue":")" + hex + "\"}"; }
std::string variable(const std::string& name, int digits, int decimals)
{
    // Digits and decimals go in as quoted strings, the form in which the settings carry their
    // numbers.
    return R"({"nature":"Variable","varname":")" + name + R"(","digits":")" + std::to_string(digits) +
           R"(","decimals":")" + std::to_string(decimals) + "\"}";
}
std::string checksum(const std::string& kind, int begin, int end)
{
    return R"({"nature":"Checksum","chktype":")" + kind + R"(","chkbegin":")" + std::to_string(begin) +
           R"(","chkend":")" + std::to_string(end) + "\"}";
}
// Joins the fields into a node's settings and parses them, so every test that uses it exercises
// the settings parser as well as the builder. Texts are pasted into the JSON unescaped: a quote or
// backslash in a constant would break it.
Layout layoutOf(const std::vector<std::string>& fields, const std::string& decsep = ".")
{
    std::string json = R"({"type":"ascii_encoder","decsep":")" + decsep + R"(","fields":[)";
    for (size_t i = 0; i < fields.size(); ++i)
        json += (i ? "," : "") + fields[i];
    return parse(nodetest::parse(json + "]}"));
}

} // namespace

TEST(AsciiSentence, NmeaSentenceWithLrcAndLineEnd)
{
    // The hexadecimal constant spells GPRMC and 12.25 with 3 digits and 2 decimals becomes 012.25.
    // The checksum's begin 1 skips the "$" and its end -1 drops the "*", leaving GPRMC012.25, the
    // text given to the oracle below.
    Layout l = layoutOf({constant("$"), hexConstant("4750524D43"), variable("speed", 3, 2), constant("*"),
                         checksum("LRC-8", 1, -1), hexConstant("0D0A")});
    NodeData msg;
    msg["speed"] = 12.25f;
    std::vector<Problem> problems;
    std::string s = run(l, msg, &problems);
    EXPECT_TRUE(problems.empty());
    std::vector<std::string> expected = oracle({{"LRC-8", "GPRMC012.25"}});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(s, "$GPRMC012.25*" + expected[0] + "\r\n");
}

TEST(AsciiSentence, ChecksumsOfEveryKindMatchAnIndependentComputation)
{
    // Each checksum covers a different range of one prefix; the expected
    // digits come from crcmod (CRC-8 poly 0x07, CRC-16 poly 0x1021 init
    // 0xFFFF) and a plain XOR.
    const std::string prefix = "$WIMWV,214.8,R,0.1,K,A*";
    // `begin` and `end` are the settings under test, `from` and `to` the half-open byte range they
    // must resolve to. An end of 0 means everything written so far, a negative one counts back
    // from there: on the 23-byte prefix, 3 and -5 cover bytes 3 up to 18. An end of 40 is cut to
    // 23.
    struct Case {
        const char* kind;
        int begin, end;
        size_t from, to; // the bytes of the prefix it must cover
        size_t digits;
    } cases[] = {
        {"LRC-8", 1, -1, 1, prefix.size() - 1, 2},  {"LRC-8", 0, 0, 0, prefix.size(), 2},
        {"CRC-8-CCITT", 1, -1, 1, prefix.size() - 1, 2}, {"CRC-8-CCITT", 3, -5, 3, prefix.size() - 5, 2},
        {"CRC-16-CCITT", 1, -1, 1, prefix.size() - 1, 4}, {"CRC-16-CCITT", 0, 0, 0, prefix.size(), 4},
        // A positive end cannot reach past the written text.
        {"LRC-8", 1, 40, 1, prefix.size(), 2},       {"CRC-16-CCITT", 0, 3000, 0, prefix.size(), 4},
    };
    std::vector<std::pair<std::string, std::string>> oracleIn;
    for (const Case& c : cases)
        oracleIn.emplace_back(c.kind, prefix.substr(c.from, c.to - c.from));
    std::vector<std::string> expected = oracle(oracleIn);
    // The oracle gives fewer lines when its script cannot run; stopping here keeps `expected[i]`
    // within bounds.
    ASSERT_EQ(expected.size(), std::size(cases));
    NodeData msg;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.begin) + ".." + std::to_string(c.end));
        std::vector<Problem> problems;
        // The "|" written after the checksum proves that it takes exactly its digits, with nothing
        // between it and the next field. It stays out of the sum even with an end of 3000, because
        // only text already written counts.
        std::string s = run(layoutOf({constant(prefix), checksum(c.kind, c.begin, c.end), constant("|")}), msg,
                            &problems);
        EXPECT_TRUE(problems.empty());
        ASSERT_EQ(s.size(), prefix.size() + c.digits + 1);
        EXPECT_EQ(s.substr(prefix.size(), c.digits), expected[i]);
    }
}

TEST(AsciiSentence, ValuesByType)
{
    NodeData msg;
    msg["neg"] = int32_t(-7);
    msg["big"] = int32_t(-2147483647);
    msg["half"] = 1.5f;
    msg["nan"] = std::nanf("");
    msg["on"] = true;
    msg["off"] = false;
    msg["name"] = std::string("KALVO");
    msg["stamp"] = timespec{5, 0};
    // The digits setting is a minimum width for the integer part, and the sign is not counted: -7
    // with 3 digits gives -007, while 0 adds no padding. With 0 decimals the value is rounded, not
    // cut, and the separator goes too: 1.5 gives 2. A NaN writes nothing at all, not even padding.
    struct Case {
        std::vector<std::string> fields;
        const char* decsep;
        std::string expected;
    } cases[] = {
        {{variable("neg", 3, 0)}, ".", "-007"},
        {{variable("big", 0, 0)}, ".", "-2147483647"},
        {{variable("half", 1, 1)}, ",", "1,5"},
        {{variable("half", 3, 2)}, ".", "001.50"},
        {{variable("half", 0, 0)}, ".", "2"},
        {{constant("<"), variable("nan", 2, 2), constant(">")}, ".", "<>"},
        {{variable("on", 0, 0), variable("off", 0, 0)}, ".", "10"},
        {{variable("name", 0, 0)}, ".", "KALVO"},
        // Absent names and types without a text form write nothing.
        {{constant("a"), variable("missing", 2, 0), variable("stamp", 2, 0), constant("b")}, ".", "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(run(layoutOf(c.fields, c.decsep), msg), c.expected);
    }
}

TEST(AsciiSentence, HexadecimalConstants)
{
    // Digits are read in pairs, and decoding ends at the first pair that is not hexadecimal or
    // that gives a zero byte: 41G142 and 410042 both stop after "A". An odd last digit is dropped,
    // so 4142434 gives three bytes.
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"0x41", "A"},       {"0X41", "A"},     {"41", "A"},
        {"410042", "A"},     {"4142434", "ABC"}, {"4", ""},
        {"x41", ""},          // three characters, second not 'x': no prefix to drop
        {"41G142", "A"},     {"0D0A", "\r\n"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeHex(c.text), c.bytes) << c.text;
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "5A";
    // 40 valid pairs go in, and the result is cut at MAX_HEX_BYTES instead of being refused.
    EXPECT_EQ(decodeHex(many), std::string(MAX_HEX_BYTES, 'Z'));
}

TEST(AsciiSentence, ChecksumRangeProblems)
{
    NodeData msg;
    std::vector<Problem> problems;
    // Nothing written yet.
    EXPECT_EQ(run(layoutOf({checksum("LRC-8", 0, 0), constant("$GP")}), msg, &problems), "$GP");
    // The failed checksum writes nothing, yet the constant after it is still sent.
    EXPECT_EQ(problems, std::vector<Problem>{Problem::NotEnoughCharacters});
    // begin 5, end -10 on 10 bytes: an empty range.
    EXPECT_EQ(run(layoutOf({constant("0123456789"), checksum("CRC-8-CCITT", 5, -10)}), msg, &problems),
              "0123456789");
    // The end resolves to 10 - 10 = 0, which lies before begin 5.
    EXPECT_EQ(problems, std::vector<Problem>{Problem::BeginAfterEnd});
    // A single byte is a range.
    EXPECT_EQ(run(layoutOf({constant("A"), checksum("LRC-8", 0, 0)}), msg, &problems), "A41");
    // The XOR of one byte is that byte, and "A" is 0x41, hence the digits 41.
    EXPECT_TRUE(problems.empty());
}

TEST(AsciiSentence, FieldsThatDoNotFitAreLeftOut)
{
    NodeData msg;
    msg["i"] = int32_t(-123456);
    msg["f"] = 1234.5f;
    msg["s"] = std::string("tail");
    msg["b"] = true;
    // Leaves exactly 8 bytes free, so each case below decides what happens in the last few bytes.
    const std::string filler(BUFFER_SIZE - 8, 'x');
    struct Case {
        std::vector<std::string> fields;
        std::string tail; // what follows the filler
    } cases[] = {
        // 7 characters fit in a room of 8; the next number no longer does,
        // whatever its digit setting (0: as many as needed).
        {{variable("i", 0, 0), variable("i", 0, 0)}, "-123456"},
        {{variable("f", 0, 2), variable("f", 0, 2)}, "1234.50"},
        {{variable("s", 0, 0), variable("s", 0, 0)}, "tail"},
        {{constant("1234567"), checksum("CRC-16-CCITT", 0, 0)}, "1234567"},
        {{constant("123456"), checksum("LRC-8", 0, 0)}, "123456"},
        // A boolean needs one byte.
        {{constant("1234567"), variable("b", 0, 0)}, "12345671"},
    };
    // Numbers, texts and checksums need one byte more than their length. The second "tail" finds 4
    // bytes free for 4 characters and is left out, as is the 2-digit LRC-8 with 2 bytes free. The
    // boolean does take the last byte, so a sentence can fill the buffer completely.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        std::vector<std::string> fields = {constant(filler)};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        std::string s = run(layoutOf(fields), msg);
        ASSERT_LE(s.size(), BUFFER_SIZE);
        EXPECT_EQ(s.substr(filler.size()), c.tail);
    }
}

TEST(AsciiSentence, ConfigurationLimitsAndUnknownKinds)
{
    std::vector<std::string> fields;
    // One field more than the limit. Each is a single character, so the length of the sentence
    // counts the fields that were kept.
    for (int i = 0; i < 251; ++i)
        fields.push_back(constant(std::string(1, char('a' + i % 26))));
    Layout l = layoutOf(fields);
    EXPECT_TRUE(l.tooManyFields);
    ASSERT_EQ(l.fields.size(), MAX_FIELDS);
    NodeData msg;
    EXPECT_EQ(run(l, msg).size(), MAX_FIELDS);

    Layout empty = parse(nodetest::parse(R"({"type":"ascii_encoder","fields":[]})"));
    EXPECT_FALSE(empty.tooManyFields);
    // Without a "decsep" setting the separator stays a zero character; the parser puts no default
    // in its place.
    EXPECT_EQ(empty.decsep, '\0');
    EXPECT_EQ(run(empty, msg), "");

    Layout odd = layoutOf({constant("A"), R"({"nature":"Other"})", checksum("CRC-32", 0, 0), constant("B")});
    // Fields of unknown kinds keep their place in the list, so the indexes still match the
    // settings, but they write nothing.
    ASSERT_EQ(odd.fields.size(), 4u);
    EXPECT_EQ(odd.fields[1].nature, NO_NATURE);
    EXPECT_EQ(odd.fields[2].type, NO_CHECKSUM);
    EXPECT_EQ(run(odd, msg), "AB");
}
