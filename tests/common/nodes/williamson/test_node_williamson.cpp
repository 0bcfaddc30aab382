// The "williamson" node deployed between a tube (the answers, as a "canbus
// in" node gives them) and a capture (values on input 0, requests on input
// 1), its ticks driven by hand: the remote requests and their rhythm, the
// answers it takes and the ones it leaves, the settings it refuses before
// they can wrap, and the charge curve's ends.

#include "../CanDeviceTest.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/williamson/NodeWilliamson.h"
#include "nodes/williamson/WilliamsonCharge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace nodetest;

namespace {

constexpr canid_t PACK3 = 0x102;
const std::vector<uint8_t> MAIN3 = {0x01, 0x04, 55, 12, 30, 0, 4, 81}; // 26.0 V, 25 C, 1.2 A in, 3.0 A out
const std::vector<uint8_t> AUX3 = {0x01, 0x00, 20, 5, 0, 0x01, 0x2C};   // 25.6 V, -10 C, 0.5 A, 300 cycles

class WilliamsonTest : public CanDeviceTest
{
protected:
    NodeWilliamson* pack() { return dynamic_cast<NodeWilliamson*>(device()); }
    size_t valuesSent() { return capturedOn(0).size(); }
    // Makes the node handle everything sent before: a message without a
    // frame, whose ERROR comes after them.
    void barrier()
    {
        feedValues([](NodeData& d) { d["x"] = 1.0f; });
        ASSERT_TRUE(stateIs(NodeBase::ERROR, "No CanFrame variable on input"));
    }
};

} // namespace

TEST_F(WilliamsonTest, RemoteRequestsLength8Then7OncePerRefreshPeriod)
{
    ASSERT_TRUE(startDevice("williamson", R"("batid":"3","refresh":"2","refid":"5")")) << log();
    // Nodes start their periods at different ticks: at their index modulo 10.
    const uint32_t start = pack()->getNodeIndex() % 10;
    const uint32_t period = 20;
    std::vector<uint32_t> expected; // the ticks (from 0) at which a request leaves
    size_t sent = 0;
    for (uint32_t tick = 0; tick < 3 * period; ++tick) {
        NodeBase::cycleTick();
        const uint32_t phase = (start + tick) % period;
        if (phase <= 1) {
            ++sent;
            ASSERT_TRUE(testsupport::waitFor([&] { return capturedOn(1).size() >= sent; })) << tick;
            expected.push_back(phase);
        }
    }
    const std::vector<Captured> requests = capturedOn(1);
    ASSERT_EQ(requests.size(), 6u);
    for (size_t i = 0; i < requests.size(); ++i) {
        const can_frame cf = frameOf(requests[i]);
        EXPECT_EQ(cf.can_id, PACK3 | CAN_RTR_FLAG) << i;
        EXPECT_EQ(cf.can_dlc, expected[i] == 0 ? 8 : 7) << i;
        EXPECT_EQ(bytesOf(cf), std::vector<uint8_t>(cf.can_dlc, 0)) << i;
    }
    EXPECT_EQ(valuesSent(), 0u);
}

