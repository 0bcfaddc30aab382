#pragma once
// "obstacle_manager": feeds camera detections (input 0), radar detections
// (1), AIS reports (2) and the own boat's position and motion (3) to the
// obstacle tracker, runs its prediction on a "Timer-" thread at the
// prediction frequency and publishes the confirmed tracks: one message per
// track on output 0, every slot by number on output 1 at each step, the three
// sensor switches on output 2. The tracker's tuning values are dashboard
// values.
//
// AIS "not available" codes never reach the tracker as values: a report
// whose position is not valid is ignored, a speed of 102.3 kn or a course of
// 360 (or anything not finite) updates the position only, and a heading
// above 359 is left out.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"
#include "nodes/UcDataValue.h"
#include "nodes/obstacle_manager/ObstacleManager.h"

#include <json/value.h>
#include <mutex>
#include <string>
#include <vector>

class NodeObstacleManager : public Node
{
public:
    enum Output : uint8_t { OUT_MAIN = 0, OUT_AUX = 1, OUT_SENSOR_STATE = 2 };
    enum Input : uint8_t { IN_OSCAR = 0, IN_RADAR = 1, IN_AIS = 2, IN_BOAT = 3 };

    explicit NodeObstacleManager(const Json::Value& object);
    ~NodeObstacleManager() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    void onCycleTick() override;

    static void timerCallback(void* arg);
    // One prediction step (timer thread).
    void update();

    uint32_t timerPeriodUs() const;

private:
    struct Scalar {
        const char* name;
        float* copy;
        float max;
        float min;
        ScalarUcDataValue* uc;
    };

    bool readSettings(const Json::Value& object);
    void createOutputs();
    void buildScalars();
    Scalar* scalar(const char* name);
    // The dashboard value as a number; NaN (logged) when it is not scalar.
    static float numeric(const ScalarUcDataValue* uc);
    static bool flag(const BooleanUcDataValue* uc);
    // Applies `v` (in the units of the settings) to the tracker as the
    // dashboard value `name` says; false when the tracker refused it.
    bool apply(const std::string& name, float v);
    void applyAll();
    // Makes the timer run at `frequency` Hz, started again when it ran
    // (node mutex not held).
    void createTimer(float frequency);

    void oscar(const NodeData& msg, const timespec& t);
    void radar(const NodeData& msg, const timespec& t);
    void ais(const NodeData& msg, const timespec& t);
    void boat(const NodeData& msg);
    void writeTrack(NodeData& out, const Obstacle& o, const std::vector<std::string>* names);
    void resetSlot(int n);

    ObstacleManager m_obstacleManager;
    std::vector<Scalar> m_scalars;
    BooleanUcDataValue* m_ucAisEnabled = nullptr;
    BooleanUcDataValue* m_ucRadarEnabled = nullptr;
    BooleanUcDataValue* m_ucOscarEnabled = nullptr;

    // The timer's own lock: it is replaced from the cycle thread while the
    // deployment may stop it. Never taken with the node mutex held.
    mutable std::mutex m_timerMutex;
    OwnedTimer m_timer;
    bool m_timerRunning = false;
    // The rate the timer runs at: the step the boat's travel is divided by.
    float m_timerFrequency = 0;

    float m_ais_position_noise = 10;
    float m_ais_speed_noise = 0;
    float m_radar_range_noise = 1;
    float m_radar_bearing_noise = 0;
    float m_oscar_range_noise = 5;
    float m_oscar_bearing_noise = 0;
    float m_prediction_processing_noise = 0;
    float m_oscar_range_threshold = 1000;
    float m_radar_range_threshold = 1000;
    float m_ais_range_threshold = 1000;
    float m_prediction_frequency = 2;
    float m_ais_validation_threshold = 13.28f;
    float m_radar_validation_threshold = 9.21f;
    float m_oscar_validation_threshold = 0.1f;
    float m_forgetting_threshold = 50;
    float m_obstacle_default_size = 50;
    bool m_ais_enabled = true;
    bool m_radar_enabled = true;
    bool m_oscar_enabled = true;
    bool m_once = true;
    bool m_web_app = false;
    bool m_configured = false;
    uint8_t m_cycleCount = 0;

    // "RelPosNorth_3" and so on: the output-1 names of each slot.
    std::vector<std::vector<std::string>> m_slotNames;
};
