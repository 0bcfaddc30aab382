#pragma once
// "cat_tfoil_mode_2B": the mode of the port and starboard T-foils from a
// foil-down sensor and two buttons each, and which foils are active (inputs
// 0 to 5: port sensor, port down button, port up button, then the same for
// starboard, by the variables that "mappingPortFoilDown",
// "mappingPortFoilButtonDown", "mappingPortFoilButtonUp", "mappingStbdFoilDown",
// "mappingStbdFoilButtonDown" and "mappingStbdFoilButtonUp" name), sent at
// "frequency" on output 0 as integers and texts ("OFF" .. "HELPING", "UNDEF";
// "NONE", "PORT", "STBD", "BOTH"). Durations: "dropingTimeOut",
// "risingTimeOut", "foilDownDelay", "foilHelpingDuration" (seconds).

#include "nodes/cat_tfoil_mode/FoilModeNode.h"
#include "nodes/cat_tfoil_mode_2B/CatTFoilMode2B.h"

#include <string>

class NodeCatTFoilMode2B : public FoilModeNode
{
public:
    explicit NodeCatTFoilMode2B(const Json::Value& object);

    // "OFF", "ON", "DROPING", "RISING", "HELPING", else "UNDEF".
    static std::string modeText(aUtilities::foilMode mode);
    // "NONE", "PORT", "STBD", "BOTH", else "UNDEF".
    static std::string activeFoilText(aUtilities::activeFoil active);

protected:
    void process(double timeSec) override;

private:
    CatTFoilMode2B m_catTFoilMode2B;
    std::string m_portFoilModeIntName, m_portFoilModeStringName;
    std::string m_stbdFoilModeIntName, m_stbdFoilModeStringName;
    std::string m_activeFoilModeIntName, m_activeFoilModeStringName;
};
