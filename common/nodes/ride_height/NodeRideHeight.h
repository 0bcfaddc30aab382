#pragma once
// "ride_height": the height above the water of the points of "outHeights",
// from up to six distance sensors (input k carries sensor k's reading under
// the variable "mappingSensor_<k>", at "sensor_<k>_X/Y/Z") and the roll and
// pitch of input 0 ("mappingRoll", "mappingPitch", degrees). At "frequency"
// each step takes the readings received since the last one (a sensor that
// sent nothing reads NaN), steps the model and, when every height is a
// number, sends output 0: per point n, n + ".csys" (negated with
// "coordSystem" 1), n + ".disp" and the slope sign under
// "mappingNameSlopeSign".

#include "nodes/TimedStepNode.h"
#include "nodes/ride_height/RideHeight.h"
#include "utils/system/StepClock.h"

#include <string>
#include <vector>

class NodeRideHeight : public TimedStepNode
{
public:
    static constexpr int MAX_SENSORS = 6;

    explicit NodeRideHeight(const Json::Value& object);

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    bool step() override;

    RideHeight m_rideHeight;
    StepClock m_clock;
    int m_coordSystem = 0;
    std::string m_rollName, m_pitchName;
    float m_roll, m_pitch;
    std::vector<std::string> m_sensorNames, m_heightNames, m_heightDerivativeSignNames;
    std::vector<float> m_sensorData; // the last reading of each sensor
};
