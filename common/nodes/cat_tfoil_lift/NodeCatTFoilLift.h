#pragma once
// "cat_tfoil_lift": the sailing mode and each T-foil's flap angle
// (CatTFoilLift), at "frequency", from the same inputs as "cat_tfoil_cl" plus
// each foil's angle of attack (inputs 4 and 7, "mappingPortFoilAoa",
// "mappingStbdFoilAoa"), with modes as the foil mode kinds send them (0 to 4
// step). Output 0: "mappingFoilPortCL", "mappingFoilStbdCL",
// "mappingFoilPortFlapAngle" and "mappingFoilStbdFlapAngle" (degrees). In
// `H0` a foil whose angle of attack is missing or not finite keeps its last
// flap angle, with WARNING "port foil angle of attack not set" (or "stbd
// ..."); before it had one no flap command is sent.
//
// Beyond the settings of FoilLiftNode: "h0LowerSpeedLimit" and
// "h1LowerSpeedLimit" (knots) and the flap table "lookupID" of the JSON file
// "lookupFileName" (comments allowed), read whole when the node is built. A
// file that cannot be read or parsed, or a table it does not hold or that
// cannot serve, is a permanent ERROR "Configuration error: " with the file
// name or the table's report, and no timer runs; the outputs exist only once
// the file was read.

#include "nodes/cat_tfoil_cl/FoilLiftNode.h"
#include "nodes/cat_tfoil_lift/CatTFoilLift.h"

class NodeCatTFoilLift : public FoilLiftNode
{
public:
    explicit NodeCatTFoilLift(const Json::Value& object);

    // The parsed file, or null (with the ERROR set) when it cannot be read.
    Json::Value LoadLookUpTableDefIntoJSONObject(const std::string& filename);

protected:
    Outcome process(double timeSec) override;

private:
    bool m_initOK = true;
    std::string m_name;
    CatTFoilLift m_catTFoilLift;
    std::string m_portFoilFlapAngleName, m_stbdFoilFlapAngleName;
};
