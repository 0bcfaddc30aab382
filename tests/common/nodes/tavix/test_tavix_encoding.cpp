// The bridge's frames against a python3 oracle (numpy float32): every row of
// both interrogator layouts and of both Doppler log sides, filled with range
// limits, values just outside them, NaN, text, missing keys and integers;
// then the datagram cut and the cases a receiver's decoding relies on.

#include "nodes/NodeData.h"
#include "nodes/stream/InertialOracle.h"
#include "nodes/tavix/TavixEncoding.h"
#include "tests/common/support/TestSupport.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace TavixEncoding;
using namespace TavixTables;

namespace {

// A test value: a float, an integer, text, or no value at all.
struct Sample {
    enum Kind { Number, Integer, Text, Missing } kind;
    // Ignored for Text and Missing. An Integer is cast from it, so those samples keep to whole
    // numbers such as 42 and -7.
    float f;
};

// Strain is valid from -5000 to 5000 and temperature from -100 to 100, both ends included, so the
// .5 values fall just outside. The length, 21, shares no factor with the four interrogator slots:
// 21 full rows put every sample once in every slot. A length divisible by 2 would lose that.
const std::vector<Sample> SAMPLES = {
    {Sample::Number, -5000.0f}, {Sample::Number, 5000.0f},  {Sample::Number, 5000.5f}, {Sample::Number, 0.0f},
    {Sample::Number, -100.0f},  {Sample::Number, 100.0f},   {Sample::Number, 100.5f},  {Sample::Number, NAN},
    {Sample::Text, 0.0f},       {Sample::Number, -5000.5f}, {Sample::Missing, 0.0f},   {Sample::Number, 1.0f},
    {Sample::Number, 123.456f}, {Sample::Number, -3.5f},    {Sample::Integer, 42.0f},  {Sample::Number, 1e10f},
    {Sample::Number, -1e-3f},   {Sample::Number, 0.0123f},  {Sample::Integer, -7.0f},  {Sample::Number, 65535.9f},
    {Sample::Number, 20.25f},
};

std::string text(float f)
{
    char buf[32];
    // Nine significant digits are enough to get the same float32 back, so the oracle starts from
    // the encoder's exact input: 123.456f is printed as 123.456001.
    snprintf(buf, sizeof buf, "%.9g", double(f));
    return buf;
}

struct Case {
    std::string line; // the oracle's input
    can_frame frame;  // what the encoder built
    std::string what;
};

class Builder
{
public:
    // Puts sample i (cycling) under `key`; its oracle field.
    Json::Value field(NodeData& message, const std::string& key, const char* type, float offset, float slope)
    {
        // The position runs on across rows, layouts and sides without a reset, so what a row holds
        // depends on how many fields were built before it.
        const Sample& s = SAMPLES[m_next++ % SAMPLES.size()];
        Json::Value f;
        f["t"] = type;
        f["o"] = text(offset);
        f["s"] = text(slope);
        switch (s.kind) {
        case Sample::Number:
            message[key] = s.f;
            // JSON has no NaN, so it travels as the text "nan"; other floats go as the double read
            // back from their nine digits.
            f["v"] = std::isnan(s.f) ? Json::Value("nan") : Json::Value(std::stod(text(s.f)));
            break;
        case Sample::Integer:
            message[key] = int32_t(s.f);
            f["v"] = int(s.f);
            break;
        case Sample::Text:
            message[key] = "text";
            f["v"] = "text";
            // Kept in build order, because the names the encoder reports are compared with this
            // list position by position.
            texts.push_back(key);
            break;
        case Sample::Missing:
            // The key stays out of the message, so the encoder finds no value under it, while the
            // oracle is told null.
            f["v"] = Json::Value();
            break;
        }
        return f;
    }

