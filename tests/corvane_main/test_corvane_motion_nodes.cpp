// The real corvane binary with "ride_height", "virtual_speed_sensor_IMU" and
// "range_accel_fusion" fed by a "python_function" that reads the attitude,
// distances, velocities, rates and acceleration from the datagrams a python3
// peer sends to "udp_in"; their results read on /api/v1/data, and one node of
// each kind refused for its frequency.
#include "FoilPeerUnit.h"

#include <cmath>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// "k=v k=v ..." to float values; the range "r" gains 1e-5 a datagram, so
// that each one is a new measurement to the fusion.
const char* const PARSE = "global n\n"
                          "try:\n"
                          "    n += 1\n"
                          "except NameError:\n"
                          "    n = 0\n"
                          "d = {}\n"
                          "for kv in bytes(msg['data']).decode().split():\n"
                          "    k, v = kv.split('=')\n"
                          "    d[k] = float(v)\n"
                          "if 'r' in d:\n"
                          "    d['r'] += n * 1e-5\n"
                          "rep = d\n";

using foilunit::link;

Json::Value node(const std::string& id, const std::string& type, const char* frequency)
{
    Json::Value n = foilunit::node(id, type);
    if (frequency)
        n["frequency"] = frequency;
    return n;
}

std::string topology(int udpPort)
{
    Json::Value all(Json::arrayValue);
    Json::Value u = node("u", "udp_in", nullptr);
    u["localport"] = std::to_string(udpPort);
    u["wires"][0].append(link("parse", 0));
    all.append(u);
    Json::Value parse = node("parse", "python_function", nullptr);
    parse["func"] = PARSE;
    parse["outputs"] = 1;

    // Sensor at the origin, the output point 0.5 m above it.
    auto ride = [&](const std::string& id, const char* frequency) {
        Json::Value n = node(id, "ride_height", frequency);
        n["filterDuration"] = "0.5";
        n["sensorMinRange"] = "0.1";
        n["sensorMaxRange"] = "5";
        n["coordSystem"] = "0";
        n["heightSlopeLagDuration"] = "1";
        n["heightVariationDeadband"] = "0.05";
        n["sensorCount"] = "1";
        n["mappingRoll"] = "roll";
        n["mappingPitch"] = "pitch";
        n["mappingSensor_1"] = "dist";
        Json::Value p;
        p["mappingName"] = "rh_" + id;
        p["mappingNameSlopeSign"] = "rh_" + id + ".sign";
        p["zPos"] = "0.5";
        n["outHeights"].append(p);
        parse["wires"][0].append(link(id, 0));
        parse["wires"][0].append(link(id, 1));
        return n;
    };
    // Arm (0, 0, 1): one radian per second of roll takes 1 m/s from y.
    auto speed = [&](const std::string& id, const char* frequency) {
        Json::Value n = node(id, "virtual_speed_sensor_IMU", frequency);
        n["procsType"] = "0";
        n["mappingXVel"] = "vx";
        n["mappingYVel"] = "vy";
        n["mappingZVel"] = "vz";
        n["mappingXRotVel"] = "rx";
        n["mappingYRotVel"] = "ry";
        n["mappingZRotVel"] = "rz";
        n["zArmVect"] = "1";
        n["XRotVelFiltDef"] = "btwlowpass,2,10,1.4142136";
        n["mappingOutXVel"] = "fx_" + id;
        n["mappingOutYVel"] = "fy_" + id;
        n["mappingOutZVel"] = "fz_" + id;
        parse["wires"][0].append(link(id, 0));
        parse["wires"][0].append(link(id, 3));
        return n;
    };
    auto fusion = [&](const std::string& id, const char* frequency) {
        Json::Value n = node(id, "range_accel_fusion", frequency);
        n["coVarErrSonic"] = "0.01";
        n["coVarErrAccel"] = "1";
        n["accelfilterDuration"] = "0.5";
        n["mappingNameRange"] = "r";
        n["mappingNameAccel"] = "a";
        n["mappingNameFused"] = "fused_" + id;
        parse["wires"][0].append(link(id, 0));
        parse["wires"][0].append(link(id, 1));
        return n;
    };
    all.append(ride("ride", "10"));
    all.append(speed("speed", "10"));
    all.append(fusion("fusion", "5"));
    all.append(ride("ride_bad", "0"));
    all.append(speed("speed_bad", nullptr));
    all.append(fusion("fusion_bad", "-1"));
    all.append(parse);
    Json::StreamWriterBuilder b;
    return Json::writeString(b, all);
}

