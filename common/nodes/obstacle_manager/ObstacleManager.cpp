#include "ObstacleManager.h"

#include "Geodesy.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace {

// No measurement is ever taken as exact: each variance (m^2, m^2/s^2, rad^2)
// is at least this, so the innovation covariance stays positive definite even
// with noise settings of 0.
constexpr double MIN_VARIANCE = 1e-6;
// AIS gives the speed over ground to 0.1 kn: no report knows a velocity
// better than that, and a track that believed one would refuse every later
// report of a vessel that changes course or speed.
constexpr double AIS_SPEED_RESOLUTION = 0.1 * 0.5144444704055786; // m/s
constexpr double AIS_MIN_SPEED_VARIANCE = AIS_SPEED_RESOLUTION * AIS_SPEED_RESOLUTION;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

bool usable(double v)
{
    return std::isfinite(v) && v >= 0;
}

bool used(const Obstacle& o)
{
    return o.get_manager_id() != -1;
}

// One Kalman measurement update of (X, P) by y with prediction h, measurement
// matrix H and noise R. The covariance is updated in Joseph form and kept
// symmetric, so it stays positive definite however uneven the variances. d2
// receives the squared Mahalanobis distance of the innovation. When the
// innovation covariance cannot be factored or a number is not finite, d2 is
// +infinity, X and P are left as they were, and the result is false.
template <int M>
bool kalman_update(Eigen::Vector4d& X, Eigen::Matrix4d& P, const Eigen::Matrix<double, M, 1>& y,
                   const Eigen::Matrix<double, M, 1>& h, const Eigen::Matrix<double, M, 4>& H,
                   const Eigen::Matrix<double, M, M>& R, double& d2)
{
    d2 = INF;
    Eigen::Matrix<double, M, M> S = H * P * H.transpose() + R;
    S = (0.5 * (S + S.transpose())).eval();
    if (!S.allFinite())
        return false;
    const Eigen::LLT<Eigen::Matrix<double, M, M>> llt(S);
    if (llt.info() != Eigen::Success)
        return false;
    const Eigen::Matrix<double, M, 1> nu = y - h;
    const double distance = nu.dot(llt.solve(nu));
    // K = P H' S^-1, and P is symmetric.
    const Eigen::Matrix<double, 4, M> K = llt.solve(H * P).transpose();
    const Eigen::Vector4d Xn = X + K * nu;
    const Eigen::Matrix4d IKH = Eigen::Matrix4d::Identity() - K * H;
    Eigen::Matrix4d Pn = IKH * P * IKH.transpose() + K * R * K.transpose();
    Pn = (0.5 * (Pn + Pn.transpose())).eval();
    if (!std::isfinite(distance) || distance < 0 || !Xn.allFinite() || !Pn.allFinite())
        return false;
    d2 = distance;
    X = Xn;
    P = Pn;
    return true;
}

// A new track at its first measurement y: one update with y taken as its own
// prediction (no innovation) gives it the measurement's confidence.
template <int M>
void settle(Obstacle& o, const Eigen::Matrix<double, M, 1>& y, const Eigen::Matrix<double, M, 4>& H,
            const Eigen::Matrix<double, M, M>& R)
{
    Eigen::Vector4d X = o.get_X();
    Eigen::Matrix4d P = o.get_P();
    double d2;
    kalman_update<M>(X, P, y, y, H, R, d2);
    o.update_obstacle(X(0), X(1), P, X(2), X(3), NaN, NaN);
}

// The unit vector of a track's course when the track knows it (its speed
// lies beyond the three-sigma radius of its velocity uncertainty), else zero.
Eigen::Vector2d known_course(const Obstacle& o)
{
    const Eigen::Vector2d v = o.get_X().tail<2>();
    const double speed = v.norm();
    return speed > o.get_uncertainty_velocity() ? Eigen::Vector2d(v / speed) : Eigen::Vector2d::Zero();
}

