#pragma once
// "display_nke": shows graph values on NKE displays. Each configured
// variable has a display channel, a display format by name ("XX_XX",
// "SXXX", "XCHRONO"...), a label and a unit text (the value's unit name
// unless "overwriteUnit" fixes it). Each period, every variable that got a
// new value goes out as one "$PNKEA,aa,channel,code,data,label,unit" line
// with CR LF (no checksum), the Opaque "data" of output 0, one message per
// variable, for a port node to write to the NKE bus. Data outside 0 to 64530
// (or that no integer holds) is written as 65534 with a WARNING.

#include "nodes/Node.h"
#include "nodes/display/DisplaySettings.h"

#include <cstdint>
#include <json/value.h>
#include <string>
#include <unordered_map>
#include <vector>

class NodeDisplayNke : public Node
{
public:
    static constexpr int32_t MAX_DATA = 64530;
    static constexpr int32_t OUT_OF_RANGE = 65534;

    struct VariableInfo {
        std::string name;
        int channel = 0;
        std::string format;
        std::string displayName;
        bool overwriteUnit = false;
        std::string displayUnit;
        // The value to display; meaningful when `valid`.
        int32_t data = 0;
        bool valid = false;
        bool updated = false;
    };

    enum class Conversion { Done, UnknownFormat, NotANumber };

    explicit NodeDisplayNke(const Json::Value& object);
    ~NodeDisplayNke() override;

    void onCycleTick() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;

    // A copy of the variable `name`, taken under the node mutex; false when
    // it is not configured.
    bool variable(const std::string& name, VariableInfo& out);

    // The sentence code of a format name; -1 for an unknown one.
    static int code(const std::string& format);
    // The data of number `v` with `format`; NotANumber when no integer holds
    // the result (NaN, infinities, beyond 32 bits).
    static Conversion convert(const std::string& format, float v, int32_t& data);
    // The "$PNKEA" line of `info` with CR LF; `inRange` tells whether its
    // data was written as it is.
    static std::string sentence(const VariableInfo& info, bool& inRange);

private:
    void emit();

    bool m_once = false;
    bool m_configured = false;
    uint16_t m_cycleCount = 0;
    uint16_t m_nbCycle = 0;
    std::string m_name;
    float m_period = 0;
    DisplaySettings::VariableTable<VariableInfo> m_variables;
};
