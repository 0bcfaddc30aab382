#pragma once
// The two steering laws of the "h5000_pilot" node, free of the node engine so
// they can be stepped with a chosen time step.
//
// Law A (firmware 0 and 1): heading PID on the rudder, blended with a
// yaw-rate term and an automatic trim that walks towards the mean rudder.
// Law B (firmware 2): time-optimal guidance of a virtual heading towards the
// target (bounded yaw rate and yaw acceleration), then a feedforward of the
// guided yaw rate and a PI on the guided heading.
//
// Angles in degrees, rates in degrees per second, speeds in knots, times in
// seconds. Both laws refuse to leave a non-finite value in their state: the
// state restarts as on disengage and the last finite rudder target is kept.

#include <cstdint>

namespace h5000 {

constexpr int PERFORMANCE_MODES = 5;
extern const float maxTrimArray[PERFORMANCE_MODES];
extern const float vcGainArray[PERFORMANCE_MODES];
extern const float bagRatioArray[PERFORMANCE_MODES];
extern const float minHdgArray[PERFORMANCE_MODES];
extern const float vcExpBArray[PERFORMANCE_MODES];
extern const float vcExpAArray[PERFORMANCE_MODES];
extern const float reactivityArray[PERFORMANCE_MODES];

// "PerformanceMode" rounded to the nearest integer and held in 1..5.
int performanceMode(float value);

// The pilot parameters the laws read.
struct LawParams {
    float rudderGain = 0.3f;
    float rudderLimit = 27;
    float counterRudder = 0.5f;
    float cruisingSpeed = 5;
    float autoTrim = 30;
    float performanceMode = 2;
    float rud2RateRatio1 = 5;
};

// The law B settings; each must be positive when law B runs.
struct GuidanceSettings {
    float leverArm = 0;
    float yawRateMax = 0;
    float latGMax = 0;
    float tAcc = 0;
};

struct Measurements {
    float heading = 0;
    float yawRate = 0;
    float heel = 0;
    float boatspeed = 0;
    float rudder = 0;
};

struct SteeringState {
    float m_rudderTarget = 0;
    float m_weatherHelm = 0;
    float m_integral = 0;
    float m_accumTrim = 0;
    float m_headingError = 0;
    float m_headingGuid = 0;
    float m_yawRateTarget = 0;
    float m_rudderTargetSimrad = 0;
    float m_rudderTargetBag = 0;
    float m_heelCompensation = 0;
    float m_trimReduce = 0;
};

class Steering
{
public:
    // One cycle of law A; false when the computation gave a non-finite
    // value (the state was restarted, the rudder target kept).
    static bool lawA(SteeringState& s, const Measurements& in, const LawParams& p, float headingTarget,
                     bool engaged, float dt);
    // One cycle of law B, same contract.
    static bool lawB(SteeringState& s, const Measurements& in, const LawParams& p, const GuidanceSettings& g,
                     float headingTarget, bool engaged, float dt);

    // Law B's limits for a boat speed: yaw rate per degree of rudder, highest
    // yaw rate and highest yaw acceleration.
    struct Limits {
        float k, rMax, aMax;
    };
    static Limits guidanceLimits(const LawParams& p, const GuidanceSettings& g, float boatspeed);

    // One step of the guidance: from the guided heading's distance x to the
    // target and its rate v, the distance and rate after dt.
    static void guide(float rMax, float aMax, float dt, float& x, float& v);

private:
    static void resetLawA(SteeringState& s);
    static void resetLawB(SteeringState& s, const Measurements& in, float headingTarget);
};

} // namespace h5000
