// The obstacle record and the WGS-84 conversions, against PROJ (pyproj) and a
// numpy rotation.

#include "corvane_test_paths.h"
#include "nodes/obstacle_manager/Geodesy.h"
#include "nodes/obstacle_manager/Obstacle.h"
#include "tests/common/support/PythonOracle.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace {

const std::string ORACLE = CORVANE_SOURCE_DIR "/tests/common/nodes/obstacle_manager/geodesy_oracle.py";
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = 3.14159265358979323846;
// The radian factor exceeds 180/pi by this fraction: a conversion of an angle
// to degrees may be off by this much of the angle.
constexpr double FACTOR_ERROR = 1.2e-8;
constexpr double METRES_PER_DEGREE = 111320.0;

bool pyprojUsable()
{
    return std::system("/usr/bin/python3 -c 'import pyproj, numpy' 2>/dev/null") == 0;
}

std::string request(const std::string& kind, std::initializer_list<double> values)
{
    std::ostringstream s;
    s.precision(17);
    s << kind;
    for (double v : values)
        s << ' ' << v;
    return s.str();
}

Eigen::Vector3d answer(const std::vector<std::string>& words)
{
    EXPECT_EQ(words.size(), 3u);
    Eigen::Vector3d v = Eigen::Vector3d::Constant(NaN);
    for (size_t i = 0; i < words.size() && i < 3; ++i)
        v(i) = std::strtod(words[i].c_str(), nullptr);
    return v;
}

// Angular difference in degrees, across the antimeridian too.
double angleDiff(double a, double b)
{
    return std::fabs(std::remainder(a - b, 360.0));
}

// Ground distance in metres between two nearby positions given in degrees.
double groundError(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    const double cosLat = std::cos(a(0) * PI / 180.0);
    return std::hypot(angleDiff(a(0), b(0)), angleDiff(a(1), b(1)) * cosLat) * METRES_PER_DEGREE;
}

Obstacle record(double north = 0, double east = 0, double vn = 0, double ve = 0)
{
    return Obstacle(north, east, vn, ve, NaN, 0, -1, true, 0);
}

} // namespace

TEST(ObstacleRecord, StartsWideOpenWhateverTheCallerKnows)
{
    const Obstacle o(12.0, -3.0, 1.5, 2.5, 45.0, 4, 227006760, false, 1);
    EXPECT_EQ(o.get_X(), Eigen::Vector4d(12.0, -3.0, 1.5, 2.5));
    EXPECT_EQ(o.get_heading(), 45.0);
    EXPECT_EQ(o.get_manager_id(), 4);
    EXPECT_EQ(o.get_MMSI(), 227006760);
    EXPECT_FALSE(o.get_pending());
    EXPECT_EQ(o.get_type(), 1);
    EXPECT_EQ(o.get_diameter(), 50.0);
    EXPECT_EQ(o.get_P(), Eigen::Matrix4d(Eigen::Vector4d(1e6, 1e6, 100, 100).asDiagonal()));
    EXPECT_EQ(o.get_uncertainty_position(), 3000.0);
    EXPECT_EQ(o.get_uncertainty_velocity(), 30.0);
    EXPECT_EQ(o.get_uncertainty_north(), 1e6);
    EXPECT_EQ(o.get_uncertainty_velocity_east(), 100.0);
    EXPECT_FALSE(o.get_seen_ais() || o.get_seen_radar() || o.get_seen_oscar());
    EXPECT_EQ(o.get_nb_radar_detections() + o.get_nb_oscar_detections(), 0);
}

TEST(ObstacleRecord, UpdateKeepsWhatIsPassedAsNaN)
{
    Obstacle o(1, 2, 3, 4, 90, 0, -1, true, 0);
    Eigen::Matrix4d P = Eigen::Matrix4d::Identity() * 7.0;
    o.update_obstacle(10, 20, P, NaN, NaN, NaN, NaN);
    EXPECT_EQ(o.get_X(), Eigen::Vector4d(10, 20, 3, 4));
    EXPECT_EQ(o.get_P(), P);
    EXPECT_EQ(o.get_heading(), 90.0);
    EXPECT_EQ(o.get_diameter(), 50.0);
    o.update_obstacle(11, 21, P, -1, -2, 270, 35);
    EXPECT_EQ(o.get_X(), Eigen::Vector4d(11, 21, -1, -2));
    EXPECT_EQ(o.get_heading(), 270.0);
    EXPECT_EQ(o.get_diameter(), 35.0);
}