TEST_F(WilliamsonTest, ValuesLeaveOnlyOnceBothAnswersOfThePackCame)
{
    ASSERT_TRUE(startDevice("williamson", R"("batid":"3","refresh":"1","refid":"5","prefix":true)")) << log();
    feed(PACK3, MAIN3);
    ASSERT_TRUE(stateIs(NodeBase::OPERATIONAL));
    // Frames this node leaves: another pack's answer, a 6-byte frame, its own
    // request seen back on the bus, the same identifier as an extended frame.
    feed(0x103, AUX3);
    feed(PACK3, {1, 2, 3, 4, 5, 6});
    feed(PACK3 | CAN_RTR_FLAG, std::vector<uint8_t>(7, 0));
    feed(PACK3 | CAN_EFF_FLAG, AUX3);
    barrier();
    EXPECT_EQ(valuesSent(), 0u) << "only the 8-byte answer so far";

    // The 8-byte answer again only overwrites its part.
    std::vector<uint8_t> main = MAIN3;
    main[1] = 0x05; // 26.1 V
    feed(PACK3, main);
    feed(PACK3, AUX3);
    ASSERT_TRUE(testsupport::waitFor([&] { return valuesSent() == 1; }));
    EXPECT_EQ(device()->getState(), NodeBase::OPERATIONAL);
    const Captured c = capturedOn(0).at(0);
    struct Expect {
        const char* name;
        float value;
        DataValue::DataType type;
        PhysicalUnit::UNIT unit;
    };
    const Expect table[] = {
        {"Bat3_vbat", 26.1f, DataValue::Float, PhysicalUnit::VOLTS},
        {"Bat3_tbat", 25, DataValue::Integer, PhysicalUnit::CELSIUS},
        {"Bat3_ich", 1.2f, DataValue::Float, PhysicalUnit::AMPERES},
        {"Bat3_iload", 3.0f, DataValue::Float, PhysicalUnit::AMPERES},
        {"Bat3_fault", 4, DataValue::Integer, PhysicalUnit::UNSET},
        {"Bat3_vch", 25.6f, DataValue::Float, PhysicalUnit::VOLTS},
        {"Bat3_tmos", -10, DataValue::Integer, PhysicalUnit::CELSIUS},
        {"Bat3_iequil", 0.5f, DataValue::Float, PhysicalUnit::AMPERES},
        {"Bat3_nbcycles", 300, DataValue::Integer, PhysicalUnit::UNSET},
    };
    for (const Expect& e : table) {
        EXPECT_FLOAT_EQ(c.number(e.name), e.value) << e.name;
        EXPECT_EQ(c.types.at(e.name), e.type) << e.name;
        EXPECT_EQ(c.units.at(e.name), e.unit) << e.name;
    }
    EXPECT_EQ(c.types.at("Bat3_levelch"), DataValue::Float);
    EXPECT_EQ(c.units.at("Bat3_levelch"), PhysicalUnit::PERCENT);
    EXPECT_GT(c.number("Bat3_levelch"), 0.0f);
    EXPECT_LT(c.number("Bat3_levelch"), 100.0f);
    NodeData& out = *device()->getOutput(0);
    for (const char* n : {"Bat3_vbat", "Bat3_ich", "Bat3_iload", "Bat3_vch", "Bat3_iequil", "Bat3_levelch"})
        EXPECT_EQ(out[n].getAdd()->getDevicePreferedDecimals(), 1) << n;

    // The record was cleared: the 7-byte answer alone sends nothing.
    feed(PACK3, AUX3);
    barrier();
    EXPECT_EQ(valuesSent(), 1u);
}

TEST_F(WilliamsonTest, PackAboveReference29ReportsItsOwnLevel)
{
    ASSERT_TRUE(startDevice("williamson", R"("batid":"3","refresh":"1","refid":"40")")) << log();
    feed(PACK3, MAIN3);
    feed(PACK3, AUX3);
    ASSERT_TRUE(testsupport::waitFor([&] { return valuesSent() == 1; }));
    const Captured c = capturedOn(0).at(0);
    EXPECT_EQ(c.types.at("levelch"), DataValue::Integer);
    EXPECT_EQ(c.number("levelch"), 81.0f);
    EXPECT_EQ(c.units.at("levelch"), PhysicalUnit::PERCENT);
}

