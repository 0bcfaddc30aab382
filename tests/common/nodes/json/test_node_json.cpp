// "json_enc" and "json_dec" deployed between tubes and capture nodes: an
// encoded message read back by python3's json module and by the decoder, the
// text too long to send, and a table of decoder inputs with the states and
// values they give, and opaque values nested too deep for the encoder.
#include "../CaptureDeployTest.h"
#include "../SchemeTestText.h"
#include "../SendValues.h"

#include "nodes/json/NodeJson.h"
#include "tests/common/support/JsonText.h"

#include <cmath>
#include <functional>
#include <linux/can.h>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capture;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

NodeDataValue bytes(const std::string& s) { return NodeDataValue(s.data(), uint16_t(s.size())); }

std::string opaque(const Captured& c, const std::string& name)
{
    auto it = c.bytes.find(name);
    return it == c.bytes.end() ? "<absent>" : it->second;
}

DataValue::DataType typeOf(const Captured& c, const std::string& name)
{
    auto it = c.types.find(name);
    return it == c.types.end() ? DataValue::UnknownDt : it->second;
}

std::vector<float> floats(const Captured& c, const std::string& name)
{
    const NodeDataValue& v = c.value(name);
    std::vector<float> out;
    if (v.isFloatArray()) {
        out.resize(v.nbFloatArrayItems());
        v.getFloatArrayCopy(out.data());
    } else if (v.isFloatTable()) {
        out.resize(size_t(v.nbFloatTableMainItems()) * v.nbFloatTableSecondItems());
        v.getFloatTableCopy(out.data());
    }
    return out;
}

// The text as python3's json module reads it, written back with sorted keys.
std::string pythonReads(const testsupport::TempDir& dir, const std::string& text)
{
    const std::string path = dir.write("doc.json", text);
    int status = -1;
    std::string out = testsupport::commandOutput(
        "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), sort_keys=True))' < " + path,
        &status);
    EXPECT_EQ(status, 0) << text;
    return out;
}

std::string nested(int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); }

} // namespace

class JsonNodes : public nodetest::CaptureDeployTest
{
protected:
    // src -> enc ("doc") -> dec -> cap input 0, the text also to cap input 1;
    // src2 -> enc2 (no "dataname") -> cap2; raw -> dec2 -> cap3.
    bool startGraph()
    {
        return start("[" + tube("src", wire("enc", 0)) + "," + tube("src2", wire("enc2", 0)) + "," +
                     tube("raw", wire("dec2", 0)) +
                     R"(,{"id":"enc","type":"json_enc","name":"enc","dataname":"doc","wires":[[)" + wire("dec", 0) +
                     "," + wire("cap", 1) + R"(]]},{"id":"dec","type":"json_dec","name":"dec","wires":[[)" +
                     wire("cap", 0) + R"(]]},{"id":"enc2","type":"json_enc","name":"enc2","wires":[[)" +
                     wire("cap2", 0) + R"(]]},{"id":"dec2","type":"json_dec","name":"dec2","wires":[[)" +
                     wire("cap3", 0) + R"(]]},{"id":"cap","type":"capture","wires":[]},)" +
                     R"({"id":"cap2","type":"capture","wires":[]},{"id":"cap3","type":"capture","wires":[]}])");
    }
};

