#pragma once
// "wind_masttwist": the predecessor of "wind_mastrot", kept so that older
// topologies still run. It stays in a permanent WARNING that names its
// replacement, and still sends on every masthead message (input 0) the angle
// plus "Offset" as "Angle", the speed as "Speed" and the offset as
// "MastTwist". Only the no-sensor twist source is built; the attitudes of
// inputs 1 and 2 are only checked.

#include "nodes/NodeDataValue.h"
#include "nodes/wind/WindStage.h"

#include <string>

class NodeWindMastTwist : public WindNode
{
public:
    enum TwistSource { twist_NoSensor = 0, twist_DualINS = 1, twist_FO = 2 };

    explicit NodeWindMastTwist(const Json::Value& object);
    ~NodeWindMastTwist() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    struct Item {
        const std::string& name;
        float& dst;
        const char* reason;
    };
    // Reads the items in turn; the first that is not a number sets ERROR
    // with its reason. False then.
    bool readItems(const NodeData* msg, const Item (&items)[3]);
    void onWind(const NodeData* msg);

    float m_angle = NAN, m_speed = NAN;
    float m_heading = NAN, m_heel = NAN, m_trim = NAN;
    float m_mastHeading = NAN, m_mastHeel = NAN, m_mastTrim = NAN;
    std::string m_angleName, m_speedName, m_headingName, m_heelName, m_trimName;
    std::string m_mastHeadingName, m_mastHeelName, m_mastTrimName;
    TwistSource m_source = twist_NoSensor;
    float m_offset = 0.0f;
    bool m_configured = true;
};
