// "empirbus" and "empirbus_out" deployed behind one tube "src"; node i
// ("n<i>") sends to its own capture ("cap<i>"). Every "empirbus" node of a
// graph has its own instance, so one message speaks to one of them.

#include "../CaptureDeployTest.h"
#include "../SendValues.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace nodetest;

namespace {

using Values = std::vector<std::pair<const char*, NodeDataValue>>;

// A tube "src" wired to nodes "n0".. of `type` with the settings given
// (JSON members), each wired to its capture.
std::string graph(const std::string& type, const std::vector<std::string>& settings)
{
    // The single output of "src" lists all the nodes, so every message reaches each of them. The
    // comma is put before each item except the first: two settings give wires to n0 and n1. No
    // settings at all gives an empty wire list.
    std::string t = R"([{"id":"src","type":"tube","name":"src","wires":[[)";
    for (size_t i = 0; i < settings.size(); ++i)
        t += std::string(i ? "," : "") + R"({"node":"n)" + std::to_string(i) + R"(","targetPort":0})";
    t += "]]}";
    // One index ties the settings, the node and its capture together, so a test can address all
    // three by position. Each settings string is placed between two commas and so must be
    // non-empty, with no comma at either end.
    for (size_t i = 0; i < settings.size(); ++i) {
        const std::string n = std::to_string(i);
        t += R"(,{"id":"cap)" + n + R"(","type":"capture","name":"cap)" + n + R"(","wires":[[]]})";
        t += R"(,{"id":"n)" + n + R"(","type":")" + type + R"(","name":")" + type + n + "\"," + settings[i] +
             R"(,"wires":[[{"node":"cap)" + n + R"(","targetPort":0}]]})";
    }
    return t + "]";
}

// Builds a complete input message: the instance and all five bytes, each as an Integer. Tests that
// need a missing or badly typed member write their own list instead.
Values bytes(int instance, int b3, int b4, int b5, int b6, int b7)
{
    return {{"Instance", NodeDataValue(int32_t(instance))}, {"EmpirBusByte3", NodeDataValue(int32_t(b3))},
            {"EmpirBusByte4", NodeDataValue(int32_t(b4))},  {"EmpirBusByte5", NodeDataValue(int32_t(b5))},
            {"EmpirBusByte6", NodeDataValue(int32_t(b6))},  {"EmpirBusByte7", NodeDataValue(int32_t(b7))}};
}

class EmpirBusTest : public CaptureDeployTest
{
protected:
    Node* n(size_t i) { return deploytest::node("n" + std::to_string(i)); }
    std::string cap(size_t i) { return "cap" + std::to_string(i); }
    // Sends `values` (to every node) and gives the next message of node `i`.
    Captured sendAndWait(size_t i, const Values& values)
    {
        // Must be read before sending. If the answer came in first it would be counted as old, and
        // the wait below would look for one more message that never comes.
        const size_t before = capturedOn(0, cap(i)).size();
        deploytest::sendValues("src", values);
        // Any new message ends the wait, so node `i` must be one that answers these values. A
        // time-out is recorded as a failure but does not stop the test: the caller then gets the
        // previous message, or an empty Captured if there was none.
        EXPECT_TRUE(testsupport::waitFor([&] { return capturedOn(0, cap(i)).size() > before; })) << log();
        const std::vector<Captured> got = capturedOn(0, cap(i));
        return got.empty() ? Captured() : got.back();
    }
    bool stateIs(size_t i, NodeBase::NodeState state, const std::string& reason)
    {
        // State and reason are polled together because the node handles a message some time after
        // it is sent. The reason must match in full, and "" stands for a state without one.
        return testsupport::waitFor([&] { return n(i)->getState() == state && n(i)->getStateReason() == reason; });
    }
};

} // namespace

