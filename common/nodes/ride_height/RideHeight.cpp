/*
 * Turns the readings of distance sensors and the boat's attitude into heights at chosen points,
 * with a slope sign for each. Init() stores the settings, resets the history and brings positions
 * into one z-up frame. Each Process() call then clips the readings, pushes them into the time
 * windows, takes the medians, rotates the offsets between points and measured water spots, and
 * averages. The slope decision comes last and depends on heights and times kept from earlier
 * calls, so times must not run backwards.
 */
#include "nodes/ride_height/RideHeight.h"

#include "utils/system/StepClock.h"

#include <cmath>
#include <limits>

using aUtilities::XYZPoint;

namespace {
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float DEG2RAD = 0.017453292f;
} // namespace

bool RideHeight::Init(float filterDuration, float sensorMinRange, float sensorMaxRange, int coordinateSystem,
                      float heightSlopeLagDuration, float heightVariationDeadband,
                      std::vector<XYZPoint> sensorsLocation, std::vector<XYZPoint> heightLocation)
{
    m_medianFilterDuration = filterDuration;
    m_minSensorRange = sensorMinRange;
    m_maxSensorRange = sensorMaxRange;
    m_heightSlopeLagDuration = heightSlopeLagDuration;
    m_heightVariationDeadband = heightVariationDeadband;
    m_sensorsLocations = std::move(sensorsLocation);
    m_heightLocations = std::move(heightLocation);
    const size_t points = m_heightLocations.size();
    m_heights.assign(points, NaN);
    m_prevHeights.assign(points, NaN);
    // The -1 is a placeholder: the first Process() call overwrites it with its own time.
    m_lastSlopeChangeTime.assign(points, -1);
    m_lastSlopeSign.assign(points, 0);
    m_heightsDerivativeSign.assign(points, 0);
    m_sensorsData.assign(m_sensorsLocations.size(), {});
    m_firstIteration = true;
    m_rollSign = 1;
    m_pitchSign = 1;
    if (coordinateSystem == 1) {
        m_pitchSign = -1;
        // Sensors and output points are flipped alike, because Process() subtracts one from the
        // other. A z of 2 in the z-down frame becomes -2. Turning both y and z is a half turn
        // about x, so pitch changes sign and roll does not.
        for (std::vector<XYZPoint>* list : {&m_sensorsLocations, &m_heightLocations})
            for (XYZPoint& p : *list) {
                p.y = -p.y;
                p.z = -p.z;
            }
    }
    return true;
}

// Applies the three rotations one after the other; the order matters, as they do not commute. A
// pitch of 90 takes (1, 0, 0) to (0, 0, -1), so a positive pitch lowers what lies ahead.
XYZPoint RideHeight::AttitudeTransform(XYZPoint v, float roll, float pitch, float yaw)
{
    const float cr = std::cos(roll * DEG2RAD), sr = std::sin(roll * DEG2RAD);
    const float cp = std::cos(pitch * DEG2RAD), sp = std::sin(pitch * DEG2RAD);
    const float cy = std::cos(yaw * DEG2RAD), sy = std::sin(yaw * DEG2RAD);
    const XYZPoint t1(v.x, cr * v.y - sr * v.z, sr * v.y + cr * v.z);
    const XYZPoint t2(cp * t1.x + sp * t1.z, t1.y, -sp * t1.x + cp * t1.z);
    return XYZPoint(cy * t2.x - sy * t2.y, sy * t2.x + cy * t2.y, t2.z);
}

void RideHeight::ClipSonicInputBasic()
{
    // A NaN reading fails both comparisons and stays NaN.
    for (float& r : m_sensorsReading)
        if (r > m_maxSensorRange || r < m_minSensorRange)
            r = NaN;
}

void RideHeight::UpdateSonicData(size_t j, double time)
{
    // A missing reading is pushed as NaN, so the window is given the new time at each step even
    // when the sensor is silent.
    m_sensorsData[j].push(time, j < m_sensorsReading.size() ? m_sensorsReading[j] : NaN, m_medianFilterDuration);
}

