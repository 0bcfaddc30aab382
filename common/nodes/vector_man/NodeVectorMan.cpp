/*
 * Holds the latest vector and attitude, turns the vector through VectorMan at each timed step and
 * sends the three resulting components. onInput refreshes the stored floats and step computes from
 * them, so the two inputs need not arrive together and a step reuses whatever was stored last. NaN
 * marks a component that is not available, and step computes nothing while one of the six is NaN.
 */
#include "nodes/vector_man/NodeVectorMan.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <cmath>

CORVANE_NODE_KIND(NodeVectorMan, "vector_man");

NodeVectorMan::NodeVectorMan(const Json::Value& object)
    : TimedStepNode(object), m_inputVect(NAN, NAN, NAN), m_rotations(NAN, NAN, NAN), m_missing(NAN)
{
    // Checked as written: 4294967297 is no 1, and so not body to earth.
    std::string refused;
    m_rotationOrder = int(NodeSettings::integer(object, "rotationOrder", INT32_MIN, INT32_MAX, 0, refused));
    auto number = [&](const char* key) { return NodeSettings::lenientNumber(object, key, refused); };
    m_multFactors = {number("xMult"), number("yMult"), number("zMult")};
    m_offsets = {number("xOffset"), number("yOffset"), number("zOffset")};
    // The numeric settings above report into the same string, so the test has to follow the last
    // of them.
    if (!refused.empty())
        setState(ERROR, refused, true);
    m_xVectName = TopologyFile::member(object, "mappingVectX");
    m_yVectName = TopologyFile::member(object, "mappingVectY");
    m_zVectName = TopologyFile::member(object, "mappingVectZ");
    m_rollName = TopologyFile::member(object, "mappingRoll");
    m_pitchName = TopologyFile::member(object, "mappingPitch");
    m_yawName = TopologyFile::member(object, "mappingYaw");
    m_outVectorName = TopologyFile::member(object, "mappingOutVect");

    std::string report;
    // Init stores the offset and factors before it builds its report, so both are in place
    // whatever it returns.
    m_vectorMan.Init(m_offsets, m_multFactors, report);

    NodeData& out = m_nodeData[0];
    for (const char* axis : {".x", ".y", ".z"}) {
        out[m_outVectorName + axis] = 0.0f;
        out[m_outVectorName + axis].setUnit(PhysicalUnit::UNSET);
    }
}

NodeVectorMan::~NodeVectorMan() = default;

float NodeVectorMan::component(const NodeData* msg, const std::string& name) const
{
    // asFloat logs the full name of a value that is not scalar.
    return msg->get(name, m_missing).asFloat();
}

void NodeVectorMan::readItems(const NodeData* msg, const Item (&items)[3], bool emptyIsZero)
{
    for (const Item& it : items) {
        // A NaN is stored before it is tested, so a failed read also wipes the older value and
        // step stops computing. With y missing, x is new, y is NaN and z stays from the previous
        // message.
        it.dst = emptyIsZero && it.name.empty() ? 0.0f : component(msg, it.name);
        if (std::isnan(it.dst)) {
            // The components after it keep their values.
            setState(ERROR, it.reason, false);
            return;
        }
    }
}

void NodeVectorMan::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    // An angle without a configured name counts as 0, while a vector component without one is
    // still looked up in the message.
    if (input == 0)
        readItems(msg,
                  {{m_xVectName, m_inputVect.x, "No X data in input vector"},
                   {m_yVectName, m_inputVect.y, "No Y data in input vector"},
                   {m_zVectName, m_inputVect.z, "No Z data in input vector"}},
                  false);
    else if (input == 1)
        readItems(msg,
                  {{m_rollName, m_rotations.roll, "No roll data in input"},
                   {m_pitchName, m_rotations.pitch, "No pitch data in input"},
                   {m_yawName, m_rotations.yaw, "No yaw data in input"}},
                  true);
}

bool NodeVectorMan::step()
{
    if (std::isnan(m_inputVect.x) || std::isnan(m_inputVect.y) || std::isnan(m_inputVect.z)) {
        setState(WARNING, "input Vect not set", false);
        return false;
    }
    if (std::isnan(m_rotations.roll) || std::isnan(m_rotations.pitch) || std::isnan(m_rotations.yaw)) {
        setState(WARNING, "rotations vals not set", false);
        return false;
    }
    std::string report;
    NodeData& out = m_nodeData[0];
    if (m_vectorMan.Process(m_rotationOrder, m_inputVect, m_rotations, report)) {
        out[m_outVectorName + ".x"] = m_vectorMan.GetX();
        out[m_outVectorName + ".y"] = m_vectorMan.GetY();
        out[m_outVectorName + ".z"] = m_vectorMan.GetZ();
        setState(OPERATIONAL, "", false);
    } else {
        // VectorMan holds NaN after a failure; zeros go out in its place, and the step still
        // returns true because a message is sent.
        for (const char* axis : {".x", ".y", ".z"})
            out[m_outVectorName + axis] = 0.0f;
        setState(STOPPED, "Something went wrong in VectorMan process", false);
    }
    send(&out, 0);
    return true;
}