    std::vector<std::string> texts; // keys given a text, in order

private:
    size_t m_next = 0;
};

const char* kindName(DvlKind k)
{
    switch (k) {
    case DvlKind::Fields16: return "Fields16";
    case DvlKind::CellConfiguration: return "CellConfiguration";
    case DvlKind::Status: return "Status";
    case DvlKind::Fields32: return "Fields32";
    case DvlKind::Fields8: return "Fields8";
    }
    return "";
}

std::string hex(const can_frame& f)
{
    // Sixteen digits and a terminator. Each pair is written with its own terminator, which the
    // next pair overwrites; the last one closes the string.
    char buf[17];
    for (int i = 0; i < 8; ++i)
        snprintf(buf + 2 * i, 3, "%02x", f.data[i]);
    return buf;
}

std::string line(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    // An empty indentation keeps the object on one line, as the input file holds one frame per
    // line.
    w["indentation"] = "";
    return Json::writeString(w, v);
}

} // namespace

// All frames are built first, then the oracle runs once over the whole file and its answers are
// matched by position. The identifiers are checked while building, so that part needs no python3.
TEST(TavixEncoding, EveryRowAgainstTheOracle)
{
    std::vector<Case> cases;
    Builder b;
    std::vector<std::string> notScalar;
    auto tell = [&](const std::string& name) { notScalar.push_back(name); };
    auto interrogator = [&](const auto& table, size_t rows, const char* layout) {
        for (size_t r = 0; r < rows; ++r) {
            NodeData message;
            Json::Value in;
            in["kind"] = "interrogator";
            in["fields"] = Json::arrayValue;
            // An empty key ends the row, which relies on keys being packed from column 0. Offset
            // and slope are passed as 0 because the type alone, strain or temperature, settles the
            // scale.
            for (size_t c = 0; c < INTERROGATOR_SLOTS && *table[r][c]; ++c)
                in["fields"].append(b.field(message, table[r][c], isTemperature(table[r][c]) ? "temp" : "strain", 0, 0));
            can_frame f = interrogatorFrame(table[r], r, message, tell);
            EXPECT_EQ(f.can_id, 0x500u + r);
            cases.push_back({line(in), f, std::string(layout) + " row " + std::to_string(r)});
        }
    };
    interrogator(keys_hyp_rb1, RB1_ROWS, "RB1");
    interrogator(keys_hyp_rb2, RB2_ROWS, "RB2");
    for (bool starboard : {false, true})
        for (size_t r = 0; r < DVL_ROWS; ++r) {
            NodeData message;
            Json::Value in;
            in["kind"] = kindName(kind_dvl[r]);
            in["fields"] = Json::arrayValue;
            for (size_t c = 0; c < COLUMNS && *keys_dvlP[r][c]; ++c) {
                // Only the key and the identifier base differ between the sides; kind, offset and
                // slope come from the same cell. With 17 rows, port takes 0x600 to 0x610 and
                // starboard 0x620 to 0x630.
                const std::string key = starboard ? keys_dvlS()[r][c] : keys_dvlP[r][c];
                in["fields"].append(b.field(message, key, "scaled", offset_dvl[r][c], slope_dvl[r][c]));
            }
            can_frame f = dvlFrame(r, starboard, message, tell);
            EXPECT_EQ(f.can_id, (starboard ? 0x620u : 0x600u) + r);
            cases.push_back({line(in), f, std::string(starboard ? "starboard" : "port") + " row " + std::to_string(r)});
        }

    testsupport::TempDir dir;
    const std::string input = dir.path() + "/frames.jsonl";
    {
        // The inner scope closes the stream, so the file is complete on disk before python reads
        // it.
        std::ofstream out(input);
        for (const Case& c : cases)
            out << c.line << "\n";
    }
    std::string answer;
    if (!inertialtest::runPython("tests/common/nodes/tavix/tavix_oracle.py", "< " + input, answer))
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    std::istringstream lines(answer);
    for (const Case& c : cases) {
        std::string want;
        // A missing answer ends the test here, since every later frame would lack one too.
        ASSERT_TRUE(std::getline(lines, want)) << c.what;
        EXPECT_EQ(hex(c.frame), want) << c.what << ": " << c.line;
        EXPECT_EQ(c.frame.can_dlc, 8);
    }
    // Every text value is told by its full name (group, dot, name).
    ASSERT_EQ(notScalar.size(), b.texts.size());
    // The keys were set without a group, so the reported name starts with the dot.
    for (size_t i = 0; i < notScalar.size(); ++i)
        EXPECT_EQ(notScalar[i], "." + b.texts[i]);
}

