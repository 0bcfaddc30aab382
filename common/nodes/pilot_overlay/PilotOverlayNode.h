#pragma once
// What the pilot-overlay nodes share: their settings, the manager's offset
// and engage request on the control input, and the disengage event their
// status reports once.

#include "nodes/Node.h"

#include <json/value.h>
#include <string>

class PilotOverlayNode : public Node
{
protected:
    // Reads the revision (tens digit 3) and the four settings; a refusal is a
    // permanent ERROR and leaves `m_valid` false.
    explicit PilotOverlayNode(const Json::Value& object);

    // The offset named by "offset", then the engage request named by
    // "engageOverlay". A jump of the offset beyond "offsetMaxVariation", or
    // an offset that is not a finite number, is refused with a WARNING while
    // engaged (ignored otherwise); a rising request engages when
    // `engageConditionsRespected()`, and a request that rose while they
    // failed must fall and rise again; a falling one disengages.
    void handleControl(const NodeData* msg);
    virtual bool engageConditionsRespected() const = 0;
    // Records `event` for the next status and leaves the engaged state.
    virtual void disengage(const char* event) = 0;

    bool m_valid = false;
    std::string m_offset_str, m_engageOverlay_str;
    int m_offsetMaxVariation = 0, m_userTargetMaxVariation = 0;
    float m_deviation;
    bool m_ovlEngaged = false;
    bool m_prevEngageOverlay = false;
    bool m_invalidOffset = false;
    int m_invalidOffsetCount = 0;
    std::string m_disengageEvent = "None";
    bool m_sendStatus = false;
};
