// The "height_estimation" node deployed from real topologies: its settings
// as the filter receives them, what it sends after each propagation, the
// fuse order of an altimeter and the invalidity warning.
#include "../CaptureDeployTest.h"

#include "nodes/height_estimation/NodeHeightEstimation.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capture;
using nodetest::capturedOn;
using nodetest::sendFrom;
using testsupport::waitFor;

namespace {

const double MICRO_G = double(9.80665e-6f);

// A node "id" with `settings` (JSON members) over a complete set of
// inertial mappings, wired to the capture "cap" (output 0 to its input 0,
// output 1 to its input 1).
std::string heNode(const std::string& id, const std::string& settings)
{
    return R"({"id":")" + id + R"(","type":"height_estimation","name":")" + id + R"(",
        "mappingRoll":"Heel","mappingPitch":"Trim","mappingRotRateX":"RotX","mappingRotRateY":"RotY",
        "mappingRotRateZ":"RotZ","mappingAccX":"AccX","mappingAccY":"AccY","mappingAccZ":"AccZ",
        "mappingHeaveSpeed":"HeaveSpeed","mappingInsTimestamp":"",)" +
           settings + R"(,"wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":1}]]})";
}

const char* const BASE = R"("revision":11,"frequency":"100","inertialMeasType":"0","vrw":"60","accBiasStd":"0.3",
    "accBiasTimeCst":"40","arw":"0.1","altimeterMinRange":"0.1","altimeterMaxRange":"5","waveMaxHeight":"1",
    "boatMaxHeight":"2","mahalanobisValidityThd":"6.63","isHeaveSlopeX":true,"rollStd":"0.1","pitchStd":"0.1")";

