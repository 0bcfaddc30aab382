// The timer cycle of "regulation_performance": target and sector, state
// texts, filters, the regulation law with its limits, the targets that follow
// the boat, alarms and the three outputs.

#include "nodes/pilot_overlay/NodeRegulationPerformance.h"

#include "nodes/NodeData.h"
#include "nodes/UcDataValue.h"
#include "utils/math/MathUtils.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float RAD_TO_DEG = 57.29578f;
constexpr float KNOTS_TO_MS = 0.5144445f;
// Floor for the smoothing time of the rate filters. An anticipation of 0 would otherwise leave the
// derivative with no smoothing, since that time is a quarter of the anticipation.
constexpr float MIN_DERIVATIVE_TIME = 0.1f;
// The search for the shortest integral time starts here, so the anti-windup works with 100 s at
// most, even when the crew sets longer times.
constexpr float MAX_INTEGRAL_TIME = 100.0f;

bool isNumber(float x) { return !std::isnan(x); }

// Reset after a NaN so that the next update starts from steady state again.
void resetOnNan(NodeRegulationPerformance::Filter& f)
{
    if (std::isnan(f.getOutput()))
        f.reset();
}

} // namespace

// The order matters. The tack is taken from the target, the sector from the target and tack, the
// range from the sector, and the filters pick their time constant by range. Limits must be
// computed before the alarms, and everything before the outputs. The three change flags live for a
// single cycle: they are raised by an input or an update step, read by updateSector() and
// sendControl(), and cleared at the very end.
void NodeRegulationPerformance::cycle()
{
    updateTwaUserTarget();
    updateTackSign();
    updateSector();
    updateRange();
    updateNodeState();
    updateFilters();
    if (m_activated) {
        if (activationConditionsRespected())
            regulation();
        else
            deactivate();
    }
    followTargets();
    manageAlarm(m_t_alarmTWATg, m_alarmTWALimit, m_onTWALimit);
    manageAlarm(m_t_alarmOffset, m_alarmOffsetLimit, m_onOffsetLimit);
    sendControl();
    sendVariables();
    // Sends the dashboard copy at no more than 5 Hz. At 20 Hz the counter reaches 4 (5 * 4 >= 20),
    // so each fourth cycle sends; at 5 Hz each cycle does. The increment after the reset makes the
    // count restart at 1.
    if (5.0f * float(m_paramCycleCounter) >= m_frequency) {
        m_paramCycleCounter = 0;
        sendParameters();
    }
    ++m_paramCycleCounter;
    m_changeTWASector = m_changeTackSign = m_changeUserTarget = false;
}

// Brings both pilot modes to one quantity, a signed true-wind angle. With a heading target it is
// the wind direction minus the heading: wind from 10 and heading 330 give -320, wrapped to 40, so
// starboard. In another mode, or in heading mode without a wind direction, the target is NaN, and
// the steps below test for that.
void NodeRegulationPerformance::updateTwaUserTarget()
{
    if (m_mode == "TrueWind")
        m_TWAUserTarget = m_userTarget;
    else if (m_mode == "Heading")
        m_TWAUserTarget = MathUtils::modulo180(m_twd - m_userTarget);
    else
        m_TWAUserTarget = NAN;
}

void NodeRegulationPerformance::updateTackSign()
{
    int8_t tack = 0;
    // 1 forces port and 2 starboard, while 0 takes the side from the target or, failing that, from
    // the measured wind angle. An angle of exactly 0 counts as starboard. With neither angle known
    // the tack is 0, which updateNodeState() reports as an error.
    switch (ucInt(TACK_SELECTED)) {
    case 1:
        tack = -1;
        break;
    case 2:
        tack = 1;
        break;
    case 0: {
        const float twa = isNumber(m_TWAUserTarget) ? m_TWAUserTarget : m_twa;
        if (isNumber(twa))
            tack = twa < 0 ? -1 : 1;
        break;
    }
    default:
        break;
    }
    // Signed values change meaning with the tack, so the regulation may not carry on across a
    // change. deactivate() runs while the member still holds the former tack.
    if (tack != m_tackSign) {
        deactivate();
        m_changeTackSign = true;
    }
    m_tackSign = tack;
}

