/*
 * Converts positions between latitude, longitude and height, ECEF, and a local north-east-down
 * frame. Everything passes through ECEF: the way in subtracts the reference point and rotates, and
 * the way back rotates, adds the reference point and then solves for latitude and height. The
 * functions keep no state, so the same reference point must be given in both directions for a
 * point to return to its place.
 */
#include "Geodesy.h"

#include <cmath>
#include <limits>

using namespace Geodesy;

namespace {

// Prime vertical radius of curvature at latitude phi (radians).
double primeVerticalRadius(double sinPhi)
{
    // The root cannot reach zero because E2 is far below 1: the radius runs from A at the equator
    // to about 6399594 m at the poles.
    return A / std::sqrt(1.0 - E2 * sinPhi * sinPhi);
}

} // namespace

Eigen::Vector3d GeodeticToEcef(double lat, double lon, double h)
{
    const double phi = lat * DEG_TO_RAD, lambda = lon * DEG_TO_RAD;
    const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
    const double n = primeVerticalRadius(sinPhi);
    return {(n + h) * cosPhi * std::cos(lambda), (n + h) * cosPhi * std::sin(lambda),
            (n * ONE_MINUS_E2 + h) * sinPhi};
}

Eigen::Vector3d EcefToNED(const Eigen::Vector3d& GTE, double lat0, double lon0, double h0)
{
    const Eigen::Vector3d d = GTE - GeodeticToEcef(lat0, lon0, h0);
    const double phi = lat0 * DEG_TO_RAD, lambda = lon0 * DEG_TO_RAD;
    const double sp = std::sin(phi), cp = std::cos(phi), sl = std::sin(lambda), cl = std::cos(lambda);
    // The rows are the north, east and down axes at the reference point. At latitude 0 and
    // longitude 0 they reduce to (d.z, d.y, -d.x).
    return {-sp * cl * d.x() - sp * sl * d.y() + cp * d.z(), -sl * d.x() + cl * d.y(),
            -cp * cl * d.x() - cp * sl * d.y() - sp * d.z()};
}

Eigen::Vector3d GeodeticToNED(double lat, double lon, double h, double lat0, double lon0, double h0)
{
    return EcefToNED(GeodeticToEcef(lat, lon, h), lat0, lon0, h0);
}

Eigen::Vector3d EcefToGeodetic(const Eigen::Vector3d& ecef)
{
    const double x = ecef.x(), y = ecef.y(), z = ecef.z();
    const double p = std::sqrt(x * x + y * y);
    // This is the starting angle of Bowring's method. atan2 also copes with p = 0, on the polar
    // axis, where a division would fail.
    const double theta = std::atan2(z * A, p * B);
    const double st = std::sin(theta), ct = std::cos(theta);
    const double phi = std::atan2(z + EP2_B * st * st * st, p - E2_A * ct * ct * ct);
    const double lambda = std::atan2(y, x);
    const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
    // p / cos(phi) - N, written so that it holds at the poles too.
    const double h = p * cosPhi + z * sinPhi - A * std::sqrt(1.0 - E2 * sinPhi * sinPhi);
    // The radian factor is a little above 180/pi: a longitude near the
    // antimeridian may come out beyond 180 degrees and is folded back.
    double lon = lambda * RAD_TO_DEG;
    // For example, a longitude of pi gives about 180.000002 and becomes -179.999998, while exactly
    // -180 becomes 180.
    if (lon > 180.0)
        lon -= 360.0;
    else if (lon <= -180.0)
        lon += 360.0;
    return {phi * RAD_TO_DEG, lon, h};
}

Eigen::Vector3d NEDToEcef(const Eigen::Vector3d& ned, double lat0, double lon0, double h0)
{
    const Eigen::Vector3d g0 = GeodeticToEcef(lat0, lon0, h0);
    const double phi = lat0 * DEG_TO_RAD, lambda = lon0 * DEG_TO_RAD;
    const double sp = std::sin(phi), cp = std::cos(phi), sl = std::sin(lambda), cl = std::cos(lambda);
    const double n = ned.x(), e = ned.y(), d = ned.z();
    // This is the transpose of the rotation in EcefToNED, with the reference point added back, so
    // a sign changed in one must be changed in the other.
    return {g0.x() - sp * cl * n - sl * e - cp * cl * d, g0.y() - sp * sl * n + cl * e - cp * sl * d,
            g0.z() + cp * n - sp * d};
}

Eigen::Vector3d NEDToGeodetic(const Eigen::Vector3d& ned, double lat0, double lon0, double h0)
{
    return EcefToGeodetic(NEDToEcef(ned, lat0, lon0, h0));
}

Eigen::Vector2d convert_latlon_to_NE(double lat, double lon, const Eigen::VectorXd& boat_pose)
{
    // A pose that is too short gives NaN, which fails a test such as "range <= limit" instead of
    // passing as a point at the boat.
    if (boat_pose.size() < 2)
        return Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
    return GeodeticToNED(lat, lon, 0.0, boat_pose(0), boat_pose(1), 0.0).head<2>();
}

double sawtooth(double angle)
{
    // tan repeats every pi, so halving the angle makes the result repeat every 2 pi: 3 pi / 2
    // comes out as -pi / 2.
    return 2.0 * std::atan(std::tan(angle / 2.0));
}
