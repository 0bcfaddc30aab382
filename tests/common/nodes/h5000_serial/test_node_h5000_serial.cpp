// The "h5000_serial" node deployed between a test sender (the processor's
// reports as NMEA 2000 input nodes deliver them) and a capture on its twenty
// outputs: report texts to dashboard codes, the device selection and its
// requests, and "Apply".
#include "../CaptureDeployTest.h"
#include "../CycleTicks.h"
#include "../SendValues.h"

#include "nodes/UcDataValue.h"
#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nodetest;
using deploytest::node;
using deploytest::sendValues;
using deploytest::tickUntil;
using testsupport::waitFor;

namespace {

constexpr int WAIT_MS = 15000;

// Wires the tube to port 0 of the node under test, and output i of that node to input port i of
// the capture. Captured::input therefore tells which of the twenty outputs sent a message, which
// inputsOf relies on.
std::string topology()
{
    std::string wires;
    for (int i = 0; i < 20; ++i)
        wires += std::string(i ? "," : "") + R"([{"node":"cap","targetPort":)" + std::to_string(i) + "}]";
    return R"([{"id":"in","type":"tube","name":"in","wires":[[{"node":"h","targetPort":0}]]},)"
           R"({"id":"h","type":"h5000_serial","name":"h5000port","revision":"10","wires":[)" +
           wires + R"(]},{"id":"cap","type":"capture","name":"cap"}])";
}

UcDataValue* dash(const std::string& name)
{
    return node("h")->findUcDataValue(name);
}

NodeDataValue text(const std::string& s)
{
    return NodeDataValue(s);
}

// The name as our NMEA 2000 input nodes deliver it: UTF-8 bytes.
NodeDataValue opaque(const std::string& s)
{
    // Pointer and length instead of a string; the length is cut to 16 bits, so a text may hold at
    // most 65535 bytes.
    return NodeDataValue(s.data(), uint16_t(s.size()));
}

// Keeps the order of arrival and any duplicates, so one comparison with a list checks which
// outputs sent, how often and in what order.
std::vector<int> inputsOf(const std::vector<Captured>& messages)
{
    std::vector<int> out;
    for (const Captured& c : messages)
        out.push_back(c.input);
    return out;
}

class H5000Serial : public CaptureDeployTest
{
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // topology that did not start; the log is printed with the failure.
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        ASSERT_TRUE(start(topology())) << log();
    }
    // Looks for null first, so a missing name makes the condition false instead of crashing while
    // waitFor polls it.
    bool dashIs(const std::string& name, int value) { return dash(name) && dash(name)->asInteger() == value; }
};

TEST_F(H5000Serial, DeclaresTheDashboardValues)
{
    EXPECT_EQ(node("h")->getNbUcDataValue(), 58);
    for (const char* name : {"Rx_AAM", "Rx_ZDA", "Tx_MWD", "Tx_VLW", "Reload", "Apply", "Baudrate", "Mode",
                             "BarometricPressure_Offset", "Trim_Offset"})
        EXPECT_NE(dash(name), nullptr) << name;
}

TEST_F(H5000Serial, ReportTextsBecomeDashboardCodes)
{
    struct Case {
        const char* field;
        NodeDataValue value;
        const char* dashboard;
        int code;
    };
    // The rows run in order on one deployed node and build on each other: Rx_GGA must reach 1
    // before the unlisted text can be seen to bring it back to 0. With these two swapped, the 0
    // could pass on a start value.
    const std::vector<Case> cases = {
        {"Rep_Status_GGA", text("Yes"), "Rx_GGA", 1},
        // Not a listed text: code -1, shown as the nearest choice "No".
        {"Rep_Status_GGA", text("Perhaps"), "Rx_GGA", 0},
        // Codes follow the list order, not the rate.
        {"Rep_Status_RMC_out", text("10 Hz"), "Tx_RMC", 2},
        {"Rep_Status_RMC_out", text("4 Hz"), "Tx_RMC", 5},
        {"Serial_BaudRate", NodeDataValue(int32_t(38400)), "Baudrate", 38400},
    };
    for (const Case& c : cases) {
        sendValues("in", {{c.field, c.value}});
        EXPECT_TRUE(waitFor([&] { return dashIs(c.dashboard, c.code); }, WAIT_MS))
            << c.field << " -> " << c.dashboard << " " << dash(c.dashboard)->asInteger();
    }
    EXPECT_EQ(node("h")->getState(), NodeBase::OPERATIONAL);
}

