/*
 * Corrects the angle and speed of each incoming message and passes both on. The constructor reads
 * the numbers once; onInput() hands the message to calibrate(), which sends only if it gets
 * through all its checks. Each check that fails sets a passing ERROR and leaves, and the next good
 * message sets OPERATIONAL again.
 */
#include "nodes/wind/NodeWindCalibrate.h"

#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"

#include <cmath>

CORVANE_NODE_KIND(NodeWindCalibrate, "wind_calibrate");

NodeWindCalibrate::NodeWindCalibrate(const Json::Value& object) : WindNode(object)
{
    // "revision" is read and ignored.
    declareOutput("Angle", PhysicalUnit::ANGULAR_DEGREES_180);
    declareOutput("Speed", PhysicalUnit::NAUTICAL_KNOTS);
    m_angleLabel = TopologyFile::member(object, "Angle");
    m_speedLabel = TopologyFile::member(object, "Speed");
    m_speedLinType = TopologyFile::member(object, "SpeedLinType");
    std::string error;
    // An absent gain is 1: an uncalibrated sensor reads as it is.
    m_configured = NodeSettings::number(object, "MW_AngleOff", 0.0f, m_angleOffset, error) &&
                   NodeSettings::number(object, "MW_SpeedOff", 0.0f, m_speedOffset, error) &&
                   NodeSettings::number(object, "MW_SpeedGain", 1.0f, m_speedGain, error) &&
                   WindSettings::flag(object, "ActivTubeComp", false, m_tubeCompensation, error);
    // The error is set for good here, unlike those of calibrate(), since no message can mend a bad
    // setting.
    if (!m_configured)
        setState(ERROR, error, true);
}

NodeWindCalibrate::~NodeWindCalibrate() = default;

void NodeWindCalibrate::onInput(const NodeData* msg, uint8_t, uint8_t)
{
    if (!m_configured)
        return;
    // The early returns of calibrate() end only that method, so handled() still runs after a
    // message that gave no result.
    calibrate(msg);
    handled();
}

void NodeWindCalibrate::calibrate(const NodeData* msg)
{
    if (m_tubeCompensation) {
        setState(ERROR, "!!! Under construction, Unselect ActivTubeComp !!!", false);
        return;
    }
    // The match is exact, capitals included. Any other text stops here, before the outputs are
    // touched.
    if (m_speedLinType != "Linear") {
        setState(ERROR, "!!! Under construction, Select Linear !!!", false);
        return;
    }
    NodeData& out = m_nodeData[0];
    // An offset of 5 on an angle of 178 gives 183, wrapped to -177.
    const float angle = readFloat(msg, m_angleLabel);
    if (!std::isfinite(angle)) {
        setState(ERROR, "!!! No Angle data !!!", false);
        return;
    }
    // Kept even when the speed below is missing; sent with the next good message.
    out["Angle"] = MathUtils::modulo180(m_angleOffset + angle);
    const float speed = readFloat(msg, m_speedLabel);
    if (!std::isfinite(speed)) {
        setState(ERROR, "!!! No Speed data !!!", false);
        return;
    }
    // The offset is added after the gain and not scaled by it: 10 knots with gain 1.1 and offset
    // 0.5 give 11.5. A reading of 0.5 with gain 1 and offset -1 gives -0.5, sent as 0.
    const float corrected = m_speedOffset + speed * m_speedGain;
    out["Speed"] = corrected < 0.0f ? 0.0f : corrected;
    // The state first: whoever sees the outputs sees it.
    setState(OPERATIONAL, "", false);
    sendResults();
}