// The sector packs tack and range in one number: 1 upwind, 2 downwind, negative on port, 0 for
// none. With limits 40, 90 and 160, a target of -120 on port gives -2, while a target of 30 lies
// below the window and gives 0. An angle equal to the middle limit counts as upwind. A range
// forced on the dashboard skips the window and just takes the tack's sign.
void NodeRegulationPerformance::updateSector()
{
    const int r = ucInt(TWA_RANGE_SELECTED);
    int8_t sector = 0;
    if (r != 0) {
        sector = int8_t(m_tackSign * r);
    } else {
        // In heading mode the target angle moves with the wind direction, so an active regulation
        // would drop out whenever a shift carried it over a limit. The sector is therefore held
        // until the pilot's target itself changes.
        const float a = std::fabs(m_TWAUserTarget);
        if (std::isnan(a))
            sector = 0;
        else if (m_activated && m_mode == "Heading" && !m_changeUserTarget)
            sector = m_TWAsector; // the heading holds; the wind may shift
        else if (a >= float(ucInt(TWA_MIN)) && a <= float(ucInt(TWA_LIMIT_UPDW)))
            sector = m_tackSign;
        else if (a > float(ucInt(TWA_LIMIT_UPDW)) && a <= float(ucInt(TWA_MAX)))
            sector = int8_t(2 * m_tackSign);
    }
    if (sector != m_TWAsector) {
        deactivate();
        m_changeTWASector = true;
    }
    m_TWAsector = sector;
}

// The range is the sector without its sign. With no sector it still follows the target or the
// measured wind angle, so that filters and the parameters output have a range to work with; when
// neither is known the last range stays. regulation() looks at the sector instead, so a range
// found this way does not make it act.
void NodeRegulationPerformance::updateRange()
{
    if (m_TWAsector != 0) {
        m_twaRangeId = int8_t(std::abs(m_TWAsector));
        return;
    }
    const float v = isNumber(m_TWAUserTarget) ? m_TWAUserTarget : m_twa;
    if (isNumber(v))
        m_twaRangeId = std::fabs(v) <= float(ucInt(TWA_LIMIT_UPDW)) ? 1 : 2;
}

// Errors take precedence: while one stands, the warnings gathered in the same cycle are not shown.
// A missing roll rate or acceleration matters only when its source is 0, the measured one; with
// source 1 the rate is derived from heel or boat speed, whose own absence is already reported.
void NodeRegulationPerformance::updateNodeState()
{
    std::string errors, warnings;
    if (m_mode == "Unkn")
        errors += "\"PilotOverlay Status\" input error. ";
    if (m_twaRangeId == 0)
        errors += "No TWA Range selected. ";
    if (m_tackSign == 0)
        errors += "No Tack selected. ";
    if (std::isnan(m_twa))
        warnings += "\"TWA\" input error. ";
    if (std::isnan(m_twd))
        warnings += "\"TWD\" input error. ";
    if (std::isnan(m_awa))
        warnings += "\"AWA\" input error. ";
    if (std::isnan(m_heel))
        warnings += "\"Heel\" input error. ";
    if (std::isnan(m_rollRate) && m_rollRateSource == 0)
        warnings += "\"RollRate\" input error. ";
    if (std::isnan(m_boatSpeed))
        warnings += "\"BoatSpeed\" input error. ";
    if (std::isnan(m_boatAcc) && m_boatAccSource == 0)
        warnings += "\"BoatAcceleration\" input error. ";
    if (!errors.empty())
        setState(ERROR, errors, false);
    else if (!warnings.empty())
        setState(WARNING, warnings, false);
    else
        setState(OPERATIONAL, "", false);
}

