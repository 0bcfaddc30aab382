#include "nodes/anti_capsize/AntiCapsizeRun.h"

#include <cmath>

namespace AntiCapsize {

const char* colour(int status)
{
    switch (status) {
    case RUNNING: return "lime";
    case NO_TWA: return "orange";
    case INPUT_ERROR: return "red";
    default: return "dimgray";
    }
}

Result Run::evaluate(const Inputs& in)
{
    const size_t ranges = in.thresholds.size();
    const bool twaKnown = !std::isnan(in.twa);

    // Range: the selector, or the first limit the TWA's magnitude reaches.
    if (uint8_t(in.rangeSelector) != 0) {
        m_rangeId = uint8_t(in.rangeSelector);
    } else if (twaKnown && in.limits.size() >= 2) {
        const float magnitude = std::fabs(in.twa);
        for (size_t i = 1; i < in.limits.size(); ++i) {
            if (float(in.limits[i]) >= magnitude) {
                m_rangeId = uint8_t(i);
                break;
            }
        }
    }
    // Tack: the selector, or the side the wind comes from.
    if (in.tackSelector != 0)
        m_tackId = uint8_t(in.tackSelector);
    else if (twaKnown)
        m_tackId = in.twa < 0 ? PORT : STARBOARD;

    // A range number the configuration does not have (a list shorter than the
    // limits, or a selector past it) is no range at all.
    const bool rangeUsable = m_rangeId >= 1 && m_rangeId <= ranges;

    Result r;
    std::string errors;
    if (std::isnan(in.monitored)) {
        r.errorStatus |= MONITORED_MISSING;
        errors += "\"Monitored Data\" input error. ";
    }
    if (!rangeUsable) {
        r.errorStatus |= NO_RANGE;
        errors += "No TWA Range selected. ";
    }
    if (m_tackId == NO_TACK_YET) {
        r.errorStatus |= NO_TACK;
        errors += "No Tack selected. ";
    }

    if (r.errorStatus != 0) {
        r.status = INPUT_ERROR;
        r.verdict = NodeVerdict::Error;
        r.reason = errors;
    } else if (!twaKnown) {
        r.status = NO_TWA;
        r.verdict = NodeVerdict::Warning;
        r.reason = "\"TWA\" input error";
    } else {
        r.status = RUNNING;
        r.verdict = NodeVerdict::Operational;
    }
    // Switched off, the function reports itself off; the node state above
    // still tells what is missing.
    if (!in.on)
        r.status = OFF;

    r.actuators.assign(m_settings.actuators, false);
    r.rangeStatus.assign(ranges, OFF);
    const bool active = r.status == RUNNING || r.status == NO_TWA;
    if (active && rangeUsable) {
        const float x = m_settings.absoluteValue ? std::fabs(in.monitored) : in.monitored;
        bool any = false;
        for (const Threshold& t : in.thresholds[m_rangeId - 1]) {
            // Comparisons with a value that is not a number are false.
            const bool passed = (m_settings.comparisonSign == AT_OR_ABOVE && x >= t.value) ||
                                (m_settings.comparisonSign == AT_OR_BELOW && x <= t.value);
            if (!passed)
                continue;
            const uint8_t actuator = m_tackId == PORT ? t.portActuator : m_tackId == STARBOARD ? t.stbdActuator : 0;
            if (actuator >= 1 && actuator <= m_settings.actuators) {
                r.actuators[actuator - 1] = true;
                any = true;
            }
        }
        r.rangeStatus[m_rangeId - 1] = any ? NO_TWA : RUNNING;
    }
    return r;
}

} // namespace AntiCapsize
