#pragma once
// "cat_tfoil_cl": the lift coefficient each T-foil needs (CatTFoilCL), at
// "frequency", from the boat lift fraction, roll and pitch, and each foil's
// mode (-1 undefined, 0 off, 1 on, 2 rising, 3 droping; only 0 to 3 step),
// rake and speed ("speedUnit"), sent on output 0 as "mappingFoilPortCL" and
// "mappingFoilStbdCL". Settings and inputs as FoilLiftNode.

#include "nodes/cat_tfoil_cl/CatTFoilCL.h"
#include "nodes/cat_tfoil_cl/FoilLiftNode.h"

class NodeCatTFoilCL : public FoilLiftNode
{
public:
    explicit NodeCatTFoilCL(const Json::Value& object);

protected:
    Outcome process(double timeSec) override;

private:
    CatTFoilCL m_catTFoilCL;
};
