/*
 * Computes a rudder command from heading, yaw rate and boat speed with two alternative control
 * laws. Both keep their memory in the caller's SteeringState, advance it by dt at each call and
 * hold the command within rudderLimit. Law A blends two heading corrections and adds a slowly
 * learnt weather helm. Law B first moves a guided heading towards the target with guidanceLimits
 * and guide, then steers to that heading. When a result is not finite, either law resets its
 * memory, keeps the previous command and returns false.
 */
#include "nodes/h5000_pilot/H5000Steering.h"

#include "utils/math/MathUtils.h"

#include <algorithm>
#include <cmath>

namespace h5000 {

// The tables are indexed by performanceMode() - 1. In mode 1 the zeros remove B and the weather
// helm from law A, leaving its first term at full weight.
const float maxTrimArray[PERFORMANCE_MODES] = {0, 4, 6, 8, 12};
const float vcGainArray[PERFORMANCE_MODES] = {0, 0.2f, 0.25f, 0.3f, 0.35f};
const float bagRatioArray[PERFORMANCE_MODES] = {0, 0.2f, 0.25f, 0.3f, 0.35f};
const float minHdgArray[PERFORMANCE_MODES] = {0, 2, 2, 1.5f, 1.0f};
const float vcExpBArray[PERFORMANCE_MODES] = {0, 0.003f, 0.005f, 0.01f, 0.012f};
const float vcExpAArray[PERFORMANCE_MODES] = {0, 0.8f, 1.0f, 1.2f, 1.7f};
// Scales the gain of law B, doubling from one mode to the next; mode 3 leaves it as it is.
const float reactivityArray[PERFORMANCE_MODES] = {0.25f, 0.5f, 1, 2, 4};

namespace {

constexpr double KNOT = 0.51444;  // m/s
constexpr double GRAVITY = 9.806; // m/s2
constexpr double DEG_PER_RAD = 57.296;
constexpr float TRIM_TIME_CONSTANT = 30; // s
constexpr float TRIM_STEP = 0.5f;        // degrees
constexpr float GUIDANCE_EPSILON = 0.001f;

float clampAbs(float v, float limit)
{
    // With this order of arguments NaN passes through unchanged, so finite() can still catch it.
    return std::min(std::max(v, -limit), limit);
}

bool finite(const SteeringState& s)
{
    for (float v : {s.m_rudderTarget, s.m_weatherHelm, s.m_integral, s.m_accumTrim, s.m_headingError,
                    s.m_headingGuid, s.m_yawRateTarget, s.m_rudderTargetSimrad, s.m_rudderTargetBag,
                    s.m_heelCompensation, s.m_trimReduce})
        if (!std::isfinite(v))
            return false;
    return true;
}

} // namespace

// The result is at least 1 and at most PERFORMANCE_MODES, so less one it is a valid table index:
// 0.4 gives 1, 2.5 gives 3 and 9 gives the highest mode.
int performanceMode(float value)
{
    if (!(value >= 1)) // NaN too
        return 1;
    if (value >= PERFORMANCE_MODES)
        return PERFORMANCE_MODES;
    return int(std::lround(value));
}

// Leaves m_rudderTarget to the caller, which sets 0 when disengaged and the previous command after
// a failure.
void Steering::resetLawA(SteeringState& s)
{
    s.m_integral = 0;
    s.m_accumTrim = 0;
    s.m_rudderTargetSimrad = 0;
    s.m_rudderTargetBag = 0;
    s.m_yawRateTarget = 0;
    s.m_heelCompensation = 0;
    s.m_weatherHelm = 0;
    s.m_trimReduce = 0;
    s.m_headingError = 0;
}

bool Steering::lawA(SteeringState& s, const Measurements& in, const LawParams& p, float headingTarget, bool engaged,
                    float dt)
{
    if (!engaged) {
        resetLawA(s);
        s.m_rudderTarget = 0;
        return true;
    }
    const float previousTarget = s.m_rudderTarget;
    const int m = performanceMode(p.performanceMode) - 1;
    const float e = MathUtils::modulo180(headingTarget - in.heading);

    // Takes the integral as an argument so that it can be worked out again with the old one when
    // the command is at its limit.
    auto firstLaw = [&](float integral) {
        return (integral / p.autoTrim + e - p.counterRudder * in.yawRate) * p.rudderGain;
    };
    float integral = s.m_integral + e * dt;
    float S = firstLaw(integral);

    // The wanted yaw rate grows faster than the error and keeps its sign: in mode 3 an error of 10
    // gives 10 + 0.5 = 10.5.
    const float rStar = vcExpAArray[m] * e + vcExpBArray[m] * e * std::fabs(e);
    // Fades the correction near the course: in mode 2 an error of 1 halves it. The test avoids a
    // division by the 0 of mode 1.
    const float g = minHdgArray[m] > 0.001f ? std::min(1.0f, std::fabs(e / minHdgArray[m])) : 1.0f;
    // A slower boat gets more rudder; the floor of 1 keeps a zero or negative speed from blowing
    // up the quotient.
    const float B = clampAbs(p.cruisingSpeed / std::max(in.boatspeed, 1.0f) * vcGainArray[m] * p.rud2RateRatio1 *
                                 (rStar - in.yawRate) * g,
                             maxTrimArray[m]);

    if (m >= 1) {
        // The helm moves in steps of at least 0.5 degrees. A command that stays 3 degrees above it
        // adds 0.1 a second, so the first step comes after about 5 s.
        s.m_accumTrim += dt / TRIM_TIME_CONSTANT * (previousTarget - s.m_weatherHelm);
        if (std::fabs(s.m_accumTrim) >= TRIM_STEP) {
            s.m_weatherHelm += s.m_accumTrim;
            s.m_accumTrim = 0;
        }
    } else {
        s.m_accumTrim = 0;
        s.m_weatherHelm = 0;
    }

    // The command opposes the learnt helm, so part of the helm is taken back: none at a ratio of
    // 0, all at 1. Mode 1 never gets here, its helm being 0, which also avoids dividing by its
    // minHdgArray entry of 0.
    if (previousTarget * s.m_weatherHelm < 0) {
        const float q = std::fabs(e / minHdgArray[m]);
        const float h = q <= 1 ? 1 - q : 0;
        const float ratio =
            std::fabs(vcGainArray[m] * h * (rStar - in.yawRate)) /
            (std::fabs(in.boatspeed / p.cruisingSpeed / p.rud2RateRatio1 * s.m_weatherHelm) + 0.001f);
        s.m_trimReduce = -s.m_weatherHelm * std::min(std::max(ratio, 0.0f), 1.0f);
    } else {
        s.m_trimReduce = 0;
    }

    s.m_heelCompensation = in.heel * 0;
    s.m_rudderTargetBag = bagRatioArray[m] * B;
    s.m_yawRateTarget = rStar;
    auto command = [&] {
        s.m_rudderTargetSimrad = (1 - bagRatioArray[m]) * S;
        return s.m_rudderTargetSimrad + s.m_rudderTargetBag + s.m_weatherHelm + s.m_trimReduce +
               s.m_heelCompensation;
    };
    float raw = command();
    // No integration while the command sits on the limit and the error
    // pushes it further: the integral would only wind up and overshoot.
    if (std::fabs(raw) > p.rudderLimit && e * raw > 0) {
        // Only the step of this call is dropped. With a limit of 30 and a raw command of 34, an
        // error of 5 is not integrated but one of -5 is, which brings the command back.
        integral = s.m_integral;
        S = firstLaw(integral);
        raw = command();
    }
    s.m_integral = integral;
    s.m_headingError = e;
    s.m_rudderTarget = clampAbs(raw, p.rudderLimit);
    if (finite(s))
        return true;
    resetLawA(s);
    s.m_rudderTarget = std::isfinite(previousTarget) ? previousTarget : 0;
    return false;
}

Steering::Limits Steering::guidanceLimits(const LawParams& p, const GuidanceSettings& g, float boatspeed)
{
    Limits l;
    // The floor of one knot, which NaN also gets, keeps k above 0, and lawB divides by k.
    const double speed = boatspeed > 1 ? double(boatspeed) * KNOT : KNOT;
    l.k = float(speed / double(g.leverArm));
    // The lateral acceleration bounds the rate whatever the sign of the
    // measured speed (a log may read backwards when going astern).
    const double absSpeed = std::fabs(double(boatspeed));
    // A latGMax of 0.1 at 10 knots allows 0.9806 / 5.1444 * 57.296, about 10.9 degrees a second.
    // Near standstill the quotient would explode, so yawRateMax is used alone.
    const float c = absSpeed > 0.001
                        ? float(std::min(double(g.yawRateMax), double(g.latGMax) * GRAVITY / (absSpeed * KNOT) *
                                                                  DEG_PER_RAD))
                        : g.yawRateMax;
    l.rMax = std::min(c, l.k * p.rudderLimit);
    l.aMax = l.rMax / g.tAcc;
    return l;
}

// Moves the offset x and its rate v one step towards 0, in the least time that rMax and aMax
// allow. xC, vC and tC are the offset, the rate and the time left at the end of the current phase.
void Steering::guide(float rMax, float aMax, float dt, float& x, float& v)
{
    float a = v >= 0 ? -aMax : aMax;
    // d is where x would end if braking began now. With x = -2, v = 2 and aMax = 1 it is 0, so
    // braking starts and takes 2 s.
    const float d = x - (0.5f * v * v) / a;
    float xC, vC, tC;
    if (std::fabs(d) < GUIDANCE_EPSILON) {
        xC = 0;
        vC = 0;
        tC = -v / a;
    } else {
        const float sigma = d >= 0 ? -1.0f : 1.0f;
        const float delta = -sigma;
        vC = sigma * rMax;
        if (std::fabs(v - vC) < GUIDANCE_EPSILON) {
            // Cruising at the highest rate until the braking point.
            xC = vC * vC * delta / (2 * aMax);
            tC = (xC - x) / vC;
            a = 0;
        } else {
            // E is the square of the peak rate when accelerating then braking. From rest at x = 4
            // with aMax 1 it is 4, so the rate peaks at -2 halfway, at x = 2. The sign chosen from
            // d keeps E from being negative.
            const float E = v * v / 2 + aMax * delta * x;
            if (E <= rMax * rMax) {
                // Accelerate then brake: the peak rate is below the limit.
                vC = sigma * std::sqrt(E);
                a = sigma * aMax;
                xC = E * delta / (2 * aMax);
                tC = (vC - v) / a;
            } else {
                // The sign also covers a rate already above rMax, as when the limit has just
                // dropped: it is then slowed down to it.
                a = vC - v >= 0 ? aMax : -aMax;
                tC = (vC - v) / a;
                xC = x + v * tC + a * tC * tC / 2;
            }
        }
    }
    // A phase that ends within dt stops exactly at its end, so the step cannot overshoot; the next
    // call starts the next phase.
    if (tC > dt) {
        x = x + v * dt + a * dt * dt / 2;
        v = v + a * dt;
    } else {
        x = xC;
        v = vC;
    }
}

void Steering::resetLawB(SteeringState& s, const Measurements& in, float headingTarget)
{
    s.m_headingGuid = std::isfinite(headingTarget) ? headingTarget : 0;
    s.m_yawRateTarget = 0;
    // Starting from the measured rudder avoids a jump of the command.
    s.m_weatherHelm = std::isfinite(in.rudder) ? in.rudder : 0;
    s.m_headingError = 0;
}

bool Steering::lawB(SteeringState& s, const Measurements& in, const LawParams& p, const GuidanceSettings& g,
                    float headingTarget, bool engaged, float dt)
{
    const float previousTarget = s.m_rudderTarget;
    const Limits l = guidanceLimits(p, g, in.boatspeed);
    const float k = l.k;
    if (engaged) {
        // Taken relative to the target, so a new target appears as an offset that guide then works
        // off gradually.
        float x = MathUtils::modulo180(s.m_headingGuid - headingTarget);
        float v = s.m_yawRateTarget;
        guide(l.rMax, l.aMax, dt, x, v);
        s.m_headingGuid = headingTarget + x;
        s.m_yawRateTarget = v;
    } else {
        s.m_headingGuid = headingTarget;
        s.m_yawRateTarget = 0;
    }
    const float G = reactivityArray[performanceMode(p.performanceMode) - 1];
    const float e = MathUtils::modulo180(s.m_headingGuid - in.heading);
    s.m_headingError = e;
    if (engaged) {
        // k * damping is 0.3 at any speed, so f is 1.3 and kp comes to 7.8 * G divided by the
        // speed in m/s: about 1.5 at 10 knots in mode 3.
        const float damping = 0.3f / k;
        const float f = 1 + k * damping;
        const float kp = G * (5 / g.leverArm) * 6 / 5 * f / k;
        const float P = kp * e + (s.m_yawRateTarget - in.yawRate) * damping;
        const float dI = kp * kp * k / (4 * f) * 0.5555555f * e * dt;
        // The integral stops while the command would pass the limit.
        if (std::fabs(P + s.m_weatherHelm + dI) <= p.rudderLimit)
            s.m_weatherHelm += dI;
        // The first term is the rudder that should by itself hold the planned yaw rate; P and the
        // helm correct what remains.
        s.m_rudderTarget = clampAbs(s.m_yawRateTarget / k + P + s.m_weatherHelm, p.rudderLimit);
    } else {
        s.m_rudderTarget = 0;
        // While disengaged the helm follows the measured rudder, so engaging starts from where the
        // rudder is.
        s.m_weatherHelm = in.rudder;
    }
    if (finite(s))
        return true;
    resetLawB(s, in, headingTarget);
    s.m_rudderTarget = std::isfinite(previousTarget) ? previousTarget : 0;
    return false;
}

} // namespace h5000
