// The real corvane binary running the second half of the wind chain: lever
// arms of the motion correction edited over REST, MWV/MWD sentences checked
// by a python3-nmea2 peer, and the high-rate wind frame at its rate.
#include "CorvaneProcess.h"
#include "support/HttpClient.h"
#include "support/NmeaSentence.h"
#include "support/UdpListener.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sstream>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

class CorvaneWind : public testing::Test
{
protected:
    Json::Value getJson(const std::string& target) { return testsupport::httpGetJson(m_port, target); }
    // The dashboard value `name` of node `node`, null when absent.
    Json::Value ucData(const std::string& node, const std::string& name)
    {
        for (const Json::Value& uc : getJson("/api/v1/ucdata"))
            if (uc.isObject() && uc["node"].asString() == node && uc["name"].asString() == name)
                return uc;
        return Json::Value();
    }
    std::string nodeState(const std::string& id)
    {
        for (const Json::Value& n : getJson("/api/v1/nodes"))
            if (n.isObject() && n["id"].asString() == id)
                return n["state"].asString();
        return std::string();
    }

    TempDir m_dir;
    int m_port = testsupport::freePort();
};

std::string runPython(const std::string& command)
{
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return std::string();
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    return pclose(p) == 0 ? text : "(failed) " + text;
}

} // namespace

// Each source's heights are on the dashboard; an altitude posted over REST
// gives the height below the sensor within 20 engine cycles (2 s, with room
// for a loaded machine).
TEST_F(CorvaneWind, MotionHeightsEditedOverRestForEverySource)
{
    const char* const sources[] = {"Attitude", "WTPlike", "DualRotations", "TripleRotations", "FullMotion"};
    std::string topology = "[";
    for (int s = 0; s < 5; ++s)
        topology += std::string(s ? "," : "") + R"({"id":"m)" + std::to_string(s) + R"(","type":"wind_motion","name":"m)" +
                    std::to_string(s) + R"(","revision":11,"MW_angle":"a","MW_speed":"s","MHUz":"-20","webapp":true,
                    "Source":")" + sources[s] + R"(","wires":[[]]})";
    CorvaneProcess p({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topology + "]"));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    for (int s = 0; s < 5; ++s) {
        const std::string id = "m" + std::to_string(s);
        const Json::Value altitude = ucData(id, "MHUaltitude");
        ASSERT_TRUE(altitude.isObject()) << id << p.err();
        EXPECT_EQ(altitude["value"].asDouble(), 20.0) << id;
        EXPECT_EQ(ucData(id, "MHUx").isObject(), s > 2) << id;
        const std::string reply = testsupport::httpExchange(
            m_port, "POST /api/v1/ucdata?id=" + std::to_string(altitude["id"].asUInt()) +
                        "&value=18 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK ") << id;
    }
    const auto posted = std::chrono::steady_clock::now();
    for (int s = 0; s < 5; ++s) {
        const std::string id = "m" + std::to_string(s);
        EXPECT_TRUE(waitFor([&] { return ucData(id, "MHUz")["value"].asDouble() == -18.0; }, 6000))
            << id << ": " << ucData(id, "MHUz") << p.err();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - posted);
    RecordProperty("heights_followed_ms", int(took.count()));
    // The height followed is kept for the next start (saved by another thread).
    std::string conf;
    EXPECT_TRUE(waitFor([&] {
        conf = m_dir.read("conf/corvane.conf");
        return conf.find(R"("value" : "-18.0")") != std::string::npos;
    }, 6000)) << conf;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// Text that is not wholly a number is refused (400) and changes nothing: an
// empty value, a word, a number with something after it; blanks around a
// number are taken.
TEST_F(CorvaneWind, DashboardNumbersRefuseTextThatIsNotANumber)
{
    const std::string topology = R"([{"id":"m","type":"wind_motion","name":"m","revision":11,"MW_angle":"a",
        "MW_speed":"s","MHUz":"-20","webapp":true,"wires":[[]]}])";
    CorvaneProcess p({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topology));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    const Json::Value height = ucData("m", "MHUz");
    ASSERT_TRUE(height.isObject()) << p.err();
    const std::string id = std::to_string(height["id"].asUInt());
    auto post = [&](const std::string& value) {
        const std::string reply = testsupport::httpExchange(
            m_port, "POST /api/v1/ucdata?id=" + id + "&value=" + value + " HTTP/1.1\r\nHost: x\r\n"
                    "Content-Length: 0\r\n\r\n");
        // The status code alone.
        return reply.size() > 12 ? reply.substr(9, 3) : reply;
    };
    for (const char* junk : {"abc", "", "12abc", "%20", "1.5.2", "-", "0x", "18%20m"}) {
        EXPECT_EQ(post(junk), "400") << "'" << junk << "'";
        EXPECT_EQ(ucData("m", "MHUz")["value"].asDouble(), -20.0) << "'" << junk << "'";
    }
    EXPECT_EQ(post("%20-18.5%20"), "200");
    EXPECT_EQ(ucData("m", "MHUz")["value"].asDouble(), -18.5);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// Masthead wind, boat speed, leeway, course, mast rotation, heel and trim
