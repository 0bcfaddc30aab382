// The pieces of the Enlight client that need no server (reply headers, the
// streamed record's size rule, the sensor list and the units table), and the
// node's thread in a deployed graph without a server or without a host. The
// exchanges with a server run against the real program (tests/corvane_main).

#include "../DeployTestEnv.h"
#include "nodes/enlight/EnlightProtocol.h"
#include "nodes/enlight/NodeEnlight.h"
#include "nodes/enlight/ThreadEnlight.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace Enlight;
using EnlightNodeTest = deploytest::DeployTest;
using deploytest::node;

TEST(EnlightProtocol, HeadersAreLittleEndianWithASignedSize)
{
    const uint8_t big[HEADER_SIZE] = {0x28, 0x23, 0, 0, 1, 0};
    EXPECT_EQ(parseHeader(big).size, 9000);
    EXPECT_EQ(parseHeader(big).type, StreamingData);
    const uint8_t negative[HEADER_SIZE] = {0xFC, 0xFF, 0xFF, 0xFF, 0, 6};
    EXPECT_EQ(parseHeader(negative).size, -4);
    EXPECT_STREQ(statusName(parseHeader(negative).status), "InvalidArguments");
    EXPECT_STREQ(statusName(7), "Unknown");
}

TEST(EnlightProtocol, ARecordCarriesTheStampAndExactlyOneFloatPerSensor)
{
    struct Case {
        int32_t size;
        size_t sensors;
        bool ok;
    } cases[] = {{48, 10, true}, {8, 0, true},   {56, 10, false}, {51, 10, false}, {7, 0, false},
                 {-4, 0, false}, {-32, 0, false}, {4, 0, false},   {9, 0, false},   {12, 1, true}};
    for (const Case& c : cases)
        EXPECT_EQ(streamSizeMatches(c.size, c.sensors), c.ok) << c.size << " bytes, " << c.sensors << " sensors";
}

TEST(EnlightProtocol, SensorListsSplitAtBlanks)
{
    EXPECT_EQ(splitNames("  S1 S2\tS3  S4\r\n"), (std::vector<std::string>{"S1", "S2", "S3", "S4"}));
    EXPECT_TRUE(splitNames(" \r\n").empty());
}

TEST(EnlightProtocol, UnitsComeFromTheMeasurementTypeColumn)
{
    using PU = std::pair<std::string, PhysicalUnit::UNIT>;
    std::vector<PU> got;
    // Lines end at CR, LF or NUL; empty fields keep the columns in place;
    // lines without a name are skipped; a line shorter than the column has
    // no unit.
    const std::string table = std::string("Name\tGroup\tMeasurement Type\r\n") + "a\t\tPressure\r\n\r\n" +
                              "b\tg\tAngle\n" + std::string("c\tg\tHumidity") + '\0' + "\tg\tStrain\n" + "d\tg\n" +
                              "e\tg\tTemperature";
    ASSERT_TRUE(parseUnits(table, got));
    EXPECT_EQ(got, (std::vector<PU>{{"a", PhysicalUnit::PASCAL},
                                    {"b", PhysicalUnit::ANGULAR_DEGREES_180},
                                    {"c", PhysicalUnit::UNSET},
                                    {"d", PhysicalUnit::UNSET},
                                    {"e", PhysicalUnit::CELSIUS}}));

    EXPECT_FALSE(parseUnits("Name\tGroup\na\tg\n", got)) << "no such column";
    EXPECT_FALSE(parseUnits("Measurement Type\tName\nStrain\ta\n", got)) << "the first column names the sensor";
    EXPECT_FALSE(parseUnits("", got));

    const std::pair<const char*, PhysicalUnit::UNIT> kinds[] = {
        {"Strain", PhysicalUnit::MICROSTRAIN},      {"Temperature", PhysicalUnit::CELSIUS},
        {"Pressure", PhysicalUnit::PASCAL},         {"Acceleration", PhysicalUnit::GRAVITY_ACCELERATION},
        {"Displacement", PhysicalUnit::MILLIMETERS}, {"Wavelength", PhysicalUnit::NANOMETERS},
        {"Angle", PhysicalUnit::ANGULAR_DEGREES_180}, {"Custom", PhysicalUnit::CUSTOM},
        {"strain", PhysicalUnit::UNSET},            {"", PhysicalUnit::UNSET}};
    for (const auto& k : kinds)
        EXPECT_EQ(unitOf(k.first), k.second) << k.first;
}

TEST_F(EnlightNodeTest, ADisabledNodeHasNoThreadAndAnAbsentServerIsAnErrorThatStopsPromptly)
{
    // "off" comes before its disabled page: it is made, and counts as disabled.
    ASSERT_TRUE(deploy(R"([
        {"id":"off","type":"enlight","z":"p","name":"off","ip":"127.0.0.91","wires":[[]]},
        {"id":"p","type":"tab","label":"Off","disabled":true},
        {"id":"on","type":"enlight","name":"on","ip":"127.0.0.91","wires":[[]]}])"));
    auto* off = dynamic_cast<NodeEnlight*>(node("off"));
    auto* on = dynamic_cast<NodeEnlight*>(node("on"));
    ASSERT_TRUE(off && on);
    EXPECT_EQ(off->getEnlightThread(), nullptr);
    ASSERT_NE(on->getEnlightThread(), nullptr);
    EXPECT_EQ(on->getEnlightThread()->getName(), "Enlight-on");
    const NodeBase::NodeState offBefore = off->getState();
    Deployer::getInstance()->start();
    EXPECT_TRUE(testsupport::waitFor([&] {
        return on->getState() == NodeBase::ERROR &&
               on->getStateReason() == "Unable to open the communication link with Enlight";
    })) << log();
    EXPECT_EQ(off->getState(), offBefore);
    // The node's stop ends the thread (a pause between attempts cut short)
    // even while the application runs on.
    finish();
    EXPECT_EQ(node("on"), nullptr);
}

// An "ip" that names no host: an empty one, and one whose 64-character label
// no resolver takes (refused before any query goes out). Both nodes show
// the link error, the reason in the log, and nothing is connected.
TEST_F(EnlightNodeTest, AnIpThatNamesNoHostIsTheLinkError)
{
    const std::string bad = std::string(64, 'a') + ".invalid";
    ASSERT_TRUE(deploy(R"([{"id":"empty","type":"enlight","name":"empty","ip":"","wires":[[]]},
        {"id":"bad","type":"enlight","name":"bad","ip":")" + bad + R"(","wires":[[]]}])"));
    Deployer::getInstance()->start();
    for (const char* id : {"empty", "bad"}) {
        SCOPED_TRACE(id);
        Node* n = node(id);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(testsupport::waitFor([&] {
            return n->getState() == NodeBase::ERROR &&
                   n->getStateReason() == "Unable to open the communication link with Enlight";
        })) << log();
    }
    EXPECT_TRUE(logged("Enlight-empty: Unable to resolve host \n")) << log();
    EXPECT_TRUE(logged("Enlight-bad: Unable to resolve host " + bad + "\n")) << log();
    EXPECT_FALSE(logged("Connecting to Enlight server")) << log();
}
