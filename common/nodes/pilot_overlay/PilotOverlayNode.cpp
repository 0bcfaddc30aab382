#include "nodes/pilot_overlay/PilotOverlayNode.h"

#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "utils/math/MathUtils.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// A limit in whole degrees, written as a decimal integer; false when the
// text is absent, not a number or out of 0..360.
bool readLimit(const Json::Value& object, const char* key, int& out)
{
    const std::string text = TopologyFile::member(object, key);
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    while (end && *end == ' ')
        ++end;
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || v < 0 || v > 360)
        return false;
    out = int(v);
    return true;
}

} // namespace

PilotOverlayNode::PilotOverlayNode(const Json::Value& object) : Node(object), m_deviation(NAN)
{
    if (!NodeRevision::matches(object, 3)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    m_offset_str = TopologyFile::member(object, "offset");
    m_engageOverlay_str = TopologyFile::member(object, "engageOverlay");
    // Without the names the overlay could never engage, and without the
    // limits every jump would be taken as 0 degrees allowed: the box is
    // unusable rather than silently wrong.
    for (const auto& name : {std::make_pair("offset", &m_offset_str),
                             std::make_pair("engageOverlay", &m_engageOverlay_str)})
        if (name.second->empty()) {
            setState(ERROR, std::string("Configuration error: \"") + name.first + "\" is missing", true);
            return;
        }
    for (const auto& limit : {std::make_pair("offsetMaxVariation", &m_offsetMaxVariation),
                              std::make_pair("userTargetMaxVariation", &m_userTargetMaxVariation)})
        if (!readLimit(object, limit.first, *limit.second)) {
            setState(ERROR,
                     std::string("Configuration error: \"") + limit.first +
                         "\" must be a whole number of degrees from 0 to 360",
                     true);
            return;
        }
    m_valid = true;
}

void PilotOverlayNode::handleControl(const NodeData* msg)
{
    if (msg->has(m_offset_str) && msg->get(m_offset_str).isScalar()) {
        const float offset = msg->get(m_offset_str).asFloat();
        // NaN or an infinity is no offset: taken, it would make the target
        // NaN, and no later jump could be measured from it. While engaged it
        // is refused like a jump; disengaged, the last offset stays.
        const bool finite = std::isfinite(offset);
        if (m_ovlEngaged &&
            (!finite || std::fabs(MathUtils::modulo180(m_deviation - offset)) > float(m_offsetMaxVariation))) {
            setState(WARNING, "Offset variation is above OffsetMaxVariation", false);
            ++m_invalidOffsetCount;
            m_invalidOffset = true;
            m_sendStatus = true;
        } else if (finite) {
            if (!MathUtils::float_equals(offset, m_deviation, 3))
                m_sendStatus = true;
            m_deviation = offset;
            m_invalidOffset = false;
        }
    }
    if (msg->has(m_engageOverlay_str) && msg->get(m_engageOverlay_str).isBoolean()) {
        const bool engage = msg->get(m_engageOverlay_str).asBoolean();
        if (engage && !m_prevEngageOverlay) {
            if (engageConditionsRespected()) {
                m_ovlEngaged = true;
                m_sendStatus = true;
            }
        } else if (!engage && m_prevEngageOverlay) {
            disengage("EngageOverlayInput");
            m_sendStatus = true;
        }
        m_prevEngageOverlay = engage;
    }
}
