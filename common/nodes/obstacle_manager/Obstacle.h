#pragma once
// One tracked obstacle: the state (north, east, velocity north, velocity east)
// of a constant-velocity Kalman filter in the boat-centred local frame (metres
// and metres per second), its covariance, and which sensors have seen it.

#include <Eigen/Core>
#include <ctime>

class Obstacle
{
public:
    // Whatever the caller knows of the contact's size, a new record starts
    // 50 m wide with the covariance diag(1e6, 1e6, 100, 100).
    Obstacle(double north, double east, double v_north, double v_east, double heading, int manager_id, int MMSI,
             bool pending, int obstacle_type);

    double get_north() const { return m_north; }
    double get_east() const { return m_east; }
    double get_heading() const { return m_heading; }
    double get_velocity_north() const { return m_vn; }
    double get_velocity_east() const { return m_ve; }
    double get_diameter() const { return m_diameter; }
    timespec get_last_update() const { return m_last_update; }
    int get_manager_id() const { return m_manager_id; }
    int get_MMSI() const { return m_MMSI; }
    int get_type() const { return m_type; }
    bool get_pending() const { return m_pending; }
    bool get_seen_ais() const { return m_seen_ais; }
    bool get_seen_radar() const { return m_seen_radar; }
    bool get_seen_oscar() const { return m_seen_oscar; }
    int get_nb_oscar_detections() const { return m_nb_oscar_detections; }
    int get_nb_radar_detections() const { return m_nb_radar_detections; }
    Eigen::Matrix4d get_P() const { return m_P; }
    Eigen::Vector4d get_X() const { return {m_north, m_east, m_vn, m_ve}; }

    void set_north(double v) { m_north = v; }
    void set_east(double v) { m_east = v; }
    void set_velocity_north(double v) { m_vn = v; }
    void set_velocity_east(double v) { m_ve = v; }
    void set_diameter(double v) { m_diameter = v; }
    void set_last_update(const timespec& t) { m_last_update = t; }
    void set_manager_id(int v) { m_manager_id = v; }
    void set_MMSI(int v) { m_MMSI = v; }
    void set_type(int v) { m_type = v; }
    void set_pending(bool v) { m_pending = v; }
    void set_seen_ais(bool v) { m_seen_ais = v; }
    void set_seen_radar(bool v) { m_seen_radar = v; }
    void set_seen_oscar(bool v) { m_seen_oscar = v; }
    void set_P(const Eigen::Matrix4d& P) { m_P = P; }
    void increment_nb_oscar_detections() { ++m_nb_oscar_detections; }
    void increment_nb_radar_detections() { ++m_nb_radar_detections; }

    // Stores the position and covariance; each of the other four only when it
    // is not NaN (NaN keeps the current value).
    void update_obstacle(double north, double east, const Eigen::Matrix4d& P, double v_north, double v_east,
                         double heading, double diameter);

    double get_COG() const;   // course over ground, degrees in [0, 360)
    double get_SOG() const;   // speed over ground, knots
    double get_range() const; // distance from the boat, m
    // Variances: the diagonal of the covariance.
    double get_uncertainty_north() const { return m_P(0, 0); }
    double get_uncertainty_east() const { return m_P(1, 1); }
    double get_uncertainty_velocity_north() const { return m_P(2, 2); }
    double get_uncertainty_velocity_east() const { return m_P(3, 3); }
    // Three-sigma radii (m, m/s) along the most uncertain direction; +infinity
    // when the covariance block is not a usable covariance.
    double get_uncertainty_position() const;
    double get_uncertainty_velocity() const;
    // Where the contact is, seen from the boat at (boat_pose(0), boat_pose(1)).
    double get_latitude(const Eigen::VectorXd& boat_pose) const;
    double get_longitude(const Eigen::VectorXd& boat_pose) const;

private:
    timespec m_last_update{0, 0}; // the tracker sets it when it starts the track
    double m_north;
    double m_east;
    double m_heading;
    double m_vn;
    double m_ve;
    double m_diameter = 50.0;
    Eigen::Matrix4d m_P;
    bool m_pending;
    bool m_seen_oscar = false;
    bool m_seen_ais = false;
    bool m_seen_radar = false;
    int m_manager_id;
    int m_MMSI;
    int m_type;
    int m_nb_oscar_detections = 0;
    int m_nb_radar_detections = 0;
};