TEST(ObstacleRecord, CourseSpeedAndRange)
{
    struct Case
    {
        double vn, ve, cog;
    };
    // The single-precision radian factor keeps these off whole degrees; a
    // course just west of north is north, never 360.
    for (const Case& c : {Case{0, 0, 0.0}, Case{-1, 0, 180.00000210110483}, Case{0, -1, 269.99999894944756},
                          Case{0, 1, 90.00000105055241}, Case{1, -1e-300, 0.0}})
        EXPECT_EQ(record(0, 0, c.vn, c.ve).get_COG(), c.cog) << c.vn << " " << c.ve;
    EXPECT_DOUBLE_EQ(record(0, 0, 3, 4).get_SOG(), 9.71922218799591);
    EXPECT_EQ(record(-30, 40).get_range(), 50.0);
}

TEST(ObstacleRecord, UncertaintyRadiiFollowTheLargestEigenvalue)
{
    Obstacle o = record();
    Eigen::Matrix4d P = Eigen::Matrix4d::Zero();
    // Position block [[5, 2], [2, 2]]: eigenvalues 6 and 1.
    P.topLeftCorner<2, 2>() << 5, 2, 2, 2;
    // Velocity block [[1, 0], [0, 4]]: along east.
    P.bottomRightCorner<2, 2>() << 1, 0, 0, 4;
    o.set_P(P);
    EXPECT_DOUBLE_EQ(o.get_uncertainty_position(), 3 * std::sqrt(6.0));
    EXPECT_DOUBLE_EQ(o.get_uncertainty_velocity(), 6.0);

    // A block that is no covariance makes the radius infinite, so the track
    // is never preferred and is forgotten.
    for (double bad : {NaN, std::numeric_limits<double>::infinity()}) {
        P(0, 1) = P(1, 0) = bad;
        o.set_P(P);
        EXPECT_EQ(o.get_uncertainty_position(), std::numeric_limits<double>::infinity()) << bad;
        EXPECT_DOUBLE_EQ(o.get_uncertainty_velocity(), 6.0);
    }
    o.set_P(-Eigen::Matrix4d::Identity());
    EXPECT_EQ(o.get_uncertainty_velocity(), std::numeric_limits<double>::infinity());
}

TEST(Geodesy, KnownFigures)
{
    EXPECT_EQ(GeodeticToEcef(0, 0, 0), Eigen::Vector3d(6378137, 0, 0));
    Eigen::VectorXd boat(5);
    boat << 47.027689, -5.123743, 0, 0, 0;
    const Eigen::Vector2d north = convert_latlon_to_NE(47.037689, -5.123743, boat);
    EXPECT_NEAR(north(0), 1111.715, 5e-4);
    EXPECT_NEAR(north(1), 0.0, 5e-4);
    const Eigen::Vector2d east = convert_latlon_to_NE(47.027689, -5.113743, boat);
    EXPECT_NEAR(east(0), 0.049, 5e-4);
    EXPECT_NEAR(east(1), 760.167, 5e-4);
    // The boat's own position, there and back: the degree and radian factors
    // are not exact inverses.
    const Obstacle atBoat = record();
    EXPECT_NEAR(atBoat.get_latitude(boat), 47.0276891846513, 1e-13);
    EXPECT_NEAR(atBoat.get_longitude(boat), -5.123743020118, 1e-12);

    EXPECT_DOUBLE_EQ(sawtooth(3 * PI / 2), -PI / 2);
    EXPECT_DOUBLE_EQ(sawtooth(-3 * PI / 2), PI / 2);
    EXPECT_EQ(sawtooth(0.5), 0.5);

    // A boat pose without a position places nothing.
    EXPECT_TRUE(std::isnan(convert_latlon_to_NE(47, -5, Eigen::VectorXd(1))(0)));
    EXPECT_TRUE(std::isnan(atBoat.get_latitude(Eigen::VectorXd())));
}