class CorvaneMotionNodes : public foilunit::FoilPeerTest
{
protected:
    bool near(const std::string& name, double expected, double tolerance)
    {
        return waitFor([&] { return std::fabs(testsupport::dataValue(m_port, name) - expected) < tolerance; });
    }
};

} // namespace

TEST_F(CorvaneMotionNodes, ValuesFromDatagramsOnTheRealUnit)
{
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topology(m_udpPort)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    ASSERT_TRUE(waitFor([&] { return state("ride") == "WARNING No pitch or roll"; })) << state("ride");
    EXPECT_EQ(state("fusion"), "WARNING DEPRECATED, replaced by HeightEstimation");
    for (const char* id : {"ride_bad", "speed_bad", "fusion_bad"})
        EXPECT_EQ(state(id).rfind("ERROR Invalid frequency", 0), 0u) << id << ": " << state(id);

    writeStates("roll=0 pitch=0 dist=1.2 vx=2 vy=3 vz=0 rx=57.29578 ry=0 rz=0 r=2.0 a=0");
    startPeer("20");

    EXPECT_TRUE(near("rh_ride.disp", 1.7, 1e-4)) << testsupport::dataValue(m_port, "rh_ride.disp");
    EXPECT_TRUE(near("rh_ride.csys", 1.7, 1e-4));
    EXPECT_TRUE(near("fx_speed", 2.0, 1e-4));
    EXPECT_TRUE(near("fy_speed", 2.0, 1e-3)) << testsupport::dataValue(m_port, "fy_speed");
    EXPECT_TRUE(near("fused_fusion", 2.0, 0.05)) << testsupport::dataValue(m_port, "fused_fusion");
    // A node writes its values before it sets its state.
    EXPECT_TRUE(waitFor([&] { return state("ride") == "OPERATIONAL "; })) << state("ride");
    EXPECT_TRUE(waitFor([&] { return state("speed") == "OPERATIONAL "; })) << state("speed");
    EXPECT_EQ(state("fusion"), "WARNING DEPRECATED, replaced by HeightEstimation");

    // A yaw rate that is no number stops the speed sensor (the script's
    // output keeps the variables it once sent, so a rate is never absent
    // here); the rates come back and so do sound velocities.
    writeStates("roll=0 pitch=0 dist=1.2 vx=2 vy=3 vz=0 rx=57.29578 ry=0 rz=nan r=2.0 a=0");
    ASSERT_TRUE(waitFor([&] { return state("speed") == "WARNING Missing Input"; })) << state("speed");
    writeStates("roll=0 pitch=0 dist=1.4 vx=2 vy=5 vz=0 rx=57.29578 ry=0 rz=0 r=2.0 a=0");
    EXPECT_TRUE(near("fy_speed", 4.0, 1e-3)) << testsupport::dataValue(m_port, "fy_speed");
    EXPECT_TRUE(near("rh_ride.disp", 1.9, 1e-4));
    EXPECT_TRUE(waitFor([&] { return state("speed") == "OPERATIONAL "; })) << state("speed");

    // A distance out of range: the ride height warns once its window holds
    // no valid reading.
    writeStates("roll=0 pitch=0 dist=9 vx=2 vy=5 vz=0 rx=57.29578 ry=0 rz=0 r=2.0 a=0");
    ASSERT_TRUE(waitFor([&] { return state("ride") == "WARNING NaN output values computed"; })) << state("ride");

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}