// Settings are checked as the numbers they spell, never after narrowing:
// 257 would otherwise poll pack 1, 65537 s would become 1 s.
TEST_F(WilliamsonTest, OutOfRangeSettingsArePermanentErrorsWithClampedValues)
{
    struct Case {
        std::string settings;
        std::string reason;
        uint8_t id;
        uint16_t refresh;
    } cases[] = {
        {R"("batid":"0","refresh":"5")", "Battery ID must not be under 1\n", 1, 5},
        {R"("refresh":"5")", "Battery ID must not be under 1\n", 1, 5},
        {R"("batid":"26","refresh":"5")", "Battery ID must not exceed 25\n", 25, 5},
        {R"("batid":"257","refresh":"5")", "Battery ID must not exceed 25\n", 25, 5},
        {R"("batid":"-3","refresh":"5")", "Battery ID must not be under 1\n", 1, 5},
        {R"("batid":"99999999999999999999","refresh":"5")", "Battery ID must not exceed 25\n", 25, 5},
        {R"("batid":"4","refresh":"0")", "Refresh parameter must not be under 1\n", 4, 1},
        {R"("batid":"4","refresh":"3601")", "Refresh parameter must not exeed 3600\n", 4, 3600},
        {R"("batid":"4","refresh":"65537")", "Refresh parameter must not exeed 3600\n", 4, 3600},
        // The refresh period is checked first; its error stays.
        {R"("batid":"257","refresh":"65537")", "Refresh parameter must not exeed 3600\n", 25, 3600},
        {R"("batid":25,"refresh":3600)", "", 25, 3600},
        // JSON numbers are checked as the numbers they are: 1e20 is not 1.
        {R"("batid":1e20,"refresh":1e20)", "Refresh parameter must not exeed 3600\n", 25, 3600},
        {R"("batid":1e20,"refresh":5)", "Battery ID must not exceed 25\n", 25, 5},
        {R"("batid":-1e20,"refresh":5)", "Battery ID must not be under 1\n", 1, 5},
        {R"("batid":4,"refresh":36e2)", "", 4, 3600},
        {R"("batid":4,"refresh":3.6e3)", "", 4, 3600},
        {R"("batid":4,"refresh":3.7e3)", "Refresh parameter must not exeed 3600\n", 4, 3600},
        {R"("batid":18446744073709551615,"refresh":5)", "Battery ID must not exceed 25\n", 25, 5},
        {R"("batid":4,"refresh":-1e300)", "Refresh parameter must not be under 1\n", 4, 1},
        // Text is read whole; what is not wholly a decimal integer is a
        // configuration error, whatever the range check would say after it.
        {R"("batid":"1e20","refresh":"5")", "Configuration error: \"batid\" is not a whole number", 1, 5},
        {R"("batid":"4","refresh":"1e20")", "Configuration error: \"refresh\" is not a whole number", 4, 1},
        {R"("batid":"4x","refresh":"5")", "Configuration error: \"batid\" is not a whole number", 1, 5},
        {R"("batid":2.5,"refresh":"5")", "Configuration error: \"batid\" is not a whole number", 1, 5},
        {R"("batid":true,"refresh":"5")", "Configuration error: \"batid\" is not a whole number", 1, 5},
        {R"("batid":["4"],"refresh":"5")", "Configuration error: \"batid\" is not a whole number", 1, 5},
        {R"("batid":" 4 ","refresh":"5 ")", "", 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_TRUE(startDevice("williamson", c.settings)) << log();
        EXPECT_EQ(pack()->batteryId(), c.id);
        EXPECT_EQ(pack()->refreshSeconds(), c.refresh);
        if (c.reason.empty()) {
            EXPECT_NE(device()->getState(), NodeBase::ERROR);
        } else {
            EXPECT_EQ(device()->getState(), NodeBase::ERROR);
            EXPECT_EQ(device()->getStateReason(), c.reason);
            EXPECT_TRUE(device()->isStatePermanent());
            // A node in a permanent error neither polls nor decodes.
            for (int i = 0; i < 12; ++i)
                NodeBase::cycleTick();
            EXPECT_TRUE(capturedOn(1).empty());
        }
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
    }
}

TEST(WilliamsonCharge, CurveEndsAndEntries)
{
    using WilliamsonCharge::load;
    EXPECT_EQ(load(29.5f, 5), 100.0f);
    EXPECT_EQ(load(29.4f, 25), 100.0f);
    EXPECT_EQ(load(22.4f, 5), 0.0f) << "on the first entry";
    EXPECT_EQ(load(10.0f, 15), 0.0f);
    EXPECT_EQ(load(NAN, 15), 0.0f);
    EXPECT_EQ(load(26.0f, 30), 0.0f) << "no curve above 29";
    for (uint8_t ref : {0, 10, 20}) {
        const float* c = WilliamsonCharge::curve(ref);
        EXPECT_FLOAT_EQ(load(c[50], ref), 50.0f) << int(ref);
        EXPECT_NEAR(load((c[10] + c[11]) / 2, ref), 10.5f, 1e-3f) << int(ref);
        EXPECT_EQ(c[100], WilliamsonCharge::FULL_VOLTS);
    }
    EXPECT_EQ(WilliamsonCharge::curve(9), WilliamsonCharge::LG192301C);
    EXPECT_EQ(WilliamsonCharge::curve(19), WilliamsonCharge::LG192301A);
    EXPECT_EQ(WilliamsonCharge::curve(29), WilliamsonCharge::LG192301B);
}