// Every value type of a message as a member of the text (a CAN frame as its
// text, a time stamp in microseconds, an opaque JSON document as itself, an
// opaque word left out with a WARNING), which python3 reads, and the
// decoder's values by its conversion rules.
TEST_F(JsonNodes, EncodedTextParsesAndDecodesByTheConversionRules)
{
    ASSERT_TRUE(startGraph());
    can_frame frame{};
    frame.can_id = 0x123;
    frame.can_dlc = 3;
    frame.data[0] = 0x11;
    frame.data[1] = 0x22;
    frame.data[2] = 0x33;
    const float arr[] = {1.5f, 2.f, 3.f};
    const float tab[] = {1.f, 2.f, 3.f, 4.f};
    sendValues("src", {{"on", NodeDataValue(true)},
                       {"n", NodeDataValue(int32_t(-7))},
                       {"speed", NodeDataValue(2.5f)},
                       {"s", NodeDataValue("hi")},
                       {"f", NodeDataValue(frame)},
                       {"t", NodeDataValue(timespec{5000, 250000999})},
                       {"arr", NodeDataValue(arr, uint16_t(3))},
                       {"tab", NodeDataValue(tab, uint16_t(2), uint16_t(2))},
                       {"o", bytes(R"({"k": 1} // a comment)")},
                       {"x", bytes("plain")}});
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 1 && capturedOn(1).size() == 1; }));
    const std::string text = opaque(capturedOn(1)[0], "doc");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(pythonReads(m_dir, text),
              R"({"arr": [1.5, 2.0, 3.0], "f": "123#11 22 33", "n": -7, "o": {"k": 1}, "on": true, "s": "hi", )"
              R"("speed": 2.5, "t": 5000250000, "tab": [[1.0, 2.0], [3.0, 4.0]]})"
              "\n");
    EXPECT_EQ(node("enc")->getState(), NodeBase::OPERATIONAL);
    EXPECT_TRUE(logged(NodeJson::NOT_OBJECT_OPAQUE)) << log();

    const Captured d = capturedOn(0)[0];
    EXPECT_EQ(typeOf(d, "on"), DataValue::Boolean);
    EXPECT_EQ(d.number("on"), 1.f);
    EXPECT_EQ(typeOf(d, "n"), DataValue::Integer);
    EXPECT_EQ(d.number("n"), -7.f);
    EXPECT_EQ(typeOf(d, "speed"), DataValue::Float);
    EXPECT_EQ(d.number("speed"), 2.5f);
    EXPECT_EQ(d.texts.at("s"), "hi");
    EXPECT_EQ(d.texts.at("f"), "123#11 22 33");
    // Beyond the integer range: a float.
    EXPECT_EQ(typeOf(d, "t"), DataValue::Float);
    EXPECT_EQ(d.number("t"), float(5000250000.0));
    // 2.0 is written "2.0" and read back as an integer wherever it stands
    // alone; inside an array it stays a float.
    EXPECT_EQ(floats(d, "arr"), (std::vector<float>{1.5f, 2.f, 3.f}));
    EXPECT_EQ(typeOf(d, "tab"), DataValue::FloatTable);
    EXPECT_EQ(d.value("tab").nbFloatTableMainItems(), 2);
    EXPECT_EQ(floats(d, "tab"), (std::vector<float>{1.f, 2.f, 3.f, 4.f}));
    EXPECT_EQ(typeOf(d, "o"), DataValue::Opaque);
    EXPECT_EQ(testsupport::parseJson(opaque(d, "o")), testsupport::parseJson(R"({"k":1})"));
    EXPECT_FALSE(d.has("x"));
    EXPECT_FALSE(d.has("doc"));

    // Nothing to encode: "null", under the node's name without "dataname".
    sendValues("src2", {{"u", NodeDataValue()}});
    ASSERT_TRUE(waitFor([] { return capturedOn(0, "cap2").size() == 1; }));
    EXPECT_EQ(opaque(capturedOn(0, "cap2")[0], "enc2"), "null\n");
}

