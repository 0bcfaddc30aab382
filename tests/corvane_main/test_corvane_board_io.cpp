// The real corvane binary on a board tree (HARDWARE_TYPE REAL, the device
// root a temporary folder): a "gpio_in" pin drives a "gpio_out" pin through
// the graph, "analogue" shows the converter's channel in volts on the data
// API, and "blinkManager" talks to a keypad on a CAN test bus.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "N2kUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

std::string firstLine(const TempDir& dir, const std::string& rel)
{
    const std::string s = dir.read(rel);
    return s.substr(0, s.find_first_of(std::string("\n\0", 2)));
}

void setLevel(const TempDir& dir, const std::string& rel, char level)
{
    const int fd = open((dir.path() + "/" + rel).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &level, 1, 0), 1);
    close(fd);
}

} // namespace

TEST(CorvaneBoardIo, InputPinDrivesOutputPinAndConverterShowsVolts)
{
    TempDir dir;
    const int port = testsupport::freePort();
    dir.write("sys/class/gpio/export", "");
    for (const char* pin : {"17", "44"}) {
        dir.write(std::string("sys/class/gpio/gpio") + pin + "/value", "0");
        dir.write(std::string("sys/class/gpio/gpio") + pin + "/direction", "in\n");
        dir.write(std::string("sys/class/gpio/gpio") + pin + "/edge", "none\n");
    }
    const std::string iio = "sys/bus/iio/devices/iio:device2/in_voltage2_";
    dir.write(iio + "raw", "40000\n");
    dir.write(iio + "scale", "");
    dir.write(iio + "offset", "");
    // The input level goes out inverted ("invert" false), so the output pin
    // follows the opposite of the input.
    const std::string topology = R"([
        {"id":"pin","type":"gpio_in","name":"pin","port":"1","smarcport":17,"edge":"3","delay":"0",
         "model_version":"16","wires":[[{"node":"led","targetPort":0}]]},
        {"id":"led","type":"gpio_out","name":"led","port":"2","smarcport":44,"defstate":"false","wires":[[]]},
        {"id":"adc","type":"analogue","name":"adc","revision":30,"port":"volts","smarcport":2,"scale":"0.5",
         "offset":"-100","Varray":10,"filter":10,"gpios":[{}],"wires":[[]]}])";
    auto env = testsupport::unitEnvironment(dir, port, topology, R"({"DefaultDecimals":{"display":6}})");
    env["HARDWARE_TYPE"] = "REAL";
    env["HARDWARE_REV"] = "8";
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    EXPECT_TRUE(waitFor([&] { return firstLine(dir, "sys/class/gpio/gpio44/value") == "1"; }, 10000)) << p.err();
    EXPECT_EQ(firstLine(dir, "sys/class/gpio/gpio44/direction"), "out");
    setLevel(dir, "sys/class/gpio/gpio17/value", '1');
    EXPECT_TRUE(waitFor([&] { return firstLine(dir, "sys/class/gpio/gpio44/value") == "0"; }, 10000)) << p.err();
    setLevel(dir, "sys/class/gpio/gpio17/value", '0');
    EXPECT_TRUE(waitFor([&] { return firstLine(dir, "sys/class/gpio/gpio44/value") == "1"; }, 10000)) << p.err();

    // The node writes the converter's offset and scale on its own thread.
    EXPECT_TRUE(waitFor([&] { return firstLine(dir, iio + "offset") == "-100"; }, 10000))
        << firstLine(dir, iio + "offset") << " " << p.err();
    EXPECT_TRUE(waitFor([&] { return firstLine(dir, iio + "scale") == "0.500000000"; }, 10000))
        << firstLine(dir, iio + "scale") << " " << p.err();
    const double volts = double(float(-100 + 40000) * 10.0f / 65536.0f);
    EXPECT_TRUE(waitFor([&] { return std::fabs(testsupport::dataValue(port, "volts") - volts) < 1e-6; }, 10000))
        << testsupport::dataValue(port, "volts") << " " << p.err();
}

namespace {

// The keypad PGN 61184 with the manufacturer code 2046 (reserved bits set,
// marine industry), then the group function and its fields.
std::string keypadFrame(int key, int contact)
{
    char hex[64];
    snprintf(hex, sizeof hex, "FE9F01%02X%02X000000", key, contact);
    // 61439: PDU1 61184 to every address (the peer puts the PGN's low byte
    // in the destination field).
    return std::string("61439 ") + hex + "\n";
}

// Frames of 61184 from `source` to `destination` in the candump log:
// payload bytes. (A PDU1 identifier carries the destination where the PGN's
// low byte would be.)
std::vector<std::vector<uint8_t>> keypadFrames(const std::string& log, int source, int destination)
{
    return testsupport::logFrames(log, 61184u | uint32_t(destination), source);
}

// The values of node `id` on the data API by name, as the API writes them.
std::map<std::string, std::string> shown(int port, const std::string& id)
{
    std::map<std::string, std::string> out;
    std::string raw;
    for (const Json::Value& v : testsupport::dataEntries(port, raw))
        if (v.isObject() && v["nodeId"].asString() == id && v["name"].isString() && v["value"].isString())
            out[v["name"].asString()] = v["value"].asString();
    return out;
}

} // namespace

