#pragma once
// "pilot_overlay_bandg": steers an outside B&G autopilot on NMEA 2000 for
// the overlay manager, without taking the steering over. While engaged it
// keeps the pilot's target at the user's own target plus the manager's
// offset by sending the pilot the change-reference events a remote would
// (one 1.00268-degree step per target report of the pilot). It also acts as
// a pilot controller: heartbeat, "Select_Me", status-bits requests, and
// seven buttons turned into standby, auto, mode and +-1/+-10 degree events.
//
// The node never touches the bus: the NMEA 2000 input and output nodes map
// its named values to the PGN fields.
// Inputs: 0 control ("offset", "engageOverlay" as named in the settings),
// 1 controller heartbeats (65305), 2 events of other controllers (130850),
// 3 sailing mode (65341), 4 Heading/Track control (127237), 5..11 buttons
// M10 P10 M1 P1 Stby Auto Mode.
// Outputs: 0 heartbeat (65305), 1 status-bits request (130845), 2 mode and
// selection events, 3 change-reference events (130850), 4 status.
//
// The pilot is the device whose "SourceAddress" its first report (127237 or
// 65341) carries; reports of any other device are ignored, counted and
// warned about, so that a plotter or a second pilot computer never receives
// the steps. Another device is taken as the pilot (the overlay lets go, the
// new pilot gets "Select_Me") only once the pilot has fallen silent: its
// inputs 3 and 4 timed out, or no report came from it for their time-out
// (PILOT_SILENCE_MS when they have none).

#include "nodes/OwnedTimer.h"
#include "nodes/pilot_overlay/PilotOverlayNode.h"

#include <cstdint>
#include <json/value.h>
#include <string>

class NodePilotOverlayBandG : public PilotOverlayNode
{
public:
    static constexpr uint8_t CtrlPort = 0, pilotCtrlHeartbeatPort = 1, pilotCtrlPort = 2, sailingModePort = 3,
                             hdgTrackControlPort = 4, ButtonM10 = 5, ButtonP10 = 6, ButtonM1 = 7, ButtonP1 = 8,
                             ButtonStby = 9, ButtonAuto = 10, ButtonMode = 11;
    static constexpr int CMD_Stby = 0, CMD_Hdg = 1, CMD_Wind = 2, CMD_Port1 = 3, CMD_Stbd1 = 4, CMD_Port10 = 5,
                         CMD_Stbd10 = 6;
    static constexpr uint8_t HEARTBEAT_OUTPUT = 0, STATUS_BITS_OUTPUT = 1, EVENT_OUTPUT = 2, CHANGE_REF_OUTPUT = 3,
                             STATUS_OUTPUT = 4;
    // What the pilot does with a one-degree and a ten-degree change event
    // (0.0175 and 0.1745 rad on the bus).
    static constexpr float STEP_1 = 1.00268f, STEP_10 = 9.99811f;
    // A step is sent only when the error is beyond half a step: with a
    // threshold below that, an error just above it would become one just
    // beyond it on the other side, and the pilot would be stepped back and
    // forth at every report.
    static constexpr float MIN_STEP = STEP_1 / 2;
    static constexpr uint32_t TIMER_PERIOD_US = 20000;
    static constexpr uint8_t SELECT_ME_PERIODS = 150; // 3 s without a pilot heartbeat
    static constexpr uint8_t STATUS_PERIODS = 50;     // 1 s
    static constexpr uint8_t HEARTBEATS_PER_REQUEST = 10;
    static constexpr uint8_t NO_ADDRESS = 255;
    // 254 is the null address of a device that could not claim one, 255 the
    // broadcast address: neither is a pilot to talk to.
    static constexpr int MAX_DEVICE_ADDRESS = 253;
    static constexpr int64_t PILOT_SILENCE_MS = 5000;
    // A WARNING about another device's reports stays this long after its last one.
    static constexpr int64_t OTHER_SOURCE_WARNING_MS = 5000;

    explicit NodePilotOverlayBandG(const Json::Value& object);
    ~NodePilotOverlayBandG() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;
    void onTimeoutExitCb(bool input, uint16_t port) override;

private:
    static void timerCallback(void* self);
    void tick();

    void sendPilotCtrlMode(int cmd);
    void sendSelectMe();
    void sendPilotChangeRef(int cmd);
    void writeEventHeader(NodeData& out);

    void handlePilotCtrlHeartbeat(const NodeData* msg);
    void handlePilotCtrl(const NodeData* msg);
    void handleSailingMode(const NodeData* msg);
    void handleTick();
    void handleHdgTrackControl(const NodeData* msg);
    void handleInputButton(uint8_t port, bool value);
    // Whether a report (input 3 or 4) is the pilot's; learns the pilot's
    // address, or counts and warns about the other device.
    bool fromPilot(const NodeData* msg);
    bool pilotSilent(int64_t nowMs) const;
    void refreshState();
    void processFeedbackTarget(float feedback);
    void changeEngagedTarget(float delta);
    bool engageConditionsRespected() const override;
    void disengage(const char* event) override;
    void sendStatus();
    float wrapTarget(float angle) const;
    static bool isPilotPort(uint16_t port);

    uint8_t m_addrN2kSailPilot = NO_ADDRESS;
    // The pilot's reports timed out: the next device that reports is the pilot.
    bool m_pilotLost = false;
    int64_t m_lastPilotReportMs = 0;
    bool m_otherSourceSeen = false;
    int64_t m_lastOtherSourceMs = 0;
    int m_ignoredReportCount = 0;
    std::string m_otherSourceReason;
    float m_engagedTarget, m_target, m_windReference, m_headingToSteer;
    bool m_modeAuto = false, m_modeWind = false;
    bool m_rs_prevBpVal[7] = {};
    bool m_engagedTargetInitialized = false;
    uint8_t m_statusCycleCounter = 0;
    bool m_autopilotMsgRecived = false;
    // Pilot input ports in time-out, one bit each: the pilot counts as
    // disconnected while any of them is.
    uint8_t m_timedOutPorts = 0;
    bool m_invalidWindTargetTarget = false, m_invalidHeadingTarget = false;
    int m_invalidWindTargetCount = 0, m_invalidHeadingTargetCount = 0;
    bool m_flipFlopTimer = false, m_flipFlop65305 = false;
    uint8_t m_count5s = 0;
    uint8_t m_selectPilotCtrlTimer = 0;
    bool m_initSelectMe = false;
    OwnedTimer m_timer;
};