// A text that would not fit in an opaque value is not sent cut: WARNING,
// nothing sent, and the next message that fits goes out.
TEST_F(JsonNodes, TooLongTextIsNotSent)
{
    ASSERT_TRUE(startGraph());
    std::string big = "[0";
    for (int i = 1; i < 420; ++i)
        big += "," + std::to_string(i % 10);
    big += "]";
    sendValues("src", {{"a", bytes(big)}, {"b", bytes(R"({"c":[1,2,3]})")}});
    ASSERT_TRUE(waitFor([] { return node("enc")->getState() == NodeBase::WARNING; }));
    EXPECT_EQ(node("enc")->getStateReason(), NodeJson::TOO_LONG);
    EXPECT_FALSE(node("enc")->isStatePermanent());

    sendValues("src", {{"b", NodeDataValue(int32_t(4))}});
    ASSERT_TRUE(waitFor([] { return !capturedOn(1).empty(); }));
    ASSERT_TRUE(waitFor([] { return node("enc")->getState() == NodeBase::OPERATIONAL; }));
    const std::vector<Captured> texts = capturedOn(1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(pythonReads(m_dir, opaque(texts[0], "doc")), "{\"b\": 4}\n");
    EXPECT_TRUE(logged(NodeJson::TOO_LONG)) << log();
}

// An opaque value nested past 64 levels is refused before the parser
// recurses: that member is left out with a WARNING, the rest of the message
// goes out (which ends the WARNING), and so does the next message. One
// encoder per depth, each with its own "dataname" or none.
TEST_F(JsonNodes, DeeplyNestedOpaqueIsLeftOutOfTheText)
{
    ASSERT_TRUE(startGraph());
    struct Case {
        int levels;
        const char* src;
        const char* enc;
        const char* cap;
        uint8_t input;
        const char* member;
    };
    const Case cases[] = {{70, "src", "enc", "cap", 1, "doc"}, {1020, "src2", "enc2", "cap2", 0, "enc2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        sendValues(c.src, {{"deep", bytes(nested(c.levels))}, {"n", NodeDataValue(int32_t(4))}});
        ASSERT_TRUE(waitFor([&] { return capturedOn(c.input, c.cap).size() == 1; }));
        EXPECT_EQ(pythonReads(m_dir, opaque(capturedOn(c.input, c.cap)[0], c.member)), "{\"n\": 4}\n");
        EXPECT_TRUE(logged(std::string("Node WARNING: ") + c.enc +
                           " = Failed to parse opaque data: nesting deeper than 64 levels"))
            << log();
        EXPECT_EQ(node(c.enc)->getState(), NodeBase::OPERATIONAL);

        sendValues(c.src, {{"n", NodeDataValue(int32_t(5))}});
        ASSERT_TRUE(waitFor([&] { return capturedOn(c.input, c.cap).size() == 2; }));
        EXPECT_EQ(pythonReads(m_dir, opaque(capturedOn(c.input, c.cap)[1], c.member)), "{\"n\": 5}\n");
        EXPECT_EQ(node(c.enc)->getState(), NodeBase::OPERATIONAL);
    }
}

// Decoder inputs one at a time, each followed by a marker document: the
// state each leaves, whether it was sent and what it wrote.
TEST_F(JsonNodes, DecoderInputs)
{
    ASSERT_TRUE(startGraph());
    using Check = std::function<void(const Captured&)>;
    struct Case {
        const char* label;
        NodeDataValue in;
        std::string error; // empty: none; ending in "*": its beginning
        bool sends;
        Check check;
    };
    const std::string deep = "Failed to parse: nesting deeper than 64 levels";
    const std::string forty(40, 'q');
    // Compact here, past 2048 bytes once written styled, one line per item.
    std::string wide = R"({"wide":{"a":[1)";
    for (int i = 0; i < 300; ++i)
        wide += ",1";
    wide += R"(]},"n":5})";
    const Case cases[] = {
        {"leading blank", bytes(R"( {"a":1})"), NodeJson::NOT_OBJECT, false, nullptr},
        {"not opaque", NodeDataValue(1.5f), NodeJson::NOT_OPAQUE, false, nullptr},
        {"no bytes", bytes(""), NodeJson::NOT_OBJECT, false, nullptr},
        {"syntax error", bytes(R"({"a":})"),
         "Failed to parse: Line 1, Column 6: Syntax error: value, object or array expected.", false, nullptr},
        {"70 levels", bytes(nested(70)), deep, false, nullptr},
        {"1,020 levels", bytes(nested(1020)), deep, false, nullptr},
        {"64 levels", bytes(nested(64)), "", false, nullptr},
        {"empty object", bytes("{}"), "", false, nullptr},
        {"empty array", bytes("[]"), "", false, nullptr},
        {"null last member", bytes(R"({"a":1,"z":null})"), "", true,
         [](const Captured& c) {
             EXPECT_EQ(typeOf(c, "a"), DataValue::Integer);
             EXPECT_EQ(c.number("a"), 1.f);
             EXPECT_FALSE(c.has("z"));
         }},
        {"empty array last member", bytes(R"({"b":2.5,"c":[]})"), "", true,
         [](const Captured& c) {
             EXPECT_EQ(typeOf(c, "b"), DataValue::Float);
             EXPECT_EQ(c.number("b"), 2.5f);
             EXPECT_FALSE(c.has("c"));
         }},
        {"31 and 40 characters", bytes(R"({"s31":")" + forty.substr(9) + R"(","s40":")" + forty + R"("})"), "", true,
         [&](const Captured& c) {
             EXPECT_EQ(c.texts.at("s31"), forty.substr(9));
             EXPECT_EQ(typeOf(c, "s40"), DataValue::Opaque);
             EXPECT_EQ(opaque(c, "s40"), forty);
         }},
        {"nested object", bytes(R"({"o":{"k":[1,{"m":null}]}})"), "", true,
         [](const Captured& c) {
             EXPECT_EQ(typeOf(c, "o"), DataValue::Opaque);
             EXPECT_EQ(testsupport::parseJson(opaque(c, "o")), testsupport::parseJson(R"({"k":[1,{"m":null}]})"));
         }},
        {"bytes after a NUL", bytes(std::string("{\"afterNul\":3}\0{\"x\":", 20)), "", true,
         [](const Captured& c) {
             EXPECT_EQ(c.number("afterNul"), 3.f);
             EXPECT_FALSE(c.has("x"));
         }},
        {"object too long once styled", bytes(wide), "", true,
         [](const Captured& c) {
             EXPECT_EQ(c.number("n"), 5.f);
             EXPECT_FALSE(c.has("wide"));
         }},
        {"table with a short row", bytes(R"({"t":[[1,2,9],[3]]})"), "", true,
         [](const Captured& c) {
             EXPECT_EQ(typeOf(c, "t"), DataValue::FloatTable);
             EXPECT_EQ(c.value("t").nbFloatTableMainItems(), 2);
             EXPECT_EQ(c.value("t").nbFloatTableSecondItems(), 3);
             const std::vector<float> t = floats(c, "t");
             ASSERT_EQ(t.size(), 6u);
             EXPECT_EQ(t[0], 1.f);
             EXPECT_EQ(t[2], 9.f);
             EXPECT_EQ(t[3], 3.f);
             EXPECT_TRUE(std::isnan(t[4]) && std::isnan(t[5]));
         }},
        {"mixed float array", bytes(R"({"fa":[1,true,"z",null,false]})"), "", true,
         [](const Captured& c) {
             const std::vector<float> fa = floats(c, "fa");
             ASSERT_EQ(fa.size(), 5u);
             EXPECT_EQ(fa[0], 1.f);
             EXPECT_EQ(fa[1], 1.f);
             EXPECT_TRUE(std::isnan(fa[2]) && std::isnan(fa[3]));
             EXPECT_EQ(fa[4], 0.f);
         }},
        {"arrays of strings and objects", bytes(R"({"objs":[{"a":1},2,{"b":[]}],"strs":["x",1,"y"]})"), "", true,
         [](const Captured& c) {
             EXPECT_EQ(c.texts.at("strs_0"), "x");
             EXPECT_EQ(c.texts.at("strs_2"), "y");
             EXPECT_FALSE(c.has("strs_1") || c.has("strs"));
             EXPECT_EQ(testsupport::parseJson(opaque(c, "objs_0")), testsupport::parseJson(R"({"a":1})"));
             EXPECT_EQ(testsupport::parseJson(opaque(c, "objs_2")), testsupport::parseJson(R"({"b":[]})"));
             EXPECT_FALSE(c.has("objs_1") || c.has("objs"));
         }},
        {"array root, numbers", bytes(R"([true, 4.0, 3000000000, "w", null])"), "", true,
         [](const Captured& c) {
             EXPECT_EQ(typeOf(c, "0"), DataValue::Boolean);
             EXPECT_EQ(typeOf(c, "1"), DataValue::Integer);
             EXPECT_EQ(c.number("1"), 4.f);
             EXPECT_EQ(typeOf(c, "2"), DataValue::Float);
             EXPECT_EQ(c.texts.at("3"), "w");
             EXPECT_FALSE(c.has("4"));
         }},
    };
    Node* dec = node("dec2");
    int marker = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = capture("cap3")->count();
        sendValues("raw", {{"in", c.in}});
        if (!c.error.empty()) {
            auto matches = [&](const std::string& reason) {
                std::string want = c.error;
                if (want.back() != '*')
                    return reason == want;
                want.pop_back();
                return reason.compare(0, want.size(), want) == 0;
            };
            EXPECT_TRUE(waitFor([&] { return dec->getState() == NodeBase::ERROR && matches(dec->getStateReason()); }))
                << dec->getStateReason();
            EXPECT_FALSE(dec->isStatePermanent());
        }
        // The marker goes out after whatever the input sent.
        ++marker;
        sendValues("raw", {{"in", bytes("{\"marker\":" + std::to_string(marker) + "}")}});
        ASSERT_TRUE(waitFor([&] {
            const std::vector<Captured> got = capture("cap3")->capturedFrom(before);
            return !got.empty() && got.back().number("marker") == marker;
        }));
        ASSERT_TRUE(waitFor([&] { return dec->getState() == NodeBase::OPERATIONAL; }));
        const std::vector<Captured> got = capture("cap3")->capturedFrom(before);
        ASSERT_EQ(got.size(), c.sends ? 2u : 1u);
        if (c.sends) {
            EXPECT_EQ(got[0].number("marker"), marker - 1);
            c.check(got[0]);
        }
    }
    EXPECT_TRUE(logged(std::string("dec2: wide: ") + NodeJson::TOO_LONG)) << log();
}
