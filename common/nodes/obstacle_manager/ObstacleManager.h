#pragma once
// Tracker of the obstacles around the boat: AIS reports, radar and camera
// detections feed constant-velocity Kalman filters in the boat-centred
// north-east frame. Ten confirmed tracks and ten candidates, each in a fixed
// slot whose number is the track's manager id. No thread, no lock: the caller
// serialises every call.

#include "Obstacle.h"

#include <functional>
#include <string>
#include <Eigen/Core>
#include <ctime>
#include <vector>

class ObstacleManager
{
public:
    static constexpr int NB_SLOTS = 10;

    ObstacleManager();

    // Noise setters take standard deviations and store variances. A value that
    // is not a finite number is refused (false) and the previous one kept.
    bool set_ais_position_noise(double sigma);    // m
    bool set_ais_speed_noise(double sigma);       // m/s
    bool set_radar_range_noise(double sigma);     // fraction of the range
    bool set_radar_bearing_noise(double sigma);   // rad
    bool set_oscar_range_noise(double sigma);     // fraction of the range
    bool set_oscar_bearing_noise(double sigma);   // rad
    // Refused (false) unless a finite number, 0 or above.
    bool set_prediction_step_size(double dt);     // s
    bool set_prediction_processing_noise(double q);
    bool set_ais_validation_threshold(double gate); // squared Mahalanobis distance
    bool set_radar_validation_threshold(double gate);
    bool set_oscar_validation_threshold(double gate);
    bool set_forgetting_threshold(double radius); // m
    bool set_obstacle_default_size(double size);  // m, stored for the caller only

    // Where the tracker's notes go (a new or validated obstacle): one line
    // each, without its end; standard output when not set.
    void set_note_sink(std::function<void(const std::string&)> sink) { m_note = std::move(sink); }

    void set_boat_pose(const Eigen::VectorXd& v) { m_boat_pose = v; }
    Eigen::VectorXd get_boat_pose() const { return m_boat_pose; }

    // One AIS report: (north m, east m, speed over ground m/s, course over
    // ground rad, true heading deg). A report without a course updates the
    // position, and its speed, when it is a number, bounds the track's speed
    // but not its course; a NaN heading keeps the track's. A report that its
    // vessel's track does not fit starts that track again from it.
    void process_ais_message(int mmsi, const Eigen::VectorXd& ais_message, const timespec& ts);
    // One detection (range m, bearing rad from north) of the radar or, with
    // `radar` false, of the camera.
    void process_angular_range_message(const Eigen::Vector2d& y, const timespec& ts, bool radar);
    // The size of the confirmed track that carries `mmsi`.
    void update_dimension(int mmsi, double dim);
    // The boat moved by (north, east) metres: every track moves the other way.
    void update_obstacles_postion_from_move(const Eigen::Vector2d& move);
    void kalman_predict_obstacles_position();
    // Forgets stale tracks whose position has become too uncertain; 1 at each
    // confirmed slot freed by this call.
    std::vector<int> clear_obstacles(const timespec& ts);

    std::vector<Obstacle> get_validated_obstacles() const { return m_validated_obstacles; }
    int get_nb_stored_obstacles() const { return m_nb_validated_obstacles; }
    // A camera bearing relative to the bow made a bearing from north.
    double convert_oscar_to_NED(double angle) const;

private:
    std::function<void(const std::string&)> m_note;
    void note(const std::string& line) const;
    // What the scan of both lists has found for one measurement so far.
    struct Association
    {
        double D = 1000000.0;  // best squared distance
        double U = 1000000.0;  // position uncertainty radius of the best track
        double d2 = 1000000.0; // smallest squared distance of the tracks examined
        int slot = -1;
        bool associated = false;
        bool pending = false; // the chosen track is a candidate
        Eigen::Vector4d X;
        Eigen::Matrix4d P;
    };
    template <int M>
    struct Measurement;

    template <int M>
    void check_obstacle_association(const Measurement<M>& m, const std::vector<Obstacle>& list, bool pending,
                                    Association& a) const;
    template <int M>
    void check_both_lists(const Measurement<M>& m, Association& a) const;
    template <int M>
    void process_ais(int mmsi, const Measurement<M>& m, double heading, const timespec& ts);
    // A confirmed AIS track in `slot` that starts at the report, in place of
    // `old` (none: a vessel without a track).
    template <int M>
    static Obstacle ais_track(int slot, int mmsi, const Measurement<M>& m, const Obstacle* old, double heading,
                              const timespec& ts);
    template <int M>
    void restart_ais_track(int mmsi, const Measurement<M>& m, double heading, const timespec& ts);
    int identity_to_examine(int mmsi) const;
    static int first_free_slot(const std::vector<Obstacle>& list);
    static bool check_nb_times_seen(const Obstacle& o);
    void add_pending_to_validated_obstacles(int k);
    static Obstacle default_obstacle();

    Eigen::Vector4d m_ais_noises = Eigen::Vector4d::Zero();
    Eigen::Vector2d m_radar_noises = Eigen::Vector2d::Zero();
    Eigen::Vector2d m_oscar_noises = Eigen::Vector2d::Zero();
    std::vector<Obstacle> m_validated_obstacles;
    std::vector<Obstacle> m_pending_obstacles;
    int m_nb_validated_obstacles = 0;
    double m_prediction_step_size = 0.0;
    double m_prediction_processing_noise = 0.0;
    double m_ais_validation_threshold = 0.0;
    double m_radar_validation_threshold = 0.0;
    double m_oscar_validation_threshold = 0.0;
    double m_forgetting_threshold = 50.0;
    double m_obstacle_default_size = 50.0;
    Eigen::VectorXd m_boat_pose;
};
