// The obstacle tracker: association gates, confirmation, promotion,
// forgetting, AIS identities, robustness to degenerate noise settings, and
// its filter against a numpy reference.

#include "ObstacleTestSupport.h"
#include "corvane_test_paths.h"
#include "nodes/obstacle_manager/Geodesy.h"
#include "tests/common/support/PythonOracle.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/OracleSkip.h"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <sstream>

using namespace obstacletest;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double PI = 3.14159265358979323846;

Obstacle confirmed(const ObstacleManager& m, int slot)
{
    return m.get_validated_obstacles().at(slot);
}

// Squared Mahalanobis distance of a detection (r, b) from a track, with the
// range and bearing variances n0 (relative) and n1 (rad^2).
double distance2(const Obstacle& o, double r, double b, double n0, double n1)
{
    Eigen::Matrix2d J;
    J << std::cos(b), -r * std::sin(b), std::sin(b), r * std::cos(b);
    const Eigen::Matrix2d R = J * Eigen::Vector2d(r * r * n0, n1).asDiagonal() * J.transpose();
    const Eigen::Matrix2d S = o.get_P().topLeftCorner<2, 2>() + R;
    const Eigen::Vector2d nu = Eigen::Vector2d(r * std::cos(b), r * std::sin(b)) - o.get_X().head<2>();
    return nu.dot(S.inverse() * nu);
}

// The detection east of track `o` whose squared distance from it is `target`.
Eigen::Vector2d detectionAtDistance2(const Obstacle& o, double target, const Settings& s)
{
    double lo = 0, hi = 1000;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        const Eigen::Vector2d d = detection(o.get_north(), o.get_east() + mid);
        (distance2(o, d(0), d(1), s.range * s.range, s.bearing * s.bearing) < target ? lo : hi) = mid;
    }
    return detection(o.get_north(), o.get_east() + lo);
}

// The node's defaults: no AIS speed noise, no process noise; steps of `dt`.
Settings configureNoiseless(ObstacleManager& m, double dt)
{
    Settings s;
    s.aisSpeed = 0;
    s.q = 0;
    s.dt = dt;
    configure(m, s);
    return s;
}

bool symmetricPositiveDefinite(const Eigen::Matrix4d& P)
{
    return P.allFinite() && P == P.transpose() && Eigen::LLT<Eigen::Matrix4d>(P).info() == Eigen::Success;
}

} // namespace

TEST(ObstacleTracker, StartsEmpty)
{
    const ObstacleManager m;
    EXPECT_EQ(m.get_nb_stored_obstacles(), 0);
    const auto slots = m.get_validated_obstacles();
    ASSERT_EQ(slots.size(), 10u);
    for (const Obstacle& o : slots) {
        EXPECT_EQ(o.get_manager_id(), -1);
        EXPECT_EQ(o.get_MMSI(), -1);
    }
    EXPECT_EQ(m.get_boat_pose(), Eigen::VectorXd::Zero(5));
}

TEST(ObstacleTracker, AisReportStartsAConfirmedTrackAndLaterOnesUpdateIt)
{
    ObstacleManager m;
    configure(m);
    testsupport::StderrCapture out(1);
    m.process_ais_message(227006760, report(400, 300, 5.0, 0.5, 30.0), at(100));
    ASSERT_EQ(m.get_nb_stored_obstacles(), 1);
    Obstacle o = confirmed(m, 0);
    EXPECT_EQ(o.get_manager_id(), 0);
    EXPECT_EQ(o.get_MMSI(), 227006760);
    EXPECT_EQ(o.get_type(), 1);
    EXPECT_TRUE(o.get_seen_ais());
    EXPECT_FALSE(o.get_pending());
    EXPECT_EQ(o.get_heading(), 30.0);
    EXPECT_EQ(o.get_last_update().tv_sec, 100);
    // The report itself, with the covariance of one report.
    EXPECT_EQ(o.get_X(), Eigen::Vector4d(400, 300, 5.0 * std::cos(0.5), 5.0 * std::sin(0.5)));
    EXPECT_NEAR(o.get_uncertainty_north(), 1e6 * 100 / (1e6 + 100), 1e-9);
    EXPECT_NEAR(o.get_uncertainty_velocity_east(), 100 * 0.25 / (100 + 0.25), 1e-12);

    // Within the gate: the track takes it.
    m.process_ais_message(227006760, report(403, 301, 5.0, 0.5, 35.0), at(101));
    o = confirmed(m, 0);
    EXPECT_EQ(m.get_nb_stored_obstacles(), 1);
    EXPECT_EQ(o.get_heading(), 35.0);
    EXPECT_EQ(o.get_last_update().tv_sec, 101);
    EXPECT_GT(o.get_north(), 400.0);
    EXPECT_LT(o.get_north(), 403.0);
    // Far outside the gate (the vessel turned): its own report is the best
    // evidence, so the track starts again from it in the same slot, with the
    // vessel's size kept.
    m.update_dimension(227006760, 42);
    m.process_ais_message(227006760, report(600, 280, 3.0, -1.0, 300.0), at(102));
    o = confirmed(m, 0);
    EXPECT_EQ(m.get_nb_stored_obstacles(), 1);
    EXPECT_EQ(o.get_manager_id(), 0);
    EXPECT_EQ(o.get_MMSI(), 227006760);
    EXPECT_EQ(o.get_X(), Eigen::Vector4d(600, 280, 3.0 * std::cos(-1.0), 3.0 * std::sin(-1.0)));
    EXPECT_NEAR(o.get_uncertainty_north(), 1e6 * 100 / (1e6 + 100), 1e-9);
    EXPECT_EQ(o.get_heading(), 300.0);
    EXPECT_EQ(o.get_diameter(), 42.0);
    EXPECT_EQ(o.get_last_update().tv_sec, 102);
    EXPECT_EQ(out.text(), "adding ais validated obstacle with id 0\n");
}

