#pragma once
// "virtual_speed_sensor_IMU": the velocity at a point of the boat from an
// inertial unit's velocities (input 0: "mappingXVel", "mappingYVel",
// "mappingZVel", m/s) and rotation rates (input 3: "mappingXRotVel",
// "mappingYRotVel", "mappingZRotVel", deg/s), over the lever arm
// "xArmVect", "yArmVect", "zArmVect" (m), each quantity first through its
// filter ("XVelFiltDef"... "ZRotVelFiltDef"). With "procsType" 1 also the
// angle of attack there, from the pitch (input 1, "mappingPitch") and the
// foil rake (input 2, "mappingRake"). "through" passes the velocities
// unchanged. Sent on output 0 at "frequency"; a step with a needed input
// missing (absent, NaN or infinite: no reading) sends nothing, feeds no
// filter and warns "Missing Input".

#include "nodes/TimedStepNode.h"
#include "nodes/virtual_speed_sensor/VirtualSpeedSensorIMU.h"

#include <string>

class NodeVirtualSpeedSensorIMU : public TimedStepNode
{
public:
    explicit NodeVirtualSpeedSensorIMU(const Json::Value& object);

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    bool step() override;

    int m_procsType = 0;
    bool m_passThrough = false;
    std::string m_xVelName, m_yVelName, m_zVelName, m_xRotVelName, m_yRotVelName, m_zRotVelName;
    std::string m_pitchName, m_rakeName;
    std::string m_signConvention; // kept, without effect: the rotation signs are all +1
    std::string m_xNewVelName, m_yNewVelName, m_zNewVelName, m_aoaName;
    VirtualSpeedSensorIMU m_virtualSpeedSensorIMU;
    aUtilities::VirtSpeedSensorInIMU m_input;
    float m_foilRake, m_pitch;
};
