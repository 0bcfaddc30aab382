/*
 * Connects the shared foil node logic to the coefficient model. Construction hands the settings to
 * the model and creates both output values; each step that passes the base class checks runs the
 * model and copies its two coefficients into output 0.
 */
#include "nodes/cat_tfoil_cl/NodeCatTFoilCL.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"

CORVANE_NODE_KIND(NodeCatTFoilCL, "cat_tfoil_cl");

// The base constructor has filled m_settings and the output names by the time the body runs. 3 is
// the highest argument that modeOf maps to a mode.
NodeCatTFoilCL::NodeCatTFoilCL(const Json::Value& object) : FoilLiftNode(object, 3, false)
{
    const Settings& s = m_settings;
    m_catTFoilCL.Init(s.coordSys, s.speedUnit, s.foilArea, s.foilDihedral, s.waterDensity, s.boatSailingDisplacement,
                      s.liftFractionSharingHeelLimit, s.foilRisingForce, s.foilDropingForce, s.filterDuration);
    NodeData& out = m_nodeData[0];
    for (const std::string* name : {&m_portFoilCLName, &m_stbdFoilCLName}) {
        out[*name] = 0.0f;
        out[*name].setUnit(PhysicalUnit::UNSET);
    }
}

FoilLiftNode::Outcome NodeCatTFoilCL::process(double timeSec)
{
    m_catTFoilCL.Process(m_boatLiftFraction, m_roll, m_pitch, m_port.mode, m_port.rake, m_port.speed, m_stbd.mode,
                         m_stbd.rake, m_stbd.speed, timeSec);
    const std::vector<float> cls = m_catTFoilCL.GetCLs();
    NodeData& out = m_nodeData[0];
    out[m_portFoilCLName] = cls[0];
    out[m_stbdFoilCLName] = cls[1];
    return {nullptr, true};
}