// A vessel that turns, then speeds up, is followed, with no speed noise set
// and no process noise: a report that its track does not fit restarts the
// track.
TEST(ObstacleTracker, VesselThatTurnsOrSpeedsUpIsFollowed)
{
    ObstacleManager m;
    const Settings s = configureNoiseless(m, 0.5);
    const double v = 10 * 0.514444;
    // North at 10 kn for 16 s, then east; a report every 2 s.
    Eigen::Vector2d p(300, 0);
    for (int step = 0; step <= 64; ++step) {
        const double t = step * s.dt;
        const bool turned = t >= 16;
        if (step % 4 == 0) {
            m.process_ais_message(227000001, report(p(0), p(1), v, turned ? PI / 2 : 0.0, 0.0), at(time_t(t)));
            ASSERT_EQ(m.get_nb_stored_obstacles(), 1);
        }
        if (turned && step % 4 == 0 && t >= 20) {
            const Obstacle o = confirmed(m, 0);
            EXPECT_NEAR((o.get_X().head<2>() - p).norm(), 0.0, 1.0) << t;
            EXPECT_NEAR(o.get_COG(), 90.0, 0.5) << t;
        }
        m.kalman_predict_obstacles_position();
        p += s.dt * v * (turned ? Eigen::Vector2d(0, 1) : Eigen::Vector2d(1, 0));
    }
    // Then from 10 to 20 kn: followed from the second report on.
    for (int step = 0; step <= 16; ++step) {
        if (step % 4 == 0) {
            m.process_ais_message(227000001, report(p(0), p(1), 2 * v, PI / 2, 0.0), at(time_t(40 + step)));
            if (step >= 4) {
                EXPECT_NEAR((confirmed(m, 0).get_X().head<2>() - p).norm(), 0.0, 1.0) << step;
            }
        }
        m.kalman_predict_obstacles_position();
        p(1) += s.dt * 2 * v;
    }
    EXPECT_EQ(m.get_nb_stored_obstacles(), 1);
    EXPECT_NEAR(confirmed(m, 0).get_SOG(), 20.0, 0.01);
}

// A vessel that slows from 6 kn and sends its speed without a course, as
// transponders do at a crawl, is followed at whatever speed it reports (the
// tracker does not know AIS steps): from its second report after the change
// its track lies within 2 m of it, at about that speed. The node's defaults:
// no speed or process noise, 10 m position noise, gate 13.28.
TEST(ObstacleTracker, VesselThatSlowsWithItsCourseUnknownIsFollowed)
{
    const double knot = 0.5144444704055786;
    for (double knots : {0.0, 0.04, 0.05, 0.1, 0.5, 2.0, 4.5, 6.0}) {
        ObstacleManager m;
        const Settings s = configureNoiseless(m, 0.5);
        m.set_ais_validation_threshold(13.28);
        Eigen::Vector2d p(-200, 100);
        double worst = 0, worstSpeed = 0;
        // North at 6 kn, a report every 2 s; from 12 s on at `knots`, course unknown.
        for (int step = 0; step <= 104; ++step) {
            const double t = step * s.dt;
            const bool slowed = t >= 12;
            if (step % 4 == 0) {
                m.process_ais_message(227000011,
                                      slowed ? report(p(0), p(1), knots * knot, NaN) : report(p(0), p(1), 6 * knot, 0.0),
                                      at(time_t(t)));
                if (t >= 14) {
                    const Obstacle o = confirmed(m, 0);
                    worst = std::max(worst, (o.get_X().head<2>() - p).norm());
                    worstSpeed = std::max(worstSpeed, std::fabs(o.get_SOG() - knots));
                }
            }
            m.kalman_predict_obstacles_position();
            p(0) += s.dt * (slowed ? knots : 6.0) * knot;
        }
        EXPECT_EQ(m.get_nb_stored_obstacles(), 1) << knots;
        EXPECT_LE(worst, 2.0) << knots << " kn";
        EXPECT_LE(worstSpeed, 0.2) << knots << " kn";
    }
}