TEST(Geodesy, EcefAndBackAgreeWithProj)
{
    if (!pyprojUsable())
        SKIP_WITHOUT_ORACLE("python3-pyproj not usable");
    std::vector<Eigen::Vector3d> points;
    for (double lat : {-89.99, -60.5, -10.0, 0.0, 30.25, 47.027689, 75.0, 89.99})
        for (double lon : {-179.9999, -120.0, -5.123743, 0.0, 45.5, 179.9999, 180.0})
            for (double h : {0.0, 35.0})
                points.emplace_back(lat, lon, h);
    std::vector<std::string> requests;
    for (const Eigen::Vector3d& p : points) {
        const Eigen::Vector3d ours = GeodeticToEcef(p(0), p(1), p(2));
        requests.push_back(request("ecef", {p(0), p(1), p(2)}));
        requests.push_back(request("geo", {ours(0), ours(1), ours(2)}));
    }
    const auto answers = testsupport::pythonOracle(ORACLE, requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3d& p = points[i];
        const Eigen::Vector3d ecef = GeodeticToEcef(p(0), p(1), p(2));
        const Eigen::Vector3d proj = answer(answers[2 * i]);
        EXPECT_LT((ecef - proj).norm(), 0.2) << p.transpose();

        // Our inverse of PROJ's point comes back to the input within what the
        // radian factor makes of it; ours of our own within 2e-6 degrees.
        const Eigen::Vector3d geo = EcefToGeodetic(proj);
        EXPECT_LE(angleDiff(geo(0), p(0)), FACTOR_ERROR * std::fabs(p(0)) + 1e-9) << p.transpose();
        EXPECT_LE(angleDiff(geo(1), p(1)), FACTOR_ERROR * std::fabs(p(1)) + 1e-9) << p.transpose();
        const Eigen::Vector3d back = EcefToGeodetic(ecef);
        EXPECT_LT(angleDiff(back(0), p(0)), 2e-6) << p.transpose();
        EXPECT_LT(angleDiff(back(1), p(1)), 2e-6) << p.transpose();
        EXPECT_NEAR(back(2), p(2), 1e-3) << p.transpose();
        for (const Eigen::Vector3d& g : {geo, back}) {
            EXPECT_GT(g(1), -180.0) << p.transpose();
            EXPECT_LE(g(1), 180.0) << p.transpose();
        }
        // PROJ's own inverse of our point, as a second opinion on our height.
        EXPECT_NEAR(answer(answers[2 * i + 1])(2), p(2), 0.2) << p.transpose();
    }
}

TEST(Geodesy, LocalOffsetsAgreeWithProjAndANumpyRotation)
{
    if (!pyprojUsable())
        SKIP_WITHOUT_ORACLE("python3-pyproj not usable");
    // Boats: ordinary, near the pole, on both sides of the antimeridian.
    const std::vector<Eigen::Vector2d> boats = {{47.027689, -5.123743}, {89.99, 30.0}, {-33.9, 179.995},
                                                {12.5, -179.99}};
    const std::vector<double> offsets = {-20000, -4321.5, 0, 750, 20000};
    struct Case
    {
        Eigen::Vector2d boat;
        Eigen::Vector3d ned;
    };
    std::vector<Case> cases;
    for (const Eigen::Vector2d& b : boats)
        for (double n : offsets)
            for (double e : offsets)
                cases.push_back({b, Eigen::Vector3d(n, e, 0.0)});
    std::vector<std::string> requests;
    for (const Case& c : cases)
        requests.push_back(request("nedgeo", {c.ned(0), c.ned(1), c.ned(2), c.boat(0), c.boat(1), 0.0}));
    const auto located = testsupport::pythonOracle(ORACLE, requests);
    ASSERT_EQ(located.size(), cases.size());

    requests.clear();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Eigen::Vector3d g = answer(located[i]);
        requests.push_back(request("ned", {g(0), g(1), g(2), cases[i].boat(0), cases[i].boat(1), 0.0}));
    }
    const auto offsetsBack = testsupport::pythonOracle(ORACLE, requests);
    ASSERT_EQ(offsetsBack.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Eigen::Vector3d where = answer(located[i]);
        const std::string what = "boat " + std::to_string(c.boat(0)) + "," + std::to_string(c.boat(1)) +
                                 " offset " + std::to_string(c.ned(0)) + "," + std::to_string(c.ned(1));
        // The point at that offset, from the reference and from ours.
        const Eigen::Vector3d ours = NEDToGeodetic(c.ned, c.boat(0), c.boat(1), 0.0);
        EXPECT_LT(groundError(ours, where), 1e-3) << what;
        EXPECT_NEAR(ours(2), where(2), 1e-3) << what;
        EXPECT_GT(ours(1), -180.0) << what;
        EXPECT_LE(ours(1), 180.0) << what;
        // And the offset of that point seen from the boat.
        const Eigen::Vector3d ned = GeodeticToNED(where(0), where(1), where(2), c.boat(0), c.boat(1), 0.0);
        EXPECT_LT((ned - answer(offsetsBack[i])).norm(), 1e-3) << what;
    }
}
