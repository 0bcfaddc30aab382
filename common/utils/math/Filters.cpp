/*
 * Turns a text definition into a three-sample median, a second-order recursive filter, or both
 * combined, and runs it one sample at a time. Init parses the text and computes the coefficients;
 * Process combines the new sample with the two previous inputs and outputs and then shifts these
 * histories. Init must succeed first, otherwise the type stays none and Process yields 0.
 */
#include "utils/math/Filters.h"

#include <cmath>
#include <cstdlib>
#include <limits>

using aUtilities::filterType;

namespace {

struct FilterName {
    const char* name;
    filterType type;
};

const FilterName FILTER_NAMES[] = {
    {"median", filterType::median},
    {"btwhighpass", filterType::bhp},
    {"btwlowpass", filterType::blp},
    {"btwhighpassmedian", filterType::bhpm},
    {"btwlowpassmedian", filterType::blpm},
};

// A field read with strtod; false when it holds no number or one that is not
// finite in single precision, where the filter keeps its settings.
bool readNumber(const std::string& field, double& value)
{
    const char* s = field.c_str();
    char* end = nullptr;
    // Parsing stops at the first character that does not fit, so "10abc" reads as 10.
    value = strtod(s, &end);
    return end != s && std::isfinite(value) && std::fabs(value) <= double(std::numeric_limits<float>::max());
}

float median3(float a, float b, float c)
{
    return aUtilities::GetStatMedian({a, b, c}).value;
}

} // namespace

bool Filters::Init(const std::string& filtDef)
{
    // Cleared before parsing, so a failed Init does not leave the former filter running. The
    // histories are refilled by the next sample.
    m_filterType = filterType::none;
    m_firstIteration = true;

    std::vector<std::string> fields = aUtilities::split(filtDef, ',');
    if (fields.empty())
        return false;
    filterType type = filterType::none;
    for (const FilterName& f : FILTER_NAMES)
        if (fields[0] == f.name)
            type = f.type;
    if (type == filterType::none)
        return false;
    // The median needs no numbers; further fields are ignored.
    if (type == filterType::median) {
        m_filterType = type;
        return true;
    }

    double cutoff, rate, resonance;
    if (fields.size() < 4 || !readNumber(fields[1], cutoff) || !readNumber(fields[2], rate) ||
        !readNumber(fields[3], resonance))
        return false;
    // Beyond these the recursion has no meaning or does not settle.
    if (cutoff <= 0 || rate <= 0 || resonance <= 0 || cutoff >= rate / 2)
        return false;

    const bool lowPass = type == filterType::blp || type == filterType::blpm;
    // A cut-off below half the rate keeps the angle below pi/2, so the tangent is positive and
    // finite.
    const double t = std::tan(M_PI * cutoff / rate);
    const double c = lowPass ? 1.0 / t : t;
    // For "btwlowpass,25,100,1" c is 1 and d is 1/3, giving a1, a2, a3 = 1/3, 2/3, 1/3, b1 = 0 and
    // b2 = 1/3. The a terms sum to 4/3, as does 1 + b1 + b2, so a constant input passes unchanged.
    const double d = 1.0 / (1.0 + resonance * c + c * c);
    m_cutOffFrequency = float(cutoff);
    m_samplingRate = float(rate);
    m_resonance = float(resonance);
    m_c = float(c);
    m_a1 = float(d);
    m_a2 = float(lowPass ? 2.0 * d : -2.0 * d);
    m_a3 = float(d);
    m_b1 = float(lowPass ? 2.0 * (1.0 - c * c) * d : 2.0 * (c * c - 1.0) * d);
    m_b2 = float((1.0 - resonance * c + c * c) * d);
    m_filterType = type;
    return true;
}

bool Filters::Process(float value)
{
    m_input = value;
    if (m_firstIteration) {
        // As if the first sample had been there before, so a low-pass starts at its level instead
        // of climbing from 0.
        m_inputHistory_0 = m_inputHistory_1 = value;
        m_outputHistory_0 = m_outputHistory_1 = value;
        m_firstIteration = false;
    }

    float y = 0;
    switch (m_filterType) {
    case filterType::bhp:
    case filterType::blp:
        y = m_a1 * value + m_a2 * m_inputHistory_0 + m_a3 * m_inputHistory_1 - m_b1 * m_outputHistory_0 -
            m_b2 * m_outputHistory_1;
        break;
    case filterType::median:
        // A single spike vanishes: 9 after two samples of 1 gives 1.
        y = median3(value, m_inputHistory_0, m_inputHistory_1);
        break;
    case filterType::bhpm:
    case filterType::blpm: {
        float m = median3(value, m_inputHistory_0, m_inputHistory_1);
        y = m_a1 * m + m_a2 * m_inputHistory_0 + m_a3 * m_inputHistory_1 - m_b1 * m_outputHistory_0 -
            m_b2 * m_outputHistory_1;
        break;
    }
    case filterType::none:
        y = 0;
        break;
    }

    // The older slot is filled first; the other order would put the new sample in both.
    m_inputHistory_1 = m_inputHistory_0;
    m_inputHistory_0 = value;
    m_outputHistory_1 = m_outputHistory_0;
    m_outputHistory_0 = y;
    return true;
}