// "blinkManager" between an NMEA 2000 input and output node on a test bus
// hub standing for can0; a python3 keypad at address 30 reports its keys,
// the hub's log shows what the unit sent it. (The nodes borrow the wind
// sensor's source, whose fields they must list, to carry the keypad PGN.)
TEST(CorvaneBoardIo, KeypadOnTheBus)
{
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    std::string vars;
    for (const char* f : {"GroupFunction", "KeyCodeID", "ContactState_Ledcolor", "KeypadIdent_LEDstate",
                          "LEDsecondaryColor", "NotUsed", "DimBrightness", "BacklightBrightness",
                          "PeriodicStatusTransFlag", "KeyStatusPeriod"})
        vars += std::string(R"({"pgnnumber":"61184","mapping":")") + f + R"(","varname":")" + f +
                R"(","sync":"true"},)";
    vars += R"({"pgnnumber":"130306","mapping":"none","varname":"WindAngle"},
               {"pgnnumber":"130306","mapping":"none","varname":"WindSpeed"},
               {"pgnnumber":"130306","mapping":"none","varname":"Sid"},
               {"pgnnumber":"130306","mapping":"none","varname":"Reference"})";
    std::string pgns;
    for (int i = 0; i < 5; ++i)
        pgns += std::string(i ? "," : "") + R"({"number":"61184","trigger":"Input Change","timer":"0","priority":"6"})";
    const std::string topology = "[" + testsupport::handleNode("h", "10") + R"(,
        {"id":"kin","type":"net2000_in","name":"kin","revision":"11","source":"Wind Sensor","handle":"h",
         "outputs":"1","outputPgns":["61184"],"address_filter":"255",
         "variables":[{"varname":"GroupFunction"},{"varname":"KeyCodeID"},{"varname":"ContactState_Ledcolor"},
                      {"varname":"Sid"},{"varname":"WindSpeed"},{"varname":"WindAngle"},{"varname":"Reference"}],
         "wires":[[{"node":"bm","targetPort":0}]]},
        {"id":"bm","type":"blinkManager","name":"bm","address":"30","btnNumber":"4",
         "wires":[[{"node":"kout","targetPort":0}],[],[{"node":"kout","targetPort":1}],[{"node":"kout","targetPort":2}],
                  [{"node":"kout","targetPort":3}],[{"node":"kout","targetPort":4}]]},
        {"id":"kout","type":"net2000_out","name":"kout","revision":"11","source":"Wind Sensor","handle":"h",
         "destination_addr":"30","inputs":"5","pgns":[)" + pgns + R"(],"variables":[)" + vars + R"(],"wires":[]}])";
    testsupport::N2kUnit unit(bus.dir.path(), topology);
    unit.env["HARDWARE_TYPE"] = "REAL";
    CorvaneProcess p({"--console"}, unit.env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    const std::string payloads = bus.dir.path() + "/keypad.txt";
    FILE* peer = testsupport::startPgnPeer(bus.hub.socketPath(), 30, keypadFrame(1, 0), payloads, true);
    ASSERT_NE(peer, nullptr);

    // Start-up, to the keypad: the four lights cleared, then brightness 63,
    // backlight 0, a status period of 1 s and periodic status on.
    const std::vector<std::vector<uint8_t>> startUp = {
        {0xFE, 0x9F, 1, 1, 0, 0, 0, 0xFF}, {0xFE, 0x9F, 1, 2, 0, 0, 0, 0xFF},
        {0xFE, 0x9F, 1, 3, 0, 0, 0, 0xFF}, {0xFE, 0x9F, 1, 4, 0, 0, 0, 0xFF},
        {0xFE, 0x9F, 2, 63, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFE, 0x9F, 3, 0, 0xFF, 0xFF, 0xFF, 0xFF},
        {0xFE, 0x9F, 5, 0xE8, 0x03, 0xFF, 0xFF, 0xFF}, {0xFE, 0x9F, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    EXPECT_TRUE(waitFor([&] { return keypadFrames(bus.log, 10, 30).size() >= startUp.size(); }, 15000)) << p.err();
    EXPECT_EQ(keypadFrames(bus.log, 10, 30), startUp);

    auto status = [&](const char* key, const char* pressed, const char* longPressed) {
        return waitFor(
            [&] {
                std::map<std::string, std::string> v = shown(unit.port, "bm");
                return v["KeyCodeID"] == key && v["Pressed"] == pressed && v["LongPressed"] == longPressed;
            },
            10000);
    };
    // Key 2 held: long press after 1.5 s, then its release.
    testsupport::writePeerPayloads(payloads, keypadFrame(2, 1));
    EXPECT_TRUE(status("2", "true", "true")) << p.err();
    testsupport::writePeerPayloads(payloads, keypadFrame(2, 0));
    EXPECT_TRUE(status("2", "false", "true"));
    // Key 3 let go once the keypad said it was down: a short press.
    const size_t before = keypadFrames(bus.log, 30, 255).size();
    testsupport::writePeerPayloads(payloads, keypadFrame(3, 1));
    ASSERT_TRUE(waitFor([&] {
        const auto f = keypadFrames(bus.log, 30, 255);
        return f.size() > before && f.back()[3] == 3;
    }));
    testsupport::writePeerPayloads(payloads, keypadFrame(3, 0));
    EXPECT_TRUE(status("3", "false", "false"));
    // A key code past the four keys is refused and the unit goes on.
    testsupport::writePeerPayloads(payloads, keypadFrame(200, 1));
    EXPECT_TRUE(p.waitErr("Node WARNING: bm = Receive data from button above number of buttons"));
    testsupport::writePeerPayloads(payloads, keypadFrame(1, 1));
    EXPECT_TRUE(status("1", "true", "true"));
    testsupport::writePeerPayloads(payloads, "");
    bus.hub.stop();
    pclose(peer);
}
