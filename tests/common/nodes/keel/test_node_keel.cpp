// The "keel" controller node on the test bus hub: frames from a hub member
// reach it through "canbus in"; every decoded frame's values are checked
// against a table (bit patterns, signed and unsigned extremes, identifiers
// shared by two settings, frames too short for their kind).

#include "../CaptureDeployTest.h"
#include "../can/CanTestEnv.h"
#include "n2k_test_bus.h"
#include "nodes/keel/NodeKeel.h"

#include <gtest/gtest.h>

#include <map>
#include <variant>

using namespace nodetest;
using deploytest::node;
using testsupport::waitFor;

namespace {

using Value = std::variant<bool, int, float>;

// One row of a decode table: a frame to put on the bus, the output it should leave by, and values
// its message must hold. A row need not list every decoded value; names it omits are not checked.
struct Case {
    can_frame frame;
    int output; // -1: not decoded
    std::map<std::string, Value> values;
};

// Checks one decoded value by presence, then type, then content. The type is asserted before the
// matching getter is called, and a failed assertion returns from this helper only, so the caller's
// loop still goes on to the row's remaining names.
void expectValue(const Captured& c, const std::string& name, const Value& want)
{
    SCOPED_TRACE(name);
    ASSERT_TRUE(c.has(name));
    const NodeDataValue& v = c.value(name);
    if (std::holds_alternative<bool>(want)) {
        ASSERT_EQ(v.type(), DataValue::Boolean);
        EXPECT_EQ(v.asBoolean(), std::get<bool>(want));
    } else if (std::holds_alternative<int>(want)) {
        ASSERT_EQ(v.type(), DataValue::Integer);
        EXPECT_EQ(v.asInteger(), std::get<int>(want));
    } else {
        ASSERT_EQ(v.type(), DataValue::Float);
        // This is an exact comparison, not a near one. That is why the tables write extremes as
        // products such as float(32767) * 0.1f, so that the expected value carries the same
        // single-precision rounding.
        EXPECT_EQ(v.asFloat(), std::get<float>(want));
    }
}

using KeelTest = cantest::CanBusTest;

} // namespace

