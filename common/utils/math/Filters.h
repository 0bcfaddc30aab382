#pragma once
// Second-order resonant low- or high-pass filter with an optional
// median-of-three pre-filter, set from a text "type,cutoff,samplingRate,resonance"
// (type: median, btwlowpass, btwhighpass, btwlowpassmedian, btwhighpassmedian;
// a resonance of sqrt(2) gives a Butterworth response).

#include "utils/math/aUtilities.h"

#include <string>

class Filters
{
public:
    // False for an unknown type or unusable numbers (missing, not positive,
    // cut-off at or above half the sampling rate); the filter is then of type
    // none and outputs 0.
    bool Init(const std::string& filtDef);
    // One step with a new sample; always true.
    bool Process(float value);
    float GetFilteredValue() const { return m_outputHistory_0; }
    aUtilities::filterType getType() const { return m_filterType; }

private:
    aUtilities::filterType m_filterType = aUtilities::filterType::none;
    float m_input = 0;
    float m_resonance = 0, m_cutOffFrequency = 0, m_samplingRate = 0;
    float m_c = 0, m_a1 = 0, m_a2 = 0, m_a3 = 0, m_b1 = 0, m_b2 = 0;
    float m_inputHistory_0 = 0, m_inputHistory_1 = 0;   // x[n-1], x[n-2]
    float m_outputHistory_0 = 0, m_outputHistory_1 = 0; // y[n-1], y[n-2]
    bool m_firstIteration = true;
};