// A report of a vessel at rest (a speed that reads 0.0 kn) measures its
// velocity whatever its course: (0, 0), spread by the report's own
// uncertainty in every direction.
void settle_at_rest(Eigen::Vector4d& X, Eigen::Matrix4d& P, double speed_variance)
{
    Eigen::Matrix<double, 2, 4> H = Eigen::Matrix<double, 2, 4>::Zero();
    H(0, 2) = H(1, 3) = 1;
    double d2;
    kalman_update<2>(X, P, Eigen::Vector2d::Zero(), H * X, H, speed_variance * Eigen::Matrix2d::Identity(), d2);
}

// The squared distance of a reported speed s (variance r) without a course
// from a track's velocity v of covariance Pv: that of the velocity of speed s
// that fits v best, whatever its course. A track at rest is as far from a
// vessel under way as its certainty makes it, and a track that knows little
// of its velocity fits any speed. The distance along the circle of speed s
// is a trigonometric polynomial of degree 2: a scan in steps of 5 degrees
// finds the basin of its smallest value, which a golden-section search then
// narrows. +infinity when the covariance cannot be factored.
double speed_distance(const Eigen::Vector2d& v, const Eigen::Matrix2d& Pv, double s, double r)
{
    const Eigen::LLT<Eigen::Matrix2d> llt(Pv + r * Eigen::Matrix2d::Identity());
    if (llt.info() != Eigen::Success)
        return INF;
    auto at = [&](double course) {
        const Eigen::Vector2d nu = s * Eigen::Vector2d(std::cos(course), std::sin(course)) - v;
        return nu.dot(llt.solve(nu));
    };
    constexpr int STEPS = 72;
    constexpr double STEP = 2 * 3.14159265358979323846 / STEPS;
    double best = at(0), course = 0;
    for (int k = 1; k < STEPS; ++k) {
        const double d = at(k * STEP);
        if (d < best) {
            best = d;
            course = k * STEP;
        }
    }
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = course - STEP, b = course + STEP;
    for (int k = 0; k < 40; ++k) {
        const double c = b - g * (b - a), d = a + g * (b - a);
        if (at(c) < at(d))
            b = d;
        else
            a = c;
    }
    const double d = at((a + b) / 2);
    return std::isfinite(d) ? std::min(best, d) : INF;
}

} // namespace

template <int M>
struct ObstacleManager::Measurement
{
    Eigen::Matrix<double, M, 1> y;
    Eigen::Matrix<double, M, 4> H;
    Eigen::Matrix<double, M, M> R;
    double gate;
    // An AIS report is examined against its vessel's track when it has one,
    // else against the tracks without identity; never against another
    // vessel's, so two vessels passing within the gate keep their identities.
    bool ais;
    int identity; // the MMSI a track must carry to be examined
    // The speed (m/s) of a report without a course, and its variance; NaN for
    // any other.
    double speed_only = NaN;
    double speed_variance = NaN;

    // A report without a course whose speed reads 0.0 kn.
    bool at_rest() const { return speed_only < AIS_SPEED_RESOLUTION / 2; }
    // Updates (X, P), a copy of `track`'s state, by this measurement; d2
    // receives its squared distance from the track. False, with d2 +infinity,
    // when the update cannot be made.
    bool update(const Obstacle& track, Eigen::Vector4d& X, Eigen::Matrix4d& P, double& d2) const;
    // The state of a track that starts at this measurement, in place of
    // `old` (none: a vessel without a track).
    Eigen::Vector4d start(const Obstacle* old) const;
    // The unit vector of the way the vessel has gone from where `old` had
    // it, when its move tells it; else zero.
    Eigen::Vector2d way_from(const Obstacle& old) const;
};