void NodeRegulationPerformance::updateFilters()
{
    // The two components form one vector, so a NaN in either resets both. Resetting just one would
    // combine a fresh component with an old one and turn the damped angle.
    if (std::isnan(m_awaDamp_x.getOutput()) || std::isnan(m_awaDamp_y.getOutput())) {
        m_awaDamp_x.reset();
        m_awaDamp_y.reset();
    }
    // Smoothed as a unit vector, so that a wind across the bow (-179 / 179)
    // does not average to 0.
    m_awaDamp_x.update(std::cos(m_awa * DEG_TO_RAD));
    m_awaDamp_y.update(std::sin(m_awa * DEG_TO_RAD));
    m_awaDamp = std::atan2(m_awaDamp_y.getOutput(), m_awaDamp_x.getOutput()) * RAD_TO_DEG;

    resetOnNan(m_awaRateDamp);
    // Unwrapped, so that the rate does not jump by 360 across the bow.
    const float unwrapped = m_awa_old + MathUtils::modulo180(m_awa - m_awa_old);
    // Holds a continuous angle that may go beyond 180: from 179, a new reading of -179 adds 2 and
    // gives 181. Subtracting neighbouring values then yields the true turn. After a NaN the count
    // starts again from 0.
    m_awa_old = std::isnan(unwrapped) ? 0.0f : unwrapped;
    // Without an AWA the rate is unknown, as for heel and speed: fed the 0
    // the unwrapping restarts from, the filter would read the return of the
    // AWA as a jump of tens of degrees in one cycle and kick the offset.
    filterDerivative(m_awaRateDamp, NAN, std::isnan(unwrapped) ? NAN : m_awa_old,
                     ucFloat(rangeIndex(AWA, 0, ANTICIP_TIME)), ucFloat(rangeIndex(AWA, 1, ANTICIP_TIME)), true);

    resetOnNan(m_heelDamp);
    m_heelDamp.update(m_heel);
    resetOnNan(m_rollRateDamp);
    // The measured rate is used unless the source is 1, in which case the rate is derived from the
    // heel itself. The boat speed and its acceleration below work the same way; the apparent wind
    // angle has no measured rate and is always derived.
    filterDerivative(m_rollRateDamp, m_rollRate, m_heel, ucFloat(rangeIndex(HEEL, 0, ANTICIP_TIME)),
                     ucFloat(rangeIndex(HEEL, 1, ANTICIP_TIME)), m_rollRateSource == 1);

    resetOnNan(m_boatSpeedDamp);
    m_boatSpeedDamp.update(m_boatSpeed);
    resetOnNan(m_boatAccDamp);
    filterDerivative(m_boatAccDamp, m_boatAcc, m_boatSpeed, ucFloat(rangeIndex(SPEED, 0, ANTICIP_TIME)),
                     ucFloat(rangeIndex(SPEED, 1, ANTICIP_TIME)), m_boatAccSource == 1);
}

// Sets the coefficients of a first-order filter with time constant t, discretised by the bilinear
// transform at the cycle frequency, then feeds it one sample. With `derive` it differentiates and
// smooths `signal`; otherwise it just smooths `measuredRate`. Both branches place the same pole,
// so either source gives a rate with the same lag.
void NodeRegulationPerformance::filterDerivative(Filter& filter, float measuredRate, float signal, float anticipUp,
                                                 float anticipDw, bool derive)
{
    // Recomputed every cycle, so that a new anticipation time applies at once.
    float t = 0.25f * (m_twaRangeId == 1 ? anticipUp : anticipDw);
    // Written as a negated comparison so that a NaN anticipation time also ends up at the floor.
    if (!(t >= MIN_DERIVATIVE_TIME))
        t = MIN_DERIVATIVE_TIME;
    const float f = m_frequency;
    if (derive) {
        // Half a sample period. At 10 Hz with t = 0.5 s, h is 0.05, the numerator is 1/0.55 = 1.82
        // and its negative, and the pole is 0.45/0.55 = 0.82. A constant signal gives a rate of 0,
        // because the two numerator terms cancel.
        const float h = 1.0f / (2.0f * f);
        filter.setNumCoef(0, 1.0f / (t + h));
        filter.setNumCoef(1, -1.0f / (t + h));
        filter.setDenCoef(1, (t - h) / (t + h));
        filter.update(signal);
    } else {
        // For the same 10 Hz and 0.5 s, d is 11: both numerator terms are 1/11 and the pole is
        // 9/11 = 0.82, as in the other branch.
        const float d = 2.0f * t * f + 1.0f;
        filter.setNumCoef(0, 1.0f / d);
        filter.setNumCoef(1, 1.0f / d);
        filter.setDenCoef(1, (2.0f * t * f - 1.0f) / d);
        filter.update(measuredRate);
    }
}

