#pragma once
// "h5000_pilot": the pilot computer of a B&G H5000 autopilot installation,
// wired to NMEA 2000 in/out nodes. It takes the keypad events (130850), the
// parameter requests and settings (130845), heading and rate of turn,
// attitude, boat speed, ground wind and rudder angle; it answers parameter
// requests, keeps the pilot's mode (standby, heading, wind) and targets, and
// every 20 ms computes a rudder target with the steering law that "firmware"
// selects (H5000Steering.h), sent with the heading to steer (127237), the
// sailing mode (65341) and a diagnostic string (130321). Another node may
// drive the mode and target on input 7 (it never engages the pilot).
//
// Inputs: 0 keypad, 1 parameters, 2 heading, 3 attitude, 4 boat speed,
// 5 ground wind, 6 rudder angle, 7 external control.
// Outputs: 0 sailing mode, 1 heading to steer, 2 diagnostic string, 3..27
// parameter answers, 28 rudder target, 29 status (every engine tick).

#include "nodes/Node.h"
#include "nodes/NodeInputManager.h"
#include "nodes/OwnedTimer.h"
#include "nodes/StateManagement.h"
#include "nodes/h5000_pilot/H5000Steering.h"

#include <cstdint>
#include <json/value.h>
#include <map>
#include <memory>
#include <string>

class NodeH5000Pilot : public Node
{
public:
    static constexpr uint8_t IN_130850 = 0, IN_130845 = 1, IN_127250 = 2, IN_127257 = 3, IN_128259 = 4,
                             IN_130306 = 5, IN_RUDDER = 6, IN_EXT_CTRL = 7;
    static constexpr uint8_t OUT_65341 = 0, OUT_127237 = 1, OUT_130321 = 2, OUT_RUDDER = 28, OUT_STATUS = 29;
    static const std::map<std::string, uint8_t> OUT_130845;
    static constexpr uint8_t REVISION = 11;
    static constexpr uint32_t TIMER_PERIOD_US = 20000;
    static constexpr int DIAGNOSTIC_FIELDS = 39;

    enum class PilotMode { Heading = 0, Wind = 1 };

    explicit NodeH5000Pilot(const Json::Value& object);
    ~NodeH5000Pilot() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    void onCycleTick() override;

    // One steering cycle (the timer's callback).
    void update();

    // For checks, read under the node mutex.
    struct Snapshot {
        bool engaged;
        PilotMode mode;
        float headingTarget, twaTarget;
        h5000::SteeringState steering;
    };
    Snapshot snapshot();
    // The diagnostic text of the current state (without its zero byte).
    std::string diagnosticString();

private:
    using FloatMgr = std::shared_ptr<NodeInputManagerFloat>;
    using IntMgr = std::shared_ptr<NodeInputManagerInt>;
    using BoolMgr = std::shared_ptr<NodeInputManagerBool>;
    using StringMgr = std::shared_ptr<NodeInputManagerString>;

    struct Telecommand {
        StringMgr event;
        FloatMgr changeAngle;
        StringMgr direction;
    };
    struct Parameters {
        StringMgr commandFlag;
        IntMgr sourceAddress;
        std::map<std::string, FloatMgr> paramsFloat;
        std::map<std::string, IntMgr> paramsInt;
        std::map<std::string, BoolMgr> paramsBool;
        std::map<std::string, StringMgr> paramsString;
    };
    struct Attitude {
        FloatMgr heel, trim;
    };
    struct Boatspeed {
        FloatMgr boatspeed;
    };
    struct Wind {
        FloatMgr twd, tws;
    };
    struct Rudder {
        FloatMgr rudder;
    };
    struct ExternalControl {
        FloatMgr target;
        BoolMgr is_wind_mode;
    };
    struct Connectors {
        Telecommand telecommand;
        Parameters parameters;
        FloatMgr heading, yawRate;
        Attitude attitude;
        Boatspeed boatspeed;
        Wind wind;
        Rudder rudder;
        ExternalControl external_control;
    };
    struct Checks {
        std::shared_ptr<StateCheck> paramUnknown, paramRefused, finiteSteering;
    };

    bool readSettings(const Json::Value& object);
    void makeInputs();
    void makeParameters();
    static void timerCallback(void* self);

    void onTelecommand(const NodeData* msg);
    void onParameterCommand(const NodeData* msg);
    void answer(const std::string& name, bool isSet);
    // Sets a float parameter from `apply`, keeping the old value (with a
    // WARNING) when the new one is not acceptable; true when taken.
    template <typename Apply>
    bool setFloatParam(const std::string& name, NodeInputManagerFloat& mgr, Apply apply);
    void pollDashboard();
    void onExternalControl();
    void setTarget(PilotMode mode, float target);
    void normaliseTargets();
    void runLaw();
    void sendCycleOutputs(bool fourthCycle);
    size_t formatDiagnostic(char* buf, size_t size);
    h5000::LawParams lawParams();

    bool m_valid = false;

    // Settings.
    uint8_t m_firmware = 0;
    float m_leverArm = 0, m_yawRateMax = 0, m_latGMax = 0, m_tAcc = 0;

    StateManagement m_stateManagement;
    Connectors m_inputs;
    Checks m_checks;
    // The parameters the laws and the diagnostic read.
    FloatMgr m_pRudderGain, m_pRudderLimit, m_pCounterRudder, m_pCruisingSpeed, m_pAutoTrim, m_pPerformanceMode,
        m_pRud2RateRatio1;
    IntMgr m_pWindMode;

    // Pilot state.
    bool m_pilotEngaged = false, m_prevPilotEngaged = false;
    PilotMode m_pilotMode = PilotMode::Heading;
    float m_headingTarget = 0, m_prevHeadingTarget = 0, m_twaTarget = 0;
    float m_heading = 0, m_yawRate = 0, m_heel = 0, m_boatspeed = 0, m_twd = 0, m_tws = 0, m_rudder = 0;

    // Steering state.
    float m_twa = 0;
    h5000::SteeringState m_steer;
    float m_headingerror2mean = 0;
    uint32_t m_count = 0;
    uint32_t m_countCycle = 0;
    float m_dt = 0;
    uint64_t m_lastTimestamp = 0; // monotonic, ns
    uint32_t m_finiteCycles = 0;

    OwnedTimer m_pThreadTimer;
};
