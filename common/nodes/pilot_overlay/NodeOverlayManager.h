#pragma once
// "overlay_manager": arbitrates between up to ten overlays (nodes that
// compute an offset to the autopilot's target) and one pilot-overlay node
// that applies the chosen offset to the outside pilot.
//
// Wiring, with N overlays:
//   input 0            status of the pilot-overlay node
//   inputs 1 .. N      selection push button of overlay 1 .. N
//   inputs N+1 .. 2N   "RequiredState" and "Offset" of overlay 1 .. N
//   output 0           "Offset" and "EngageOverlay" to the pilot-overlay node
//   output 1           status for displays (colours, activation messages)
//   output 1+n         "ManagedState" of overlay n
//
// The user selects overlays with the buttons; only the last selected
// performance overlay stays selected. A safety overlay that asks to be
// active pauses the performance overlays and the safety overlays after it.
// A 20 ms timer sends what changed, and control and status once a second.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"

#include <cstdint>
#include <json/value.h>
#include <string>

class NodeOverlayManager : public Node
{
public:
    enum OverlayState { UNDEF = 0, STATE_OFF, STALL, PAUSED, STATE_ON, STANDBY, ACTIVE };
    enum OverlayType { NONE = 0, PERFO, SAFETY };
    static constexpr int8_t MAX_OVRL_NBR = 10;
    static constexpr uint32_t TIMER_PERIOD_US = 20000;
    static constexpr uint8_t CYCLES_PER_SECOND = 50;
    static constexpr uint8_t ACTIVATION_MSG_TICKS = 150; // 3 s

    struct OverlayStates {
        OverlayType m_iType = NONE;
        OverlayState m_iSelectedState = STATE_OFF;
        OverlayState m_iManagedState = STATE_OFF;
        OverlayState m_iRequiredState = UNDEF;
        float m_fOffset = 0;
        bool m_bPBMemo = false;
        bool m_activationFailed = false;
        bool m_bOvlFbError = false;
    };

    explicit NodeOverlayManager(const Json::Value& object);
    ~NodeOverlayManager() override = default;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    int8_t overlayCount() const { return m_iNumberOfOverlay; }
    OverlayType overlayType(int8_t i) const { return m_overlays[i].m_iType; }

    static const char* stateName(OverlayState s);
    static const char* colour(OverlayType type, OverlayState s);

private:
    static void timerCallback(void* self);
    void tick();

    void HandlePilotOverlayMsg(const NodeData* msg);
    void ToogleSelectedState(const NodeData* msg, int8_t i);
    void HandleOverlayMsg(const NodeData* msg, int8_t i);
    int8_t IsSafetyOverlayTriggered() const;
    void ManageManagedSate();
    void ProcessOverlayControl();
    void SendControl();
    void SendStatus();
    void SendStates();

    OverlayStates m_overlays[MAX_OVRL_NBR];
    bool m_iStarted = false;
    int8_t m_iNumberOfOverlay = 0;
    int8_t m_iOvelayLastSelected = -1;
    int8_t m_iOverlayPriority = -1;
    float m_fOffsetOut = 0;
    bool m_bEngageOverlay = false;
    bool m_bSendControl = true;
    bool m_bSendStatus = true;
    bool m_bSendStates = true;
    uint8_t m_controlCycleCounter = 0;
    uint8_t m_statusCycleCounter = 0;
    std::string m_sActivationMsg;
    uint8_t m_activationMsgTimer = 0;
    OwnedTimer m_timer;
};