// Computes the offset in a tack-free sense: positive opens the true-wind angle (bear away),
// negative closes it (luff). Each term refreshes its own contribution and may add to the shared
// integral; the sum is then limited, and antiWindup() feeds back what the limits cut off. Without
// a sector nothing is touched and the last offset stays.
void NodeRegulationPerformance::regulation()
{
    const int sector = std::abs(m_TWAsector);
    if (sector != 1 && sector != 2)
        return;
    const int slot = sector - 1; // 0 upwind, 1 downwind
    const uint8_t twaLow = uint8_t(ucInt(slot == 0 ? TWA_MIN : TWA_LIMIT_UPDW));
    const uint8_t twaHigh = uint8_t(ucInt(slot == 0 ? TWA_LIMIT_UPDW : TWA_MAX));
    const float tack = float(m_tackSign);

    struct TermInput {
        Term term;
        float measurement, rate;
        float* contribution;
    };
    // Signs are arranged so that both tacks look alike. An apparent angle of -30 on port becomes
    // 30, and a heel of -20 on starboard or +20 on port becomes 20. The rates take the same signs
    // as their measurements, otherwise the anticipation would work backwards. Boat speed has no
    // side.
    const TermInput terms[TERM_COUNT] = {
        {AWA, tack * m_awa, tack * m_awaRateDamp.getOutput(), &m_awa_P_D},
        {HEEL, -tack * m_heel, -tack * m_rollRateDamp.getOutput(), &m_heel_P_D},
        {SPEED, m_boatSpeed, m_boatAccDamp.getOutput(), &m_speed_P_D},
    };
    float hist[TERM_COUNT], anticip[TERM_COUNT];
    for (const TermInput& t : terms) {
        const bool on = ucBool(termIndex(t.term, REGULATION_ON));
        const float target = ucFloat(termIndex(t.term, TARGET));
        hist[t.term] = float(ucInt(rangeIndex(t.term, slot, HIST_TIME)));
        anticip[t.term] = ucFloat(rangeIndex(t.term, slot, ANTICIP_TIME));
        // A history time of 0 drops out of both the sum and the minimum in antiWindup(), and an
        // anticipation of 1 equals the starting value of its maximum, so a switched-off term
        // cannot alter the tracking time.
        if (!on) {
            // Counted as without integral action by the anti-windup.
            hist[t.term] = 0;
            anticip[t.term] = 1;
        }
        if (!on || !isNumber(target) || !isNumber(t.measurement) || !isNumber(t.rate))
            continue; // keeps its last contribution
        float luff = ucFloat(rangeIndex(t.term, slot, LUFF_GAIN));
        float bear = ucFloat(rangeIndex(t.term, slot, BEAR_GAIN));
        // Downwind, more heel or speed asks to bear away rather than luff.
        if (t.term != AWA && slot == 1) {
            // Gains are swapped and negated, which turns the correction round. Heel 5 degrees
            // beyond its deadband is an error of -5: with both gains at 2 it gives -10 upwind, a
            // luff, but -5 * -2 = +10 downwind, a bear-away. The saved copy is needed because the
            // first assignment overwrites the luff gain.
            const float l = luff;
            luff = -bear;
            bear = -l;
        }
        *t.contribution = pidController(target, t.measurement, t.rate, ucFloat(rangeIndex(t.term, slot, DEADBAND_INF)),
                                        ucFloat(rangeIndex(t.term, slot, DEADBAND_SUP)), luff, bear, hist[t.term],
                                        anticip[t.term]);
    }
    // m_I already contains this cycle's additions from pidController(), so the limits act on the
    // full demand.
    const float sum = ((m_awa_P_D + m_heel_P_D) + m_speed_P_D) + m_I;
    const int8_t offsetMin = int8_t(ucInt(slot == 0 ? OFFSET_MIN_UP : OFFSET_MIN_DW));
    const int8_t offsetMax = int8_t(ucInt(slot == 0 ? OFFSET_MAX_UP : OFFSET_MAX_DW));
    const float limited = limitations(sum, offsetMin, offsetMax, twaLow, twaHigh);
    antiWindup(limited, sum, hist, anticip);
    m_offset = limited;
}