// from NMEA 0183 over UDP through calibration, mast rotation, motion
// correction, true wind and a manual shear of 3 degrees; the sentences come
// back over UDP to a peer that checks them with python3-nmea2.
TEST_F(CorvaneWind, ShearSentencesOverUdpParseAndMatchThePeer)
{
    const int udpIn = testsupport::freePort();
    const int listen = testsupport::freePort();
    const std::string topology = R"([
        {"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpIn) + R"(",
         "wires":[[{"node":"nmea","targetPort":0}]]},
        {"id":"nmea","type":"nmea0183_decoder","name":"nmea","sentences":["MWV","VHW","XDR"],
         "wires":[[{"node":"cal","targetPort":0}],[{"node":"tw","targetPort":2}],
                  [{"node":"rot","targetPort":1},{"node":"mo","targetPort":1},{"node":"tw","targetPort":1}]]},
        {"id":"cal","type":"wind_calibrate","name":"cal","Angle":"MWV_AWA","Speed":"MWV_AWS",
         "SpeedLinType":"Linear","MW_AngleOff":"2","MW_SpeedOff":"0.2","MW_SpeedGain":"1.05",
         "wires":[[{"node":"rot","targetPort":0}]]},
        {"id":"rot","type":"wind_mastrot","name":"rot","revision":11,"MHU_angle":"Angle","MHU_speed":"Speed",
         "RotatingMastAngle":"XDR_MASTROT","wires":[[{"node":"mo","targetPort":0}]]},
        {"id":"mo","type":"wind_motion","name":"mo","revision":11,"MW_angle":"MW_angle","MW_speed":"MW_speed",
         "Heel":"XDR_HEEL","Trim":"XDR_TRIM","wires":[[{"node":"tw","targetPort":0}]]},
        {"id":"tw","type":"wind_true","name":"tw","revision":11,"CMW_angle":"CMW_angle","CMW_speed":"CMW_speed",
         "Leeway":"XDR_LEEWAY","Course":"XDR_COURSE","BoatSpeed":"VHW_Speed_kn",
         "wires":[[{"node":"sh","targetPort":0}]]},
        {"id":"sh","type":"wind_shear","name":"sh","Angle":"TWA_orig","Speed":"TWS_orig","Direction":"TWD_orig",
         "ShearSource":"Manual","ManWindShear":"3","wires":[[],[{"node":"out","targetPort":0}]]},
        {"id":"out","type":"udp_out","name":"out","localport":"0","serverip":"127.0.0.1",
         "serverport":")" + std::to_string(listen) + R"(","wires":[]}])";
    CorvaneProcess p({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topology));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    const std::string text = runPython("/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/wind_shear_peer.py " +
                                       std::to_string(udpIn) + " " + std::to_string(listen));
    Json::Value report;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(b, in, &report, &errors)) << text;
    EXPECT_GE(report["matched"].asInt(), 4) << text << p.err();
    EXPECT_EQ(report["errors"].size(), 0u) << text;
    for (const char* id : {"cal", "rot", "mo", "tw", "sh", "out"})
        EXPECT_EQ(nodeState(id), "OPERATIONAL") << id;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

namespace {

// The frame checker: layout, checksum from "#" and fields, in python.
const char* const FRAME_CHECK = R"(
import json, re, sys
frames = sys.stdin.read().split("\n--\n")[:-1]
bad = []
fields = None
for f in frames:
    m = re.fullmatch(r"(#WH,KL0,((?:[-0-9.]*,){11}[-0-9.]*))\*([0-9A-F]{2})\r\n", f)
    check = 0
    for c in (m.group(1) if m else "").encode():
        check ^= c
    if not m or "%02X" % check != m.group(3):
        bad.append(f)
    elif fields is None:
        fields = m.group(2).split(",")
json.dump({"frames": len(frames), "bad": bad, "fields": fields}, sys.stdout)
)";

} // namespace

