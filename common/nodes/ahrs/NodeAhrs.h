#pragma once
// "ahrs": corrects the attitude of an attitude and heading sensor for its
// mounting misalignment, its magnetic deviation and the local magnetic
// declination. Heel, trim, heading and the body rates (input 0, variables
// named by setting) are rotated from the sensor's frame into the boat's:
// P = A·Mᵀ with A the raw attitude matrix and M the misalignment's. Output 0
// carries the corrected attitude, output 1 the misalignment in use, output
// 2 corrected minus raw. The three misalignment angles are dashboard values
// ("Misroll", "Mispitch", "Misyaw", degrees) read back every 2 s, so they
// can be tuned at sea; input 1 carries the declination.

#include "nodes/Node.h"

#include <string>

class ScalarUcDataValue;

class NodeAhrs : public Node
{
public:
    explicit NodeAhrs(const Json::Value& value);
    ~NodeAhrs() override;

    bool connect() override;
    void onCycleTick() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Rz(yaw)·Ry(pitch)·Rx(roll), row after row.
    static void rotation(float roll, float pitch, float yaw, float m[3][3]);

private:
    void refreshMisalignment();
    float readUc(ScalarUcDataValue* uc);
    void readInput(const NodeData& message, const std::string& name, float& into, bool rate);
    void compute();
    void publish();

    float m_misroll = 0, m_mispitch = 0, m_misyaw = 0;
    ScalarUcDataValue* m_ucMisroll = nullptr;
    ScalarUcDataValue* m_ucMispitch = nullptr;
    ScalarUcDataValue* m_ucMisyaw = nullptr;

    float m_rawHeel, m_rawTrim, m_rawHeading, m_rawRollRate, m_rawPitchRate, m_rawYawRate;
    float m_deviation, m_declination;
    std::string m_heelStr, m_trimStr, m_headingStr, m_rollRateStr, m_pitchRateStr, m_yawRateStr;
    std::string m_deviationStr, m_declinationStr;

    float m_heel, m_trim, m_heading, m_rollRate, m_pitchRate, m_yawRate;
    float m_heelCorrec, m_trimCorrec, m_headingCorrec, m_rollRateCorrec, m_pitchRateCorrec, m_yawRateCorrec;

    bool m_once = false;
    uint8_t m_cycleCount = 0;
};
