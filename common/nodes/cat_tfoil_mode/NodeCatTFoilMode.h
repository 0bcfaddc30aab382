#pragma once
// "cat_tfoil_mode": the mode of the port and starboard T-foils from a
// foil-down sensor and a button each (inputs 0 to 3: port sensor, port
// button, starboard sensor, starboard button, by the variables that
// "mappingPortFoilDown", "mappingPortFoilButton", "mappingStbdFoilDown" and
// "mappingStbdFoilButton" name), sent at "frequency" on output 0 as integers
// (0 off, 1 on, 2 droping, 3 rising, 5 undefined) and texts ("PF OFF",
// "SF ON"...). Durations: "dropingTimeOut", "risingTimeOut", "foilDownDelay"
// (seconds).

#include "nodes/cat_tfoil_mode/CatTFoilMode.h"
#include "nodes/cat_tfoil_mode/FoilModeNode.h"

#include <string>

class NodeCatTFoilMode : public FoilModeNode
{
public:
    explicit NodeCatTFoilMode(const Json::Value& object);

    // "PF OFF", "PF ON", "PF DROPING", "PF RISING", else "PF UNDEF"; "SF ..."
    // for starboard.
    static std::string modeText(aUtilities::foilMode mode, bool port);

protected:
    void process(double timeSec) override;

private:
    CatTFoilMode m_catTFoilMode;
    std::string m_portFoilModeIntName, m_portFoilModeStringName;
    std::string m_stbdFoilModeIntName, m_stbdFoilModeStringName;
};
