// "adrena_xdr" deployed with a python3 receiver standing for the navigation
// software (xdr_receiver.py, which reads the sentences with pynmea2).
#include "../CaptureDeployTest.h"
#include "../SendValues.h"

#include "corvane_test_paths.h"
#include "nodes/adrena/node_adrena_xdr.h"
#include "tests/common/support/JsonText.h"
#include "tests/common/utils/network/NetTestSupport.h"
#include "tests/common/support/OracleSkip.h"

#include <json/json.h>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace nodetest;

namespace {

using Group = std::vector<std::string>;

// An empty indentation makes the jsoncpp writer put the value on a single line without spaces, so
// a result can be compared with a raw string such as ["A","45.2","","TWA_"].
std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

NodeDataValue valueIn(float f, PhysicalUnit::UNIT unit)
{
    NodeDataValue v(f);
    v.setUnit(unit);
    return v;
}

class AdrenaTest : public CaptureDeployTest
{
protected:
    // The base class's teardown runs first, while the receiver object still exists. The reset does
    // nothing in a test that did not call startReceiver(), as the pointer is then null.
    void TearDown() override
    {
        CaptureDeployTest::TearDown();
        m_receiver.reset();
    }
    // False when python3-nmea2 is missing.
    bool startReceiver()
    {
        // The import is tried with the same idea of a plain exit status: non-zero means pynmea2
        // could not be loaded. The redirection keeps Python's traceback out of the test output.
        if (system("/usr/bin/python3 -c 'import pynmea2' 2>/dev/null") != 0)
            return false;
        const std::string script =
            "import sys; exec(open('" CORVANE_SOURCE_DIR "/tests/common/nodes/adrena/xdr_receiver.py').read())";
        m_receiver.reset(new nettest::PeerProcess(script));
        // The receiver reports the port it listens on, so this has to run before topology(), which
        // copies m_port into the node's settings. An empty port, after 15 s without a PORT line,
        // also gives false.
        const std::string port = m_receiver->waitFor("PORT ", 15000);
        m_port = port;
        return !port.empty();
    }
    std::string topology(const std::string& ip = "127.0.0.1")
    {
        return R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"x","targetPort":0}]]},
                   {"id":"x","type":"adrena_xdr","name":"XDR","ip":")" +
               ip + R"(","port":")" + m_port + R"("}])";
    }
    // The next datagram read back; null after the time-out.
    Json::Value next(int ms = 5000)
    {
        const std::string line = m_receiver->waitFor("XDR ", ms);
        return line.empty() ? Json::Value() : testsupport::parseJson(line);
    }
    // Sends `values` and reads datagrams until the groups of `expected` came
    // (or a time-out); the datagrams read.
    std::vector<Json::Value> datagrams(size_t groups)
    {
        // The loop counts groups and not datagrams, because how many groups share a sentence is up
        // to the node. A time-out ends it early, so the result can hold fewer groups than asked
        // for and the caller must check.
        std::vector<Json::Value> out;
        size_t n = 0;
        while (n < groups) {
            Json::Value d = next();
            if (d.isNull())
                break;
            n += d["groups"].size();
            out.push_back(d);
        }
        return out;
    }

    std::unique_ptr<nettest::PeerProcess> m_receiver;
    std::string m_port = "0";
};

} // namespace

TEST(AdrenaXdr, TypeLettersAndUnitParts)
{
    using namespace PhysicalUnit;
    // The last three units have no letter of their own and fall back to the generic "G".
    // ANGULAR_TRUE_DEGREES is among them, although the other angle units listed give "A".
    const std::pair<UNIT, const char*> letters[] = {
        {METERS, "D"}, {CUBIC_METERS, "V"}, {LITERS_PER_SECOND, "R"}, {ANGULAR_DEGREES, "A"},
        {ANGULAR_DEGREES_180, "A"}, {ANGULAR_DEGREES_360, "A"}, {BAR, "P"}, {PASCAL, "P"}, {RPM, "T"},
        {HUMIDITY, "H"}, {SALINITY, "L"}, {CELSIUS, "C"}, {HERTZ, "F"}, {VOLTS, "U"}, {AMPERES, "I"},
        {NEWTON, "N"}, {BOOLEAN, "S"}, {UNSET, "G"}, {NAUTICAL_KNOTS, "G"}, {ANGULAR_TRUE_DEGREES, "G"}};
    for (const auto& l : letters)
        EXPECT_STREQ(NodeAdrenaXdr::physicalUnitToXDRtype(l.first), l.second) << _unitName(l.first);
}

