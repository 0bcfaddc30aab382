#pragma once
// The lift coefficient each T-foil of a foiling catamaran needs so that both
// together carry the boat lift fraction of its weight. The weight is shared
// by the foils' modes and, both down, by the heel; each foil's force is
// leaned by dihedral and heel and by pitch plus rake, and the coefficient
// follows from the foil area, the water density and the foil's speed. Speeds,
// roll and pitch are medians over the last "filterDuration" seconds.
//
// The mode arguments have a coding of their own: -1 undefined, 0 off, 1 on,
// 2 rising, 3 droping (2 and 3 crossed with respect to `foilMode`); any other
// value leaves the foil's mode as it was.

#include "nodes/cat_tfoil_cl/FoilLift.h"

#include <string>
#include <vector>

class CatTFoilCL
{
public:
    const float MAX_CL = FoilLift::MAX_CL;

    CatTFoilCL() = default;
    ~CatTFoilCL() = default;

    bool Init(const std::string& coordSys, const std::string& speedUnit, float foilArea, float foilDihedral,
              float waterDensity, float boatSailingDisplacement, float liftFractionSharingHeelLimit,
              float foilRisingForce, float foilDropingForce, float filterDuration);
    bool Process(float boatLiftFraction, float roll, float pitch, int foilPortMode, float foilPortRake,
                 float foilPortSpeed, int foilStbdMode, float foilStbdRake, float foilStbdSpeed, double timeSec);
    // Port, then starboard coefficient.
    std::vector<float> GetCLs() const;
    void UpdateInputData(double time);

    // The stored mode of an argument in this kind's coding, or `current` for
    // a value outside it.
    static aUtilities::foilMode modeOf(int argument, aUtilities::foilMode current);
    size_t windowSize() const { return m_window.size(); }

private:
    struct TFoil {
        aUtilities::foilMode mode = aUtilities::foilMode::undefined;
        float rake = 0, speed = 0, aoa = 0;
    };

    double m_timeSec = 0;
    float m_boatLiftFraction = 0;
    TFoil m_foilPort, m_foilStbd;
    float m_roll = 0, m_pitch = 0;
    FoilLift::Geometry m_geometry;
    FoilLift::MedianWindow m_window;
    float m_foilPortCL = 0, m_foilStbdCL = 0;
};