// A vessel at rest that sends 0.0 kn without a course, as moored and
// anchored transponders do, has a track at rest that is sure of it from its
// first report (a three-sigma speed radius within 0.5 kn, where a track that
// knew no velocity would say tens of knots); when it moves off, still without
// a course, its positions turn the track and it is followed within 2 m from
// 40 s on. The node's defaults, a report every 4 s.
TEST(ObstacleTracker, VesselAtRestWithItsCourseUnknownIsKnownAtRestThenFollowed)
{
    const double knot = 0.5144444704055786;
    ObstacleManager m;
    const Settings s = configureNoiseless(m, 0.5);
    m.set_ais_validation_threshold(13.28);
    Eigen::Vector2d p(150, -80);
    const Eigen::Vector2d off = 3 * knot * Eigen::Vector2d(std::cos(PI / 3), std::sin(PI / 3));
    double worst = 0;
    for (int step = 0; step <= 240; ++step) {
        const double t = step * s.dt;
        const bool moving = t >= 40;
        if (step % 8 == 0) {
            m.process_ais_message(227000031, report(p(0), p(1), moving ? 3 * knot : 0.0, NaN), at(time_t(t)));
            const Obstacle o = confirmed(m, 0);
            if (!moving) {
                EXPECT_LE(o.get_uncertainty_velocity() / knot, 0.5) << t;
                EXPECT_LE(o.get_SOG(), 0.05) << t;
                EXPECT_NEAR((o.get_X().head<2>() - p).norm(), 0.0, 0.5) << t;
            } else if (t >= 80) {
                worst = std::max(worst, (o.get_X().head<2>() - p).norm());
            }
        }
        m.kalman_predict_obstacles_position();
        if (moving)
            p += s.dt * off;
    }
    EXPECT_EQ(m.get_nb_stored_obstacles(), 1);
    EXPECT_LE(worst, 2.0);
}

// A vessel that turns while it sends its speed without a course is followed
// once its reports have shown the turn, as its course is left to its
// positions: from 24 s after the change every report finds the track within
// 2 m of the vessel, at its speed. North at 6 kn with a report every 4 s,
// then the turn (or a turn and a slowing down), the node's defaults.
TEST(ObstacleTracker, VesselThatTurnsWithItsCourseUnknownIsFollowed)
{
    const double knot = 0.5144444704055786;
    struct Case {
        double course, knots; // after the change
    };
    for (const Case c : {Case{90, 6}, Case{-90, 6}, Case{180, 6}, Case{90, 2}, Case{90, 0.5}}) {
        ObstacleManager m;
        const Settings s = configureNoiseless(m, 0.5);
        m.set_ais_validation_threshold(13.28);
        const Eigen::Vector2d after = c.knots * knot * Eigen::Vector2d(std::cos(c.course * PI / 180),
                                                                       std::sin(c.course * PI / 180));
        Eigen::Vector2d p(-300, -300);
        double worst = 0, worstSpeed = 0;
        for (int step = 0; step <= 152; ++step) {
            const double t = step * s.dt;
            const bool changed = t >= 16;
            if (step % 8 == 0) {
                m.process_ais_message(227000021, changed ? report(p(0), p(1), c.knots * knot, NaN)
                                                         : report(p(0), p(1), 6 * knot, 0.0),
                                      at(time_t(t)));
                if (t >= 16 + 24) {
                    const Obstacle o = confirmed(m, 0);
                    worst = std::max(worst, (o.get_X().head<2>() - p).norm());
                    worstSpeed = std::max(worstSpeed, std::fabs(o.get_SOG() - c.knots));
                }
            }
            m.kalman_predict_obstacles_position();
            p += s.dt * (changed ? after : Eigen::Vector2d(6 * knot, 0));
        }
        EXPECT_EQ(m.get_nb_stored_obstacles(), 1);
        EXPECT_LE(worst, 2.0) << c.course << " deg, " << c.knots << " kn";
        EXPECT_LE(worstSpeed, 0.2) << c.course << " deg, " << c.knots << " kn";
    }
}

// A speed without a course never holds a track on its course: a vessel that
// turns gradually (90 degrees at 0.5 to 30 degrees a second, 6 kn, a report
// every 4 s) is followed at least as well as when it reports no speed at
// all, within 1 m at every report, the node's defaults.
TEST(ObstacleTracker, SpeedWithoutCourseTurnsAsWellAsNoSpeed)
{
    const double knot = 0.5144444704055786;
    for (double rate : {0.5, 1.0, 3.0, 10.0, 30.0}) {
        ObstacleManager withSpeed, without;
        Settings s;
        for (ObstacleManager* m : {&withSpeed, &without}) {
            s = configureNoiseless(*m, 0.5);
            m->set_ais_validation_threshold(13.28);
        }
        Eigen::Vector2d p(-300, -300);
        double worst = 0;
        for (int step = 0; step * s.dt <= 16 + 90 / rate + 60; ++step) {
            const double t = step * s.dt;
            if (step % 8 == 0) {
                for (ObstacleManager* m : {&withSpeed, &without})
                    m->process_ais_message(227000021,
                                           t < 16 ? report(p(0), p(1), 6 * knot, 0.0)
                                                  : report(p(0), p(1), m == &withSpeed ? 6 * knot : NaN, NaN),
                                           at(time_t(t)));
                worst = std::max(worst, (confirmed(withSpeed, 0).get_X().head<2>() - p).norm() -
                                            (confirmed(without, 0).get_X().head<2>() - p).norm());
            }
            for (ObstacleManager* m : {&withSpeed, &without})
                m->kalman_predict_obstacles_position();
            const double course = std::min(std::max(t - 16, 0.0) * rate, 90.0) * PI / 180;
            p += s.dt * 6 * knot * Eigen::Vector2d(std::cos(course), std::sin(course));
        }
        EXPECT_LE(worst, 1.0) << rate << " deg/s";
    }
}