// A report with a speed and no course tells how fast the vessel goes, not
// where to: its position updates the track, and its speed then bounds the
// track's. Against a track that knows its course, the report fits only if its
// speed along that course fits with its position (d2 is that of both), and
// the track goes on at the reported speed along the course the position has
// left it; a track that does not know its course has its speed capped at the
// reported one. The speed is not fused into the covariance: taken as a
// measurement along the track's course of the moment, it would stay in the
// covariance for good (a filter without process noise forgets nothing) and
// hold the track on that course once the vessel turns, so that its positions
// could no longer turn the track.
template <int M>
bool ObstacleManager::Measurement<M>::update(const Obstacle& track, Eigen::Vector4d& X, Eigen::Matrix4d& P,
                                             double& d2) const
{
    if (!kalman_update<M>(X, P, y, H * X, H, R, d2))
        return false;
    if constexpr (M == 2) {
        if (std::isnan(speed_only))
            return true;
        const Eigen::Vector2d u = known_course(track), v = X.tail<2>();
        const double speed = v.norm();
        if (u.isZero()) {
            // The speed still has to fit the velocity the track knows, most
            // of all that of a track sure it is at rest: the first report
            // of a vessel that leaves its mooring starts its track again,
            // instead of holding it at rest until its positions fall out of
            // the gate tens of metres behind. The distance is that of the
            // velocity given the position, so that d2 is that of both.
            const double misfit = speed_distance(v, P.bottomRightCorner<2, 2>(), speed_only, speed_variance);
            if (!std::isfinite(misfit)) {
                d2 = INF;
                return false;
            }
            d2 += misfit;
            if (at_rest())
                settle_at_rest(X, P, speed_variance);
            else if (speed > speed_only)
                X.tail<2>() = v * (speed_only / speed);
            return true;
        }
        Eigen::Matrix<double, 3, 4> H3 = Eigen::Matrix<double, 3, 4>::Zero();
        H3.topRows<2>() = H;
        H3.block<1, 2>(2, 2) = u.transpose();
        Eigen::Matrix3d R3 = Eigen::Matrix3d::Zero();
        R3.topLeftCorner<2, 2>() = R;
        R3(2, 2) = speed_variance;
        Eigen::Vector4d X3 = track.get_X();
        Eigen::Matrix4d P3 = track.get_P();
        if (!kalman_update<3>(X3, P3, Eigen::Vector3d(y(0), y(1), speed_only), H3 * X3, H3, R3, d2))
            return false;
        if (speed > 0)
            X.tail<2>() = v * (speed_only / speed);
    }
    return true;
}

// A new track has the velocity its measurement gives, else that of a report
// with a speed and no course: that speed along the course of the track it
// replaces when that one knew it (a vessel that slowed down goes on), else
// along the way the vessel has gone from where that track had it (a vessel
// that left its mooring), else none; either way with the velocity
// uncertainty of a new track, so that its positions set its course.
template <int M>
Eigen::Vector4d ObstacleManager::Measurement<M>::start(const Obstacle* old) const
{
    if constexpr (M == 4) {
        return y;
    } else {
        Eigen::Vector2d v = Eigen::Vector2d::Zero();
        if (old && !std::isnan(speed_only)) {
            const Eigen::Vector2d u = known_course(*old);
            v = speed_only * (u.isZero() ? way_from(*old) : u);
        }
        return Eigen::Vector4d(y(0), y(1), v(0), v(1));
    }
}

// The way is taken only from a move beyond the one-sigma spread of where the
// track and the report place the vessel: a way read in a move within its own
// noise is as likely wrong as right, and a wrong one errs up to twice as far
// as none.
template <int M>
Eigen::Vector2d ObstacleManager::Measurement<M>::way_from(const Obstacle& old) const
{
    const Eigen::Vector2d move = y.template head<2>() - old.get_X().head<2>();
    const Eigen::LLT<Eigen::Matrix2d> llt(old.get_P().topLeftCorner<2, 2>() + R.template topLeftCorner<2, 2>());
    if (llt.info() != Eigen::Success || !(move.dot(llt.solve(move)) > 1.0))
        return Eigen::Vector2d::Zero();
    return move.normalized();
}

