#include "Obstacle.h"

#include "Geodesy.h"

#include <cmath>
#include <limits>

Obstacle::Obstacle(double north, double east, double v_north, double v_east, double heading, int manager_id,
                   int MMSI, bool pending, int obstacle_type)
    : m_north(north)
    , m_east(east)
    , m_heading(heading)
    , m_vn(v_north)
    , m_ve(v_east)
    , m_P(Eigen::Vector4d(1000000.0, 1000000.0, 100.0, 100.0).asDiagonal())
    , m_pending(pending)
    , m_manager_id(manager_id)
    , m_MMSI(MMSI)
    , m_type(obstacle_type)
{
}

void Obstacle::update_obstacle(double north, double east, const Eigen::Matrix4d& P, double v_north, double v_east,
                               double heading, double diameter)
{
    m_north = north;
    m_east = east;
    m_P = P;
    if (!std::isnan(v_north))
        m_vn = v_north;
    if (!std::isnan(v_east))
        m_ve = v_east;
    if (!std::isnan(heading))
        m_heading = heading;
    if (!std::isnan(diameter))
        m_diameter = diameter;
}

double Obstacle::get_COG() const
{
    double c = std::fmod(std::atan2(m_ve, m_vn) * Geodesy::RAD_TO_DEG, 360.0);
    if (c < 0)
        c += 360.0;
    // A course a hair west of north rounds up to 360: that is north.
    return c < 360.0 ? c : 0.0;
}

double Obstacle::get_SOG() const
{
    return std::sqrt(m_vn * m_vn + m_ve * m_ve) * Geodesy::MS_TO_KNOTS;
}

double Obstacle::get_range() const
{
    return std::sqrt(m_north * m_north + m_east * m_east);
}

namespace {

// 3 * sqrt(largest eigenvalue) of the symmetric 2x2 block at (i, i).
double threeSigmaRadius(const Eigen::Matrix4d& P, int i)
{
    const double a = P(i, i), d = P(i + 1, i + 1), b = 0.5 * (P(i, i + 1) + P(i + 1, i));
    const double largest = 0.5 * (a + d) + std::hypot(0.5 * (a - d), b);
    // A block that is not finite, or has no positive direction, says nothing
    // of where the contact is: such a track is never preferred and is forgotten.
    if (!std::isfinite(largest) || largest < 0)
        return std::numeric_limits<double>::infinity();
    return 3.0 * std::sqrt(largest);
}

} // namespace

double Obstacle::get_uncertainty_position() const
{
    return threeSigmaRadius(m_P, 0);
}

double Obstacle::get_uncertainty_velocity() const
{
    return threeSigmaRadius(m_P, 2);
}

double Obstacle::get_latitude(const Eigen::VectorXd& boat_pose) const
{
    if (boat_pose.size() < 2)
        return std::numeric_limits<double>::quiet_NaN();
    return NEDToGeodetic(Eigen::Vector3d(m_north, m_east, 0.0), boat_pose(0), boat_pose(1), 0.0)(0);
}

double Obstacle::get_longitude(const Eigen::VectorXd& boat_pose) const
{
    if (boat_pose.size() < 2)
        return std::numeric_limits<double>::quiet_NaN();
    return NEDToGeodetic(Eigen::Vector3d(m_north, m_east, 0.0), boat_pose(0), boat_pose(1), 0.0)(1);
}
