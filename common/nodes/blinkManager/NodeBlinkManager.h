#pragma once
// "blinkManager": drives an NMEA 2000 keypad through named-field messages
// (its outputs go to NMEA 2000 output nodes, its input 0 gets the keypad's
// PGN from an NMEA 2000 input node). A 20 ms "Timer-" thread paces it: one
// second after the start it clears the lights and sets brightness,
// backlight and the periodic key status; then it turns contact reports into
// press and long-press (1.5 s) events on output 1 and sends one queued light
// command per tick on output 0.
//
// Inputs: 0 the keypad PGN, 1 light commands (value names from the
// settings), 2 night mode (Boolean). Outputs: 0 light commands, 1 key status,
// 2 brightness, 3 backlight, 4 periodic status on/off, 5 status period.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"

#include <array>
#include <cstdint>
#include <deque>
#include <json/value.h>
#include <string>

class NodeBlinkManager : public Node
{
public:
    static constexpr unsigned MAX_BUTTONS = 16;
    static constexpr size_t FIFO_MAX_SIZE = 256;
    static constexpr uint8_t INPUT_N2K = 0;
    static constexpr uint8_t INPUT_LED_CMD = 1;
    static constexpr uint8_t INPUT_NIGHT_MODE = 2;
    static constexpr uint32_t TICK_US = 20000;
    static constexpr uint8_t START_TICKS = 50;
    static constexpr uint8_t LONG_PRESS_TICKS = 75;

    struct LedCmd {
        uint8_t eraseAll;
        uint8_t keyCode;
        uint8_t ledColor;
        uint8_t ledState;
    };
    struct KeyState {
        uint8_t keyCode = 0;
        bool isPressed = false;
        bool isLongPressed = false;
        uint8_t pressTicks = 0;
    };

    explicit NodeBlinkManager(const Json::Value& object);
    ~NodeBlinkManager() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    static void onTimerCallback(void* node);

    // A percent setting as a keypad level 0..63 (the percent held to 0..100).
    static uint8_t level(long percent);

    uint8_t keyNumber() const { return m_keyNbr; }
    uint8_t dayLedLevel() const { return m_dayLedLevel; }
    uint8_t dayBacklight() const { return m_dayBackLight; }
    uint8_t nightLedLevel() const { return m_nightLedLevel; }
    uint8_t nightBacklight() const { return m_nightBacklight; }
    bool periodic() const { return m_periodic; }
    // Ticks key `key` (1..16) has been held so far.
    uint8_t pressTicks(unsigned key);

private:
    void tick();
    void keypadInput(const NodeData* msg);
    void ledCommandInput(const NodeData* msg);
    void nightModeInput(const NodeData* msg);
    void queue(const LedCmd& cmd);
    bool isLedCmdFifoFull() const { return m_ledCmdFifo.size() >= FIFO_MAX_SIZE; }

    void eraseAllLed();
    void sendLedCmd(unsigned char keyCode, unsigned char ledColor, unsigned char ledState);
    void sendKeyStatus(unsigned char keyCode, bool isPressed, bool isLongPressed);
    void sendBrightness(unsigned char level);
    void sendBacklight(unsigned char level);
    void sendEnablePeriodic(bool enable);
    void sendPeriod(float period);

    uint8_t m_SA = 0;
    uint8_t m_keyNbr = 0;
    bool m_periodic = true;
    bool m_multipleCmd = false;
    uint8_t m_dayLedLevel = 63;
    uint8_t m_dayBackLight = 0;
    uint8_t m_nightLedLevel = 21;
    uint8_t m_nightBacklight = 3;
    std::string m_eraseAllStr, m_keyCodeStr, m_ledColorStr, m_ledStateStr;
    std::array<std::string, MAX_BUTTONS> m_ledColorStrTab, m_ledStateStrTab;
    bool m_once = false;
    bool m_nightMode = false;
    uint8_t m_duration = LONG_PRESS_TICKS;
    uint8_t m_count = 0;
    std::deque<LedCmd> m_ledCmdFifo;
    std::array<KeyState, MAX_BUTTONS> m_keyState;
    std::array<uint8_t, MAX_BUTTONS> m_lastLedColor, m_lastLedState;
    OwnedTimer m_pThreadTimer;
};