ObstacleManager::ObstacleManager()
    : m_validated_obstacles(NB_SLOTS, default_obstacle())
    , m_pending_obstacles(NB_SLOTS, default_obstacle())
    , m_boat_pose(Eigen::VectorXd::Zero(5))
{
}

Obstacle ObstacleManager::default_obstacle()
{
    return Obstacle(0.0, 0.0, 0.0, 0.0, NaN, -1, -1, true, 0);
}

bool ObstacleManager::set_ais_position_noise(double sigma)
{
    if (!std::isfinite(sigma))
        return false;
    m_ais_noises(0) = m_ais_noises(1) = sigma * sigma;
    return true;
}

bool ObstacleManager::set_ais_speed_noise(double sigma)
{
    if (!std::isfinite(sigma))
        return false;
    m_ais_noises(2) = m_ais_noises(3) = sigma * sigma;
    return true;
}

namespace {

bool setSquare(double& to, double sigma)
{
    if (!std::isfinite(sigma))
        return false;
    to = sigma * sigma;
    return true;
}

bool setUsable(double& to, double v)
{
    if (!usable(v))
        return false;
    to = v;
    return true;
}

} // namespace

bool ObstacleManager::set_radar_range_noise(double sigma) { return setSquare(m_radar_noises(0), sigma); }
bool ObstacleManager::set_radar_bearing_noise(double sigma) { return setSquare(m_radar_noises(1), sigma); }
bool ObstacleManager::set_oscar_range_noise(double sigma) { return setSquare(m_oscar_noises(0), sigma); }
bool ObstacleManager::set_oscar_bearing_noise(double sigma) { return setSquare(m_oscar_noises(1), sigma); }
bool ObstacleManager::set_prediction_step_size(double dt) { return setUsable(m_prediction_step_size, dt); }
bool ObstacleManager::set_prediction_processing_noise(double q) { return setUsable(m_prediction_processing_noise, q); }
bool ObstacleManager::set_ais_validation_threshold(double g) { return setUsable(m_ais_validation_threshold, g); }
bool ObstacleManager::set_radar_validation_threshold(double g) { return setUsable(m_radar_validation_threshold, g); }
bool ObstacleManager::set_oscar_validation_threshold(double g) { return setUsable(m_oscar_validation_threshold, g); }
bool ObstacleManager::set_forgetting_threshold(double r) { return setUsable(m_forgetting_threshold, r); }
bool ObstacleManager::set_obstacle_default_size(double s) { return setUsable(m_obstacle_default_size, s); }

int ObstacleManager::first_free_slot(const std::vector<Obstacle>& list)
{
    for (int i = 0; i < int(list.size()); ++i)
        if (!used(list[i]))
            return i;
    return -1;
}

int ObstacleManager::identity_to_examine(int mmsi) const
{
    // Only live tracks count: a forgotten slot keeps its old contents, but
    // the vessel is no longer tracked there.
    for (const std::vector<Obstacle>* list : {&m_validated_obstacles, &m_pending_obstacles})
        for (const Obstacle& o : *list)
            if (used(o) && o.get_MMSI() == mmsi)
                return mmsi;
    return -1;
}

template <int M>
void ObstacleManager::check_obstacle_association(const Measurement<M>& m, const std::vector<Obstacle>& list,
                                                 bool pending, Association& a) const
{
    for (int i = 0; i < int(list.size()); ++i) {
        const Obstacle& o = list[i];
        if (!used(o))
            continue;
        if (m.ais && o.get_MMSI() != m.identity)
            continue;
        Eigen::Vector4d X = o.get_X();
        Eigen::Matrix4d P = o.get_P();
        double d2;
        const bool updated = m.update(o, X, P, d2);
        // Whether a new track may start depends on the nearest track of all.
        a.d2 = std::min(a.d2, d2);
        const double radius = o.get_uncertainty_position();
        if (updated && d2 < a.D && d2 < m.gate && radius < a.U) {
            a.U = radius;
            a.D = d2;
            a.X = X;
            a.P = P;
            a.slot = i;
            a.associated = true;
            a.pending = pending;
        }
    }
}

