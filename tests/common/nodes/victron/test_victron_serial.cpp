// "serial-port" -> "serial in" -> "victron" -> capture on a socat pty pair:
// with "addts", every block carries the arrival time of its first byte; the
// blocks of untimed chunks carry no "KLV_TS".

#include "../CaptureDeployTest.h"
#include "../serial/SocatPty.h"
#include "VictronBlocks.h"
#include "utils/Utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace nodetest;
using namespace victrontest;

namespace {

class VictronSerialTest : public CaptureDeployTest, public testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        setenv("HARDWARE_TYPE", "REAL", 1); // serial ports open on the unit only
        unsetenv("HARDWARE_REV");
    }
};

} // namespace

TEST_P(VictronSerialTest, BlocksDatedWithTheirFirstByte)
{
    const bool addts = GetParam();
    SocatPty pty;
    ASSERT_TRUE(start(R"([{"id":"p","type":"serial-port","name":"port","serialport":"COM1","device":")" +
                      pty.deviceA() + R"(","baudrate":"19200","databits":"8","stopbits":"1","parity":"None",
                      "flowcontrol":"None"},
        {"id":"i","type":"serial in","name":"in","port":"p","addts":)" + std::string(addts ? "true" : "false") +
                      R"(,"wires":[[{"node":"v","targetPort":0}]]},
        {"id":"v","type":"victron","name":"vic","wires":[[{"node":"cap","targetPort":0}]]},
        {"id":"cap","type":"capture","name":"cap","wires":[[]]}])"))
        << log();
    const int fd = pty.openB();
    ASSERT_GE(fd, 0);
    // Each block goes in two writes; it comes out when the next one opens.
    const int BLOCKS = 5;
    std::vector<uint64_t> firstByteUs;
    for (int n = 0; n <= BLOCKS; ++n) {
        const std::string b = block({{"V", std::to_string(12000 + n)}, {"SOC", std::to_string(900 + n)}});
        timespec now;
        Utils::now_monotonic(&now);
        firstByteUs.push_back(Utils::timespec2usec(&now));
        ASSERT_TRUE(Utils::writeAll(fd, b.data(), 20));
        ASSERT_TRUE(Utils::writeAll(fd, b.data() + 20, b.size() - 20));
        ASSERT_TRUE(testsupport::waitFor([&] { return capture()->count() >= size_t(n); }));
    }
    close(fd);
    const std::vector<Captured> got = capture()->captured();
    ASSERT_EQ(got.size(), size_t(BLOCKS));
    for (int n = 0; n < BLOCKS; ++n) {
        SCOPED_TRACE(n);
        EXPECT_FLOAT_EQ(got[size_t(n)].number("vbat"), float(12000 + n) / 1000);
        EXPECT_FLOAT_EQ(got[size_t(n)].number("soc"), float(900 + n) / 10);
        if (!addts) {
            EXPECT_FALSE(got[size_t(n)].has("KLV_TS"));
            continue;
        }
        ASSERT_TRUE(got[size_t(n)].has("KLV_TS"));
        timespec ts = got[size_t(n)].value("KLV_TS").asTimeStamp();
        const int64_t late = int64_t(Utils::timespec2usec(&ts)) - int64_t(firstByteUs[size_t(n)]);
        // The port dates a chunk by its first byte, reckoned back from the
        // read at the line's rate.
        EXPECT_LT(std::llabs(late), 200000);
    }
}

INSTANTIATE_TEST_SUITE_P(Addts, VictronSerialTest, testing::Bool());