namespace {

// The error measured from the nearest edge of the deadband; 0 inside it.
bool outsideDeadband(float error, float dbInf, float dbSup, float& fromEdge)
{
    // x is measurement minus target, the sense in which the two edges are set. With edges -2 and
    // 3, a measurement 5 above target has error -5 and returns -5 + 3 = -2; one 3 below returns 3
    // - 2 = 1. Counting from the edge makes the correction start at 0 there instead of jumping.
    // Inside the band `fromEdge` is left unwritten, so callers use it only after a true result.
    const float x = -error;
    if (x > dbSup)
        fromEdge = error + dbSup;
    else if (x < dbInf)
        fromEdge = error + dbInf;
    else
        return false;
    return true;
}

} // namespace

float NodeRegulationPerformance::pidController(float target, float measurement, float rate, float dbInf, float dbSup,
                                               float luffGain, float bearGain, float histTime, float anticipTime)
{
    float contribution = 0;
    float e = 0;
    if (outsideDeadband(target - (measurement + rate * anticipTime), dbInf, dbSup, e))
        contribution = e < 0 ? e * luffGain : e * bearGain;
    // The integral uses the present error without anticipation, so a passing rate does not
    // accumulate. A steady correction of 2 with a history time of 10 s at 10 Hz adds 0.02 per
    // cycle and so reaches 2 after 10 s. A history time of 0 switches the integral off and also
    // avoids dividing by zero.
    if (outsideDeadband(target - measurement, dbInf, dbSup, e)) {
        const float g = e < 0 ? e * luffGain : e * bearGain;
        if (histTime != 0)
            m_I += g / (histTime * m_frequency);
    }
    return contribution;
}

// Limits the offset twice, first to its own range, then so that offset plus target angle stays in
// the window. With target 85, range -5 to 10 and window 40 to 90, an offset of 12 becomes 10, then
// 5 because 95 exceeds 90. A target already outside the window can push the offset past its own
// range. With a NaN target the window comparisons fail and only the offset range applies.
float NodeRegulationPerformance::limitations(float offset, int8_t offsetMin, int8_t offsetMax, uint8_t twaLow,
                                             uint8_t twaHigh)
{
    const float a = std::fabs(m_TWAUserTarget);
    const float oMin = float(offsetMin), oMax = float(offsetMax);
    const float low = float(twaLow), high = float(twaHigh);
    float o = offset;
    if (offset >= oMax)
        o = oMax;
    else if (offset <= oMin)
        o = oMin;
    const float s = o + a;
    // The TWA window wins over the offset range.
    if (s >= high)
        o = high - a;
    else if (s <= low)
        o = low - a;
    // The offset flag looks at the final offset, the angle flag at the sum before the window cut
    // it. In the example above only the angle flag is set, since 5 is below the offset maximum of
    // 10.
    m_onOffsetLimit = o >= oMax || o <= oMin;
    m_onTWALimit = s >= high || s <= low;
    return o;
}

