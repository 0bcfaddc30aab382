// The "brentronics" node deployed between a tube (the bus, as a "canbus in"
// node gives it) and a capture (requests on input 0, values on input 1),
// its ticks driven by hand: discovery and confirmation by serial number,
// the poll round, the decoding of every register, and the frames it leaves.

#include "../CanDeviceTest.h"
#include "nodes/brentronics/NodeBrentronics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace nodetest;

namespace {

constexpr uint8_t BATTERY = 0x22;
constexpr uint16_t SERIAL = 4321;

canid_t fromBattery(uint8_t source, uint32_t pdu = 0x0EF40)
{
    return CAN_EFF_FLAG | 6u << 26 | pdu << 8 | source;
}

std::vector<uint8_t> registerAnswer(uint8_t code, uint16_t value)
{
    return {uint8_t(value & 0xFF), uint8_t(value >> 8), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, code};
}

class BrentronicsTest : public CanDeviceTest
{
protected:
    void SetUp() override
    {
        CanDeviceTest::SetUp();
        ASSERT_TRUE(startDevice("brentronics", R"("serialnbr":")" + std::to_string(SERIAL) + "\"")) << log();
    }
    size_t requests() { return capturedOn(0).size(); }
    size_t statusSends() { return capturedOn(1).size(); }
    // Ticks until the node acts once (every second tick) and gives the
    // request it sent then; a frame of id 0 when it sent none. Whether it
    // sent one shows at once on the stamp of its request output.
    can_frame act()
    {
        NodeData* out = device()->getOutput(NodeBrentronics::OUTPUT_CAN);
        timespec before, after;
        out->getTimeStamp(&before);
        NodeBase::cycleTick();
        NodeBase::cycleTick();
        out->getTimeStamp(&after);
        if (before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec)
            return makeFrame(0, {});
        ++m_requests;
        EXPECT_TRUE(testsupport::waitFor([&] { return requests() >= m_requests; }));
        return frameOf(capturedOn(0).back());
    }
    // Makes the node handle everything sent before: a message whose first
    // value is not a frame, whose ERROR comes after them.
    void barrier()
    {
        feedValues([](NodeData& d) { d["x"] = 1.0f; });
        ASSERT_TRUE(stateIs(NodeBase::ERROR, "Only CAN frames are allowed at CAN input"));
    }
    size_t m_requests = 0;

    void confirm()
    {
        ASSERT_EQ(act().can_id, CAN_EFF_FLAG | 0x18EAFF40u);
        feed(fromBattery(BATTERY, 0x0FED0), std::vector<uint8_t>(8, 0));
        ASSERT_TRUE(testsupport::waitFor([&] {
            return act().can_id == (CAN_EFF_FLAG | 0x18EF0040u | BATTERY << 8);
        }));
        feed(fromBattery(BATTERY), registerAnswer(28, SERIAL));
        ASSERT_TRUE(stateIs(NodeBase::OPERATIONAL));
        // The confirmation's "SourceAddress" message.
        ASSERT_TRUE(testsupport::waitFor([&] { return statusSends() == 1; }));
    }
};

} // namespace