TEST_F(EmpirBusTest, EveryModelReadsItsFields)
{
    // Five nodes, one for each data model, with instances 0 to 4 to keep their messages apart. The
    // model decides which "fieldm" member counts: "flag" also has a "fieldm2", which model 1
    // ignores.
    ASSERT_TRUE(start(graph("empirbus", {
        R"("revision":2,"instance":"0","datamodel":"1","all_data":[{"outname":"pump","unit":29,"fieldm1":"2"},
            {"outname":"flag","fieldm1":"7","fieldm2":"1"},{"outname":"none","unit":4,"fieldm1":"0"},
            {"outname":"beyond","fieldm1":"13"}])",
        R"("instance":"1","datamodel":"2","all_data":[{"outname":"w1","fieldm2":"1"},{"outname":"w2","fieldm2":"2"},
            {"outname":"b8","fieldm2":"10"}])",
        R"("instance":"2","datamodel":"3","all_data":[{"outname":"s1","fieldm3":"1"},{"outname":"s4","fieldm3":"4"}])",
        R"("instance":"3","datamodel":"4","all_data":[{"outname":"sw1","fieldm4":"1"},{"outname":"sw2","fieldm4":"2"}])",
        R"("instance":"4","datamodel":"5","all_data":[{"outname":"light","fieldm5":"4"},{"outname":"lamp","fieldm5":"1"},
            {"outname":"none","fieldm5":"0"},{"outname":"far","fieldm5":"11"}])",
    }))) << log();

    // In model 1, field 2 is byte 4 as a whole, hence 200. Fields from 5 on are single bits of
    // byte 7: field 7 is bit 2, which 0x04 sets. Field 13 lies past the last bit and gives a
    // variable without a value, as field 0 does.
    Captured m1 = sendAndWait(0, bytes(0, 1, 200, 0, 0, 0x04));
    EXPECT_EQ(m1.types["pump"], DataValue::Integer);
    EXPECT_EQ(m1.number("pump"), 200);
    EXPECT_EQ(m1.units["pump"], PhysicalUnit::AMPERES);
    EXPECT_EQ(m1.types["flag"], DataValue::Boolean);
    EXPECT_EQ(m1.number("flag"), 1) << "Bit5_3 is bit 2 of byte 7";
    ASSERT_TRUE(m1.has("none")) << "field 0: the variable with its unit only";
    EXPECT_TRUE(m1.value("none").isUnknownType());
    EXPECT_EQ(m1.units["none"], PhysicalUnit::MILLIMETERS);
    EXPECT_TRUE(m1.has("beyond") && m1.value("beyond").isUnknownType());
    EXPECT_TRUE(stateIs(0, NodeBase::OPERATIONAL, ""));

    // Model 2 joins two bytes into an unsigned word, low byte first: 0x34 and 0x12 give 0x1234, or
    // 4660, and two 0xFF give 65535. Bits start at field 3, so field 10 is bit 7, the one set in
    // 0x80.
    Captured m2 = sendAndWait(1, bytes(1, 0x34, 0x12, 0xFF, 0xFF, 0x80));
    EXPECT_EQ(m2.number("w1"), 4660);
    EXPECT_EQ(m2.number("w2"), 65535);
    EXPECT_EQ(m2.number("b8"), 1);

    // Model 3 reads single bytes as signed: 200 becomes 200 - 256 = -56, while 0x7F stays 127.
    Captured m3 = sendAndWait(2, bytes(2, 200, 0, 0, 0x7F, 0));
    EXPECT_EQ(m3.number("s1"), -56);
    EXPECT_EQ(m3.number("s4"), 127);

    // Model 4 reads the same words as model 2 but signed: 0xFFFF is -1, and bytes 0x00 and 0x80
    // make 0x8000, or -32768.
    Captured m4 = sendAndWait(3, bytes(3, 0xFF, 0xFF, 0x00, 0x80, 0));
    EXPECT_EQ(m4.number("sw1"), -1);
    EXPECT_EQ(m4.number("sw2"), -32768);

    // Channel 4: high nibble of byte 4; channel 1: low nibble of byte 3.
    Captured m5 = sendAndWait(4, bytes(4, 0x65, 0x60, 0, 0, 0));
    EXPECT_EQ(m5.number("light_On"), 0);
    EXPECT_EQ(m5.number("light_FuseTrip"), 1);
    EXPECT_EQ(m5.number("light_Undercurrent"), 1);
    EXPECT_EQ(m5.number("lamp_On"), 1);
    EXPECT_EQ(m5.number("lamp_FuseTrip"), 0);
    EXPECT_EQ(m5.number("lamp_Undercurrent"), 1);
    EXPECT_EQ(m5.types["lamp_On"], DataValue::Boolean);
    EXPECT_EQ(m5.types.size(), 6u) << "nothing for field 0 or channel 11";
}

