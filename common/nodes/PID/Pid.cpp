/*
 * Turns a target and a position into a bounded command, one update() per period. Gains given in
 * one of three forms are checked, then kept as Kp, Ki and Kd, and setting them redesigns the
 * filter that derives the rate from the position. update() works out the errors, the deadband
 * coefficient, the actions, their sum and the limited output in that order. The sum and saturation
 * flags left by one step feed the anti-windup of the next.
 */
#include "nodes/PID/Pid.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/math/MathUtils.h"

#include <cmath>
#include <cstdio>

namespace {

bool finite3(float a, float b, float c)
{
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

} // namespace

// ---- PidGains ----

void PidGains::setPidActions(bool isP, bool isI, bool isD)
{
    m_isP = isP;
    m_isI = isI;
    m_isD = isD;
}

// Only the gains of existing actions are checked, so a PI regulator accepts kd = 0.
bool PidGains::setParallelGains(float kp, float ki, float kd)
{
    // A gain that is not finite would poison the regulator for good.
    if ((m_isP && (kp == 0 || !std::isfinite(kp))) || (m_isI && (ki == 0 || !std::isfinite(ki))) ||
        (m_isD && (kd == 0 || !std::isfinite(kd))))
        return false;
    storeExisting(kp, ki, kd);
    return true;
}

void PidGains::storeExisting(float kp, float ki, float kd)
{
    if (m_isP)
        m_kp = kp;
    if (m_isI)
        m_ki = ki;
    if (m_isD)
        m_kd = kd;
}

void PidGains::getParallelGains(float& kp, float& ki, float& kd) const
{
    if (m_isP)
        kp = m_kp;
    if (m_isI)
        ki = m_ki;
    if (m_isD)
        kd = m_kd;
}

bool PidGains::setStandardGains(float ks, float ti, float td)
{
    if (ks == 0 || (m_isI && ti == 0) || (m_isD && td == 0))
        return false;
    // With ks = 2, ti = 4 and td = 0.5 this gives ki = 0.5 and kd = 1. An absent action keeps its
    // stored gain, and its time constant is not used.
    const float kp = ks, ki = m_isI ? ks / ti : m_ki, kd = m_isD ? ks * td : m_kd;
    if (!finite3(m_isP ? kp : 0.f, m_isI ? ki : 0.f, m_isD ? kd : 0.f))
        return false;
    storeExisting(kp, ki, kd);
    return true;
}

void PidGains::getStandardGains(float& ks, float& ti, float& td) const
{
    if (m_isP)
        ks = m_kp;
    if (m_isI) {
        ks = m_kp;
        ti = m_kp / m_ki;
    }
    if (m_isD) {
        ks = m_kp;
        td = m_kd / m_kp;
    }
}

bool PidGains::setZeroPlacementGains(float kz, float taui, float taud)
{
    // The negated comparisons also refuse a NaN time constant. taui must not be the smaller one,
    // which matches the order getZeroPlacementGains() returns.
    if (kz == 0 || (m_isI && !(taui > 0)) || (m_isD && !(taud > 0)) || (m_isI && m_isD && taui < taud))
        return false;
    if (m_isP && m_isI && m_isD) {
        // Expanding the product form: kz = 2, taui = 2 and taud = 1 give kd = 2, ki = 1 and kp = 3
        // * 2 / 2 = 3.
        const float kd = kz * taud, ki = kz / taui, kp = (taui + taud) * kz / taui;
        if (!finite3(kp, ki, kd))
            return false;
        m_kd = kd;
        m_ki = ki;
        m_kp = kp;
        return true;
    }
    return setStandardGains(kz, taui, taud);
}

bool PidGains::getZeroPlacementGains(float& kz, float& taui, float& taud) const
{
    if (m_isP && m_isI && m_isD) {
        // The time constants have the sum Kp / Ki and the product Kd / Ki, so they are the roots
        // of a quadratic. Kp = 3, Ki = 1 and Kd = 2 give r = 3 and disc = 1, hence taui = 2, taud
        // = 1 and kz = 2.
        const float r = m_kp / m_ki;
        const float disc = r * r - 4 * m_kd / m_ki;
        if (disc < 0)
            return false;
        taui = (r + std::sqrt(disc)) / 2;
        taud = (r - std::sqrt(disc)) / 2;
        kz = taui * m_ki;
        return true;
    }
    getStandardGains(kz, taui, taud);
    return true;
}

int PidGains::getZerosFreq(float& f1, float& f2) const
{
    if (m_isI && m_isD) {
        const float r = m_kp / m_ki;
        const float disc = r * r - 4 * m_kd / m_ki;
        if (disc >= 0) {
            f1 = 2 / (r + std::sqrt(disc));
            f2 = 2 / (r - std::sqrt(disc));
        } else {
            // Complex zeros have no two real frequencies; 2 / r is what both formulas above give
            // at disc = 0, so the result does not jump there.
            f1 = f2 = 2 / r;
        }
        return 2;
    }
    if (m_isI && m_isP) {
        f1 = m_ki / m_kp; // 1 / Ti
        f2 = 0;
        return 1;
    }
    if (m_isP && m_isD) {
        f1 = m_kp / m_kd; // 1 / Td
        f2 = 0;
        return 1;
    }
    f1 = f2 = 0;
    return m_isD ? 1 : 0;
}

// ---- Tunables ----

bool Tunables::setMinMax(float min, float max, float& outMin, float& outMax)
{
    // Written so that a bound that is not a number is refused too.
    if (!(max >= min))
        return false;
    outMin = min;
    outMax = max;
    return true;
}

bool Tunables::setVelFilterRatio(float ratio)
{
    if (!(ratio >= 1) || !std::isfinite(ratio))
        return false;
    m_velFilterRatio = ratio;
    return true;
}

bool Tunables::autoSetKb()
{
    float kp = 0, ki = 0, kd = 0;
    m_pidGains.getParallelGains(kp, ki, kd);
    // Ki = 4 and Kd = 9 give 6; the gain of an absent action is still the 0 set above.
    const float kb = isD() ? std::sqrt(ki * kd) : ki;
    char text[64];
    snprintf(text, sizeof text, "%f", double(kb));
    Log << "PID:  Automatic setting Kb to " << text << std::endl;
    if (!std::isfinite(kb))
        return false; // a negative product has no root: keep the previous Kb
    m_kb = kb;
    return true;
}

// ---- Pid ----

Pid::Pid(const Options& options) : m_options(options)
{
    m_tunables = Tunables(); // defaults: P, I, D at 1, Kb 1, bands -1..1, N 6, output -1..1
    resetTunables();
    if (m_options.isVelTargetFromPosDerivation)
        setPureDifference(m_posTargetToVelTarget);
    if (m_options.isI()) {
        // Trapezoidal rule: each step adds period / 2 times the sum of the new and previous
        // inputs, so a steady input of 2 at a period of 0.1 adds 0.2.
        m_integrator.setNumCoef(0, m_options.period / 2);
        m_integrator.setNumCoef(1, m_options.period / 2);
        m_integrator.setDenCoef(1, 1);
    }
}

Pid::~Pid() = default;

void Pid::setPureDifference(Filter& f)
{
    f.setNumCoef(0, 1 / m_options.period);
    f.setNumCoef(1, -1 / m_options.period);
}

void Pid::velFilterCoefs(float& b0, float& b1, float& a1) const
{
    b0 = m_velB0;
    b1 = m_velB1;
    a1 = m_velA1;
}

bool Pid::initVelFilter()
{
    if (!m_options.isVelFromPosDerivation)
        return true;
    const float T = m_options.period;
    if (!m_options.isVelocityFilter) {
        m_velB0 = 1 / T;
        m_velB1 = -1 / T;
        setPureDifference(m_posToVel);
        m_isVelFilterUsed = false;
        return true;
    }
    float f1 = 0, f2 = 0;
    const int n = m_tunables.m_pidGains.getZerosFreq(f1, f2);
    // With two zeros the corner is built on f2, the higher one for positive gains. Kp = Ki = Kd =
    // 1 give f2 = 2, and a ratio of 6 puts the corner at 12; a period of 1 only allows corners
    // below 2, so the plain difference is used.
    const float f = m_tunables.m_velFilterRatio * (n == 1 ? f1 : n == 2 ? f2 : 0.f);
    // A corner at 0 (the derivative action alone has no zero) would give
    // b0 = 0 and a1 = NaN: the command would be NaN for good. Take the plain
    // difference there, as for a corner the period cannot represent.
    if (f > 0 && std::isfinite(f) && 2 / T > f) {
        // Bilinear transform of s / (1 + s / f): f = 50 and T = 0.02 give b0 = 1 / 0.03 = 33.3 and
        // a1 = 0.01 * 33.3 = 0.33.
        const float b0 = 1 / (1 / f + T / 2);
        float a1 = (1 / f - T / 2) * b0;
        // The test 2 / T > f already implies 1 / f > T / 2, so only rounding could make a1
        // negative.
        if (a1 < 0)
            a1 = 0;
        m_velB0 = b0;
        m_velB1 = -b0;
        m_velA1 = a1;
        m_isVelFilterUsed = true;
    } else {
        m_velB0 = 1 / T;
        m_velB1 = -1 / T;
        m_velA1 = 0;
        m_isVelFilterUsed = false;
    }
    m_posToVel.setNumCoef(0, m_velB0);
    m_posToVel.setNumCoef(1, m_velB1);
    m_posToVel.setDenCoef(1, m_velA1);
    return m_isVelFilterUsed;
}

void Pid::setPosTarget(float target)
{
    m_posTarget = target;
    // This flag is shared with setPos(): the last setter called decides whether errors wrap, so
    // target and position must use the same kind of overload.
    m_isInputAngle = false;
}

void Pid::setPosTarget(float target, float range)
{
    m_posTarget = target;
    m_inputModuloRange = range;
    m_isInputAngle = true;
}

void Pid::setPos(float pos)
{
    m_pos = pos;
    m_isInputAngle = false;
}

void Pid::setPos(float pos, float range)
{
    m_pos = pos;
    m_inputModuloRange = range;
    m_isInputAngle = true;
}

void Pid::enableI(bool on)
{
    // Only a change from off to on arms the restart, so repeating enableI(true) leaves a running
    // integral alone. The next update() then starts it from the command feedback.
    if (on && !m_isIEnabled)
        m_isIToReset = true;
    m_isIEnabled = on;
}

void Pid::setIntegralAction(float value)
{
    m_extIntegralValue = value;
    m_isIToSet = true;
}

bool Pid::setParallelGains(float kp, float ki, float kd)
{
    const bool ok = m_tunables.m_pidGains.setParallelGains(kp, ki, kd);
    // The filter corner follows the controller's zeros, so new gains need a new design. The result
    // returned concerns the gains only.
    initVelFilter();
    return ok;
}

bool Pid::setStandardGains(float ks, float ti, float td)
{
    const bool ok = m_tunables.m_pidGains.setStandardGains(ks, ti, td);
    initVelFilter();
    return ok;
}

bool Pid::setZeroPlacementGains(float kz, float taui, float taud)
{
    const bool ok = m_tunables.m_pidGains.setZeroPlacementGains(kz, taui, taud);
    initVelFilter();
    return ok;
}

bool Pid::setVelFilterRatio(float ratio)
{
    const bool ok = m_tunables.setVelFilterRatio(ratio);
    initVelFilter();
    return ok;
}

float Pid::unwrap(float value, float previous) const
{
    if (!m_isInputAngle)
        return value;
    // Adds the shortest step to the running value: previous = 350, value = 10 and a range of 360
    // give 370, so the derived rate sees 20 and not -340.
    return previous + MathUtils::moduloCentered(value - previous, m_inputModuloRange);
}

void Pid::update()
{
    const Tunables& t = m_tunables;
    m_posError = m_posTarget - m_pos;
    if (m_isInputAngle)
        m_posError = MathUtils::moduloCentered(m_posError, m_inputModuloRange);

    if (m_options.isD()) {
        if (m_options.isVelFromPosDerivation) {
            m_posUnwrap = unwrap(m_pos, m_posUnwrap);
            m_posToVel.update(m_posUnwrap);
            m_vel = m_posToVel.getOutput();
        }
        if (m_options.isVelTargetFromPosDerivation) {
            m_posTargetUnwrap = unwrap(m_posTarget, m_posTargetUnwrap);
            m_posTargetToVelTarget.update(m_posTargetUnwrap);
            m_velTarget = m_posTargetToVelTarget.getOutput();
        }
        m_velError = m_velTarget - m_vel;
    }

    m_deadbandCoef = 1;
    if (m_options.isDeadband) {
        const float h = t.getErrDeadbandHalfWidth();
        if (h != 0) {
            float d = std::fabs((m_posError - t.getErrDeadbandMiddle()) / h);
            bool one = false;
            if (m_options.isD()) {
                const float hv = t.getErrDotDeadbandHalfWidth();
                // A rate band of zero width switches the whole deadband off, as a zero position
                // band does.
                if (hv == 0) {
                    one = true;
                } else {
                    const float dv = std::fabs((m_velError - t.getErrDotDeadbandMiddle()) / hv);
                    // The larger distance counts, so the actions vanish only when error and rate
                    // are both inside their bands.
                    if (dv > d)
                        d = dv;
                }
            }
            // For a band of -1..1 an error of 4 gives d = 4 and a coefficient of 0.75: the gains
            // act on 3, the part beyond the edge.
            if (!one)
                m_deadbandCoef = d <= 1 ? 0.f : (d - 1) / d;
        }
    }

    if (m_options.isP())
        m_proportionalAction = m_isPEnabled ? m_deadbandCoef * t.m_pidGains.getKp() * m_posError : 0.f;
    if (m_options.isD())
        m_derivativeAction = m_isDEnabled ? m_deadbandCoef * t.m_pidGains.getKd() * m_velError : 0.f;
    if (m_options.isI()) {
        if (!m_isIEnabled) {
            m_integralAction = 0;
        } else {
            float x = m_posError * t.m_pidGains.getKi();
            // m_pidSum is still the previous step's sum here: a sum of 5 with a feedback of 3 and
            // Kb = 1 adds -2.
            if (m_options.isBackCalculation)
                x += (m_extOutputFeedback - m_pidSum) * t.m_kb;
            x *= m_deadbandCoef;
            if (m_options.isClamping) {
                // The flags also date from the previous step and are raised only with
                // isSaturation, so clamping does nothing without it. An input leading away from
                // the limit still passes, which lets the integral unwind.
                if (m_isSaturatedMin && x < 0)
                    x = 0;
                else if (m_isSaturatedMax && x > 0)
                    x = 0;
            }
            m_integrator.update(x);
            // Both overrides come after the integrator's step so that they replace its result; if
            // both are pending, the value from setIntegralAction() wins.
            if (m_isIToReset) {
                m_integrator.setState(m_extOutputFeedback);
                m_isIToReset = false;
            }
            if (m_isIToSet) {
                m_integrator.setState(m_extIntegralValue);
                m_isIToSet = false;
            }
            m_integralAction = m_integrator.getOutput();
        }
    }

    m_pidSum = ((m_proportionalAction + m_integralAction) + m_derivativeAction) + m_feedforward;
    m_isNonFinite = !std::isfinite(m_pidSum);
    if (m_isNonFinite) {
        // An integrator holding NaN never recovers and a saturation would let
        // NaN through: restart the integral from the command actually applied
        // and keep the previous command.
        if (m_options.isI()) {
            const float restart = std::isfinite(m_extOutputFeedback) ? m_extOutputFeedback : 0.f;
            // The history goes first, since a non-finite past input would enter the next
            // trapezoid.
            m_integrator.reset();
            m_integrator.setState(restart);
            m_integralAction = restart;
        }
        // The next back-calculation reads this sum, so it must not stay non-finite.
        m_pidSum = m_output;
        return;
    }

    m_isSaturatedMin = m_isSaturatedMax = false;
    m_output = m_pidSum;
    if (m_options.isSaturation) {
        if (m_pidSum <= t.m_outputMin) {
            m_output = t.m_outputMin;
            m_isSaturatedMin = true;
        }
        if (m_pidSum >= t.m_outputMax) {
            m_output = t.m_outputMax;
            m_isSaturatedMax = true;
        }
    }
}

void Pid::resetStates()
{
    // Only the rate derivations restart; the integrator and a pending override are kept.
    if (m_options.isVelFromPosDerivation) {
        m_posUnwrap = 0;
        m_posToVel.reset();
    }
    if (m_options.isVelTargetFromPosDerivation) {
        m_posTargetUnwrap = 0;
        m_posTargetToVelTarget.reset();
    }
}

void Pid::resetTunables()
{
    // The copy comes before the filter design, which reads the gains and the ratio.
    m_tunables = m_options.initTunables;
    initVelFilter();
    resetStates();
}