template <int M>
void ObstacleManager::check_both_lists(const Measurement<M>& m, Association& a) const
{
    check_obstacle_association(m, m_validated_obstacles, false, a);
    check_obstacle_association(m, m_pending_obstacles, true, a);
}

void ObstacleManager::process_ais_message(int mmsi, const Eigen::VectorXd& ais_message, const timespec& ts)
{
    // -1 marks a track without identity; MMSIs are positive.
    if (mmsi <= 0 || ais_message.size() < 5)
        return;
    const double north = ais_message(0), east = ais_message(1), speed = ais_message(2), course = ais_message(3);
    const double heading = ais_message(4);
    if (std::isfinite(speed) && std::isfinite(course)) {
        Measurement<4> m;
        m.y << north, east, speed * std::cos(course), speed * std::sin(course);
        m.H.setIdentity();
        m.R = m_ais_noises
                  .cwiseMax(Eigen::Vector4d(MIN_VARIANCE, MIN_VARIANCE, AIS_MIN_SPEED_VARIANCE, AIS_MIN_SPEED_VARIANCE))
                  .asDiagonal();
        m.gate = m_ais_validation_threshold;
        m.ais = true;
        m.identity = identity_to_examine(mmsi);
        process_ais(mmsi, m, heading, ts);
    } else {
        // No velocity in the report: it places the vessel, and a speed it
        // gives bounds the track's.
        Measurement<2> m;
        m.y << north, east;
        m.H.setZero();
        m.H(0, 0) = m.H(1, 1) = 1.0;
        m.R = m_ais_noises.head<2>().cwiseMax(MIN_VARIANCE).asDiagonal();
        m.gate = m_ais_validation_threshold;
        m.ais = true;
        m.identity = identity_to_examine(mmsi);
        if (std::isfinite(speed) && speed >= 0) {
            m.speed_only = speed;
            m.speed_variance = std::max(m_ais_noises(2), AIS_MIN_SPEED_VARIANCE);
        }
        process_ais(mmsi, m, heading, ts);
    }
}

template <int M>
void ObstacleManager::process_ais(int mmsi, const Measurement<M>& m, double heading, const timespec& ts)
{
    if (!m.y.allFinite())
        return;
    Association a;
    check_both_lists(m, a);
    if (a.associated) {
        Obstacle& o = (a.pending ? m_pending_obstacles : m_validated_obstacles)[a.slot];
        o.update_obstacle(a.X(0), a.X(1), a.P, a.X(2), a.X(3), heading, NaN);
        o.set_type(1);
        o.set_seen_ais(true);
        o.set_MMSI(mmsi);
        o.set_last_update(ts);
        if (a.pending) {
            o.set_pending(false);
            add_pending_to_validated_obstacles(a.slot);
        }
        return;
    }
    // The vessel has a track that its own report does not fit (it turned or
    // changed speed): the report is the best evidence of where it is, so the
    // track starts again from it in the same slot.
    if (m.identity != -1) {
        restart_ais_track(mmsi, m, heading, ts);
        return;
    }
    if (!(a.d2 > 2.0 * m.gate))
        return;
    const int j = first_free_slot(m_validated_obstacles);
    if (j < 0)
        return;
    m_validated_obstacles[j] = ais_track(j, mmsi, m, nullptr, heading, ts);
    ++m_nb_validated_obstacles;
    note("adding ais validated obstacle with id " + std::to_string(j));
}

template <int M>
Obstacle ObstacleManager::ais_track(int slot, int mmsi, const Measurement<M>& m, const Obstacle* old, double heading,
                                    const timespec& ts)
{
    const Eigen::Vector4d start = m.start(old);
    Obstacle o(start(0), start(1), start(2), start(3), heading, slot, mmsi, false, 1);
    settle(o, m.y, m.H, m.R);
    if constexpr (M == 2) {
        if (m.at_rest()) {
            Eigen::Vector4d X = o.get_X();
            Eigen::Matrix4d P = o.get_P();
            settle_at_rest(X, P, m.speed_variance);
            o.update_obstacle(X(0), X(1), P, X(2), X(3), NaN, NaN);
        }
    }
    o.set_seen_ais(true);
    o.set_last_update(ts);
    return o;
}

