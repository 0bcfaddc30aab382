#pragma once
// "display_garmin": shows graph values on Garmin displays as flex messages.
// Each configured variable has a display channel, a display format (a
// number, also sent to the display), a label and a time-out. Incoming values
// are converted to what the format shows (metres per second, pascals, whole
// degrees, seconds...) in single precision. A "Timer-" thread ticks every
// 20 ms; "period" × 10 ticks after the end of a sweep, the next sweep sends
// one received variable per tick in configuration order, as the named fields
// of PGN 126720 on one of five outputs by its kind (0 invalid, 1 unsigned,
// 2 signed, 3 float, 4 boolean) for an NMEA 2000 output node to encode, and
// then idles one tick. After an input time-out every variable goes out as
// invalid until a value arrives. Configuration faults leave the node in a
// permanent ERROR without a timer.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"
#include "nodes/display/DisplaySettings.h"

#include <atomic>
#include <cstdint>
#include <json/value.h>
#include <string>
#include <unordered_map>
#include <vector>

class NodeDisplayGarmin : public Node
{
public:
    static constexpr uint32_t TICK_US = 20000;

    enum Type : uint8_t { t_INV = 0, t_UINT = 1, t_SINT = 2, t_FLOAT = 3, t_BOOL = 4 };
    enum Output : uint8_t {
        OUT_126720_INV = 0,
        OUT_126720_UINT = 1,
        OUT_126720_SINT = 2,
        OUT_126720_FLOAT = 3,
        OUT_126720_BOOL = 4,
    };
    enum Format : uint8_t {
        INV = 0,
        UINT = 1,
        SINT = 2,
        FLOAT = 3,
        BOOL = 4,
        UANGLE = 5,
        SANGLE = 6,
        UANGLE_LZ_3 = 7,
        SANGLE_PS = 8,
        TEMP = 9,
        LENGTH = 10,
        DEPTH = 11,
        SPEED = 12,
        PRESSURE = 13,
        VOLUME = 14,
        FLOW = 15,
        VOLTAGE = 16,
        PERCENT = 17,
        PORT_STAR = 18,
        ON_OFF = 19,
        YES_NO = 20,
        TIME_S = 21,
        FORMAT_LAST = TIME_S,
    };

    struct Shown {
        Type type = t_INV;
        int32_t dataInt = 0;
        float dataFloat = 0;
    };

    struct VariableInfo {
        std::string name;
        int channel = 0;
        Format format = INV;
        std::string displayName;
        int timeout = 0; // milliseconds
        Type type = t_INV;
        bool dataBool = false;
        int32_t dataInt = 0;
        float dataFloat = 0;
        bool initialized = false;
        // The integer lies past what the display's field holds: it goes out
        // not available (the WARNING naming the variable is logged once).
        bool pastField = false;
        bool pastFieldLogged = false;
    };

    explicit NodeDisplayGarmin(const Json::Value& object);
    ~NodeDisplayGarmin() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;

    // One 20 ms tick; `arg` is the node.
    static void timerCallback(void* arg);

    // What a number shows with `format`: false when the format ignores
    // numbers (the variable keeps its state). `integer` tells an Integer
    // value (`i`) from a float one (`v`); `unit` is the value's unit.
    static bool convert(Format format, bool integer, int32_t i, float v, unsigned unit, Shown& out);

    // A copy of the variable `name`, taken under the node mutex; false when
    // it is not configured.
    bool variable(const std::string& name, VariableInfo& out);
    uint16_t nbCycle() const { return m_nbCycle; }
    bool hasTimer() const { return m_timer.exists(); }

private:
    void configError(const std::string& text);
    void tick();
    void sendVariable(const VariableInfo& info);
    // Keeps what `info` shows now, checked against the display's fields.
    void store(VariableInfo& info, const Shown& shown);

    // Set by the time-out callback on the cycle thread, cleared by input,
    // read by the timer.
    std::atomic<bool> m_onTimeout{false};
    bool m_sentOnce = false;
    bool m_configured = false;
    // Wider than the tick count needs: a sweep of many variables after a
    // long period never wraps it.
    uint32_t m_cycleCount = 0;
    uint16_t m_nbCycle = 0;
    OwnedTimer m_timer;
    std::string m_name;
    float m_period = 0;
    DisplaySettings::VariableTable<VariableInfo> m_variables;
    size_t m_itVar = 0;
};