// AIS gives speeds to 0.1 kn: with no speed noise set, two reports one step
// of that apart still fit one track, which takes the second as a measurement
// (neither refusing it nor starting again from it).
TEST(ObstacleTracker, SpeedsOneAisStepApartAreFiltered)
{
    ObstacleManager m;
    configureNoiseless(m, 1.0);
    const double v = 10 * 0.5144444704055786, step = 0.1 * 0.5144444704055786;
    m.process_ais_message(227000001, report(300, 0, v, 0.0), at(0));
    m.kalman_predict_obstacles_position();
    m.process_ais_message(227000001, report(300 + v, 0, v + step, 0.0), at(1));
    const double vn = confirmed(m, 0).get_velocity_north();
    EXPECT_GT(vn, v + 0.1 * step);
    EXPECT_LT(vn, v + 0.9 * step);
}

TEST(ObstacleTracker, DetectionAgainstTheGateOfTheNearestTrack)
{
    const Settings s;
    struct Case
    {
        const char* what;
        bool nearFirst; // the near track is in slot 0, else in slot 1
        double d2; // squared distance of the detection from the near track, in gates
        bool associated, newCandidate;
    };
    const Case cases[] = {
        {"inside the gate", true, 0.5, true, false},
        {"between the gate and twice it", true, 1.5, false, false},
        {"between, nearest track examined last", false, 1.5, false, false},
        {"beyond twice the gate", true, 2.5, false, true},
        {"beyond twice the gate, nearest examined last", false, 2.5, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObstacleManager m;
        configure(m, s);
        // Two vessels 600 m apart; the detection lies east of the near one.
        const int nearSlot = c.nearFirst ? 0 : 1;
        if (c.nearFirst)
            m.process_ais_message(111, report(1000, 0), at(1));
        m.process_ais_message(222, report(1000, 600), at(1));
        if (!c.nearFirst)
            m.process_ais_message(111, report(1000, 0), at(1));
        ASSERT_EQ(m.get_nb_stored_obstacles(), 2);
        const Obstacle near = confirmed(m, nearSlot);
        ASSERT_EQ(near.get_MMSI(), 111);
        const Eigen::Vector2d y = detectionAtDistance2(near, c.d2 * s.rbGate, s);

        testsupport::StderrCapture out(1);
        m.process_angular_range_message(y, at(2), true);
        const Obstacle after = confirmed(m, nearSlot);
        EXPECT_EQ(after.get_nb_radar_detections(), c.associated ? 1 : 0);
        EXPECT_EQ(after.get_seen_radar(), c.associated);
        EXPECT_EQ(after.get_X() != near.get_X(), c.associated);
        EXPECT_EQ(confirmed(m, 1 - nearSlot).get_nb_radar_detections(), 0);
        EXPECT_EQ(out.text(), c.newCandidate ? "adding pending obstacle with id 0\n" : "");
    }
}

TEST(ObstacleTracker, CandidatesAreConfirmedByFixedDetectionCounts)
{
    struct Case
    {
        const char* detections; // R radar, O camera, in order
        int confirmedAt;        // index of the detection that confirms, -1 none
    };
    const Case cases[] = {
        {"RRRRRR", 5},     {"RRRRR", -1},       {"OOOOOOOOOO", 9}, {"OOOOOOOOO", -1},
        {"RORORO", 5},     {"RRROOO", 5},       {"RRRRROO", -1},   {"OOOOORR", -1},
        {"OOORRRRRR", 5},  {"ORORORR", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detections);
        ObstacleManager m;
        configure(m);
        testsupport::StderrCapture out(1);
        const Eigen::Vector2d y = detection(600, 250);
        int confirmedAt = -1;
        for (int i = 0; c.detections[i]; ++i) {
            m.process_angular_range_message(y, at(10 + i), c.detections[i] == 'R');
            if (confirmedAt < 0 && m.get_nb_stored_obstacles() == 1)
                confirmedAt = i;
        }
        EXPECT_EQ(confirmedAt, c.confirmedAt);
        std::string expected = "adding pending obstacle with id 0\n";
        if (c.confirmedAt >= 0)
            expected += "pending obstacle validated with id 0\n";
        EXPECT_EQ(out.text(), expected);
        if (c.confirmedAt < 0)
            continue;
        const Obstacle o = confirmed(m, 0);
        EXPECT_EQ(o.get_manager_id(), 0);
        EXPECT_EQ(o.get_type(), 0);
        EXPECT_EQ(o.get_MMSI(), -1);
        const std::string seen(c.detections, c.confirmedAt + 1);
        EXPECT_EQ(o.get_seen_radar(), seen.find('R') != std::string::npos);
        EXPECT_EQ(o.get_seen_oscar(), seen.find('O') != std::string::npos);
        EXPECT_NEAR(o.get_north(), 600, 1e-6);
        EXPECT_NEAR(o.get_east(), 250, 1e-6);
    }
}

TEST(ObstacleTracker, ConfirmedRadarTrackTakesTheFirstAisReportOfItsVessel)
{
    ObstacleManager m;
    configure(m);
    for (int i = 0; i < 6; ++i)
        m.process_angular_range_message(detection(-200, 350), at(i), true);
    ASSERT_EQ(m.get_nb_stored_obstacles(), 1);
    testsupport::StderrCapture out(1);
    m.process_ais_message(244123456, report(-202, 349, 1.0, 2.0, 120.0), at(7));
    EXPECT_EQ(m.get_nb_stored_obstacles(), 1);
    const Obstacle o = confirmed(m, 0);
    EXPECT_EQ(o.get_type(), 1);
    EXPECT_EQ(o.get_MMSI(), 244123456);
    EXPECT_TRUE(o.get_seen_ais() && o.get_seen_radar());
    EXPECT_EQ(o.get_heading(), 120.0);
    EXPECT_EQ(out.text(), "");
    // The candidate slot was emptied at the promotion: a new contact starts there again.
    testsupport::StderrCapture again(1);
    m.process_angular_range_message(detection(900, -900), at(8), true);
    EXPECT_EQ(again.text(), "adding pending obstacle with id 0\n");
}

TEST(ObstacleTracker, FullListTakesACandidateOnlyInPlaceOfAFartherTrack)
{
    ObstacleManager m;
    configure(m);
    // Ten vessels north and east of the boat, 100 m to 1000 m; the two
    // farthest tie at 1000 m.
    for (int i = 0; i < 8; ++i)
        m.process_ais_message(100 + i, report(100.0 * (i + 1), 0), at(0));
    m.process_ais_message(108, report(1000, 0), at(0));
    m.process_ais_message(109, report(0, 1000), at(0));
    ASSERT_EQ(m.get_nb_stored_obstacles(), 10);

    struct Case
    {
        double north, east; // where the candidate lies
        int replacedSlot;   // -1 when the candidate is discarded
    };
    // The last one ties with the farthest track (999 m): a tie keeps the track.
    for (const Case& c : {Case{-1500, 0, -1}, Case{-550, 0, 8}, Case{0, -999, 9}, Case{-999, 0, -1}}) {
        SCOPED_TRACE(std::to_string(c.north) + " " + std::to_string(c.east));
        const auto before = m.get_validated_obstacles();
        testsupport::StderrCapture out(1);
        for (int i = 0; i < 6; ++i)
            m.process_angular_range_message(detection(c.north, c.east), at(1), true);
        EXPECT_EQ(out.text(), "adding pending obstacle with id 0\npending obstacle validated with id 0\n");
        EXPECT_EQ(m.get_nb_stored_obstacles(), 10);
        const auto after = m.get_validated_obstacles();
        for (int i = 0; i < 10; ++i) {
            if (i == c.replacedSlot) {
                EXPECT_EQ(after[i].get_MMSI(), -1);
                EXPECT_EQ(after[i].get_manager_id(), i);
                EXPECT_NEAR(after[i].get_north(), c.north, 1e-6);
                EXPECT_NEAR(after[i].get_east(), c.east, 1e-6);
            } else {
                EXPECT_EQ(after[i].get_MMSI(), before[i].get_MMSI()) << i;
                EXPECT_EQ(after[i].get_X(), before[i].get_X()) << i;
            }
        }
    }
}

TEST(ObstacleTracker, ForgetsStaleTracksOnWholeSecondsAboveTheThreshold)
{
    struct Case
    {
        bool candidate;
        timespec now; // the track was last updated at 1000.5 s
        double threshold;
        bool forgotten;
    };
    const Case cases[] = {
        {false, at(1030, 999999999), 20, false},
        {false, at(1031), 20, true},
        {false, at(1031), 50, false},
        {true, at(1010, 999999999), 10, false},
        {true, at(1011), 10, true},
        {true, at(1011), 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.candidate) + " " + std::to_string(c.now.tv_sec) + " " +
                     std::to_string(c.threshold));
        ObstacleManager m;
        configure(m);
        ASSERT_TRUE(m.set_forgetting_threshold(c.threshold));
        // The vessel's radius is about 30 m, the candidate's about 18 m.
        if (c.candidate)
            m.process_angular_range_message(detection(480, 360), at(1000, 500000000), true);
        else
            m.process_ais_message(235000001, report(480, 360), at(1000, 500000000));
        const std::vector<int> freed = m.clear_obstacles(c.now);
        std::vector<int> expected(10, 0);
        expected[0] = c.forgotten && !c.candidate;
        EXPECT_EQ(freed, expected);
        EXPECT_EQ(m.get_nb_stored_obstacles(), c.candidate || c.forgotten ? 0 : 1);
        if (c.candidate) {
            // A forgotten candidate's slot is the first free one again.
            testsupport::StderrCapture out(1);
            m.process_angular_range_message(detection(-900, 0), c.now, true);
            EXPECT_EQ(out.text(), c.forgotten ? "adding pending obstacle with id 0\n"
                                              : "adding pending obstacle with id 1\n");
        } else if (c.forgotten) {
            // A freed slot keeps its contents, and no motion moves it.
            m.update_obstacles_postion_from_move({10, -5});
            m.kalman_predict_obstacles_position();
            const Obstacle o = confirmed(m, 0);
            EXPECT_EQ(o.get_manager_id(), -1);
            EXPECT_EQ(o.get_MMSI(), 235000001);
            EXPECT_EQ(o.get_north(), 480.0);
            EXPECT_EQ(o.get_east(), 360.0);
        }
    }
}

