#pragma once
// Ride height: the height above the water of chosen points of the hull, from
// up to six downward-looking distance sensors at known body positions and the
// boat's roll and pitch (degrees; lengths in metres, times in seconds on the
// node's step clock).
//
// Each sensor's readings are clipped to the accepted range (bounds included)
// and kept in a time window whose median is that sensor's distance; a window
// that holds no number gives no distance and no weight. Each distance is
// turned into a height at every output point through the attitude; a point's
// height is the mean of the sensors' heights weighted by the numbers of
// readings in their windows. A slope sign (-1, 0, 1) goes with each height:
// decided at most once per lag against the height of the previous decision,
// 0 within the dead band, held in between.

#include "utils/math/TimeWindow.h"
#include "utils/math/aUtilities.h"

#include <vector>

class RideHeight
{
public:
    RideHeight() = default;

    // coordinateSystem 1: the y and z of every position, and the pitch, are
    // negated (a z-down body frame).
    bool Init(float filterDuration, float sensorMinRange, float sensorMaxRange, int coordinateSystem,
              float heightSlopeLagDuration, float heightVariationDeadband,
              std::vector<aUtilities::XYZPoint> sensorsLocation, std::vector<aUtilities::XYZPoint> heightLocation);
    // One step at `time`; one reading per sensor (NaN: none).
    bool Process(double time, float roll, float pitch, std::vector<float> sensorsReading);

    std::vector<float> GetHeight() const { return m_heights; }
    std::vector<int> GetHeightDerivativeSign() const { return m_heightsDerivativeSign; }
    // Readings held in sensor j's window.
    size_t windowSize(size_t j) const { return j < m_sensorsData.size() ? m_sensorsData[j].size() : 0; }

    // v rotated by roll about x, then pitch about y, then yaw about z (degrees).
    static aUtilities::XYZPoint AttitudeTransform(aUtilities::XYZPoint v, float roll, float pitch, float yaw);

private:
    void ClipSonicInputBasic();
    void UpdateSonicData(size_t sensorIndex, double time);

    bool m_firstIteration = true;
    double m_time = 0;
    float m_roll = 0, m_pitch = 0;
    std::vector<float> m_sensorsReading;
    float m_medianFilterDuration = 0;
    float m_minSensorRange = 0, m_maxSensorRange = 0;
    int m_rollSign = 1, m_pitchSign = 1;
    float m_heightSlopeLagDuration = 0, m_heightVariationDeadband = 0;
    std::vector<aUtilities::XYZPoint> m_sensorsLocations, m_heightLocations;
    std::vector<float> m_heights, m_prevHeights;
    std::vector<double> m_lastSlopeChangeTime;
    std::vector<int> m_lastSlopeSign, m_heightsDerivativeSign;
    // Per sensor, the readings of its window.
    std::vector<TimeWindow> m_sensorsData;
};
