#pragma once
// Conversions between geodetic (latitude, longitude, height), Earth-centred
// Earth-fixed (ECEF) and local north-east-down (NED) coordinates on the WGS-84
// ellipsoid. Latitudes and longitudes in degrees, everything else in metres.
//
// The degree and radian factors are the single-precision values of pi/180 and
// 180/pi that the obstacle displays were calibrated with; they are not exact
// inverses, so a round trip moves a latitude by a few 1e-7 degrees.

#include <Eigen/Core>

namespace Geodesy {
constexpr double A = 6378137.0;                 // semi-major axis, m
constexpr double B = 6356752.314245;            // semi-minor axis, m
constexpr double E2 = 0.0066943799901975545;    // first eccentricity squared
constexpr double ONE_MINUS_E2 = 0.9933056200098025;
constexpr double EP2 = 0.006739496742333433;    // second eccentricity squared
constexpr double EP2_B = 42841.311513674686;    // e'^2 * b
constexpr double E2_A = 42697.67270753866;      // e^2 * a
constexpr double DEG_TO_RAD = 0.01745329238474369;
constexpr double RAD_TO_DEG = 57.295780181884766;
constexpr double MS_TO_KNOTS = 1.9438444375991821;
} // namespace Geodesy

Eigen::Vector3d GeodeticToEcef(double lat, double lon, double h);
// NED vector from the reference point (lat0, lon0, h0) to the ECEF point `GTE`.
Eigen::Vector3d EcefToNED(const Eigen::Vector3d& GTE, double lat0, double lon0, double h0);
Eigen::Vector3d GeodeticToNED(double lat, double lon, double h, double lat0, double lon0, double h0);
// (latitude, longitude, height) by Bowring's single step; the longitude lies
// in (-180, 180].
Eigen::Vector3d EcefToGeodetic(const Eigen::Vector3d& ecef);
Eigen::Vector3d NEDToEcef(const Eigen::Vector3d& ned, double lat0, double lon0, double h0);
Eigen::Vector3d NEDToGeodetic(const Eigen::Vector3d& ned, double lat0, double lon0, double h0);
// (north, east) of a point at height 0 seen from the boat; `boat_pose` holds
// the boat's latitude and longitude in its first two elements.
Eigen::Vector2d convert_latlon_to_NE(double lat, double lon, const Eigen::VectorXd& boat_pose);
// `angle` (radians) wrapped to [-pi, pi].
double sawtooth(double angle);
