/*
 * Builds a T-foil lift model from JSON settings and one look-up table, then turns each step's foil
 * readings into lift coefficients and flap angles on output 0. The constructor reads the names,
 * loads the table file, initialises the model and only then creates the output variables, so a
 * file that fails to load leaves them out. At each step `process` passes the base class's readings
 * to the model, reads back four numbers, and decides both the warning and whether the step has
 * anything to send.
 */
#include "nodes/cat_tfoil_lift/NodeCatTFoilLift.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"

#include <cmath>
#include <exception>

CORVANE_NODE_KIND(NodeCatTFoilLift, "cat_tfoil_lift");

namespace {

// The report's first "ERROR : " line without that mark, or the whole report.
std::string tableFault(const std::string& report)
{
    // With the report "a\nERROR : no table\nb" the mark is found at 2 and is 8 characters long, so
    // the text runs from 10 to the line break at 18 and "no table" is returned.
    const std::string mark = "ERROR : ";
    const size_t at = report.find(mark);
    if (at == std::string::npos)
        return report;
    const size_t from = at + mark.size();
    const size_t end = report.find('\n', from);
    // A fault on the last line has no line break after it, so the length must then be `npos`,
    // which takes the rest of the report.
    return report.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

} // namespace

NodeCatTFoilLift::NodeCatTFoilLift(const Json::Value& object) : FoilLiftNode(object, 4, true)
{
    m_name = TopologyFile::member(object, "name");
    const std::string fileName = TopologyFile::member(object, "lookupFileName");
    const std::string lookupID = TopologyFile::member(object, "lookupID");
    const float h0 = number(object, "h0LowerSpeedLimit");
    const float h1 = number(object, "h1LowerSpeedLimit");
    m_portFoilFlapAngleName = TopologyFile::member(object, "mappingFoilPortFlapAngle");
    m_stbdFoilFlapAngleName = TopologyFile::member(object, "mappingFoilStbdFlapAngle");

    const Json::Value def = LoadLookUpTableDefIntoJSONObject(fileName);
    // The loader reports failure through `m_initOK`, not through the null value it returns.
    // Returning here keeps the model from being initialised with a null definition.
    if (!m_initOK) {
        Log << "Node CatTFoilLift : " << m_name << " Init lookup table = FAILED" << std::endl;
        return;
    }
    const Settings& s = m_settings;
    std::string report;
    if (!m_catTFoilLift.Init(s.coordSys, s.speedUnit, s.foilArea, s.foilDihedral, s.waterDensity,
                             s.boatSailingDisplacement, s.liftFractionSharingHeelLimit, s.foilRisingForce,
                             s.foilDropingForce, s.filterDuration, lookupID, def, h0, h1, report)) {
        // Flying with NaN flap angles is no option: refuse the table.
        Log << "Node CatTFoilLift : " << m_name << " Init lookup table = FAILED" << std::endl;
        // The constructor goes on after a refused table, so the output variables below exist in
        // that case too.
        configError("look-up table '" + lookupID + "' of '" + fileName + "': " + tableFault(report));
    }
    NodeData& out = m_nodeData[0];
    for (const std::string* name : {&m_portFoilCLName, &m_stbdFoilCLName})
        (out[*name] = 0.0f).setUnit(PhysicalUnit::UNSET);
    for (const std::string* name : {&m_portFoilFlapAngleName, &m_stbdFoilFlapAngleName})
        (out[*name] = 0.0f).setUnit(PhysicalUnit::ANGULAR_DEGREES);
}

Json::Value NodeCatTFoilLift::LoadLookUpTableDefIntoJSONObject(const std::string& filename)
{
    Json::Value root;
    std::string errors;
    try {
        // A result other than OK and a thrown exception both end in a configuration error and then
        // reach the lines that clear `m_initOK`; only OK returns early.
        const TopologyFile::Result r = TopologyFile::read(filename, root, errors);
        if (r == TopologyFile::Result::OK)
            return root;
        configError(r == TopologyFile::Result::MISSING ? "cannot read look-up table file '" + filename + "'"
                    : r == TopologyFile::Result::INVALID
                        ? "look-up table file '" + filename + "' is not JSON: " + errors
                        : "look-up table file '" + filename + "' is refused: " + errors);
    } catch (const std::exception& e) {
        configError("cannot read look-up table file '" + filename + "': " + e.what());
    }
    m_initOK = false;
    return Json::Value();
}

FoilLiftNode::Outcome NodeCatTFoilLift::process(double timeSec)
{
    m_catTFoilLift.Process(m_boatLiftFraction, m_roll, m_pitch, aUtilities::foilMode(m_port.mode), m_port.rake,
                           m_port.speed, m_port.aoa, aUtilities::foilMode(m_stbd.mode), m_stbd.rake, m_stbd.speed,
                           m_stbd.aoa, timeSec);
    // The order is port lift coefficient, starboard lift coefficient, port flap angle, starboard
    // flap angle.
    const std::vector<float> lifts = m_catTFoilLift.GetLifts();
    // A foil without a flap angle of its own keeps its last one; with none
    // yet, no flap command is sent.
    const char* warning = nullptr;
    // Port is tested first, so when both foils keep their angle only the port warning is reported.
    // A finite angle of attack means the input was there and the angle could not be computed for
    // another reason.
    if (m_catTFoilLift.flapKept(true))
        warning = std::isfinite(m_port.aoa) ? "port foil flap angle not computed" : "port foil angle of attack not set";
    else if (m_catTFoilLift.flapKept(false))
        warning = std::isfinite(m_stbd.aoa) ? "stbd foil flap angle not computed" : "stbd foil angle of attack not set";
    // This comes before the writes so that output 0 takes all four new values or none; one flap
    // angle that is not finite also holds back the lift coefficients.
    if (!std::isfinite(lifts[2]) || !std::isfinite(lifts[3]))
        return {warning, false};
    NodeData& out = m_nodeData[0];
    out[m_portFoilCLName] = lifts[0];
    out[m_stbdFoilCLName] = lifts[1];
    out[m_portFoilFlapAngleName] = lifts[2];
    out[m_stbdFoilFlapAngleName] = lifts[3];
    // A warning can go with a sent step, as when a foil keeps an earlier, finite flap angle.
    return {warning, true};
}