TEST_F(EmpirBusTest, InputsWithoutAValidInstanceOrByteAreWarnings)
{
    ASSERT_TRUE(start(graph("empirbus", {R"("instance":"7","datamodel":"1","all_data":[{"outname":"a","fieldm1":"1"}])"})))
        << log();
    // Brings the node to OPERATIONAL first and supplies the first of the two messages counted at
    // the end.
    sendAndWait(0, bytes(7, 1, 2, 3, 4, 5));
    ASSERT_TRUE(stateIs(0, NodeBase::OPERATIONAL, ""));

    // Another instance: nothing, and the state stays.
    deploytest::sendValues("src", bytes(8, 1, 2, 3, 4, 5));
    // The instance must be an Integer: a Float 7 is refused although the number is right. All the
    // bytes are required even though "a" only uses byte 3, and the reason names the first bad one
    // in order. In the third case byte 5 is a text and bytes 6 and 7 are absent, so byte 5 is
    // named.
    struct Case {
        Values values;
        const char* reason;
    } cases[] = {
        {{{"EmpirBusByte3", NodeDataValue(int32_t(1))}}, "No Instance data or bad data"},
        {{{"Instance", NodeDataValue(7.0f)}}, "No Instance data or bad data"},
        {{{"Instance", NodeDataValue(int32_t(7))}, {"EmpirBusByte3", NodeDataValue(int32_t(1))},
          {"EmpirBusByte4", NodeDataValue(int32_t(1))}, {"EmpirBusByte5", NodeDataValue("x")}},
         "No EmpirBusByte5 data or bad data"},
        {{{"Instance", NodeDataValue(int32_t(7))}}, "No EmpirBusByte3 data or bad data"},
    };
    for (const Case& c : cases) {
        deploytest::sendValues("src", c.values);
        EXPECT_TRUE(stateIs(0, NodeBase::WARNING, c.reason)) << n(0)->getStateReason();
    }
    // A complete message clears the warning. Byte 3 is 9 here and was 1 in the first message, so
    // the value checked must come from this one.
    sendAndWait(0, bytes(7, 9, 2, 3, 4, 5));
    EXPECT_EQ(capturedOn(0, cap(0)).size(), 2u) << "instance 8 and the warnings sent nothing";
    EXPECT_EQ(capturedOn(0, cap(0)).back().number("a"), 9);
    EXPECT_TRUE(stateIs(0, NodeBase::OPERATIONAL, ""));
}

TEST_F(EmpirBusTest, OutputsKeepTheirBytesAndBuildThemBitByBit)
{
    // The variable names differ from node to node, so each message below sets fields in only one
    // of them, even though "src" passes it to all four.
    ASSERT_TRUE(start(graph("empirbus_out", {
        R"("instance":"12","datamodel":"1","all_data":[{"variable":"b1","fieldm1":"1"},{"variable":"b2","fieldm1":"2"},
            {"variable":"bit1","fieldm1":"5"},{"variable":"bit3","fieldm1":"7"},{"variable":"txt","fieldm1":"3"}])",
        R"("instance":"3","datamodel":"5","all_data":[{"variable":"c3","fieldm5":"3"},{"variable":"c4","fieldm5":"4"},
            {"variable":"c11","fieldm5":"11"},{"variable":"c10","fieldm5":"10"}])",
        R"("instance":"0","datamodel":"3","all_data":[{"variable":"s","fieldm3":"2"}])",
        R"("instance":"0","datamodel":"2","all_data":[{"variable":"w","fieldm2":"2"},{"variable":"bit","fieldm2":"3"}])",
    }))) << log();

    // In model 1, "bit1" sets bit 0 and "bit3" sets bit 2 of byte 7, which makes 1 + 4 = 5. The
    // Integer 3 still sets no more than its own bit. For "b2", 300 is 0x12C, and its low byte 0x2C
    // is 44.
    Captured a = sendAndWait(0, {{"bit1", NodeDataValue(true)}, {"bit3", NodeDataValue(int32_t(3))},
                                 {"b1", NodeDataValue(2.5f)}, {"b2", NodeDataValue(int32_t(300))},
                                 {"txt", NodeDataValue("7")}});
    EXPECT_EQ(a.number("Instance"), 12);
    EXPECT_EQ(a.number("EmpirBusByte7"), 5);
    EXPECT_EQ(a.number("EmpirBusByte3"), 3) << "2.5 rounds away from zero";
    EXPECT_EQ(a.number("EmpirBusByte4"), 44) << "300's low byte";
    EXPECT_FALSE(a.has("EmpirBusByte5")) << "a text is skipped; the byte is never written";
    EXPECT_TRUE(stateIs(0, NodeBase::OPERATIONAL, ""));

    // A later message changes one bit; the other bytes stay; a Float with no
    // integer writes nothing.
    a = sendAndWait(0, {{"bit1", NodeDataValue(false)}, {"b1", NodeDataValue(-2.5f)},
                        {"b2", NodeDataValue(std::numeric_limits<float>::infinity())}});
    EXPECT_EQ(a.number("EmpirBusByte7"), 4);
    EXPECT_EQ(a.number("EmpirBusByte3"), 253) << "-3's low byte";
    EXPECT_EQ(a.number("EmpirBusByte4"), 44);

    // Channel 3: low nibble of byte 4, channel 4 its high one.
    Captured c = sendAndWait(1, {{"c4", NodeDataValue(int32_t(0x2))}, {"c10", NodeDataValue(int32_t(0x7))}});
    EXPECT_EQ(c.number("EmpirBusByte4"), 0x20);
    EXPECT_EQ(c.number("EmpirBusByte7"), 0x70);
    // Only the low four bits of a value count: 0x1F gives 0xF, which joins the 2 already in the
    // high nibble. The three members are Instance, byte 4 and byte 7; byte 7 is sent again
    // although this message did not touch it.
    c = sendAndWait(1, {{"c3", NodeDataValue(int32_t(0x1F))}, {"c11", NodeDataValue(int32_t(0xF))}});
    EXPECT_EQ(c.number("EmpirBusByte4"), 0x2F) << "the high nibble kept";
    EXPECT_EQ(c.types.size(), 3u) << "channel 11 writes nothing";

    // Model 3 also writes its bytes as signed, so 200 goes out as -56, where model 1 sends values
    // from 0 to 255.
    Captured s = sendAndWait(2, {{"s", NodeDataValue(int32_t(200))}});
    EXPECT_EQ(s.number("EmpirBusByte4"), -56);

    // Word 2 fills bytes 5 and 6, low byte first, the same order "empirbus" reads. Field 3 is bit
    // 0 of byte 7.
    Captured w = sendAndWait(3, {{"w", NodeDataValue(int32_t(0x1234))}, {"bit", NodeDataValue(int32_t(1))}});
    EXPECT_EQ(w.number("EmpirBusByte5"), 0x34);
    EXPECT_EQ(w.number("EmpirBusByte6"), 0x12);
    EXPECT_EQ(w.number("EmpirBusByte7"), 1);
}