// Two nodes with different identifiers listen on one port, each with its own capture node. Output
// n of each is wired to input n of its capture, so the captured input number tells which kind of
// frame was recognised.
TEST_F(KeelTest, FramesFromTheBusDecodeByIdentifierAndLength)
{
    MessageCaptureNode::registerKind();
    TestBusHub& bus = hub();
    // Node k2: the keel and capacitor frames share 0x18FF0102, where the
    // earlier test wins for every frame long enough for it.
    ASSERT_TRUE(deployAndStart(
        {cantest::port("p", "can0", "250000"),
         R"({"id":"in","type":"canbus in","name":"in","port":"p","addts":true,
             "wires":[[{"node":"k","targetPort":0},{"node":"k2","targetPort":0}]]})",
         R"({"id":"k","type":"keel","name":"keel","systemcanid":"100","keelcanid":"0x101","capacanid":"102",
             "wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":1}],
                      [{"node":"cap","targetPort":2}]]})",
         R"({"id":"k2","type":"keel","name":"keel2","revision":3,"systemcanid":"300","keelcanid":"18FF0102",
             "capacanid":"18ff0102","wires":[[{"node":"cap2","targetPort":0}],[{"node":"cap2","targetPort":1}],
                                            [{"node":"cap2","targetPort":2}]]})",
         R"({"id":"cap","type":"capture","name":"cap","wires":[[]]})",
         R"({"id":"cap2","type":"capture","name":"cap2","wires":[[]]})"}))
        << log();
    // Waited for before the test's own member is created further down, so the member counted here
    // comes from the deployed flow. Frames sent before it joined could be missed.
    ASSERT_TRUE(bus.waitMembers(1, 20000));
    EXPECT_EQ(node("k")->getState(), NodeBase::STARTED);

    using cantest::frame;
    // Words are little-endian: 0xE8, 0x03 is 1000, giving 100.0 degrees, and 0x9C, 0xFF is -100,
    // giving -10.0. Currents are signed too, but voltages are unsigned, so 0xFFFF is 6553.5 V. A
    // pressure byte counts 2 bar, so 255 gives 510. "RollUp" is the high half of byte 0 in a
    // system frame and the low half in the other two: 0x14 gives 1 there, with "NbFsc" 1 from bits
    // 2 and 3, while 0x15 in a capacitor frame gives 5. The shortest frames decoded have 3, 5 and
    // 7 bytes.
    const std::vector<Case> cases = {
        // System state: byte 0 = 0xFD, byte 1 = 0x80, byte 2 = 0x03.
        {frame(0x100, {0xFD, 0x80, 0x03}), 0,
         {{"PresenceCapa", true}, {"NbFsc", 3}, {"RollUp", 15}, {"PosSensor", false}, {"PortPresSensor", false},
          {"StrdPresSensor", false}, {"OVLO", false}, {"UVLO", false}, {"CcEvRelPort", false},
          {"CcEvRelStar", false}, {"CcEvMouvPort", true}, {"CcEvMouvStar", true}, {"CcCmdMotor", true}}},
        // The complement pattern; bit 1 of byte 0 and the high bits of byte 2 unread.
        {frame(0x100, {0x02, 0x7F, 0xFC}), 0,
         {{"PresenceCapa", false}, {"NbFsc", 0}, {"RollUp", 0}, {"PosSensor", true}, {"PortPresSensor", true},
          {"StrdPresSensor", true}, {"OVLO", true}, {"UVLO", true}, {"CcEvRelPort", true}, {"CcEvRelStar", true},
          {"CcEvMouvPort", false}, {"CcEvMouvStar", false}, {"CcCmdMotor", false}}},
        // Extended frame whose 29-bit identifier is the system's.
        {frame(0x100 | CAN_EFF_FLAG, {0x14, 0x00, 0x00}), 0, {{"NbFsc", 1}, {"RollUp", 1}}},
        {frame(0x100, {0xFD, 0x80}), -1, {}},
        // Keel state: 100.0 and -10.0 degrees, pressures 200 and 510 bar.
        {frame(0x101, {0x1F, 0xE8, 0x03, 100, 255}), 1,
         {{"RollUp", 15}, {"InvPressure", true}, {"KeelAngle", 100.0f}, {"PortPressure", 200},
          {"StarboardPressure", 510}}},
        {frame(0x101, {0x00, 0x9C, 0xFF, 0, 1}), 1,
         {{"RollUp", 0}, {"InvPressure", false}, {"KeelAngle", -10.0f}, {"PortPressure", 0},
          {"StarboardPressure", 2}}},
        {frame(0x101, {0x00, 0x00, 0x80, 0, 0}), 1, {{"KeelAngle", float(-32768) * 0.1f}}},
        {frame(0x101, {0x00, 0xFF, 0x7F, 0, 0}), 1, {{"KeelAngle", float(32767) * 0.1f}}},
        {frame(0x101, {0x00, 0xFF, 0x7F, 0}), -1, {}},
        // Capacitor state: 30.0 V, 6553.5 V, -1.0 A; then the other extremes.
        {frame(0x102, {0x15, 0x2C, 0x01, 0xFF, 0xFF, 0xF6, 0xFF}), 2,
         {{"RollUp", 5}, {"OnOffSte", true}, {"Vbat", 30.0f}, {"Vcapa", float(65535) * 0.1f}, {"Icapa", -1.0f}}},
        {frame(0x102, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xAA}), 2,
         {{"OnOffSte", false}, {"Vbat", 0.0f}, {"Vcapa", 0.0f}, {"Icapa", float(-32768) * 0.1f}}},
        {frame(0x102, {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F}), 2, {{"Icapa", float(32767) * 0.1f}}},
        {frame(0x102, {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}), -1, {}},
        {frame(0x103, {1, 2, 3, 4, 5, 6, 7, 8}), -1, {}},
    };
    // Node k2 sees the same frames: only these reach it.
    const std::vector<Case> shared = {
        {frame(0x300, {0x01, 0x00, 0x00}), 0, {{"PresenceCapa", true}}},
        {frame(0x300, {0x00, 0x00, 0x00, 0x00, 0x00}), 0, {{"PresenceCapa", false}}},
        {frame(0x300, {0x01, 0x00}), -1, {}},
        {frame(0x18FF0102 | CAN_EFF_FLAG, {0x00, 0xE8, 0x03, 1, 1, 0, 0}), 1, {{"KeelAngle", 100.0f}}},
        {frame(0x18FF0102 | CAN_EFF_FLAG, {0x00, 0xE8, 0x03, 1, 1}), 1, {{"KeelAngle", 100.0f}}},
        {frame(0x18FF0102 | CAN_EFF_FLAG, {0x00, 0xE8, 0x03, 1}), -1, {}},
    };
    // A second hub member plays the devices. Both nodes see every frame sent, and each must ignore
    // the identifiers meant for the other.
    n2ktest::RawMember peer(hubPath("can0"));
    for (const Case& c : cases)
        ASSERT_TRUE(peer.send(c.frame));
    // The two tables have no identifier in common, so sending one after the other does not mix
    // their expected messages. The 7-byte frame on the shared identifier is long enough for a
    // capacitor frame, yet is expected on output 1 as a keel frame.
    for (const Case& c : shared)
        ASSERT_TRUE(peer.send(c.frame));

    for (const auto& run : {std::make_pair("cap", &cases), std::make_pair("cap2", &shared)}) {
        SCOPED_TRACE(run.first);
        // Rows with output -1 produce no message, so they are dropped before pairing: 10 of 14
        // rows remain for "cap" and 4 of 6 for "cap2".
        std::vector<const Case*> decoded;
        for (const Case& c : *run.second)
            if (c.output >= 0)
                decoded.push_back(&c);
        // Waiting for at least the expected count lets a surplus message through to the exact size
        // check below, where it fails clearly instead of as a timeout.
        ASSERT_TRUE(waitFor([&] { return capture(run.first)->count() >= decoded.size(); }, 10000));
        const std::vector<Captured> got = capture(run.first)->captured();
        ASSERT_EQ(got.size(), decoded.size());
        // Messages are paired with rows by position, which relies on frames keeping their sending
        // order from the bus to the capture node.
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(cantest::text(decoded[i]->frame));
            EXPECT_EQ(got[i].input, decoded[i]->output);
            for (const auto& kv : decoded[i]->values)
                expectValue(got[i], kv.first, kv.second);
        }
    }
    // Units are checked on the first message of a kind only. The message is copied because the
    // vector it comes from is a temporary.
    const Captured keel = capturedOn(1).at(0);
    EXPECT_EQ(keel.units.at("KeelAngle"), PhysicalUnit::ANGULAR_DEGREES);
    EXPECT_EQ(keel.units.at("PortPressure"), PhysicalUnit::BAR);
    const Captured capa = capturedOn(2).at(0);
    EXPECT_EQ(capa.units.at("Vbat"), PhysicalUnit::VOLTS);
    EXPECT_EQ(capa.units.at("Icapa"), PhysicalUnit::AMPERES);
    // The node has left STARTED, and the short and foreign frames among the decoded ones are
    // expected to leave no error behind.
    EXPECT_EQ(node("k")->getState(), NodeBase::OPERATIONAL);
}

