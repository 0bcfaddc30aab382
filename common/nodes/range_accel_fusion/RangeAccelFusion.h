#pragma once
// A range to the water fused with the vertical acceleration in a two-state
// Kalman filter (distance, rate of change): the acceleration, as the median
// of a time window, drives the projection; each new range (a number that
// differs from the last one fused) corrects it. Times in seconds on the
// node's step clock.

#include "utils/math/TimeWindow.h"
#include "utils/math/aUtilities.h"

#include <array>
#include <string>
#include <vector>

class RangeAccelFusion
{
public:
    using Vec2 = std::array<float, 2>;
    using Mat2 = std::array<Vec2, 2>;

    RangeAccelFusion() = default;

    // R, the process noise of the acceleration, and the median window (s).
    void Init(float coVarErrSonic, float coVarErrAccel, float worldAccelZFilterDuration);
    // One step. True when the result is the filter's estimate, or the range
    // itself while the window has no acceleration; false (the result being
    // the raw range) while the distance variance exceeds R, or with neither.
    bool Process(double time, float worldAccelZ, float rangeReading, const std::string& = std::string());
    float GetPredictedRange() const { return m_rangeReadingPredicted; }

    const Vec2& state() const { return m_prevEstX; }
    const Mat2& covariance() const { return m_prevP; }
    size_t windowSize() const { return m_worldAccelZs.size(); }

private:
    void UpdateWorldAccelZs(double time);
    float InitFilter(float verticalAccel, float sonicDistance);
    float Fuse(double deltaTime, float verticalAccel, float sonicDistance);

    bool m_started = false; // the filter has its first state
    double m_time = 0, m_prevTime = -1;
    float m_worldAccelZ = 0;
    TimeWindow m_worldAccelZs;
    float m_worldAccelZFilterDuration = 0;
    aUtilities::StatVal m_worldAccelZFiltered{0, 0};
    float m_coVarErrSonic = 0, m_coVarErrAccel = 0;
    float m_rangeReadingPredicted = 0;
    Vec2 m_prevEstX{{0, 0}};
    Mat2 m_prevP{{{{0, 0}}, {{0, 0}}}};
    float m_sonicPrevValidRange = 0;
};