TEST_F(AdrenaTest, ValuesBecomeCheckedSentencesOfAtMost82Bytes)
{
    if (!startReceiver())
        SKIP_WITHOUT_ORACLE("python3-nmea2");
    ASSERT_TRUE(start(topology()));

    deploytest::sendValues("src", {{"TWA_", valueIn(45.2f, PhysicalUnit::ANGULAR_DEGREES_180)}});
    Json::Value one = next();
    ASSERT_TRUE(one.isMember("groups")) << one.toStyledString();
    EXPECT_EQ(one["talker"].asString(), "IIXDR");
    EXPECT_TRUE(one["crlf"].asBool());
    ASSERT_EQ(one["groups"].size(), 1u);
    EXPECT_EQ(compact(one["groups"][0]), R"(["A","45.2","","TWA_"])");
    // The "hh" stands for the two checksum digits, whose value does not matter for the length: 7
    // bytes of "$IIXDR,", 12 of group, 3 of checksum and 2 of line end make 24.
    EXPECT_EQ(one["length"].asInt(), int(std::string("$IIXDR,A,45.2,,TWA_*hh\r\n").size()));

    // Twenty values of mixed units and kinds, in several sentences.
    using namespace PhysicalUnit;
    const UNIT units[] = {CELSIUS, METERS, NAUTICAL_KNOTS, ANGULAR_DEGREES_360, VOLTS, BAR, RPM, UNSET, HERTZ, AMPERES};
    std::vector<std::pair<const char*, NodeDataValue>> values;
    std::map<std::string, Group> expected;
    static const char* names[20] = {"T_WATER", "DEPTH", "BSP_LONG_NAME", "HDG", "BATT", "PRESS", "RPM_PORT",
                                    "CNT", "FREQ", "AMPS", "T_AIR", "MAST", "SOG", "COG", "V2", "P2", "RPM_STB",
                                    "FLAG", "MODE", "NOTE"};
    // The ten units are used in turn, so value 10 (T_AIR) is in CELSIUS again. Half steps are
    // exact in a float and print as "3.5". For i = 3 the group is A, 3.5, an empty unit, HDG:
    // angles carry no unit symbol, while i = 0 has one.
    for (int i = 0; i < 17; ++i) {
        const UNIT u = units[i % 10];
        values.push_back({names[i], valueIn(float(i) + 0.5f, u)});
        const bool angle = u == ANGULAR_DEGREES_360;
        expected[names[i]] = {NodeAdrenaXdr::physicalUnitToXDRtype(u), std::to_string(i) + ".5",
                              angle ? "" : _unitSym(u), names[i]};
    }
    // Values without a unit: a boolean, an integer and a text go out with type "G", an empty unit
    // field and their plain text as the value.
    values.push_back({"FLAG", NodeDataValue(true)});
    expected["FLAG"] = {"G", "true", "", "FLAG"};
    values.push_back({"MODE", NodeDataValue(int32_t(3))});
    expected["MODE"] = {"G", "3", "", "MODE"};
    values.push_back({"NOTE", NodeDataValue("fast")});
    expected["NOTE"] = {"G", "fast", "", "NOTE"};
    deploytest::sendValues("src", values);

    const std::vector<Json::Value> got = datagrams(20);
    // Even without unit symbols the twenty groups take 241 bytes. A sentence has room for 82 - 7 -
    // 5 = 70 bytes of groups, so three sentences (210 bytes) cannot hold them.
    ASSERT_GE(got.size(), 4u);
    std::map<std::string, Group> seen;
    for (const Json::Value& d : got) {
        ASSERT_TRUE(d.isMember("groups")) << d.toStyledString();
        EXPECT_LE(d["length"].asInt(), 82);
        EXPECT_TRUE(d["crlf"].asBool());
        EXPECT_GE(d["groups"].size(), 1u);
        for (const Json::Value& g : d["groups"]) {
            ASSERT_EQ(g.size(), 4u) << d.toStyledString(); // never a group cut between sentences
            // Collected by name, so the comparison below does not depend on which sentence carried
            // a group. Comparing whole maps finds both lost and unexpected names.
            seen[g[3].asString()] = {g[0].asString(), g[1].asString(), g[2].asString(), g[3].asString()};
        }
    }
    EXPECT_EQ(seen, expected);
    // The literal is in two pieces because C is a hexadecimal digit: written together, the escape
    // \xB0 would swallow it.
    EXPECT_EQ(seen["T_WATER"][2], "\xC2\xB0" "C");
    EXPECT_EQ(deploytest::node("x")->getState(), NodeBase::OPERATIONAL);
}