TEST_F(H5000Serial, SelectedDeviceRequestsAndMode)
{
    // Mode before any device is known: not applied. Address 0: no request.
    const int initialMode = dash("Mode")->asInteger();
    sendValues("in", {{"Serial_Mode", text("HGS Compass")}, {"SelectedDeviceSA", NodeDataValue(int32_t(0))}});
    // A marker: once this report shows on the dashboard, the values sent before it have been
    // handled too, provided messages keep their order. Only then do the unchanged mode and the
    // zero count below mean anything.
    sendValues("in", {{"Rep_Status_GGA", text("Yes")}});
    ASSERT_TRUE(waitFor([&] { return dashIs("Rx_GGA", 1); }, WAIT_MS));
    EXPECT_TRUE(dashIs("Mode", initialMode));
    EXPECT_EQ(capture("cap")->count(), 0u);

    sendValues("in", {{"SelectedDeviceSA", NodeDataValue(int32_t(12))},
                      {"SelectedDeviceName", opaque("H5000 Serial Expansion Port 2")}});
    ASSERT_TRUE(waitFor([] { return capture("cap")->count() >= 10; }, WAIT_MS));
    const std::vector<Captured> requests = capture("cap")->captured();
    // Outputs 2, 3 and 12 to 19 are absent: those carry the settings that
    // ApplySendsTheDashboardValuesInOrder expects. The two lists together cover all twenty.
    EXPECT_EQ(inputsOf(requests), (std::vector<int>{0, 1, 4, 5, 6, 7, 8, 9, 10, 11}));
    const std::vector<std::string> names = {"Req_N183_Out",
                                            "Req_N183_In",
                                            "Req_BarometricPressure_Offset",
                                            "Req_BoatSpeed_CorrectionFactor",
                                            "Req_SeaTemperature_Offset",
                                            "Req_Serial_Baudrate",
                                            "Req_Heading_Offset",
                                            "Req_Heel_Offset",
                                            "Req_Trim_Offset",
                                            "Req_Serial_Mode"};
    // Bounded by both sizes because the comparison above is an EXPECT and lets the test go on with
    // a list of another length.
    for (size_t i = 0; i < requests.size() && i < names.size(); ++i) {
        EXPECT_EQ(requests[i].number(names[i]), 1.0f) << names[i];
        EXPECT_EQ(requests[i].number("DestinationAddress"), 12.0f);
    }

    // "Quadrans" is the third mode of the other port (INDYN, 2)...
    sendValues("in", {{"Serial_Mode", text("Quadrans")}});
    EXPECT_TRUE(waitFor([&] { return dashIs("Mode", 2); }, WAIT_MS));
    // ...and unknown on port 1.
    sendValues("in", {{"SelectedDeviceSA", NodeDataValue(int32_t(13))},
                      {"SelectedDeviceName", text("H5000 Serial Expansion Port 1")}});
    // The capture keeps counting: ten requests for address 12, then ten for 13. Waiting for the
    // twentieth makes sure the new device is selected before its mode arrives.
    ASSERT_TRUE(waitFor([] { return capture("cap")->count() >= 20; }, WAIT_MS));
    sendValues("in", {{"Serial_Mode", text("Quadrans")}});
    EXPECT_TRUE(waitFor([&] { return dashIs("Mode", 256); }, WAIT_MS));
    sendValues("in", {{"Serial_Mode", text("NMEA0183 Configurable")}});
    EXPECT_TRUE(waitFor([&] { return dashIs("Mode", 255); }, WAIT_MS));
}

TEST_F(H5000Serial, ReloadRequestsFromTheSelectedDevice)
{
    sendValues("in", {{"SelectedDeviceSA", NodeDataValue(int32_t(21))}});
    ASSERT_TRUE(waitFor([] { return capture("cap")->count() >= 10; }, WAIT_MS));
    dash("Reload")->setVal(true);
    ASSERT_TRUE(tickUntil([] { return capture("cap")->count() >= 20; }));
    const std::vector<Captured> all = capture("cap")->captured();
    // Drops the ten requests that the selection caused, leaving those of Reload. The ASSERT above
    // guarantees at least twenty entries, so begin() + 10 stays inside the vector.
    const std::vector<Captured> again(all.begin() + 10, all.end());
    EXPECT_EQ(inputsOf(again), (std::vector<int>{0, 1, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (const Captured& c : again)
        EXPECT_EQ(c.number("DestinationAddress"), 21.0f);
}

TEST_F(H5000Serial, ApplySendsTheDashboardValuesInOrder)
{
    dash("Rx_GGA")->setVal(1);
    dash("Tx_RMC")->setVal(3);
    dash("Baudrate")->setVal(9600);
    dash("Heel_Offset")->setVal(1.5f);
    dash("Apply")->setVal(true);
    ASSERT_TRUE(tickUntil([] { return capture("cap")->count() >= 10; }));
    const std::vector<Captured> sets = capture("cap")->captured();
    EXPECT_EQ(inputsOf(sets), (std::vector<int>{2, 3, 12, 13, 14, 15, 16, 17, 18, 19}));
    // No device was selected in this test, so the address is 0; unlike the requests, the settings
    // still go out.
    for (const Captured& c : sets)
        EXPECT_EQ(c.number("DestinationAddress"), 0.0f);
    EXPECT_EQ(sets[0].numbers.size(), 24u);
    EXPECT_EQ(sets[0].number("Set_Status_GGA"), 1.0f);
    // AAM was not touched on the dashboard and is sent all the same, as 0: the message is not
    // limited to changed values.
    EXPECT_EQ(sets[0].number("Set_Status_AAM"), 0.0f);
    EXPECT_EQ(sets[1].numbers.size(), 26u);
    EXPECT_EQ(sets[1].number("Set_Status_RMC_out"), 3.0f);
    // The index is the place in arrival order, not the output number: sets[2] came from output 12,
    // sets[7] to sets[9] from 17 to 19.
    EXPECT_EQ(sets[2].number("Set_Serial_BaudRate"), 9600.0f);
    EXPECT_EQ(sets[7].number("Set_Heading_Offset"), 0.0f);
    EXPECT_FLOAT_EQ(sets[8].number("Set_Heel_Offset"), 1.5f);
    EXPECT_EQ(sets[9].number("Set_Trim_Offset"), 0.0f);
}

} // namespace