template <int M>
void ObstacleManager::restart_ais_track(int mmsi, const Measurement<M>& m, double heading, const timespec& ts)
{
    // A vessel's track is a confirmed one: a candidate that takes an AIS
    // report is confirmed at once.
    for (int i = 0; i < int(m_validated_obstacles.size()); ++i) {
        Obstacle& old = m_validated_obstacles[size_t(i)];
        if (!used(old) || old.get_MMSI() != mmsi)
            continue;
        const double size = old.get_diameter(); // the vessel's size has not changed
        old = ais_track(i, mmsi, m, &old, heading, ts);
        old.set_diameter(size);
        return;
    }
}

void ObstacleManager::process_angular_range_message(const Eigen::Vector2d& y, const timespec& ts, bool radar)
{
    const double r = y(0), bearing = sawtooth(y(1));
    if (!std::isfinite(r) || r < 0 || !std::isfinite(bearing))
        return;
    const Eigen::Vector2d& noises = radar ? m_radar_noises : m_oscar_noises;
    const double c = std::cos(bearing), s = std::sin(bearing);
    Measurement<2> m;
    m.y << r * c, r * s;
    m.H.setZero();
    m.H(0, 0) = m.H(1, 1) = 1.0;
    // R = J N J' with J the Jacobian of (r cos b, r sin b) and N the range and
    // bearing variances: a rotation of the along-range variance r^2 n0 and
    // the cross-range variance r^2 n1, each kept above the minimum.
    const double along = std::max(r * r * noises(0), MIN_VARIANCE);
    const double across = std::max(r * r * std::max(noises(1), MIN_VARIANCE), MIN_VARIANCE);
    Eigen::Matrix2d rot;
    rot << c, -s, s, c;
    m.R = rot * Eigen::Vector2d(along, across).asDiagonal() * rot.transpose();
    m.gate = radar ? m_radar_validation_threshold : m_oscar_validation_threshold;
    m.ais = false;
    m.identity = -1;
    if (!m.y.allFinite() || !m.R.allFinite())
        return;

    auto seen = [radar](Obstacle& o) {
        if (radar) {
            o.increment_nb_radar_detections();
            o.set_seen_radar(true);
        } else {
            o.increment_nb_oscar_detections();
            o.set_seen_oscar(true);
        }
    };
    Association a;
    check_both_lists(m, a);
    if (a.associated) {
        Obstacle& o = (a.pending ? m_pending_obstacles : m_validated_obstacles)[a.slot];
        o.update_obstacle(a.X(0), a.X(1), a.P, a.X(2), a.X(3), NaN, NaN);
        o.set_last_update(ts);
        seen(o);
        if (a.pending && check_nb_times_seen(o)) {
            note("pending obstacle validated with id " + std::to_string(a.slot));
            add_pending_to_validated_obstacles(a.slot);
        }
        return;
    }
    if (!(a.d2 > 2.0 * m.gate))
        return;
    const int k = first_free_slot(m_pending_obstacles);
    if (k < 0)
        return;
    Obstacle o(m.y(0), m.y(1), 0.0, 0.0, NaN, k, -1, true, 0);
    settle(o, m.y, m.H, m.R);
    o.set_last_update(ts);
    seen(o);
    m_pending_obstacles[k] = o;
    note("adding pending obstacle with id " + std::to_string(k));
}

bool ObstacleManager::check_nb_times_seen(const Obstacle& o)
{
    const int radar = o.get_nb_radar_detections(), camera = o.get_nb_oscar_detections();
    return (radar > 2 && camera > 2) || radar > 5 || camera > 9;
}

