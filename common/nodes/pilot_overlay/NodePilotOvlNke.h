#pragma once
// "pilot_overlay_nke": steers an outside NKE autopilot for the overlay
// manager. While engaged it keeps the pilot's set point at the user's own
// target plus the manager's offset, by sending the same one-degree commands
// a remote would ("$PNKEB" sentences, written as the Opaque value "Frame"
// for a port output node), one command at a time: the next one waits until
// the set point reported by the pilot shows the last. It follows the pilot's
// status, set point and mode from the SailNet variables, watches the
// sentences of other remotes, forwards six buttons and mode requests, and
// publishes its status in the overlay manager's vocabulary.
//
// Inputs: 0 control ("offset", "engageOverlay" as named in the settings),
// 1 SailNet ("StatusPilHR", "PilotRef", "ModePilHR"), 2 sentences seen on
// the NKE network (Opaque), 3..8 buttons M10 P10 M1 P1 STOP AUTO, 9 mode.
// Outputs: 0 "Frame", 1 status, 2 pilot options.

#include "nodes/OwnedTimer.h"
#include "nodes/pilot_overlay/PilotOverlayNode.h"

#include <cstdint>
#include <ctime>
#include <json/value.h>
#include <string>

class ScalarUcDataValue;

class NodePilotOvlNke : public PilotOverlayNode
{
public:
    static constexpr uint8_t CONTROL_INPUT = 0, SAILNET_INPUT = 1, FEEDBACK_INPUT = 2, BUTTON_M10 = 3,
                             BUTTON_P10 = 4, BUTTON_M1 = 5, BUTTON_P1 = 6, BUTTON_STOP = 7, BUTTON_AUTO = 8,
                             MODE_INPUT = 9;
    static constexpr char CMD_STOP = '0', CMD_AUTO = '1', CMD_M1 = '2', CMD_P1 = '3', CMD_M10 = '4',
                          CMD_P10 = '5', CMD_VIR_BAB = '6', CMD_VIR_TRIB = '7', CMD_MODE = '8';
    static constexpr char GYROPILOT = '4', PILOT_HR = '5';
    static constexpr uint8_t MODE_STOP = 0, MODE_HEADING = 2, MODE_RUDDER = 3, MODE_APPARENT_WIND = 4,
                             MODE_TRUE_WIND = 5, MODE_POLAR = 7;
    static constexpr size_t MAX_FRAME_LENGTH = 120;
    static constexpr uint32_t MIN_PERIOD = 250; // ms between correction steps and between mode attempts
    static constexpr float MIN_STEP = 0.5f;
    static constexpr float SAILNET_FLOAT_RESOLUTION = 1e-7f;
    static constexpr uint8_t MAX_WAIT_PERIODS = 12; // for a command, and attempts at a mode
    static constexpr uint32_t TIMER_PERIOD_US = 20000;

    explicit NodePilotOvlNke(const Json::Value& object);
    ~NodePilotOvlNke() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    // The sentence for a command, with its parameter ('\0' for none),
    // carriage return and line feed included.
    static std::string nkeFrame(char cmd, char param);

private:
    static void timerCallback(void* self);
    void tick();

    void sendNkeFrame(char cmd, char param);
    void sendModeChange(uint8_t mode);
    bool engageConditionsRespected() const override;
    void disengage(const char* event) override;
    void handleSailNet(const NodeData* msg);
    void handlePilotStatus(unsigned status);
    void handlePilotRef(float value);
    void handlePilotMode(unsigned mode);
    void checkConsigne();
    void processCorrectionTarget();
    void handleFeedback(const NodeData* msg);
    void handleButton(uint8_t port, bool value);
    void changeMode(const NodeData* msg);
    void retryRequestedMode();
    void sendStatus();
    bool windMode() const { return m_mode == MODE_APPARENT_WIND || m_mode == MODE_TRUE_WIND; }
    float wrapTarget(float angle) const;
    void setTargetUnits(PhysicalUnit::UNIT unit);
    void clearTargets();


    bool m_rs_prevBpVal[6] = {};
    bool m_pilotEngaged = false;
    bool m_superModeOn = false;
    uint8_t m_mode = MODE_STOP;
    std::string m_modeStr = "Stop";
    bool m_pilotTable = false, m_gust = false, m_boost = false, m_surf = false;

    float m_userTarget, m_correctedTarget, m_sailNetConsigne;
    bool m_userTargetInitialized = false;
    float m_lastConsigne, m_delta, m_expectedDelta;
    uint8_t m_waitLastCmdApplied = 0;
    timespec m_lastTime{0, 0};

    char m_frame[MAX_FRAME_LENGTH + 1] = {};

    ScalarUcDataValue* m_ucMode = nullptr;
    bool m_ucModeInit = false;
    // Attempts at the mode asked on the dashboard: the mode, how many were
    // sent and when the last was.
    int m_modeAttemptFor = -1;
    uint8_t m_modeAttempts = 0;
    uint64_t m_lastModeAttemptUs = 0; // monotonic
    bool m_modeRefused = false;

    bool m_invalidUserTarget = false;
    int m_invalidUserTargetCount = 0;
    bool m_autopilotMsgRecived = false;
    uint8_t m_statusCycleCounter = 0;
    OwnedTimer m_timer;
};