TEST_F(EmpirBusTest, ConfigurationErrorsArePermanent)
{
    // Each entry has both "outname" and "variable", so one text serves both node types. Channels
    // run from 1 to 10 and then repeat 1 to 3, so the excess of entries must be reported ahead of
    // the shared fields.
    std::string thirteen;
    for (int i = 0; i < 13; ++i)
        thirteen += std::string(i ? "," : "") + R"({"outname":"v)" + std::to_string(i) + R"(","variable":"v)" +
                    std::to_string(i) + R"(","fieldm5":")" + std::to_string(i % 10 + 1) + "\"}";
    // Two entries with no field at all count as sharing one. Numbers outside the fields, such as
    // 40 or -1, may repeat freely. Only the member of the chosen model is compared: in the model 2
    // case both entries have "fieldm1" 1, but "fieldm2" differs, so there is no clash.
    struct Case {
        const char* type;
        std::string settings;
        const char* reason; // "" for none
    } cases[] = {
        {"empirbus", R"("instance":"1","datamodel":"5","all_data":[)" + thirteen + "]",
         "Configuration error: too much data defined"},
        {"empirbus_out", R"("instance":"1","datamodel":"5","all_data":[)" + thirteen + "]",
         "Configuration error: too much data defined"},
        {"empirbus_out", R"("instance":"1","datamodel":"1","all_data":[{"variable":"a","fieldm1":"1"},
            {"variable":"b","fieldm1":"1"}])", "Configuration error: 2 variables on the same field"},
        {"empirbus_out", R"("instance":"1","datamodel":"1","all_data":[{"variable":"a"},{"variable":"b"}])",
         "Configuration error: 2 variables on the same field"},
        {"empirbus_out", R"("instance":"1","datamodel":"1","all_data":[{"variable":"a","fieldm1":"40"},
            {"variable":"b","fieldm1":"40"},{"variable":"c","fieldm1":"-1"},{"variable":"d","fieldm1":"-1"}])", ""},
        {"empirbus_out", R"("instance":"1","datamodel":"2","all_data":[{"variable":"a","fieldm1":"1","fieldm2":"1"},
            {"variable":"b","fieldm1":"1","fieldm2":"2"}])", ""},
        {"empirbus", R"("instance":"1","datamodel":"7","all_data":[])", "Configuration error: unknown data model 7"},
        {"empirbus_out", R"("instance":"1","datamodel":"0","all_data":[])", "Configuration error: unknown data model 0"},
        {"empirbus", R"("instance":"256","datamodel":"1","all_data":[])", "Configuration error: instance must be 0 to 255"},
    };
    // All cases run side by side in one deployment, node n<i> for case i. None has an input or a
    // wire, so the states come from the configuration alone.
    std::string t = "[";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        t += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) + R"(","type":")" + cases[i].type +
             R"(","name":"n)" + std::to_string(i) + "\"," + cases[i].settings + R"(,"wires":[[]]})";
    ASSERT_TRUE(start(t + "]")) << log();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].settings);
        // A case without a reason only has to stay out of ERROR. These nodes receive nothing, so
        // the test does not ask for any particular other state.
        if (*cases[i].reason) {
            EXPECT_EQ(n(i)->getState(), NodeBase::ERROR);
            EXPECT_EQ(n(i)->getStateReason(), cases[i].reason);
            EXPECT_TRUE(n(i)->isStatePermanent());
        } else {
            EXPECT_NE(n(i)->getState(), NodeBase::ERROR) << n(i)->getStateReason();
        }
    }
}