void NodeRegulationPerformance::antiWindup(float limited, float sum, const float hist[TERM_COUNT],
                                           const float anticip[TERM_COUNT])
{
    // Takes the shortest non-zero history time and the longest anticipation, the latter never
    // below 1 s. With 16 s and 1 s the tracking time is 4 s: a sum cut by 4 at 10 Hz lowers the
    // integral by 0.1 per cycle. When nothing was limited the difference is 0 and the integral
    // stays as it is.
    float ti = MAX_INTEGRAL_TIME, td = 1.0f, total = 0;
    for (int k = 0; k < TERM_COUNT; ++k) {
        total += hist[k];
        if (hist[k] != 0)
            ti = std::min(ti, hist[k]);
        td = std::max(td, anticip[k]);
    }
    if (total == 0)
        return;
    // Back-calculation, tracking time sqrt(Ti.Td).
    m_I += (limited - sum) / (std::sqrt(ti * td) * m_frequency);
}

// Keeps the targets of terms that are not regulating equal to the damped measurements, so that a
// term starts from a small error instead of a jump. A regulating term keeps the crew's target
// unless that is NaN, which is then replaced. Being called after regulation(), a new target takes
// effect in the next cycle.
void NodeRegulationPerformance::followTargets()
{
    if (m_managedState == "paused" || m_managedState == "on")
        return;
    const float measured[TERM_COUNT] = {std::fabs(m_awaDamp), -float(m_tackSign) * m_heelDamp.getOutput(),
                                        m_boatSpeedDamp.getOutput()};
    for (int k = 0; k < TERM_COUNT; ++k) {
        UcDataValue* target = m_uc[termIndex(Term(k), TARGET)];
        if (m_activated && ucBool(termIndex(Term(k), REGULATION_ON)) && isNumber(target->asFloat()))
            continue;
        // A missing measurement leaves the last target rather than none.
        if (isNumber(measured[k]))
            target->setVal(measured[k]);
    }
}

// Raises the alarm once the limit has been held without a break for longer than m_alarmTimer
// seconds; a single cycle off the limit starts the count again. Past the delay the timer is pinned
// 1 s above it, which keeps the alarm on without letting the count grow.
void NodeRegulationPerformance::manageAlarm(float& timer, bool& alarm, bool onLimit) const
{
    if (!onLimit) {
        timer = 0;
        alarm = false;
        return;
    }
    timer += 1.0f / m_frequency;
    if (timer > m_alarmTimer) {
        alarm = true;
        timer = m_alarmTimer + 1.0f;
    } else {
        alarm = false;
    }
}

void NodeRegulationPerformance::sendControl()
{
    NodeData& out = m_nodeData[CONTROL_OUTPUT];
    // A TWA offset is a heading offset of the opposite sign.
    const float s = m_mode == "Heading" ? -float(m_tackSign) : float(m_tackSign);
    // A bear-away of 5 on starboard in heading mode goes out as -5: the heading drops by 5 and the
    // wind angle opens by 5. On port in true-wind mode it is also -5, because angles there are
    // negative.
    out["Offset"] = m_offset * s;
    // An active regulation always asks for "active". Otherwise a tack or sector change asks for
    // "off" during the cycle in which it happened, even when the activation conditions hold, and
    // "on" can follow from the next cycle.
    const char* required = "on";
    if (m_activated)
        required = "active";
    else if (!activationConditionsRespected() || m_changeTWASector || m_changeTackSign)
        required = "off";
    out["RequiredState"] = required;
    send(&out, CONTROL_OUTPUT);
}