TEST(AdrenaXdr, SentencesKeepTheMessageOrder)
{
    Json::Value settings;
    settings["id"] = "x";
    settings["type"] = "adrena_xdr";
    settings["ip"] = "127.0.0.1";
    settings["port"] = "9";
    // The node is built directly from its settings and buildSentences() is called on it, so this
    // test needs neither a deployment nor a receiver.
    NodeAdrenaXdr node(settings);
    NodeData data;
    for (int i = 0; i < 30; ++i)
        data["VALUE_" + std::to_string(i)] = valueIn(float(i) * 1.5f, PhysicalUnit::CELSIUS);
    std::vector<std::pair<std::string, std::string>> left;
    const std::vector<std::string> sentences = node.buildSentences(data, left);
    EXPECT_TRUE(left.empty());
    std::vector<std::string> names;
    for (const std::string& s : sentences) {
        ASSERT_LE(s.size(), 82u);
        ASSERT_EQ(s.compare(0, 7, "$IIXDR,"), 0);
        // Cuts off the 7 bytes of "$IIXDR," in front and the 5 of "*hh\r\n" behind. What stays is
        // the comma-separated groups.
        const std::string body = s.substr(7, s.size() - 7 - 5);
        std::vector<std::string> fields;
        size_t p = 0;
        // Empty fields are kept, since a group without a unit has one and the count must stay a
        // multiple of four. The last field has no comma behind it and is added after the loop.
        for (size_t c; (c = body.find(',', p)) != std::string::npos; p = c + 1)
            fields.push_back(body.substr(p, c - p));
        fields.push_back(body.substr(p));
        ASSERT_EQ(fields.size() % 4, 0u) << s;
        // The name is the fourth field of a group: indexes 3, 7, 11 and so on.
        for (size_t i = 3; i < fields.size(); i += 4)
            names.push_back(fields[i]);
        // Full: the next group would not have fitted.
    }
    // The expected order comes from iterating the same NodeData, so nothing is assumed about how
    // it relates to the order of insertion.
    std::vector<std::string> order;
    for (const auto& kv : data)
        order.push_back(kv.first);
    EXPECT_EQ(names, order);
}

TEST_F(AdrenaTest, WhatWouldBreakTheFieldsIsLeftOut)
{
    if (!startReceiver())
        SKIP_WITHOUT_ORACLE("python3-nmea2");
    ASSERT_TRUE(start(topology()));
    NodeDataValue opaque;
    opaque.setOpaque("a,b*c", 5);
    can_frame frame{};
    frame.can_id = 0x123;
    const float items[2] = {1, 2};
    // Too long for a sentence of its own: "G,2.0,," and 70 letters are 77 bytes, which with the 12
    // bytes of frame make 89, over the limit of 82.
    const std::string longName(70, 'L');
    // One message mixes values that cannot be written as fields with a good one. GOOD must still
    // go out, alone in its sentence. The names and texts with a comma, "*" or "$" would otherwise
    // be read as separators.
    deploytest::sendValues("src", {{"BYTES", opaque},
                                   {"FRAME", NodeDataValue(frame)},
                                   {"ARRAY", NodeDataValue(items, uint16_t(2))},
                                   {"A,B", NodeDataValue(1.0f)},
                                   {"TXT", NodeDataValue("x*$y")},
                                   {longName.c_str(), NodeDataValue(2.0f)},
                                   {"GOOD", NodeDataValue(3.0f)}});
    Json::Value d = next();
    ASSERT_TRUE(d.isMember("groups")) << d.toStyledString();
    EXPECT_EQ(compact(d["groups"]), R"([["G","3.0","","GOOD"]])");
    for (const char* name : {"BYTES", "FRAME", "ARRAY", "A,B", "TXT", "LLLLLLLLLL"})
        EXPECT_TRUE(logged(std::string("XDR: ") + name)) << name;

    // Nothing left to send: no empty sentence, and each name logged once.
    const size_t lines = log().size();
    // This message holds nothing that can be sent. Were an empty sentence sent for it, the next
    // datagram read would be that one and not the 4.0 of GOOD.
    deploytest::sendValues("src", {{longName.c_str(), NodeDataValue(2.0f)}});
    deploytest::sendValues("src", {{"GOOD", NodeDataValue(4.0f)}});
    d = next();
    EXPECT_EQ(compact(d["groups"]), R"([["G","4.0","","GOOD"]])");
    EXPECT_EQ(log().find("is not sent to Adrena", lines), std::string::npos);
}

TEST_F(AdrenaTest, SendFailureAndSettings)
{
    // No receiver is needed here. On Linux, sending to the broadcast address fails unless the
    // socket has SO_BROADCAST set, which produces a write error without any peer.
    m_port = "4999";
    ASSERT_TRUE(start(topology("255.255.255.255")));
    deploytest::sendValues("src", {{"GOOD", NodeDataValue(3.0f)}});
    ASSERT_TRUE(testsupport::waitFor([] { return deploytest::node("x")->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(deploytest::node("x")->getStateReason(), "Unable to send Adrena XDR message");
    EXPECT_TRUE(logged("XDR: Write to Adrena XDR socket failed: "));
    finish();

    const std::pair<std::string, std::string> bad[] = {
        {R"("ip":"127.0.0.1","port":"0")", "Configuration error: \"port\""},
        {R"("ip":"127.0.0.1")", "Configuration error: \"port\""},
        {R"("ip":"boat.local","port":"4999")", "Configuration error: \"ip\""},
    };
    for (const auto& b : bad) {
        // Wrong settings do not make the deployment fail: start() still returns true, and the node
        // itself shows the error. The reason is compared by its beginning, so the text after the
        // setting's name may vary.
        ASSERT_TRUE(start(R"([{"id":"x","type":"adrena_xdr","name":"XDR",)" + b.first + "}]")) << b.first;
        EXPECT_EQ(deploytest::node("x")->getState(), NodeBase::ERROR);
        EXPECT_EQ(deploytest::node("x")->getStateReason().compare(0, b.second.size(), b.second), 0)
            << deploytest::node("x")->getStateReason();
        finish();
    }
}
