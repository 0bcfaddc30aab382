#pragma once
// "vector_man": keeps the latest vector (the values "mappingVectX", "Y", "Z"
// on input 0) and attitude ("mappingRoll", "Pitch", "Yaw" on input 1, an
// empty name reading as 0), and at its "frequency" sends the vector turned
// body to earth ("rotationOrder" 1) or back, offset then scaled, as the
// Float values "mappingOutVect" + ".x", ".y" and ".z" on output 0.

#include "nodes/NodeDataValue.h"
#include "nodes/TimedStepNode.h"
#include "nodes/vector_man/VectorMan.h"

#include <json/value.h>
#include <string>

class NodeVectorMan : public TimedStepNode
{
public:
    explicit NodeVectorMan(const Json::Value& object);
    ~NodeVectorMan() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

protected:
    bool step() override;

private:
    // The value `name` of `msg` as a float; NaN when absent or not scalar.
    float component(const NodeData* msg, const std::string& name) const;
    struct Item {
        const std::string& name;
        float& dst;
        const char* reason;
    };
    // Reads each item in turn; the first that is NaN sets ERROR with its
    // reason and ends the reading. An empty name reads as 0 when asked.
    void readItems(const NodeData* msg, const Item (&items)[3], bool emptyIsZero);

    int m_rotationOrder = 0;
    aUtilities::XYZPoint m_multFactors;
    aUtilities::XYZPoint m_offsets;
    std::string m_xVectName, m_yVectName, m_zVectName;
    std::string m_rollName, m_pitchName, m_yawName;
    std::string m_outVectorName;
    VectorMan m_vectorMan;
    aUtilities::XYZPoint m_inputVect;
    aUtilities::AttitudeAngles m_rotations;
    NodeDataValue m_missing;
};
