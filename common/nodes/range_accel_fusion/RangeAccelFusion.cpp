/*
 * Carries a distance, its rate of change and their covariance from step to step. Process drives
 * each step: it adds the acceleration to the window, takes the median, then calls InitFilter at
 * the first usable median and Fuse from then on. Init has to come before the first step, because
 * its variances enter the covariance and the final test in Process.
 */
#include "nodes/range_accel_fusion/RangeAccelFusion.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace {

using Mat2 = RangeAccelFusion::Mat2;

Mat2 mult(const Mat2& a, const Mat2& b)
{
    Mat2 r{};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j];
    return r;
}

Mat2 transpose(const Mat2& a)
{
    return Mat2{{{{a[0][0], a[1][0]}}, {{a[0][1], a[1][1]}}}};
}

} // namespace

void RangeAccelFusion::Init(float coVarErrSonic, float coVarErrAccel, float worldAccelZFilterDuration)
{
    m_coVarErrSonic = coVarErrSonic;
    m_coVarErrAccel = coVarErrAccel;
    m_worldAccelZFilterDuration = worldAccelZFilterDuration;
}

void RangeAccelFusion::UpdateWorldAccelZs(double time)
{
    m_worldAccelZs.push(time, m_worldAccelZ, m_worldAccelZFilterDuration);
}

float RangeAccelFusion::InitFilter(float, float sonicDistance)
{
    // A first range starts with variance R, which passes the test at the end of Process at once.
    // Without one the distance starts at 0 with variance 1000, so for an R below that the result
    // is held back until a range corrects it.
    if (!std::isnan(sonicDistance)) {
        m_prevEstX = {{sonicDistance, 0}};
        m_prevP = Mat2{{{{m_coVarErrSonic, 0}}, {{0, 1000}}}};
        m_sonicPrevValidRange = sonicDistance;
    } else {
        m_prevEstX = {{0, 0}};
        m_prevP = Mat2{{{{1000, 0}}, {{0, 1000}}}};
        m_sonicPrevValidRange = 0;
    }
    return m_prevEstX[0];
}

float RangeAccelFusion::Fuse(double deltaTime, float accel, float range)
{
    try {
        const float dt = float(deltaTime);
        const Mat2 A{{{{1, dt}}, {{0, 1}}}};
        const float b0 = 0.5f * dt * dt, b1 = dt;
        const Vec2 x{{m_prevEstX[0] + dt * m_prevEstX[1] + b0 * accel, m_prevEstX[1] + b1 * accel}};
        // The uncertain rate widens the distance variance: with dt 0.1, a rate variance of 1000
        // and no cross terms, p[0][0] grows by 0.1 * 0.1 * 1000 = 10.
        Mat2 p = mult(mult(A, m_prevP), transpose(A));
        p[0][0] += m_coVarErrAccel * b0 * b0;
        p[0][1] += m_coVarErrAccel * b0 * b1;
        p[1][0] += m_coVarErrAccel * b0 * b1;
        p[1][1] += m_coVarErrAccel * b1 * b1;
        Vec2 est = x;
        // A range repeated from the last step is the same measurement.
        if (!std::isnan(range) && range != m_sonicPrevValidRange) {
            m_sonicPrevValidRange = range;
            const float s = p[0][0] + m_coVarErrSonic;
            // With p[0][0] = 3 and R = 1, s is 4 and k[0] is 0.75: a range 2 above the projection
            // moves the distance up by 1.5 and leaves a variance of 0.75.
            const Vec2 k{{p[0][0] / s, p[1][0] / s}};
            const float innovation = range - x[0];
            est = {{x[0] + k[0] * innovation, x[1] + k[1] * innovation}};
            const Mat2 ikh{{{{1 - k[0], 0}}, {{-k[1], 1}}}};
            const float p00 = p[0][0];
            p = mult(ikh, p);
            // The same as (1 - k0) p00, below the range's own variance.
            // That product loses its precision once p00 is large (1 - k0
            // then has few significant bits) and may round above it: the
            // fused range would then count as not converged, be dropped and
            // never be used again.
            p[0][0] = std::min(p00 * (m_coVarErrSonic / s), m_coVarErrSonic);
        }
        m_prevEstX = est;
        m_prevP = p;
        return est[0];
    } catch (const std::exception&) {
        return std::numeric_limits<float>::quiet_NaN();
    }
}

bool RangeAccelFusion::Process(double time, float worldAccelZ, float rangeReading, const std::string&)
{
    m_worldAccelZ = worldAccelZ;
    m_time = time;
    UpdateWorldAccelZs(m_time);
    m_worldAccelZFiltered = aUtilities::GetStatMedian(m_worldAccelZs.values());
    bool status = false;
    if (!std::isnan(m_worldAccelZFiltered.value)) {
        if (!m_started) {
            m_rangeReadingPredicted = InitFilter(m_worldAccelZFiltered.value, rangeReading);
            m_started = true;
        } else {
            m_rangeReadingPredicted = Fuse(m_time - m_prevTime, m_worldAccelZFiltered.value, rangeReading);
        }
        status = true;
    } else if (!std::isnan(rangeReading)) {
        m_rangeReadingPredicted = rangeReading;
        status = true;
    }
    m_prevTime = m_time;
    // Steps without a new range let the variance grow past R, so a started filter can fail here
    // again. Equality passes, which the clamp in Fuse relies on.
    if (m_started && m_prevP[0][0] > m_coVarErrSonic) {
        m_rangeReadingPredicted = rangeReading;
        status = false;
    }
    return status;
}