void ObstacleManager::add_pending_to_validated_obstacles(int k)
{
    Obstacle o = m_pending_obstacles[k];
    const int j = m_nb_validated_obstacles < NB_SLOTS ? first_free_slot(m_validated_obstacles) : -1;
    if (j >= 0) {
        o.set_manager_id(j);
        m_validated_obstacles[j] = o;
        ++m_nb_validated_obstacles;
    } else {
        // Full: the candidate takes the place of the farthest track, when
        // that one lies farther than the candidate.
        int farthest = -1;
        double range = o.get_range();
        for (int i = 0; i < int(m_validated_obstacles.size()); ++i)
            if (used(m_validated_obstacles[i]) && m_validated_obstacles[i].get_range() > range) {
                farthest = i;
                range = m_validated_obstacles[i].get_range();
            }
        if (farthest >= 0) {
            o.set_manager_id(farthest);
            m_validated_obstacles[farthest] = o;
        }
    }
    m_pending_obstacles[k] = default_obstacle();
}

void ObstacleManager::update_dimension(int mmsi, double dim)
{
    if (mmsi <= 0 || !std::isfinite(dim) || dim <= 0)
        return;
    for (Obstacle& o : m_validated_obstacles)
        if (used(o) && o.get_MMSI() == mmsi) {
            o.set_diameter(dim);
            return;
        }
}

void ObstacleManager::update_obstacles_postion_from_move(const Eigen::Vector2d& move)
{
    // A boat motion that is not known moves nothing (rather than every track
    // to NaN for good).
    if (!move.allFinite())
        return;
    for (std::vector<Obstacle>* list : {&m_validated_obstacles, &m_pending_obstacles})
        for (Obstacle& o : *list)
            if (used(o)) {
                o.set_north(o.get_north() - move(0));
                o.set_east(o.get_east() - move(1));
            }
}

void ObstacleManager::kalman_predict_obstacles_position()
{
    const double dt = m_prediction_step_size, q = m_prediction_processing_noise;
    Eigen::Matrix4d A = Eigen::Matrix4d::Identity();
    A(0, 2) = A(1, 3) = dt;
    const double dt2 = dt * dt, dt3 = dt2 * dt / 2.0, dt4 = dt2 * dt2 / 4.0;
    Eigen::Matrix4d Q;
    Q << dt4, 0, dt3, 0, 0, dt4, 0, dt3, dt3, 0, dt2, 0, 0, dt3, 0, dt2;
    Q *= q;
    for (std::vector<Obstacle>* list : {&m_validated_obstacles, &m_pending_obstacles})
        for (Obstacle& o : *list) {
            if (!used(o))
                continue;
            const Eigen::Vector4d X = A * o.get_X();
            Eigen::Matrix4d P = A * o.get_P() * A.transpose() + Q;
            P = (0.5 * (P + P.transpose())).eval();
            o.update_obstacle(X(0), X(1), P, X(2), X(3), NaN, NaN);
        }
}

std::vector<int> ObstacleManager::clear_obstacles(const timespec& ts)
{
    std::vector<int> freed(NB_SLOTS, 0);
    auto stale = [&](const Obstacle& o, time_t seconds) {
        return used(o) && ts.tv_sec - o.get_last_update().tv_sec > seconds &&
               o.get_uncertainty_position() > m_forgetting_threshold;
    };
    for (int i = 0; i < NB_SLOTS; ++i)
        if (stale(m_validated_obstacles[i], 30)) {
            m_validated_obstacles[i].set_manager_id(-1);
            --m_nb_validated_obstacles;
            freed[i] = 1;
        }
    for (Obstacle& o : m_pending_obstacles)
        if (stale(o, 10))
            o.set_manager_id(-1);
    return freed;
}

double ObstacleManager::convert_oscar_to_NED(double angle) const
{
    return m_boat_pose.size() > 2 ? angle + m_boat_pose(2) : NaN;
}

void ObstacleManager::note(const std::string& line) const
{
    if (m_note)
        m_note(line);
    else
        std::cout << line << std::endl;
}
