/*
 * Connects the two-button foil mode model to the node's inputs and outputs. The base class calls
 * `process` only with readings of 0 or 1; one model step then gives both modes and the active
 * foils, each written to output 0 as a number and a text. The constructor reads the durations and
 * output names, initialises the model and gives the outputs their starting values.
 */
#include "nodes/cat_tfoil_mode_2B/NodeCatTFoilMode2B.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"

CORVANE_NODE_KIND(NodeCatTFoilMode2B, "cat_tfoil_mode_2B");

using aUtilities::activeFoil;
using aUtilities::foilMode;

// Each foil takes three inputs in the order sensor, down button, up button, with port at 0 to 2
// and starboard at 3 to 5. `process` relies on these positions.
NodeCatTFoilMode2B::NodeCatTFoilMode2B(const Json::Value& object)
    : FoilModeNode(object, {{"mappingPortFoilDown", "port foil down N/A"},
                            {"mappingPortFoilButtonDown", "port foil button down N/A"},
                            {"mappingPortFoilButtonUp", "port foil button up N/A"},
                            {"mappingStbdFoilDown", "stbd foil down N/A"},
                            {"mappingStbdFoilButtonDown", "stbd foil button down N/A"},
                            {"mappingStbdFoilButtonUp", "stbd foil button up N/A"}})
{
    const double dropingTimeOut = duration(object, "dropingTimeOut");
    const double risingTimeOut = duration(object, "risingTimeOut");
    const double downDelay = duration(object, "foilDownDelay");
    const double helpingDuration = duration(object, "foilHelpingDuration");
    m_portFoilModeIntName = TopologyFile::member(object, "mappingPortFoilModeInt");
    m_portFoilModeStringName = TopologyFile::member(object, "mappingPortFoilModeString");
    m_stbdFoilModeIntName = TopologyFile::member(object, "mappingStbdFoilModeInt");
    m_stbdFoilModeStringName = TopologyFile::member(object, "mappingStbdFoilModeString");
    m_activeFoilModeIntName = TopologyFile::member(object, "mappingActiveFoilModeInt");
    m_activeFoilModeStringName = TopologyFile::member(object, "mappingActiveFoilModeString");
    // The model copies the durations at this call, so they must all have been read by now.
    m_catTFoilMode2B.Init(dropingTimeOut, risingTimeOut, downDelay, helpingDuration);

    NodeData& out = m_nodeData[0];
    out[m_portFoilModeIntName] = 0;
    out[m_stbdFoilModeIntName] = 0;
    out[m_activeFoilModeIntName] = 0;
    // The starting texts match the starting numbers: 0 is "OFF" in the mode table and "NONE" in
    // the active foil table. The model itself still holds `undefined` until its first step.
    out[m_portFoilModeStringName] = "OFF";
    out[m_stbdFoilModeStringName] = "OFF";
    out[m_activeFoilModeStringName] = "NONE";
    for (const std::string* name : {&m_portFoilModeIntName, &m_stbdFoilModeIntName, &m_activeFoilModeIntName,
                                    &m_portFoilModeStringName, &m_stbdFoilModeStringName, &m_activeFoilModeStringName})
        out[*name].setUnit(PhysicalUnit::UNSET);
}

std::string NodeCatTFoilMode2B::modeText(foilMode mode)
{
    // The position in the table is the numeric value of the mode, so the order must follow the
    // enum. This table has "HELPING" at 4, and there is no port or starboard prefix as in the
    // one-button node.
    const char* const names[] = {"OFF", "ON", "DROPING", "RISING", "HELPING"};
    const unsigned m = unsigned(mode);
    // An `undefined` mode, sent as 5, lies just past the table and gives "UNDEF"; a negative value
    // becomes large through the cast and does the same.
    return m < 5 ? names[m] : "UNDEF";
}

std::string NodeCatTFoilMode2B::activeFoilText(activeFoil active)
{
    const char* const names[] = {"NONE", "PORT", "STBD", "BOTH"};
    const int a = int(active);
    // The value stays signed here, so both ends need their own test before it is used as an index.
    return a >= 0 && a < 4 ? names[a] : "UNDEF";
}

void NodeCatTFoilMode2B::process(double timeSec)
{
    // The call updates the modes and the active foils together, so the getters below must come
    // after it and describe the same step.
    m_catTFoilMode2B.Process(reading(0), reading(1), reading(2), reading(3), reading(4), reading(5), timeSec);
    const std::vector<foilMode> modes = m_catTFoilMode2B.GetFoilModes();
    const activeFoil active = m_catTFoilMode2B.GetActiveFoil();
    NodeData& out = m_nodeData[0];
    out[m_portFoilModeIntName] = int(modes[0]);
    out[m_stbdFoilModeIntName] = int(modes[1]);
    // For port `on` and starboard `droping` this sends the number for `port`, and the text below
    // reads "PORT".
    out[m_activeFoilModeIntName] = int(active);
    out[m_portFoilModeStringName] = modeText(modes[0]);
    out[m_stbdFoilModeStringName] = modeText(modes[1]);
    out[m_activeFoilModeStringName] = activeFoilText(active);
}