TEST(TavixEncoding, CodesAReceiverReliesOn)
{
    struct Code {
        float v;
        uint16_t (*encode)(float);
        uint16_t code;
    };
    // Strain is (v + 5000) x 6.5535 cut to an integer: 0 gives 32767.5, hence 0x7FFF, the same
    // code as an invalid value. Temperature is (v + 100) x 327.67, so 100 gives 65534 and 0xFFFF
    // is not reached. A receiver cannot tell 0 from invalid on either scale.
    const Code codes[] = {
        {0.0f, strainCode, 0x7FFF},       {-5000.0f, strainCode, 0x0000},   {5000.0f, strainCode, 0xFFFF},
        {5000.5f, strainCode, 0x7FFF},    {-5000.5f, strainCode, 0x7FFF},   {NAN, strainCode, 0x7FFF},
        {0.0f, temperatureCode, 0x7FFF},  {-100.0f, temperatureCode, 0x0000}, {100.0f, temperatureCode, 0xFFFE},
        {100.5f, temperatureCode, 0x7FFF}, {NAN, temperatureCode, 0x7FFF},
    };
    for (const Code& c : codes)
        EXPECT_EQ(c.encode(c.v), c.code) << c.v << (c.encode == strainCode ? " strain" : " temperature");

    // The last interrogator frame of RB2 holds one key: its empty slots carry
    // the invalid code, never a strain.
    NodeData message;
    message["TFibreOpticRudder"] = 20.0f;
    // Row 44 is 0x2C, which added to 0x500 gives 0x52C.
    can_frame last = interrogatorFrame(keys_hyp_rb2[44], 44, message, nullptr);
    EXPECT_EQ(last.can_id, 0x52Cu);
    // Skips the four digits of slot 0, which holds the temperature, and looks at the three empty
    // slots.
    EXPECT_EQ(hex(last).substr(4), "7fff7fff7fff");

    // Port heading 1.0 rad: 10000 in bytes 2-3 of 0x600; pitch 0: 32767.
    NodeData dvl;
    dvl["aBrgDVLP"] = 1.0f;
    dvl["aPitchDVLP"] = 0.0f;
    can_frame f = dvlFrame(0, false, dvl, nullptr);
    EXPECT_EQ(f.can_id, 0x600u);
    // 1.0 / 0.0001 is 10000, or 0x2710, and (0 + 3.2767) / 0.0001 is 32767, or 0x7FFF. Columns 0
    // and 3 have no value in the message and read ffff, unlike the 7fff of the interrogator
    // frames.
    EXPECT_EQ(hex(f), "ffff27107fffffff");
}

TEST(TavixEncoding, DatagramCut)
{
    std::string bytes;
    for (int i = 0; i < 21; ++i)
        bytes += char(i);
    auto cut = [&](size_t n) { return datagramFrames(reinterpret_cast<const uint8_t*>(bytes.data()), n, 0x300); };
    // Two full frames and a remainder of four bytes, which still gets a frame, filled up with ff.
    std::vector<can_frame> twenty = cut(20);
    ASSERT_EQ(twenty.size(), 3u);
    EXPECT_EQ(twenty[0].can_id, 0x300u);
    EXPECT_EQ(hex(twenty[0]), "0001020304050607");
    EXPECT_EQ(hex(twenty[1]), "08090a0b0c0d0e0f");
    EXPECT_EQ(twenty[2].can_id, 0x302u);
    EXPECT_EQ(hex(twenty[2]), "10111213ffffffff");
    std::vector<can_frame> ten = cut(10);
    // The remainder of two bytes is dropped, not padded; the three bytes cut below likewise give
    // no frame.
    ASSERT_EQ(ten.size(), 1u);
    EXPECT_EQ(hex(ten[0]), "0001020304050607");
    EXPECT_TRUE(cut(3).empty());
    // Identifiers count modulo 256 from the first one.
    std::string big(2048, '\x01');
    std::vector<can_frame> many = datagramFrames(reinterpret_cast<const uint8_t*>(big.data()), big.size(), 0x300);
    // 2048 bytes make 256 frames of eight, numbered 0 to 255, so the last identifier is 0x300 +
    // 0xFF.
    ASSERT_EQ(many.size(), 256u);
    EXPECT_EQ(many[255].can_id, 0x3FFu);
}