TEST_F(BrentronicsTest, WrongSerialRestartsTheSearchThenTheRightOneIsConfirmed)
{
    // No battery yet: address claim requests to everyone, from 0x40.
    can_frame cf = act();
    EXPECT_EQ(cf.can_id, CAN_EFF_FLAG | 0x18EAFF40u);
    EXPECT_EQ(bytesOf(cf), std::vector<uint8_t>(8, 0xFF));

    // A battery at 0x21 shows itself: its serial number is asked.
    feed(fromBattery(0x21, 0x0FED0), std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(testsupport::waitFor([&] { return act().can_id == (CAN_EFF_FLAG | 0x18EF2140u); }));
    EXPECT_EQ(bytesOf(frameOf(capturedOn(0).back())),
              (std::vector<uint8_t>{0x01, 0x00, 28, 0x01, 0x00, 0x02, 0xFF, 28}));
    // Answers not from the candidate, or not a serial number, are left.
    feed(fromBattery(0x23), registerAnswer(28, SERIAL));
    feed(fromBattery(0x21), registerAnswer(9, SERIAL));
    feed(fromBattery(0x21, 0x0EF41), registerAnswer(28, SERIAL));
    // Its serial number is another: the search starts again.
    feed(fromBattery(0x21), registerAnswer(28, 1111));
    barrier();
    EXPECT_EQ(statusSends(), 0u);
    EXPECT_EQ(act().can_id, CAN_EFF_FLAG | 0x18EAFF40u);

    // PGN 0xFFC0 from any address names a candidate too; its number fits.
    feed(fromBattery(BATTERY, 0x0FFC0), std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(testsupport::waitFor([&] { return act().can_id == (CAN_EFF_FLAG | 0x18EF2240u); }));
    feed(fromBattery(BATTERY, 0x0FE00 | 0x55), registerAnswer(28, SERIAL)); // PDU format 0xFE passes too
    ASSERT_TRUE(stateIs(NodeBase::OPERATIONAL));
    ASSERT_TRUE(testsupport::waitFor([&] { return statusSends() == 1; }));
    const Captured c = capturedOn(1).back();
    EXPECT_EQ(c.number("SourceAddress"), float(BATTERY));
    EXPECT_EQ(c.number("SerialNumber"), float(SERIAL));
}

TEST_F(BrentronicsTest, PollRoundOf27Acts)
{
    confirm();
    // Two rounds: firmware at act 1, nothing at 2 and 3, the registers at
    // 4 to 26, back to 0 at 27 (and nothing sent then).
    std::vector<int> seen;
    for (int i = 0; i < 2 * 27; ++i) {
        const can_frame cf = act();
        if (cf.can_id == 0) {
            seen.push_back(-1);
            continue;
        }
        EXPECT_EQ(cf.can_id, CAN_EFF_FLAG | 0x18EF0040u | BATTERY << 8) << i;
        EXPECT_EQ(cf.can_dlc, 8) << i;
        const std::vector<uint8_t> b = bytesOf(cf);
        if (b == std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}) {
            seen.push_back(0);
        } else {
            EXPECT_EQ(b, (std::vector<uint8_t>{0x01, 0x00, b[2], 0x01, 0x00, 0x02, 0xFF, b[2]})) << i;
            seen.push_back(b[2]);
        }
    }
    std::vector<int> round = {0, -1, -1, 27, 24, 25};
    for (int code = 4; code <= 23; ++code)
        round.push_back(code);
    round.push_back(-1);
    std::vector<int> expected = round;
    expected.insert(expected.end(), round.begin(), round.end());
    EXPECT_EQ(seen, expected);
}

TEST_F(BrentronicsTest, EveryRegisterDecodedWithItsSignScaleAndUnit)
{
    confirm();
    struct Case {
        uint8_t code;
        uint16_t raw;
        const char* name;
        DataValue::DataType type;
        double value;
        PhysicalUnit::UNIT unit;
    };
    using DV = DataValue;
    namespace PU = PhysicalUnit;
    const Case cases[] = {
        {27, 0x5A21, "ManufactureDate", DV::Integer, 0x5A21, PU::UNSET},
        {24, 2500, "DesignCapacity", DV::Float, 100.0, PU::AMPEREHOURS},
        {25, 25600, "DesignVoltage", DV::Float, 25.6, PU::VOLTS},
        {4, 0xFFF6, "AtRate", DV::Float, 2621.04, PU::AMPERES}, // unsigned
        {5, 65000, "AtRateTimeToFull", DV::Integer, 65000, PU::MINUTES},
        {6, 90, "AtRateTimeToEmpty", DV::Integer, 90, PU::MINUTES},
        {7, 2, "AtRateOK", DV::Boolean, 1, PU::UNSET},
        {8, 2970, "Temperature", DV::Float, 23.85, PU::CELSIUS},
        {9, 52000, "Voltage", DV::Float, 52.0, PU::VOLTS},
        {10, 0xFFF6, "Current", DV::Float, -0.4, PU::AMPERES}, // signed
        {11, 250, "AvgCurrent", DV::Float, 10.0, PU::AMPERES},
        {12, 3, "MaxError", DV::Integer, 3, PU::PERCENT},
        {13, 87, "RelStateOfCharge", DV::Integer, 87, PU::PERCENT},
        {14, 85, "AbsStateOfCharge", DV::Integer, 85, PU::PERCENT},
        {15, 2175, "RemainingCapacity", DV::Float, 87.0, PU::AMPEREHOURS},
        {16, 2450, "FullChargeCapacity", DV::Float, 98.0, PU::AMPEREHOURS},
        {17, 600, "RunTimeToEmpty", DV::Integer, 600, PU::MINUTES},
        {18, 610, "AvgTimeToEmpty", DV::Integer, 610, PU::MINUTES},
        {19, 45, "AvgTimeToFull", DV::Integer, 45, PU::MINUTES},
        {20, 500, "ChargingCurrent", DV::Float, 20.0, PU::AMPERES},
        {21, 56800, "ChargingVoltage", DV::Float, 56.8, PU::VOLTS},
        {23, 412, "CycleCount", DV::Integer, 412, PU::UNSET},
        {28, SERIAL, "SerialNumber", DV::Integer, SERIAL, PU::UNSET},
    };
    size_t sends = statusSends();
    for (const Case& c : cases) {
        feed(fromBattery(BATTERY), registerAnswer(c.code, c.raw));
        ++sends;
        ASSERT_TRUE(testsupport::waitFor([&] { return statusSends() == sends; })) << c.name;
        const Captured got = capturedOn(1).back();
        EXPECT_EQ(got.types.at(c.name), c.type) << c.name;
        EXPECT_NEAR(got.number(c.name), c.value, 1e-4 * std::max(1.0, std::fabs(c.value))) << c.name;
        EXPECT_EQ(got.units.at(c.name), c.unit) << c.name;
    }
    // The most negative temperature the register holds.
    feed(fromBattery(BATTERY), registerAnswer(8, 0x8000));
    ++sends;
    ASSERT_TRUE(testsupport::waitFor([&] { return statusSends() == sends; }));
    EXPECT_NEAR(capturedOn(1).back().number("Temperature"), -3549.95, 1e-2);

    // The firmware answer: version byte 0, patch bytes 2-3, build bytes 4-5.
    feed(fromBattery(BATTERY), {3, 0xEE, 0x34, 0x12, 0x10, 0x27, 0xFF, 0});
    ++sends;
    ASSERT_TRUE(testsupport::waitFor([&] { return statusSends() == sends; }));
    Captured fw = capturedOn(1).back();
    EXPECT_EQ(fw.types.at("Firmware_version"), DataValue::Float);
    EXPECT_EQ(fw.number("Firmware_version"), 3.0f);
    EXPECT_EQ(fw.number("Firmware_patch"), float(0x1234));
    EXPECT_EQ(fw.number("Firmware_build"), 10000.0f);

    // Status bits as Booleans, the low four bits as the error code.
    struct Status {
        uint16_t raw;
        std::vector<const char*> set;
        int error;
    } statuses[] = {
        {0x8020, {"Flags_OverchargedAlarm", "Flags_FullyCharged"}, 0},
        {0x5AD7,
         {"Flags_TerminateChargeAlarm", "Flags_OverTemperatureAlarm", "Flags_TerminateDischargeAlarm",
          "Flags_RemainingCapacityAlarm", "Flags_Initialization", "Flags_ChargeFETTest", "Flags_FullyDischarged"},
         7},
    };
    const char* const all[] = {"Flags_OverchargedAlarm",        "Flags_TerminateChargeAlarm",
                               "Flags_OverTemperatureAlarm",    "Flags_TerminateDischargeAlarm",
                               "Flags_RemainingCapacityAlarm",  "Flags_RemainingTimeAlarm",
                               "Flags_Initialization",          "Flags_ChargeFETTest",
                               "Flags_FullyCharged",            "Flags_FullyDischarged"};
    for (const Status& s : statuses) {
        feed(fromBattery(BATTERY), registerAnswer(22, s.raw));
        ++sends;
        ASSERT_TRUE(testsupport::waitFor([&] { return statusSends() == sends; }));
        const Captured got = capturedOn(1).back();
        EXPECT_EQ(got.number("Flags"), float(s.raw));
        EXPECT_EQ(got.types.at("Flags"), DataValue::Integer);
        EXPECT_EQ(got.number("Flags_ErrorCodes"), float(s.error));
        for (const char* name : all) {
            const bool on = std::find_if(s.set.begin(), s.set.end(), [&](const char* n) {
                                return std::string(n) == name;
                            }) != s.set.end();
            EXPECT_EQ(got.types.at(name), DataValue::Boolean) << name;
            EXPECT_EQ(got.number(name), on ? 1.0f : 0.0f) << std::hex << s.raw << " " << name;
        }
    }

    // A code it does not know still sends output 1, values unchanged.
    feed(fromBattery(BATTERY), registerAnswer(40, 1));
    ++sends;
    ASSERT_TRUE(testsupport::waitFor([&] { return statusSends() == sends; }));
    EXPECT_EQ(capturedOn(1).back().number("Voltage"), 52.0f);
}

TEST_F(BrentronicsTest, FramesOfOthersOrOfOtherLengthsAreLeft)
{
    confirm();
    const size_t sends = statusSends();
    feed(fromBattery(0x23), registerAnswer(9, 1000));            // another address
    feed(fromBattery(BATTERY, 0x0EF41), registerAnswer(9, 1000)); // to another node
    feed(fromBattery(BATTERY, 0x1FE00), registerAnswer(9, 1000)); // PDU format 0xFE, data page 1
    {
        std::vector<uint8_t> seven = registerAnswer(9, 1000);
        seven.pop_back();
        feed(fromBattery(BATTERY), seven); // length 7
    }
    barrier();
    EXPECT_EQ(statusSends(), sends);
    // The battery still decodes afterwards, and the node never goes back to
    // OPERATIONAL by itself.
    feed(fromBattery(BATTERY), registerAnswer(9, 12000));
    ASSERT_TRUE(testsupport::waitFor([&] { return statusSends() == sends + 1; }));
    EXPECT_EQ(capturedOn(1).back().number("Voltage"), 12.0f);
    EXPECT_EQ(device()->getState(), NodeBase::ERROR);
}

TEST_F(BrentronicsTest, FirstValueMustBeAFrame)
{
    timespec ts{5, 0};
    feedValues([&](NodeData& d) { d["KLV_TS"] = ts; });
    EXPECT_TRUE(stateIs(NodeBase::ERROR, "Only CAN frames are allowed at CAN input"));
    EXPECT_FALSE(device()->isStatePermanent());
}

// The serial number is checked as the number it spells before it is
// narrowed to 16 bits: a JSON number with an exponent as that number (1e20
// is not 1), text only when it is wholly a decimal integer.
TEST_F(CanDeviceTest, BrentronicsSerialNumberSettingIsCheckedWhole)
{
    const std::string range = "Serial number must be between 0 and 65535";
    const std::string whole = "Configuration error: \"serialnbr\" is not a whole number";
    const struct {
        const char* settings;
        std::string reason; // empty: accepted
    } cases[] = {
        {R"("serialnbr":"4321")", ""},
        {R"("serialnbr":4321)", ""},
        {R"("serialnbr":4.321e3)", ""},
        {R"("serialnbr":65535)", ""},
        {R"("serialnbr":1e20)", range},
        {R"("serialnbr":-1e20)", range},
        {R"("serialnbr":65536)", range},
        {R"("serialnbr":"99999999999999999999")", range},
        {R"("serialnbr":"1e20")", whole},
        {R"("serialnbr":"4321x")", whole},
        {R"("serialnbr":43.5)", whole},
        {R"("serialnbr":{"n":1})", whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_TRUE(startDevice("brentronics", c.settings)) << log();
        if (c.reason.empty()) {
            EXPECT_NE(device()->getState(), NodeBase::ERROR) << device()->getStateReason();
        } else {
            EXPECT_EQ(device()->getState(), NodeBase::ERROR);
            EXPECT_EQ(device()->getStateReason(), c.reason);
            EXPECT_TRUE(device()->isStatePermanent());
        }
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
    }
}