void NodeRegulationPerformance::sendVariables()
{
    NodeData& out = m_nodeData[VARIABLES_OUTPUT];
    const float tack = float(m_tackSign);
    out["AwaSigned"] = tack * m_awa;
    out["HeelSigned"] = -tack * m_heel;
    out["BoatSpeed"] = m_boatSpeed;
    out["AwaRateDampSigned"] = tack * m_awaRateDamp.getOutput();
    out["RollRateDampSigned"] = -tack * m_rollRateDamp.getOutput();
    out["BoatAccDamp"] = m_boatAccDamp.getOutput() * KNOTS_TO_MS;
    out["AwaError"] = ucFloat(termIndex(AWA, TARGET)) - tack * m_awa;
    // The plus sign is the error rule itself: the signed heel is -tack * heel, so subtracting it
    // from the target adds tack * heel.
    out["HeelError"] = ucFloat(termIndex(HEEL, TARGET)) + tack * m_heel;
    out["SpeedError"] = ucFloat(termIndex(SPEED, TARGET)) - m_boatSpeed;
    out["TWAUserTarget"] = m_TWAUserTarget;
    out["TackSign"] = int32_t(m_tackSign);
    out["TwaRangeId"] = int32_t(m_twaRangeId);
    out["ActivationConditions"] = activationConditionsRespected();
    out["Activated"] = m_activated;
    out["OffsetSigned"] = m_offset;
    out["TWACorrectedTarget"] = m_TWAUserTarget + tack * m_offset;
    out["Offset_Awa"] = m_awa_P_D;
    out["Offset_Heel"] = m_heel_P_D;
    out["Offset_Speed"] = m_speed_P_D;
    out["Offset_Historic"] = m_I;
    out["OnTWALimit"] = m_onTWALimit;
    out["OnOffsetLimit"] = m_onOffsetLimit;
    out["AlarmTWALimit"] = m_alarmTWALimit;
    out["AlarmOffsetLimit"] = m_alarmOffsetLimit;
    // Bit 0 means activated; bits 1, 2 and 3 mean the apparent-wind, heel and speed terms are on.
    // With wind and speed on the value is 1 + 2 + 8 = 11. It is 0 whenever the regulation is not
    // activated, whatever the term switches say.
    int32_t status = 0;
    if (m_activated) {
        status = 1;
        for (int k = 0; k < TERM_COUNT; ++k)
            if (ucBool(termIndex(Term(k), REGULATION_ON)))
                status |= 2 << k;
    }
    out["Status"] = status;
    send(&out, VARIABLES_OUTPUT);
}

void NodeRegulationPerformance::sendParameters()
{
    // This message is kept between sends, so a value written once stays until it is cleared. That
    // is why the range pair has to be removed explicitly; clearing takes out the other values too,
    // and they are all written again below.
    NodeData& out = m_nodeData[PARAMETERS_OUTPUT];
    const bool withRange = m_twaRangeId == 1 || m_twaRangeId == 2;
    // The pair of the current range goes only while there is one.
    if (!withRange && out.has("OffsetMin"))
        out.clear();
    auto put = [&out](const std::string& name, int index) -> NodeDataValue& {
        NodeDataValue& v = out[name];
        if (v.getUnit() != parameterUnit(index))
            v.setUnit(parameterUnit(index));
        return v;
    };
    static const int GENERAL_ORDER[] = {TWA_RANGE_SELECTED, TACK_SELECTED, TWA_MIN,       TWA_LIMIT_UPDW, TWA_MAX,
                                        OFFSET_MIN_UP,      OFFSET_MAX_UP, OFFSET_MIN_DW, OFFSET_MAX_DW};
    for (int i : GENERAL_ORDER)
        put(ucName(i), i) = int32_t(ucInt(i));
    if (withRange) {
        const bool dw = m_twaRangeId == 2;
        put("OffsetMin", OFFSET_MIN_UP) = int32_t(ucInt(dw ? OFFSET_MIN_DW : OFFSET_MIN_UP));
        put("OffsetMax", OFFSET_MAX_UP) = int32_t(ucInt(dw ? OFFSET_MAX_DW : OFFSET_MAX_UP));
    }
    for (int i = GENERAL_COUNT; i < UC_COUNT; ++i) {
        NodeDataValue& v = put(ucName(i), i);
        // The first field of each block of 14 is the on/off switch, at indexes 9, 23 and 37; it
        // must be read as a boolean before the integer and float cases are considered.
        if ((i - GENERAL_COUNT) % TERM_VALUES == REGULATION_ON)
            v = ucBool(i);
        else if (integerValue(i))
            v = int32_t(ucInt(i));
        else
            v = ucFloat(i);
    }
    send(&out, PARAMETERS_OUTPUT);
}