// XDR sentences carry the twelve values to the frame node, whose frames go
// out over UDP: nothing before the first value, then the example frame at
// 25 frames a second.
TEST_F(CorvaneWind, HighRateFramesOverUdp)
{
    const int udpIn = testsupport::freePort();
    const int listenPort = testsupport::freePort();
    const int rx = testsupport::bindUdpLoopback(uint16_t(listenPort));
    ASSERT_GE(rx, 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    std::string names;
    for (const char* k : {"Yaw", "Pitch", "Roll", "YawRate", "PitchRate", "RollRate", "AWA", "AWS", "TWA", "TWS",
                          "SOW", "Declination"}) {
        std::string upper(k);
        for (char& c : upper)
            c = char(toupper(c));
        names += std::string(R"(")") + k + R"(":"XDR_)" + upper + R"(",)";
    }
    const std::string topology = R"([
        {"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpIn) + R"(",
         "wires":[[{"node":"nmea","targetPort":0}]]},
        {"id":"nmea","type":"nmea0183_decoder","name":"nmea","sentences":["XDR"],
         "wires":[[{"node":"hr","targetPort":0}]]},
        {"id":"hr","type":"wind_processor_hr","name":"hr",)" + names + R"("wires":[[{"node":"out","targetPort":0}]]},
        {"id":"out","type":"udp_out","name":"out","localport":"0","serverip":"127.0.0.1",
         "serverport":")" + std::to_string(listenPort) + R"(","wires":[]}])";
    CorvaneProcess p({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topology));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    ASSERT_TRUE(waitFor([&] { return nodeState("hr") == "STARTED"; }, 10000)) << getJson("/api/v1/nodes");

    // Running, but no value yet: a second of silence.
    pollfd pfd{rx, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 1000), 0) << "a frame before any value";

    const std::string xdr = nmeaSentence(
        "IIXDR,A,10,D,YAW,A,1.5,D,PITCH,A,-3.25,D,ROLL,G,0.5,,YAWRATE,G,0,,PITCHRATE,G,-1,,ROLLRATE,"
        "A,30,D,AWA,G,12.345,,AWS,A,45,D,TWA,G,10,,TWS,G,6.5,,SOW,A,-1.2,D,DECLINATION");
    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(udpIn));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(tx, xdr.data(), xdr.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(xdr.size()));
    close(tx);

    // Ten seconds from the first frame, each frame timed by the kernel as
    // the unit sends it (loopback delivers at once, SO_TIMESTAMPNS above):
    // when this process gets round to reading changes nothing.
    std::vector<std::string> frames;
    std::vector<double> sentAt; // s
    for (;;) {
        if (poll(&pfd, 1, 15000) <= 0)
            break;
        char buf[512];
        char control[CMSG_SPACE(sizeof(timespec))];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(rx, &m, 0);
        if (n <= 0)
            break;
        double at = NAN;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof ts);
                at = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
            }
        if (!std::isfinite(at)) {
            ADD_FAILURE() << "a frame without its time";
            break;
        }
        if (!sentAt.empty() && at - sentAt.front() >= 10.0)
            break;
        frames.emplace_back(buf, size_t(n));
        sentAt.push_back(at);
    }
    close(rx);
    ASSERT_FALSE(frames.empty()) << p.err();
    EXPECT_EQ(frames[0], "#WH,KL0,10.00,1.50,-3.25,0.50,0.00,-1.00,30.00,12.34,45.00,10.00,6.50,-1.20*38\r\n");
    EXPECT_EQ(frames[0].size(), 80u);
    // 25 a second. The timer counts each period from its wake-up, so a
    // loaded machine that wakes it late makes frames fewer, never more: at
    // most 251 in 10 s, a few more when the first one left late. A late
    // wake-up lengthens its own period only, so most gaps stay near 40 ms
    // however many frames a loaded machine loses: their median tells the
    // period from, say, 50 ms (200 frames in 10 s).
    RecordProperty("frames_in_10_s", int(frames.size()));
    EXPECT_LE(frames.size(), 255u) << "frames in 10 s";
    ASSERT_GE(frames.size(), 20u) << "frames in 10 s";
    std::vector<double> gaps;
    for (size_t i = 1; i < sentAt.size(); ++i)
        gaps.push_back((sentAt[i] - sentAt[i - 1]) * 1000.0);
    std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
    const double medianGap = gaps[gaps.size() / 2];
    RecordProperty("median_gap_us", int(medianGap * 1000));
    EXPECT_GE(medianGap, 38.0) << "ms between frames";
    EXPECT_LE(medianGap, 48.0) << "ms between frames";

    TempDir work;
    std::string all;
    for (const std::string& f : frames)
        all += f + "\n--\n";
    const std::string script = work.write("check.py", FRAME_CHECK);
    const std::string input = work.write("frames.txt", all);
    const std::string text = runPython("/usr/bin/python3 " + script + " < " + input);
    Json::Value report;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(b, in, &report, &errors)) << text;
    EXPECT_EQ(report["frames"].asUInt(), frames.size());
    EXPECT_EQ(report["bad"].size(), 0u) << text;
    EXPECT_EQ(report["fields"].size(), 12u) << text;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