bool RideHeight::Process(double time, float roll, float pitch, std::vector<float> sensorsReading)
{
    m_sensorsReading = std::move(sensorsReading);
    ClipSonicInputBasic();
    m_time = time;
    m_roll = float(m_rollSign) * roll;
    m_pitch = float(m_pitchSign) * pitch;
    // The lag counts from the first step, so the first slope decision waits a full lag.
    if (m_firstIteration) {
        for (double& t : m_lastSlopeChangeTime)
            t = m_time;
        m_firstIteration = false;
    }

    const size_t sensors = m_sensorsLocations.size();
    std::vector<float> medians(sensors, NaN);
    std::vector<int> counts(sensors, 0);
    for (size_t j = 0; j < sensors; ++j) {
        UpdateSonicData(j, m_time);
        const aUtilities::StatVal s = aUtilities::GetStatMedian(m_sensorsData[j].values());
        medians[j] = s.value;
        // A window of one NaN has a count of 1 from the median but no number.
        counts[j] = std::isnan(s.value) ? 0 : s.count;
    }

    // The rotated unit axes are the same for every sensor and point, so the sines and cosines are
    // worked out once per step.
    const XYZPoint uX = AttitudeTransform(XYZPoint(1, 0, 0), m_roll, m_pitch, 0);
    const XYZPoint uY = AttitudeTransform(XYZPoint(0, 1, 0), m_roll, m_pitch, 0);
    const XYZPoint uZ = AttitudeTransform(XYZPoint(0, 0, 1), m_roll, m_pitch, 0);

    for (size_t i = 0; i < m_heightLocations.size(); ++i) {
        const XYZPoint& p = m_heightLocations[i];
        float sum = 0, weight = 0;
        for (size_t j = 0; j < sensors; ++j) {
            if (std::isnan(medians[j]))
                continue;
            const XYZPoint& s = m_sensorsLocations[j];
            // The spot on the water under the sensor, in body axes: a sensor at z 2 reading 3 puts
            // it at z -1. For a point at z 0 on a level boat, t.z is then 1, the height. With a
            // pitch of 30 and the point 2 ahead, uX adds about -1.
            const XYZPoint w(s.x, s.y, s.z - medians[j]);
            const XYZPoint t = aUtilities::xyzDiff(p, w);
            const XYZPoint r = aUtilities::xyzSum(
                aUtilities::xyzSum(aUtilities::xyzMultScalar(uX, t.x), aUtilities::xyzMultScalar(uY, t.y)),
                aUtilities::xyzMultScalar(uZ, t.z));
            if (std::isnan(r.z))
                continue;
            sum += float(counts[j]) * r.z;
            weight += float(counts[j]);
        }
        if (weight < 1) {
            m_heights[i] = NaN;
            m_heightsDerivativeSign[i] = 0;
            m_prevHeights[i] = NaN;
            continue;
        }
        // Two sensors giving 1 with three readings and 2 with one reading make 5 / 4 = 1.25.
        const float h = sum / weight;
        m_heights[i] = h;
        const bool decide = StepClock::exceeds(m_time - m_lastSlopeChangeTime[i], m_heightSlopeLagDuration);
        // First height after a start or a gap: there is nothing to compare with, so it becomes the
        // reference. Within the lag the sign from before the gap is shown again; past it the sign
        // is 0 and a new lag begins.
        if (std::isnan(m_prevHeights[i])) {
            m_prevHeights[i] = h;
            if (decide) {
                m_lastSlopeSign[i] = 0;
                m_lastSlopeChangeTime[i] = m_time;
            }
            m_heightsDerivativeSign[i] = m_lastSlopeSign[i];
        } else if (decide) {
            const float d = h - m_prevHeights[i];
            // A change equal to the dead band counts as a slope: with a band of 0.5, -0.25 gives 0
            // and -0.5 gives -1.
            const int sign = std::fabs(d) < m_heightVariationDeadband ? 0 : (d > 0) - (d < 0);
            m_heightsDerivativeSign[i] = sign;
            m_lastSlopeSign[i] = sign;
            m_lastSlopeChangeTime[i] = m_time;
            // The reference moves only when a decision is made, so a slow drift adds up over the
            // whole lag instead of being lost step by step.
            m_prevHeights[i] = h;
        } else {
            m_heightsDerivativeSign[i] = m_lastSlopeSign[i];
        }
    }
    return true;
}
