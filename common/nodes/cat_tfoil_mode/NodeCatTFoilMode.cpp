/*
 * Connects the one-button foil mode model to the node's inputs and outputs. The base class
 * collects the readings and calls `process` once they are all 0 or 1; `process` steps the model
 * and writes each foil's mode as a number and as a text. The constructor sets the durations and
 * creates the output variables before any step.
 */
#include "nodes/cat_tfoil_mode/NodeCatTFoilMode.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"

CORVANE_NODE_KIND(NodeCatTFoilMode, "cat_tfoil_mode");

using aUtilities::foilMode;

// The four inputs are listed in the order in which `process` hands them to the model; moving one
// here means changing its `reading` index there.
NodeCatTFoilMode::NodeCatTFoilMode(const Json::Value& object)
    : FoilModeNode(object, {{"mappingPortFoilDown", "port foil down not defined"},
                            {"mappingPortFoilButton", "port foil button not defined"},
                            {"mappingStbdFoilDown", "stbd foil down not defined"},
                            {"mappingStbdFoilButton", "stbd foil button not defined"}})
{
    const double dropingTimeOut = duration(object, "dropingTimeOut");
    const double risingTimeOut = duration(object, "risingTimeOut");
    const double downDelay = duration(object, "foilDownDelay");
    m_portFoilModeIntName = TopologyFile::member(object, "mappingPortFoilModeInt");
    m_portFoilModeStringName = TopologyFile::member(object, "mappingPortFoilModeString");
    m_stbdFoilModeIntName = TopologyFile::member(object, "mappingStbdFoilModeInt");
    m_stbdFoilModeStringName = TopologyFile::member(object, "mappingStbdFoilModeString");
    m_catTFoilMode.Init(dropingTimeOut, risingTimeOut, downDelay);

    NodeData& out = m_nodeData[0];
    // These are placeholders until the first completed step; a 0 here equals the number for off
    // although no mode has been worked out yet.
    out[m_portFoilModeIntName] = 0;
    out[m_stbdFoilModeIntName] = 0;
    out[m_portFoilModeStringName] = "";
    out[m_stbdFoilModeStringName] = "";
    for (const std::string* name :
         {&m_portFoilModeIntName, &m_stbdFoilModeIntName, &m_portFoilModeStringName, &m_stbdFoilModeStringName})
        out[*name].setUnit(PhysicalUnit::UNSET);
}

std::string NodeCatTFoilMode::modeText(foilMode mode, bool port)
{
    const char* const names[] = {"OFF", "ON", "DROPING", "RISING"};
    // The cast turns a negative value into a large one, so the single test below covers both ends
    // of the table. Helping, which the one-button model does not produce, would also give "UNDEF".
    const unsigned m = unsigned(mode);
    return std::string(port ? "PF " : "SF ") + (m < 4 ? names[m] : "UNDEF");
}

void NodeCatTFoilMode::process(double timeSec)
{
    m_catTFoilMode.Process(reading(0), reading(1), reading(2), reading(3), timeSec);
    const std::vector<foilMode> modes = m_catTFoilMode.GetFoilModes();
    NodeData& out = m_nodeData[0];
    // Numbers and texts come from the same `modes` copy, port first, so the two forms agree within
    // a step.
    out[m_portFoilModeIntName] = int(modes[0]);
    out[m_stbdFoilModeIntName] = int(modes[1]);
    out[m_portFoilModeStringName] = modeText(modes[0], true);
    out[m_stbdFoilModeStringName] = modeText(modes[1], false);
}
