#pragma once
// "range_accel_fusion" (deprecated, replaced by "height_estimation"): a range
// to the water (input 0, "mappingNameRange") fused with the vertical
// acceleration (input 1, "mappingNameAccel") in a two-state Kalman filter,
// sent as "mappingNameFused" on output 0 every 1 / "frequency" seconds.
// Noise: "coVarErrSonic" (range variance R), "coVarErrAccel"; the
// acceleration is the median over "accelfilterDuration" seconds. Each range
// is used at one step; the last acceleration is used until another comes.
// While the filter's distance variance exceeds R the fused range sent is 0.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"
#include "nodes/range_accel_fusion/RangeAccelFusion.h"
#include "utils/system/StepClock.h"

#include <cstdint>
#include <string>

class NodeRangeAccelFusion : public Node
{
public:
    explicit NodeRangeAccelFusion(const Json::Value& object);

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    // The timer period; 0 when "frequency" was refused.
    uint32_t periodUs() const { return m_periodUs; }
    bool hasTimer() const { return m_timer.exists(); }

private:
    static void timerCallback(void* self);
    void step();

    RangeAccelFusion m_rangeAccelFusion;
    std::string m_rangeName, m_accelName, m_fusedName;
    float m_rangeData, m_accelData;
    uint32_t m_periodUs = 0;
    StepClock m_clock;
    OwnedTimer m_timer;
};