TEST(ObstacleTracker, ForgottenVesselIsTrackedAgain)
{
    ObstacleManager m;
    configure(m);
    m.set_forgetting_threshold(20);
    m.process_ais_message(111, report(300, 0), at(0));
    for (int i = 0; i < 6; ++i)
        m.process_angular_range_message(detection(0, 800), at(25), true);
    ASSERT_EQ(m.get_nb_stored_obstacles(), 2);
    ASSERT_EQ(m.clear_obstacles(at(31)), std::vector<int>({1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Vessel 111 turns up at the radar contact: the freed slot that still
    // names it does not keep the contact from taking it.
    m.process_ais_message(111, report(2, 801), at(32));
    Obstacle o = confirmed(m, 1);
    EXPECT_EQ(o.get_MMSI(), 111);
    EXPECT_EQ(o.get_type(), 1);
    // Its size goes to the live track, not to the freed slot before it.
    m.update_dimension(111, 77);
    EXPECT_EQ(confirmed(m, 1).get_diameter(), 77.0);
    EXPECT_EQ(confirmed(m, 0).get_diameter(), 50.0);
    m.update_dimension(111, NaN);
    m.update_dimension(111, -3);
    EXPECT_EQ(confirmed(m, 1).get_diameter(), 77.0);

    // A vessel forgotten out of reach is tracked again wherever it reappears.
    m.process_ais_message(333, report(-500, -500), at(40));
    ASSERT_EQ(confirmed(m, 0).get_MMSI(), 333);
    m.clear_obstacles(at(71)); // the radar-AIS track, last updated at 32 s, stays
    ASSERT_EQ(m.get_nb_stored_obstacles(), 1);
    testsupport::StderrCapture out(1);
    m.process_ais_message(333, report(2500, 2500), at(72));
    EXPECT_EQ(out.text(), "adding ais validated obstacle with id 0\n");
    EXPECT_EQ(m.get_nb_stored_obstacles(), 2);
    EXPECT_EQ(confirmed(m, 0).get_north(), 2500.0);
}

TEST(ObstacleTracker, VesselsWithinEachOthersGateKeepTheirTracks)
{
    ObstacleManager m;
    Settings s;
    s.dt = 1.0;
    configure(m, s);
    // Two vessels 30 m apart steaming north side by side at 2 m/s.
    for (int t = 0; t < 60; ++t) {
        m.process_ais_message(111, report(500 + 2.0 * t, 0, 2.0, 0.0), at(t));
        m.process_ais_message(222, report(500 + 2.0 * t, 30, 2.0, 0.0), at(t));
        m.kalman_predict_obstacles_position();
    }
    ASSERT_EQ(m.get_nb_stored_obstacles(), 2);
    for (int slot : {0, 1}) {
        const Obstacle o = confirmed(m, slot);
        EXPECT_EQ(o.get_MMSI(), slot == 0 ? 111 : 222);
        EXPECT_NEAR(o.get_north(), 500 + 2.0 * 60, 1.0);
        EXPECT_NEAR(o.get_east(), slot == 0 ? 0.0 : 30.0, 1.0);
        EXPECT_EQ(o.get_last_update().tv_sec, 59);
    }
}

TEST(ObstacleTracker, MeasurementsThatPlaceNothingTouchNoTrack)
{
    ObstacleManager m;
    configure(m);
    m.process_ais_message(111, report(300, 300), at(0));
    const auto before = m.get_validated_obstacles();
    testsupport::StderrCapture out(1);
    for (const Eigen::VectorXd& r : {report(NaN, 300), report(300, INF), report(-INF, NaN)})
        m.process_ais_message(222, r, at(1));
    m.process_ais_message(0, report(10, 10), at(1));
    m.process_ais_message(-1, report(10, 10), at(1));
    m.process_ais_message(222, Eigen::VectorXd::Zero(4), at(1));
    for (const Eigen::Vector2d& y : {Eigen::Vector2d(NaN, 0), Eigen::Vector2d(INF, 0.1), Eigen::Vector2d(-5, 0.1),
                                     Eigen::Vector2d(100, NaN), Eigen::Vector2d(100, INF), Eigen::Vector2d(1e200, 0)})
        m.process_angular_range_message(y, at(1), true);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(m.get_nb_stored_obstacles(), 1);
    EXPECT_EQ(m.get_validated_obstacles()[0].get_X(), before[0].get_X());
    EXPECT_EQ(m.get_validated_obstacles()[0].get_P(), before[0].get_P());
}

TEST(ObstacleTracker, ReportWithoutVelocityPlacesTheVesselOnly)
{
    ObstacleManager m;
    configure(m);
    // A new vessel without speed starts at rest, as unsure of its velocity as any new track.
    m.process_ais_message(111, report(200, 100, NaN, 1.0, 45.0), at(0));
    Obstacle o = confirmed(m, 0);
    EXPECT_EQ(o.get_X(), Eigen::Vector4d(200, 100, 0, 0));
    EXPECT_EQ(o.get_uncertainty_velocity_north(), 100.0);
    EXPECT_EQ(o.get_uncertainty_velocity_east(), 100.0);
    EXPECT_EQ(o.get_heading(), 45.0);

    // A known vessel: the position moves, the heading stays when not reported.
    m.process_ais_message(222, report(-400, 0, 3.0, 0.0, 10.0), at(0));
    for (const Eigen::VectorXd& r : {report(-398, 1, NaN, NaN, NaN), report(-396, 2, INF, 0.0, NaN)}) {
        const Obstacle prev = confirmed(m, 1);
        m.process_ais_message(222, r, at(1));
        o = confirmed(m, 1);
        EXPECT_GT(o.get_north(), prev.get_north());
        EXPECT_EQ(o.get_heading(), 10.0);
        EXPECT_TRUE(o.get_X().allFinite());
        EXPECT_LT(o.get_uncertainty_north(), prev.get_uncertainty_north());
        // Speed is not measured, so its uncertainty does not shrink.
        EXPECT_NEAR(o.get_uncertainty_velocity_north(), prev.get_uncertainty_velocity_north(), 1e-9);
    }
    // With a speed but no heading, the heading stays too.
    m.process_ais_message(222, report(-394, 3, 3.0, 0.0, NaN), at(2));
    EXPECT_EQ(confirmed(m, 1).get_heading(), 10.0);
}

TEST(ObstacleTracker, BoatMotionShiftsLiveTracksOnly)
{
    ObstacleManager m;
    configure(m);
    m.process_ais_message(111, report(100, 100), at(0));
    m.process_ais_message(222, report(-100, 300), at(0));
    m.set_forgetting_threshold(0);
    m.process_ais_message(111, report(100, 100), at(40)); // 222 is now stale
    ASSERT_EQ(m.clear_obstacles(at(41))[1], 1);

    m.update_obstacles_postion_from_move({10, -5});
    EXPECT_NEAR(confirmed(m, 0).get_north(), 90, 1e-6);
    EXPECT_NEAR(confirmed(m, 0).get_east(), 105, 1e-6);
    EXPECT_EQ(confirmed(m, 1).get_north(), -100.0);
    EXPECT_EQ(confirmed(m, 1).get_east(), 300.0);
    // An unknown boat motion moves nothing.
    m.update_obstacles_postion_from_move({NaN, 1});
    m.update_obstacles_postion_from_move({1, INF});
    EXPECT_NEAR(confirmed(m, 0).get_north(), 90, 1e-6);
    EXPECT_NEAR(confirmed(m, 0).get_east(), 105, 1e-6);
}

TEST(ObstacleTracker, SettersRefuseWhatIsNoNumber)
{
    ObstacleManager m;
    configure(m);
    m.set_prediction_step_size(2.0);
    for (double bad : {NaN, INF, -1.0}) {
        EXPECT_FALSE(m.set_prediction_step_size(bad));
        EXPECT_FALSE(m.set_prediction_processing_noise(bad));
        EXPECT_FALSE(m.set_radar_validation_threshold(bad));
        EXPECT_FALSE(m.set_forgetting_threshold(bad));
    }
    EXPECT_FALSE(m.set_ais_position_noise(NaN));
    EXPECT_FALSE(m.set_radar_bearing_noise(INF));
    EXPECT_TRUE(m.set_radar_bearing_noise(-0.01)); // a deviation's sign does not matter
    m.process_ais_message(111, report(0, 0, 1.0, 0.0), at(0));
    m.kalman_predict_obstacles_position();
    EXPECT_NEAR(confirmed(m, 0).get_north(), 2.0, 1e-3); // still 2 s per step
}

// Noise settings of 0 (the node's defaults for the AIS speed, the bearings
// and the process noise) over a long run: the covariances stay symmetric and
// positive definite, nothing turns NaN, no track is lost or doubled.
TEST(ObstacleTracker, ZeroNoiseSettingsKeepCovariancesPositiveDefinite)
{
    ObstacleManager m;
    Settings s;
    s.aisPosition = s.aisSpeed = s.range = s.bearing = s.q = 0.0;
    s.aisGate = s.rbGate = 16.0;
    configure(m, s);
    const double dt = s.dt;
    Eigen::Vector2d vessel(-800, 400), contact(600, -300);
    // The vessel keeps its place beside the boat; the contact drifts away slowly.
    const Eigen::Vector2d vesselSpeed(2.0, 1.0), contactSpeed(2.1, 1.0), boatSpeed(2.0, 1.0);
    int worst = -1;
    for (int step = 0; step < 100000; ++step) {
        // The boat and both targets move; positions are relative to the boat.
        vessel += (vesselSpeed - boatSpeed) * dt;
        contact += (contactSpeed - boatSpeed) * dt;
        m.update_obstacles_postion_from_move(boatSpeed * dt);
        m.kalman_predict_obstacles_position();
        const timespec now = at(step / 2);
        if (step % 20 == 0) {
            const Eigen::Vector2d v = vesselSpeed;
            m.process_ais_message(211000001, report(vessel(0), vessel(1), v.norm(), std::atan2(v(1), v(0))), now);
        }
        if (step % 5 == 0)
            m.process_angular_range_message(detection(contact(0), contact(1)), now, true);
        if (step % 1000 == 0 || step == 99999) {
            for (const Obstacle& o : m.get_validated_obstacles())
                if (o.get_manager_id() != -1 && !(symmetricPositiveDefinite(o.get_P()) && o.get_X().allFinite()))
                    worst = step;
            if (worst >= 0)
                break;
        }
    }
    EXPECT_EQ(worst, -1) << "covariance lost at step " << worst;
    ASSERT_EQ(m.get_nb_stored_obstacles(), 2);
    EXPECT_NEAR((confirmed(m, 0).get_X().head<2>() - vessel).norm(), 0.0, 1.0);
    EXPECT_NEAR((confirmed(m, 1).get_X().head<2>() - contact).norm(), 0.0, 1.0);
}

// A scripted encounter: the boat under way, an AIS vessel reporting every
// 10 s that the radar sees too, and a radar-only contact, all measured with
// noise; predictions at 2 Hz. Every state and covariance of the confirmed
// tracks agrees with an independent numpy filter given the same measurements.
TEST(ObstacleTracker, FilterAgreesWithANumpyReference)
{
    if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0)
        SKIP_WITHOUT_ORACLE("python3-numpy not usable");
    Settings s;
    s.aisPosition = 8.0;
    s.aisSpeed = 0.3;
    s.range = 0.01;
    s.bearing = 0.004;
    s.q = 0.05;
    s.dt = 0.5;
    s.aisGate = 16.0;
    s.rbGate = 12.0;
    ObstacleManager m;
    configure(m, s);

    std::ostringstream script;
    script.precision(17);
    script << "N " << s.aisPosition << ' ' << s.aisSpeed << ' ' << s.range << ' ' << s.bearing << ' ' << s.q << ' '
           << s.dt << '\n';
    std::mt19937 rng(80);
    std::normal_distribution<double> unit(0.0, 0.5);
    const Eigen::Vector2d boatSpeed(3.0, 0.5);
    const Eigen::Vector2d start[2] = {{900, 300}, {-250, 700}};
    const Eigen::Vector2d speed[2] = {{-3.0, 1.5}, {1.2, -0.4}};
    auto relative = [&](int target, double t) -> Eigen::Vector2d {
        return start[target] + (speed[target] - boatSpeed) * t;
    };

    // Snapshots of the confirmed tracks after every event.
    std::vector<std::vector<Obstacle>> snapshots;
    int radarOfVessel = 0, radarOfContact = 0;
    auto checkpoint = [&] {
        script << "C " << snapshots.size() << '\n';
        snapshots.push_back(m.get_validated_obstacles());
    };
    for (int tick = 0; tick < 180; ++tick) {
        const double t0 = tick * s.dt;
        // Measurements falling in this half second, in time order.
        for (int hundredth = 0; hundredth < 50; ++hundredth) {
            const double t = t0 + hundredth / 100.0;
            const int cs = int(std::lround(t * 100));
            const timespec ts = at(time_t(t));
            if (cs % 1000 == 20) {
                const Eigen::Vector2d p = relative(0, t) + 8.0 * Eigen::Vector2d(unit(rng), unit(rng));
                const double sog = speed[0].norm() + 0.3 * unit(rng);
                const double cog = std::atan2(speed[0](1), speed[0](0)) + 0.05 * unit(rng);
                m.process_ais_message(227000001, report(p(0), p(1), sog, cog, 110.0), ts);
                script << "A 0 " << p(0) << ' ' << p(1) << ' ' << sog << ' ' << cog << '\n';
                checkpoint();
            }
            for (int target : {0, 1}) {
                if (cs % 250 != (target == 0 ? 110 : 170))
                    continue;
                const Eigen::Vector2d p = relative(target, t);
                const double r = p.norm() * (1.0 + 0.01 * unit(rng));
                double b = std::atan2(p(1), p(0)) + 0.004 * unit(rng);
                if (target == 1)
                    b += 2 * PI; // a bearing beyond a turn is wrapped
                m.process_angular_range_message({r, b}, ts, true);
                script << "R " << target << ' ' << r << ' ' << b << '\n';
                ++(target == 0 ? radarOfVessel : radarOfContact);
                checkpoint();
            }
        }
        const Eigen::Vector2d move = boatSpeed * s.dt;
        m.update_obstacles_postion_from_move(move);
        m.kalman_predict_obstacles_position();
        script << "S " << move(0) << ' ' << move(1) << "\nP\n";
        checkpoint();
    }
    ASSERT_EQ(m.get_nb_stored_obstacles(), 2);
    EXPECT_EQ(confirmed(m, 0).get_MMSI(), 227000001);
    EXPECT_EQ(confirmed(m, 0).get_nb_radar_detections(), radarOfVessel);
    EXPECT_EQ(confirmed(m, 1).get_nb_radar_detections(), radarOfContact);

    const auto rows = testsupport::pythonOracleRows(
        "tests/common/nodes/obstacle_manager/kalman_oracle.py", script.str());
    ASSERT_GT(rows.size(), snapshots.size());
    double worst = 0;
    int compared = 0;
    for (const std::vector<double>& row : rows) {
        ASSERT_EQ(row.size(), 22u);
        const auto& snapshot = snapshots.at(size_t(row[0]));
        const int target = int(row[1]);
        // The contact is a candidate, out of sight, until its sixth detection.
        const Obstacle& o = snapshot[target];
        if (o.get_manager_id() != target)
            continue;
        const Eigen::Map<const Eigen::Vector4d> X(row.data() + 2);
        const Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>> P(row.data() + 6);
        for (int i = 0; i < 4; ++i)
            worst = std::max(worst, std::fabs(o.get_X()(i) - X(i)) / std::max(std::fabs(X(i)), 1e-3 * X.cwiseAbs().maxCoeff()));
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                worst = std::max(worst, std::fabs(o.get_P()(i, j) - P(i, j)) /
                                            std::max(std::fabs(P(i, j)), 1e-3 * P.cwiseAbs().maxCoeff()));
        EXPECT_TRUE(symmetricPositiveDefinite(o.get_P()));
        ++compared;
    }
    EXPECT_GT(compared, int(snapshots.size()));
    EXPECT_LT(worst, 1e-9);
}
