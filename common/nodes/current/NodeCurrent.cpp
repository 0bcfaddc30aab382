/*
 * Turns incoming messages into one tide result, under a source chosen once in the constructor: a
 * zero tide, the manual settings or the grib fields. The topology also names the field that holds
 * each quantity, so onInput() looks values up by configured name. Readings stay in members between
 * messages because the measured source spreads its data over inputs 0, 1 and 2. Results leave
 * through publish() alone.
 */
#include "nodes/current/NodeCurrent.h"

#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"

CORVANE_NODE_KIND(NodeCurrent, "current");

NodeCurrent::NodeCurrent(const Json::Value& object) : WindNode(object)
{
    setState(WARNING, "DEPRECATED, replaced by LeeCurTools", true);
    // "revision" is read and ignored.
    declareOutput("TideSet", PhysicalUnit::ANGULAR_DEGREES_360, 0);
    declareOutput("TideRate", PhysicalUnit::NAUTICAL_KNOTS, 0);
    Leeway_str = TopologyFile::member(object, "Leeway");
    Course_str = TopologyFile::member(object, "Course");
    BoatSpeed_str = TopologyFile::member(object, "BoatSpeed");
    COG_str = TopologyFile::member(object, "COG");
    SOG_str = TopologyFile::member(object, "SOG");
    TideSet_str = TopologyFile::member(object, "TideSet");
    TideRate_str = TopologyFile::member(object, "TideRate");
    const std::string source = TopologyFile::member(object, "Source");
    // An absent or unknown source matches none of these and keeps cur_NoCurrent, which sends a
    // zero tide.
    if (source == "Manual")
        Source = cur_Manual;
    else if (source == "Measured")
        Source = cur_Measured;
    else if (source == "Grib")
        Source = cur_Grib;
    // Frozen in its notice, the node cannot show a refused setting: it is
    // logged and the default used.
    ManTideSet = WindSettings::numberOrDefault(object, "ManTideSet", 0, getName());
    ManTideRate = WindSettings::numberOrDefault(object, "ManTideRate", 0, getName());
}

NodeCurrent::~NodeCurrent() = default;

void NodeCurrent::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    switch (input) {
    case 0:
        // For this source and the manual one, input 0 only sets the pace: the message content is
        // not read.
        if (Source == cur_NoCurrent) {
            TideSet = TideRate = 0;
            publish();
        } else if (Source == cur_Manual) {
            TideSet = ManTideSet;
            TideRate = ManTideRate;
            publish();
        } else if (Source == cur_Measured && readOrFail(msg, Leeway_str, Leeway, "!!! No Leeway data !!!") &&
                   readOrFail(msg, Course_str, Course, "!!! No Course data !!!") && !std::isnan(BoatSpeed) &&
                   !std::isnan(COG) && !std::isnan(SOG)) {
            // Reached only once inputs 1 and 2 have replaced the NAN starting values and this
            // message gave both its fields; nothing is published.
            setState(ERROR, "!!! In Construction, choose another source !!!", false);
        }
        break;
    case 1:
        if (Source == cur_Measured)
            readOrFail(msg, BoatSpeed_str, BoatSpeed, "!!! No BoatSpeed data !!!");
        break;
    case 2:
        if (Source == cur_Measured) {
            readOrFail(msg, COG_str, COG, "!!! No COG data !!!");
            readOrFail(msg, SOG_str, SOG, "!!! No SOG data !!!");
        }
        break;
    case 3:
        // Both fields must read before anything is sent, so a new direction does not go out with
        // an old rate.
        if (Source == cur_Grib && readOrFail(msg, TideSet_str, TideSet, "!!! No TideSet data !!!") &&
            readOrFail(msg, TideRate_str, TideRate, "!!! No TideRate data !!!"))
            publish();
        break;
    default:
        setState(ERROR, "!!! Under construction, select other settings !!!", false);
        break;
    }
    handled();
}

void NodeCurrent::publish()
{
    NodeData& out = m_nodeData[0];
    // Brought into one turn on the way out only: a direction of 370 leaves as 10 while the member
    // keeps 370.
    out["TideSet"] = MathUtils::modulo360(TideSet);
    out["TideRate"] = TideRate;
    // The state first: whoever sees the outputs sees it.
    setState(OPERATIONAL, "", false);
    sendResults();
}