// Calls the node's input directly, without a bus, so the state can be read as soon as each call
// returns. The order is number, frame, number, frame: ERROR, OPERATIONAL, ERROR, and then still
// ERROR.
TEST_F(KeelTest, OnlyCanFramesAreTakenAndOperationalIsSetOnce)
{
    MessageCaptureNode::registerKind();
    ASSERT_TRUE(deployAndStart({R"({"id":"k","type":"keel","name":"keel","systemcanid":"100",
                                    "wires":[[{"node":"cap","targetPort":0}],[],[]]})",
                                R"({"id":"cap","type":"capture","name":"cap","wires":[[]]})"}))
        << log();
    Node* k = node("k");
    // Holds a float and no CAN frame. The same message is used again below to bring the error
    // back.
    NodeData number;
    number["x"] = 1.5f;
    k->onInput(&number, 0, 0);
    EXPECT_EQ(k->getState(), NodeBase::ERROR);
    EXPECT_EQ(k->getStateReason(), NodeKeel::NOT_CAN);

    NodeData frameMsg;
    frameMsg["can"] = cantest::frame(0x100, {1, 0, 0});
    k->onInput(&frameMsg, 0, 0);
    EXPECT_EQ(k->getState(), NodeBase::OPERATIONAL);
    k->onInput(&number, 0, 0);
    k->onInput(&frameMsg, 0, 0);
    // The second captured message shows that the last frame was still decoded and sent, so the
    // ERROR checked next is a state left standing and not a sign that the node stopped working.
    ASSERT_TRUE(waitFor([&] { return capture()->count() >= 2; }, 10000));
    EXPECT_EQ(k->getState(), NodeBase::ERROR) << "OPERATIONAL once in the node's life";
}
