// The real corvane binary on a board tree (HARDWARE_TYPE REAL, the device
// root a temporary folder): a "gpio_in" pin drives a "gpio_out" pin through
// the graph, and "analogue" shows the converter's channel in volts on the
// data API.
#include "CorvaneProcess.h"
#include "DataApi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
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

    EXPECT_EQ(firstLine(dir, iio + "offset"), "-100");
    EXPECT_EQ(firstLine(dir, iio + "scale"), "0.500000000");
    const double volts = double(float(-100 + 40000) * 10.0f / 65536.0f);
    EXPECT_TRUE(waitFor([&] { return std::fabs(testsupport::dataValue(port, "volts") - volts) < 1e-6; }, 10000))
        << testsupport::dataValue(port, "volts") << " " << p.err();
}