// A "datamodel" of any type is a permanent configuration error naming what
// was written, never the end of the unit; a working node beside it runs on.
TEST_F(EmpirBusTest, ADataModelOfAnyTypeIsAConfigurationError)
{
    // Far longer than a state text should be; the node is expected to keep the first 40 characters
    // and add "...".
    const std::string longText(100000, '7');
    // Each pair is the raw JSON of "datamodel" and the text that must follow "unknown data model
    // ". Lists and objects are named by kind, whatever they hold. 2147483648 is one more than a
    // 32-bit signed integer can store. For 1e300 only the leading "1" is given, since the rest
    // depends on how the number is written out.
    const std::pair<std::string, std::string> values[] = {
        {"[1]", "a list"},          {R"({"a":1})", "an object"}, {"[null]", "a list"},
        {"[[1]]", "a list"},        {R"([{"a":[]}])", "a list"}, {"null", "nothing"},
        {"true", "true"},           {"1e300", "1"},         {"-1", "-1"},
        {"0", "0"},                 {"2147483648", "2147483648"}, {R"("")", ""},
        {R"("x")", "x"},            {R"("nan")", "nan"},         {R"("1e999")", "1e999"},
        {"\"" + longText + "\"", std::string(40, '7') + "..."},
    };
    // The order matters: all values for one type, then the same values for the other. The check
    // loop relies on this to find the expected text from the node's index.
    std::vector<std::pair<std::string, std::string>> nodes; // type, settings
    for (const char* type : {"empirbus", "empirbus_out"})
        for (const auto& v : values)
            nodes.push_back({type, R"("instance":"1","datamodel":)" + v.first + R"(,"all_data":[])"});
    // The last node works: "src" reaches it with its instance.
    nodes.push_back({"empirbus", R"("instance":"9","datamodel":"1","all_data":[{"outname":"b","fieldm1":"1"}])"});
    std::string t = R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"n)" +
                    std::to_string(nodes.size() - 1) + R"(","targetPort":0}]]})";
    for (size_t i = 0; i < nodes.size(); ++i)
        t += R"(,{"id":"cap)" + std::to_string(i) + R"(","type":"capture","name":"cap)" + std::to_string(i) +
             R"(","wires":[[]]},{"id":"n)" + std::to_string(i) + R"(","type":")" + nodes[i].first +
             R"(","name":"n)" + std::to_string(i) + "\"," + nodes[i].second + R"(,"wires":[[{"node":"cap)" +
             std::to_string(i) + R"(","targetPort":0}]]})";
    ASSERT_TRUE(start(t + "]")) << log();
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
        // Cut to 60 characters so that the very long value does not flood the failure output.
        SCOPED_TRACE(nodes[i].first + " " + nodes[i].second.substr(0, 60));
        EXPECT_EQ(n(i)->getState(), NodeBase::ERROR);
        // The text begins with what was written (a large number in the
        // writer's notation).
        const std::string expected =
            "Configuration error: unknown data model " + values[i % (sizeof values / sizeof values[0])].second;
        const std::string reason = n(i)->getStateReason();
        EXPECT_EQ(reason.substr(0, expected.size()), expected);
        // Leaves room for a short ending, such as the rest of a large number, while making sure
        // that the 100000 digits are not copied into the state.
        EXPECT_LE(reason.size(), expected.size() + 30);
        EXPECT_TRUE(n(i)->isStatePermanent());
    }
    // Sent after all the others have failed: an answer holding byte 3, here 5, shows that their
    // errors did not stop this node.
    const Captured got = sendAndWait(nodes.size() - 1, bytes(9, 5, 0, 0, 0, 0));
    EXPECT_EQ(got.number("b"), 5);
}
