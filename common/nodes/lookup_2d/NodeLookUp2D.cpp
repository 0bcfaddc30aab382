/*
 * Stores two coordinates as messages arrive and, at each timed step, sends the table value
 * interpolated at them. The constructor reads the JSON definition and builds the table; if either
 * fails, m_processingOK stays false and step only reports the ERROR. Input and output are
 * decoupled: onInput only overwrites a coordinate, and step reads whatever was stored last, so an
 * old value is used again until a new one replaces it. Both coordinates start as NaN, which step
 * takes as not received and answers without sending.
 */
#include "nodes/lookup_2d/NodeLookUp2D.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"

#include <cmath>
#include <exception>

CORVANE_NODE_KIND(NodeLookUp2D, "lookup_2D");

NodeLookUp2D::NodeLookUp2D(const Json::Value& object) : TimedStepNode(object), m_input(NAN, NAN)
{
    m_lookupTableFileName = TopologyFile::member(object, "lookupFileName");
    m_lookupID = TopologyFile::member(object, "lookupID");
    m_xName = TopologyFile::member(object, "mappingX");
    m_yName = TopologyFile::member(object, "mappingY");
    m_valName = TopologyFile::member(object, "mappingVal");

    Json::Value def = LoadLookUpTableDefIntoJSONObject(m_lookupTableFileName);
    if (m_processingOK) {
        std::string report;
        m_processingOK = m_lookUpTable2D.Init(m_lookupID, def, report);
        if (!m_processingOK)
            Log << getName() << ": " << report << std::endl;
    }
    if (m_processingOK) {
        NodeData& out = m_nodeData[0];
        out[m_valName] = 0.0f;
        out[m_valName].setUnit(PhysicalUnit::ANGULAR_DEGREES);
    }
}

NodeLookUp2D::~NodeLookUp2D() = default;

Json::Value NodeLookUp2D::LoadLookUpTableDefIntoJSONObject(const std::string& fileName)
{
    Json::Value root;
    std::string errors;
    try {
        TopologyFile::Result r = TopologyFile::read(fileName, root, errors);
        if (r == TopologyFile::Result::OK)
            return root;
        Log << getName() << ": cannot "
            << (r == TopologyFile::Result::MISSING ? "open" : r == TopologyFile::Result::INVALID ? "parse" : "take")
            << " look-up table file '" << fileName << "' " << errors << std::endl;
    } catch (const std::exception& e) {
        Log << getName() << ": cannot read look-up table file '" << fileName << "': " << e.what() << std::endl;
    }
    // A failed read and a caught exception both end here. The constructor tests this flag, not the
    // null value returned, before it builds the table.
    m_processingOK = false;
    return Json::Value();
}

void NodeLookUp2D::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (input > 1)
        return;
    const std::string& name = input == 0 ? m_xName : m_yName;
    if (!msg->has(name))
        return;
    // A value of another type leaves the stored coordinate as it was. Large Integers lose
    // precision in the float: 16777217 becomes 16777216.
    const NodeDataValue& v = msg->get(name);
    float& dst = input == 0 ? m_input.x : m_input.y;
    if (v.isFloat())
        dst = v.asFloat();
    else if (v.isInteger())
        dst = float(v.asInteger());
}

bool NodeLookUp2D::step()
{
    if (!m_processingOK) {
        setState(ERROR, "Lookup init failed", false);
        return false;
    }
    // A Float NaN received later brings this state back and stops the sending again.
    if (std::isnan(m_input.x) || std::isnan(m_input.y)) {
        setState(WARNING, "Missing Input", false);
        return false;
    }
    float val = 0;
    std::string report;
    NodeData& out = m_nodeData[0];
    if (m_lookUpTable2D.Interpolate(m_input, val, report)) {
        out[m_valName] = val;
        setState(OPERATIONAL, "", false);
    } else {
        out[m_valName] = 0.0f;
        setState(WARNING, "Unknow bug", false);
    }
    send(&out, 0);
    return true;
}