// Feeds the node "he" inertial samples (level, at rest) from a thread of
// the test through the sender "imu", and heights on its inputs 1 and up from
// the senders "alt1".."altN".
class NodeHeightEstimationTest : public nodetest::CaptureDeployTest
{
protected:
    void TearDown() override
    {
        stopImu();
        CaptureDeployTest::TearDown();
    }
    void startImu()
    {
        m_feeding = true;
        m_feeder = std::thread([this] {
            while (m_feeding) {
                sendFrom(node("imu"), [](NodeData& d) {
                    d["Heel"] = 0.0f;
                    d["Trim"] = 0.0f;
                    d["RotX"] = 0.0f;
                    d["RotY"] = 0.0f;
                    d["RotZ"] = 0.0f;
                    d["AccX"] = 0.0f;
                    d["AccY"] = 0.0f;
                    d["AccZ"] = -9.802f;
                    // Accelerations without a unit are refused.
                    for (const char* acc : {"AccX", "AccY", "AccZ"})
                        d[acc].setUnit(PhysicalUnit::METERS_PER_SQUARE_SECOND);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void stopImu()
    {
        m_feeding = false;
        if (m_feeder.joinable())
            m_feeder.join();
    }
    void heightOn(int sensor, float h, int fuseOrder = -1)
    {
        sendFrom(node("alt" + std::to_string(sensor)), [&](NodeData& d) {
            d["Alt"] = h;
            if (fuseOrder >= 0)
                d["FuseOrder"] = int32_t(fuseOrder);
        });
    }
    // The first propagation sent after the messages already looked at whose
    // output 1 satisfies `pred`, as {output 0, output 1}; `poll` runs at
    // every look. False when none came in time.
    template <typename Pred, typename Poll>
    bool propagation(Pred pred, Captured& out0, Captured& out1, Poll poll)
    {
        return waitFor(
            [&] {
                poll();
                const std::vector<Captured> all = capture()->captured();
                for (size_t i = 1; i < all.size(); ++i) {
                    // Output 0 and output 1 of one propagation arrive in a row.
                    if (all[i].input != 1 || all[i - 1].input != 0 || !pred(all[i]))
                        continue;
                    out0 = all[i - 1];
                    out1 = all[i];
                    capture()->clearCaptured();
                    return true;
                }
                return false;
            },
            10000);
    }
    template <typename Pred>
    bool propagation(Pred pred, Captured& out0, Captured& out1)
    {
        return propagation(pred, out0, out1, [] {});
    }

    std::atomic<bool> m_feeding{false};
    std::thread m_feeder;
};

} // namespace

TEST_F(NodeHeightEstimationTest, SettingsReachTheFilterInItsUnits)
{
    const std::string a = std::string(BASE) + R"(,"frequency":"10","inertialMeasType":"2","vrw":"100",
        "accBiasStd":"2","arw":"60","waveMaxHeight":"5","boatMaxHeight":"2","insXPos":"0.5","insYPos":"-0.25",
        "insZPos":"1","inHeights":[{"name":"Alt","std":"0.1","enable":true,"xPos":"3","yPos":"1","zPos":"0.2"},
                                   {"name":"Alt","std":"0.05","enable":false}])";
    const std::string b = std::string(BASE) + R"(,"frequency":"3","inertialMeasType":"1","waveMaxHeight":"0.3",
        "boatMaxHeight":"2")";
    const std::string c = std::string(BASE) + R"(,"waveMaxHeight":"2","boatMaxHeight":"2")";
    ASSERT_TRUE(start("[" + heNode("a", a) + "," + heNode("b", b) + "," + heNode("c", c) +
                      R"(,{"id":"cap","type":"capture"}])"));
    auto* na = dynamic_cast<NodeHeightEstimation*>(node("a"));
    auto* nb = dynamic_cast<NodeHeightEstimation*>(node("b"));
    auto* nc = dynamic_cast<NodeHeightEstimation*>(node("c"));
    ASSERT_TRUE(na && nb && nc && na->options() && nb->options() && nc->options()) << log();

    const HeightEstimation::Options& oa = *na->options();
    EXPECT_EQ(na->timerPeriodUs(), 100000u);
    EXPECT_TRUE(na->hasTimer());
    EXPECT_DOUBLE_EQ(oa.vrw, 100 * MICRO_G);
    EXPECT_DOUBLE_EQ(oa.accBiasStd, 0.02 + 2 * MICRO_G * 1000);
    EXPECT_DOUBLE_EQ(oa.arw, 60 * M_PI / 180 / 60);
    EXPECT_EQ(oa.accBiasTimeCst, 40);
    EXPECT_EQ(oa.waveSignificantHeight, 3); // at most 3 m
    EXPECT_DOUBLE_EQ(oa.maxHeaveStd, std::sqrt(4 + 0.75 * 0.75));
    EXPECT_EQ(oa.noMotionAccMeas, 0);
    EXPECT_FALSE(na->usesHeaveSpeed());
    EXPECT_EQ(oa.slopeStd, 0.04);
    EXPECT_TRUE(oa.isSlopeX);
    EXPECT_FALSE(oa.isSlopeY);
    EXPECT_EQ(oa.sensorMinHeight, 0.1);
    EXPECT_EQ(oa.sensorMaxHeight, 5);
    EXPECT_EQ(oa.heavePointLocation[1], -0.25);
    ASSERT_EQ(oa.getNumberOfHeightSensors(), 2);
    EXPECT_EQ(oa.getSensorStd(0), double(0.1f));
    EXPECT_TRUE(oa.isSensorUpdate(0));
    EXPECT_FALSE(oa.isSensorUpdate(1));
    double pos[3];
    oa.getSensorPos(0, pos);
    EXPECT_EQ(pos[0], 3);
    EXPECT_EQ(pos[2], 0.2);
    // One saved pick list per altimeter.
    UcDataValue* fuse = na->findUcDataValue("FuseOrderAlti2");
    ASSERT_NE(fuse, nullptr);
    EXPECT_TRUE(fuse->saved());
    EXPECT_TRUE(fuse->usesPredefValues());
    EXPECT_EQ(fuse->asInteger(), 1);

    const HeightEstimation::Options& ob = *nb->options();
    EXPECT_EQ(nb->timerPeriodUs(), 333333u);
    EXPECT_TRUE(nb->usesHeaveSpeed());
    EXPECT_EQ(ob.noMotionAccMeas, -9.802);
    EXPECT_EQ(ob.waveSignificantHeight, double(0.3f));
    EXPECT_DOUBLE_EQ(ob.maxHeaveStd, std::sqrt(4 + double(0.3f) * 0.25 * double(0.3f) * 0.25));

    EXPECT_NEAR(nc->options()->maxHeaveStd, 2.0616, 1e-4);
}

TEST_F(NodeHeightEstimationTest, WhatEachPropagationSends)
{
    const std::string he = std::string(BASE) + R"(,"inHeights":[
          {"name":"Alt","std":"0.03","enable":true,"xPos":"3","yPos":"1","zPos":"0.2"}],
        "outHeights":[{"hName":"H0","vName":"V0","xPos":"0","yPos":"0","zPos":"0"},
                      {"hName":"H1","vName":"V1","xPos":"1","yPos":"0","zPos":"0"}])";
    ASSERT_TRUE(start("[" + heNode("he", he) + R"(,{"id":"cap","type":"capture"},
        {"id":"imu","type":"capture","wires":[[{"node":"he","targetPort":0}]]},
        {"id":"alt1","type":"capture","wires":[[{"node":"he","targetPort":1}]]},
        {"id":"far","type":"capture","wires":[[{"node":"he","targetPort":7}]]}])"));

    // Before any inertial sample: the initial states and a zero time stamp,
    // output 0 first.
    Captured out0, out1;
    ASSERT_TRUE(propagation([](const Captured&) { return true; }, out0, out1));
    EXPECT_EQ(out0.input, 0);
    EXPECT_EQ(out0.value("Timestamp").asTimeStamp().tv_sec, 0);
    EXPECT_EQ(out1.value("Timestamp").asTimeStamp().tv_sec, 0);
    EXPECT_EQ(out0.number("H0"), 0);
    EXPECT_EQ(out0.units.at("H0"), PhysicalUnit::METERS);
    EXPECT_EQ(out0.units.at("V1"), PhysicalUnit::METERS_PER_SECOND);
    EXPECT_FLOAT_EQ(out1.number("Heave_std"), float(std::sqrt(4 + 0.0625)));
    EXPECT_EQ(out1.number("HeaveSpeed_std"), 1);
    EXPECT_EQ(out1.number("WaveHeaveSpeed_std"), 10);
    EXPECT_FLOAT_EQ(out1.number("WaveSlopeX_std"), float(0.04 * 180 / M_PI));
    EXPECT_EQ(out1.number("WaveSlopeY_std"), 0);
    EXPECT_EQ(out1.units.at("WaveSlopeX"), PhysicalUnit::ANGULAR_DEGREES);
    EXPECT_EQ(out1.units.at("AccelBias_std"), PhysicalUnit::METERS_PER_SQUARE_SECOND);
    EXPECT_EQ(out1.units.at("HeightSensor1_Chi2Dev"), PhysicalUnit::UNSET);
    EXPECT_EQ(out1.number("HeightSensor1_InvalidRatio"), 0);
    EXPECT_EQ(out1.types.at("Heave"), DataValue::Float);

    // A message on an input beyond the altimeters is ignored.
    sendFrom(node("far"), [](NodeData& d) { d["Alt"] = 1.0f; });
    // A tilted sea under the boat: the slope along X is published with the
    // opposite sign of the height's change along X.
    startImu();
    // Readings are sent again until one is seen evaluated (a reading that
    // finds its altimeter already measured since the last propagation is
    // not looked at).
    float chi2 = -1;
    for (int i = 0; i < 30; ++i) {
        const float h = 1.0f + 0.02f * float(i % 5);
        ASSERT_TRUE(propagation([&](const Captured& c) { return c.number("HeightSensor1_Chi2Dev") != chi2; }, out0,
                                out1, [&] { heightOn(1, h, 2); }));
        chi2 = out1.number("HeightSensor1_Chi2Dev");
    }
    const double slope = double(out0.number("H1")) - double(out0.number("H0"));
    EXPECT_GT(std::fabs(slope), 1e-4);
    EXPECT_NEAR(out1.number("WaveSlopeX"), -slope * 180 / M_PI, 1e-3);
    const timespec ts = out0.value("Timestamp").asTimeStamp();
    EXPECT_GT(ts.tv_sec + ts.tv_nsec, 0);
    // The samples are taken in. (A feeding thread held back by a loaded
    // machine for longer than ten propagations makes the node report missing
    // samples, or too long a step, until samples come again: waited for, not
    // looked at once.)
    EXPECT_TRUE(waitFor([] { return node("he")->getState() != NodeBase::ERROR; })) << node("he")->getStateReason();
}

TEST_F(NodeHeightEstimationTest, FuseOrderFromTheInputAndInvalidityWarning)
{
    // Altimeter 1 reads the water; 2 and 3 read out of their range; 4, not
    // enabled, too.
    const std::string he = std::string(BASE) + R"(,"inHeights":[
          {"name":"Alt","std":"0.03","enable":true,"xPos":"3","yPos":"1","zPos":"0.2"},
          {"name":"Alt","std":"0.03","enable":true,"xPos":"3","yPos":"-1","zPos":"0.2"},
          {"name":"Alt","std":"0.03","enable":true,"xPos":"-2","yPos":"0","zPos":"0.2"},
          {"name":"Alt","std":"0.03","enable":false,"xPos":"-2","yPos":"1","zPos":"0.2"}],
        "outHeights":[{"hName":"H0","vName":"V0","xPos":"0","yPos":"0","zPos":"0"}])";
    ASSERT_TRUE(start("[" + heNode("he", he) + R"(,{"id":"cap","type":"capture"},
        {"id":"imu","type":"capture","wires":[[{"node":"he","targetPort":0}]]},
        {"id":"alt1","type":"capture","wires":[[{"node":"he","targetPort":1}]]},
        {"id":"alt2","type":"capture","wires":[[{"node":"he","targetPort":2}]]},
        {"id":"alt3","type":"capture","wires":[[{"node":"he","targetPort":3}]]},
        {"id":"alt4","type":"capture","wires":[[{"node":"he","targetPort":4}]]}])"));
    Node* est = node("he");
    startImu();
    Captured out0, out1;
    // Readings of every altimeter, sent again until a propagation shows
    // altimeter 1's chi2Dev accepted by `pred` and, where that alone cannot
    // tell a new reading from an old one, a new one of altimeter 2 evaluated
    // (it always raises altimeter 2's invalid ratio; altimeter 1 was read
    // just before). An outlier after gated readings is new by itself, and
    // must not wait for altimeter 2: a forced one is fused once, and when a
    // loaded machine lets a propagation fall between the two readings the
    // next readings of altimeter 1 pass the gate around the new height.
    float ratio2 = 0;
    auto step = [&](float h1, int order, bool (*pred)(float), bool newByItself = false) {
        const bool seen = propagation(
            [&](const Captured& c) {
                return (newByItself || c.number("HeightSensor2_InvalidRatio") > ratio2) &&
                       pred(c.number("HeightSensor1_Chi2Dev"));
            },
            out0, out1,
            [&] {
                heightOn(1, h1, order);
                heightOn(2, 9.0f); // out of range
                heightOn(3, 0.05f);
                heightOn(4, 0.05f);
            });
        ratio2 = out1.number("HeightSensor2_InvalidRatio");
        return seen;
    };
    auto gated = [](float chi2) { return chi2 > 0 && chi2 < 1; };
    auto outlier = [](float chi2) { return chi2 > 1; };
    auto any = [](float) { return true; };
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(step(1.0f, -1, gated));

    struct Case {
        int order;
        int dashboard;
        bool fused;
    };
    // 0 Ignore; 5 acts as Revise (the outlier fails the gate); 2 Force.
    for (const Case c : {Case{0, 0, false}, Case{5, 1, false}, Case{2, 2, true}}) {
        ASSERT_TRUE(step(1.0f, 1, gated)) << c.order;
        const float before = out1.number("Height");
        ASSERT_TRUE(step(2.0f, c.order, outlier, true)) << c.order;
        EXPECT_EQ(std::fabs(out1.number("Height") - before) > 0.1f, c.fused) << c.order;
        EXPECT_EQ(est->findUcDataValue("FuseOrderAlti1")->asInteger(), c.dashboard) << c.order;
    }

    // Altimeters 2 and 3 pass an invalid ratio of 0.5 after 69 readings.
    // Altimeter 4 passes it too, but is not enabled.
    auto above = [&] {
        for (const char* n : {"HeightSensor2_InvalidRatio", "HeightSensor3_InvalidRatio", "HeightSensor4_InvalidRatio"})
            if (out1.number(n) <= 0.5f)
                return false;
        return true;
    };
    while (!above())
        ASSERT_TRUE(step(1.0f, 1, any));
    // The invalidity shows in the state. (A report of missing samples, when
    // the feeding thread was held back, outranks the warning until samples
    // come again: both are waited for together.)
    EXPECT_TRUE(waitFor([&] {
        return est->getState() == NodeBase::WARNING &&
               est->getStateReason() == "Sensor #3 has a high invalidity ratio.";
    })) << est->getState() << " " << est->getStateReason();
}
