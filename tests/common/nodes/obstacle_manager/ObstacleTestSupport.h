#pragma once
// Shared set-up of the obstacle tracker tests.

#include "nodes/obstacle_manager/ObstacleManager.h"

#include <Eigen/Core>
#include <ctime>

namespace obstacletest {

inline timespec at(time_t sec, long nsec = 0)
{
    timespec t;
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}

// An AIS report: position (m), speed over ground (m/s), course (rad), heading (deg).
inline Eigen::VectorXd report(double north, double east, double sog = 0.0, double cog = 0.0, double heading = 0.0)
{
    Eigen::VectorXd v(5);
    v << north, east, sog, cog, heading;
    return v;
}

// A detection (range m, bearing rad) of the point (north, east).
inline Eigen::Vector2d detection(double north, double east)
{
    return {std::hypot(north, east), std::atan2(east, north)};
}

struct Settings
{
    double aisPosition = 10.0, aisSpeed = 0.5;
    double range = 0.01, bearing = 0.01; // radar and camera alike
    double q = 0.05, dt = 0.5;
    double aisGate = 9.0, rbGate = 9.0;
    double forgetting = 50.0;
};

inline void configure(ObstacleManager& m, const Settings& s = Settings())
{
    m.set_ais_position_noise(s.aisPosition);
    m.set_ais_speed_noise(s.aisSpeed);
    m.set_radar_range_noise(s.range);
    m.set_radar_bearing_noise(s.bearing);
    m.set_oscar_range_noise(s.range);
    m.set_oscar_bearing_noise(s.bearing);
    m.set_prediction_processing_noise(s.q);
    m.set_prediction_step_size(s.dt);
    m.set_ais_validation_threshold(s.aisGate);
    m.set_radar_validation_threshold(s.rbGate);
    m.set_oscar_validation_threshold(s.rbGate);
    m.set_forgetting_threshold(s.forgetting);
}

} // namespace obstacletest
