#pragma once
// The flap angle of each T-foil of a foiling catamaran, and in fast sailing
// the lift coefficient behind it. The sailing mode follows from the mean of
// the foils' median speeds against two limits in knots: `H2` (slow) and `H1`
// give fixed angles by each foil's mode; in `H0` each foil that is not off
// gets the coefficient that carries its share of the whole weight (shared by
// the heel when both are on), capped at 1.5, and its flap angle from the
// table at that coefficient and its angle of attack. A foil that is off in
// `H0` gets the neutral angle and keeps its last coefficient; outside `H0`
// the coefficients are kept. A foil whose flap angle the table cannot give
// (an angle of attack that is not finite) keeps its last one: NaN until it
// had one.
//
// Modes are `foilMode` values as the foil mode kinds send them.

#include "nodes/cat_tfoil_cl/FoilLift.h"
#include "nodes/lookup_2d/LookUpTable2D.h"

#include <cmath>
#include <json/value.h>
#include <string>
#include <vector>

class CatTFoilLift
{
public:
    const float MAX_CL = FoilLift::MAX_CL;
    const float H2_DROPING_FLAP_ANGLE = -4;
    const float H1_DROPING_FLAP_ANGLE = -4;
    const float H2_RISING_FLAP_ANGLE = 9;
    const float H1_RISING_FLAP_ANGLE = 6;
    const float NEUTRAL_FOIL_FLAP_ANGLE = 0;
    const float H1_FOIL_FLAP_ANGLE = 2;

    CatTFoilLift() = default;
    ~CatTFoilLift() = default;

    // False, with the table's report in `msg`, when the table `lookUpID` of
    // `lookUpTable` cannot be built. The speed limits are in knots.
    bool Init(const std::string& coordSys, const std::string& speedUnit, float foilArea, float foilDihedral,
              float waterDensity, float boatSailingDisplacement, float liftFractionSharingHeelLimit,
              float foilRisingForce, float foilDropingForce, float filterDuration, const std::string& lookUpID,
              const Json::Value& lookUpTable, float h0SpeedLimit, float h1SpeedLimit, std::string& msg);
    bool Process(float boatLiftFraction, float roll, float pitch, aUtilities::foilMode foilPortMode,
                 float foilPortRake, float foilPortSpeed, float foilPortAoa, aUtilities::foilMode foilStbdMode,
                 float foilStbdRake, float foilStbdSpeed, float foilStbdAoa, double timeSec);
    aUtilities::sailingMode ProcessSailingMode() const;
    // Port and starboard coefficients, then port and starboard flap angles.
    std::vector<float> GetLifts() const;
    // Whether the last step kept that foil's flap angle for want of one.
    bool flapKept(bool port) const { return port ? m_portFlapKept : m_stbdFlapKept; }
    void UpdateInputData(double time);

    size_t windowSize() const { return m_window.size(); }

private:
    struct TFoil {
        aUtilities::foilMode mode = aUtilities::foilMode::undefined;
        float rake = 0, speed = 0, aoa = 0;
    };
    float fixedAngle(aUtilities::foilMode mode, bool h1) const;
    void processH0();

    double m_timeSec = 0;
    float m_boatLiftFraction = 0;
    TFoil m_foilPort, m_foilStbd;
    float m_roll = 0, m_pitch = 0;
    FoilLift::Geometry m_geometry;
    float m_h0SpeedLimit = 0, m_h1SpeedLimit = 0; // m/s
    LookUpTable2D m_lookUp2D;
    FoilLift::MedianWindow m_window;
    float m_foilPortCL = 0, m_foilStbdCL = 0;
    float m_foilPortFlapAngle = NAN, m_foilStbdFlapAngle = NAN;
    bool m_portFlapKept = false, m_stbdFlapKept = false;
};
