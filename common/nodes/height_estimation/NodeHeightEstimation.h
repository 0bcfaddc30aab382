#pragma once
// "height_estimation": the height of a foiling boat above the water at chosen
// hull points. Input 0 takes the inertial unit's attitude, rotation rates and
// body accelerations (or a heave speed); input k + 1 takes altimeter k. A
// "Timer-" thread propagates the filter at "frequency" and sends, after each
// propagation, the heights and height rates of the output points (output 0)
// and the filter's states with the altimeters' validity figures (output 1).
// Each altimeter's fusion order ("Ignore", "Revise", "Force") is a saved
// dashboard value "FuseOrderAlti<k + 1>", also set by a "FuseOrder" value on
// its input; any other order acts, and is stored, as "Revise". A frequency
// below 1/30 Hz (the timer's longest period) and "inHeights" or "outHeights"
// items that are not objects are permanent configuration errors.

#include "nodes/Node.h"
#include "nodes/NodeInputManager.h"
#include "nodes/OwnedTimer.h"
#include "nodes/StateManagement.h"
#include "nodes/height_estimation/HeightEstimation.h"

#include <cstdint>
#include <initializer_list>
#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

class NodeHeightEstimation : public Node
{
public:
    static constexpr unsigned REVISION = 11;
    static constexpr double m_invalidRatioWarning = 0.5;
    static constexpr uint8_t m_maxImuMiss = 10;

    explicit NodeHeightEstimation(const Json::Value& object);
    ~NodeHeightEstimation() override;

    void onStart() override;
    void onStop() override;
    bool connect() override;
    void onCycleTick() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;

    // One propagation and the two sends; the timer's step, under the node mutex.
    void update();

    // The filter's settings; null when the node refused its settings.
    const HeightEstimation::Options* options() const { return m_heightEst ? &m_heightEst->options() : nullptr; }
    float period() const { return m_period; }
    uint32_t timerPeriodUs() const { return m_periodUs; }
    bool hasTimer() const { return m_timer.exists(); }
    bool usesHeaveSpeed() const { return m_isUseHeaveSpeed; }

private:
    using FloatInput = std::unique_ptr<NodeInputManagerFloat>;
    using TimeInput = std::unique_ptr<NodeInputManagerTimespec>;

    struct Checks {
        std::shared_ptr<StateCheck> heightSensorMeasAccepted;
        std::shared_ptr<StateCheck> heaveSpeedGoodUnit;
        std::shared_ptr<StateCheck> accGoodUnit;
        std::shared_ptr<StateCheck> pitchRollGoodUnit;
        std::shared_ptr<StateCheck> rotRateGoodUnit;
        std::shared_ptr<StateCheck> heightGoodUnit;
        std::shared_ptr<StateCheck> updateStepIsFine;
        std::shared_ptr<StateCheck> imuMeasReceived;
    };
    struct Inputs {
        struct HeightSensorInput {
            FloatInput height;
            TimeInput timestamp;
            std::unique_ptr<NodeInputManagerInt> fuseOrder;
        };
        FloatInput roll, pitch, rollStd, pitchStd, rotRateX, rotRateY, rotRateZ, heaveSpeed, accX, accY, accZ;
        TimeInput insTimestamp;
        std::vector<HeightSensorInput> heightSensors;
    };
    struct Mapping {
        std::vector<std::string> heightOut;
        std::vector<std::string> heightDotOut;
    };
    // The settings once read and checked, before anything is built.
    struct Settings;

    // False, with the reason in `error`, for a setting the node cannot work with.
    bool readSettings(const Json::Value& object, Settings& settings, std::string& error);
    void build(const Settings& settings);
    FloatInput floatInput(const std::string& name, float reset, PhysicalUnit::UNIT unit);
    TimeInput registerTimestampInput(const std::string& name);
    timespec getTimestamp(const TimeInput& input);

    void onImuInput(const NodeData* data);
    void onHeightInput(const NodeData* data, size_t sensor);
    // The value of `input` in the unit the filter takes: as it is in the
    // `accepted` unit, times `factor` in one of `convertedUnits`; any other
    // unit sets `check` to ERROR naming the input, and the value is used as
    // it is.
    double converted(const FloatInput& input, const char* name, StateCheck& check, PhysicalUnit::UNIT accepted,
                     std::initializer_list<PhysicalUnit::UNIT> convertedUnits, double factor);
    double angle(const FloatInput& input, const char* name);
    double rotationRate(const FloatInput& input, const char* name);
    double acceleration(const FloatInput& input, const char* name);
    double heaveSpeed(const FloatInput& input);
    static void unitNotHandled(StateCheck& check, const char* name);
    void writeOutputs();

    std::unique_ptr<HeightEstimation> m_heightEst;
    OwnedTimer m_timer;
    float m_period = 1;
    uint32_t m_periodUs = 0;
    float m_rollStd = 1;
    float m_pitchStd = 1;
    bool m_isDynamicEulerStd = false;
    bool m_isUseHeaveSpeed = false;
    uint8_t m_countImuMiss = 0;
    StateManagement m_stateManagement;
    Checks m_checks;
    Inputs m_inputs;
    Mapping m_mapping;
};
