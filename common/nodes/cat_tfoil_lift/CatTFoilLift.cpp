/*
 * Chooses a flap angle for each foil according to how fast the boat sails. Process stores the
 * readings, replaces speeds, roll and pitch by their window medians, and lets ProcessSailingMode
 * decide between fixed angles and processH0, which works from share to force to coefficient to
 * table lookup. Coefficients and flap angles live in members across steps, so a path that does not
 * write one leaves the earlier value for GetLifts. Init has to succeed before the first step, as
 * the geometry, speed limits and table come from it.
 */
#include "nodes/cat_tfoil_lift/CatTFoilLift.h"

#include <cmath>

using aUtilities::foilMode;
using aUtilities::sailingMode;

bool CatTFoilLift::Init(const std::string& coordSys, const std::string& speedUnit, float foilArea,
                        float foilDihedral, float waterDensity, float boatSailingDisplacement,
                        float liftFractionSharingHeelLimit, float foilRisingForce, float foilDropingForce,
                        float filterDuration, const std::string& lookUpID, const Json::Value& lookUpTable,
                        float h0SpeedLimit, float h1SpeedLimit, std::string& msg)
{
    m_geometry.set(coordSys, speedUnit, foilArea, foilDihedral, waterDensity, boatSailingDisplacement,
                   liftFractionSharingHeelLimit, foilRisingForce, foilDropingForce, filterDuration);
    // Always knots, whatever unit the speeds come in.
    m_h0SpeedLimit = h0SpeedLimit * FoilLift::KNOT_MS;
    m_h1SpeedLimit = h1SpeedLimit * FoilLift::KNOT_MS;
    m_window.clear();
    // The geometry, the limits and the emptied window are already in place when the table fails
    // and this returns false.
    return m_lookUp2D.Init(lookUpID, lookUpTable, msg);
}

void CatTFoilLift::UpdateInputData(double time)
{
    m_window.update(time, m_foilPort.speed, m_foilStbd.speed, m_roll, m_pitch, m_geometry.filterDuration);
}

sailingMode CatTFoilLift::ProcessSailingMode() const
{
    // Within Process the speeds are already medians. Foils at 20 and 24 knots give 22 * 0.5144 =
    // 11.3 m/s, which reaches an H0 limit of 20 knots, stored as 10.3.
    const float v = (m_foilPort.speed + m_foilStbd.speed) * m_geometry.speed2msFactor * 0.5f;
    // The H0 limit is tested first, so H1 can occur only when its own limit is the lower of the
    // two.
    if (v >= m_h0SpeedLimit)
        return sailingMode::H0;
    if (v >= m_h1SpeedLimit)
        return sailingMode::H1;
    return sailingMode::H2; // NaN too
}

float CatTFoilLift::fixedAngle(foilMode mode, bool h1) const
{
    switch (mode) {
    case foilMode::on:
        return h1 ? H1_FOIL_FLAP_ANGLE : NEUTRAL_FOIL_FLAP_ANGLE;
    case foilMode::droping:
    case foilMode::helping:
        return h1 ? H1_DROPING_FLAP_ANGLE : H2_DROPING_FLAP_ANGLE;
    case foilMode::rising:
        return h1 ? H1_RISING_FLAP_ANGLE : H2_RISING_FLAP_ANGLE;
    default:
        return NEUTRAL_FOIL_FLAP_ANGLE;
    }
}

void CatTFoilLift::processH0()
{
    const FoilLift::Geometry& g = m_geometry;
    float portShare = 0, stbdShare = 0;
    if (m_foilPort.mode == foilMode::on && m_foilStbd.mode == foilMode::on) {
        // Here the side follows the median roll too.
        const int side = m_roll >= 0 ? g.rollSign : -g.rollSign;
        FoilLift::heelShares(g, side, m_roll, portShare, stbdShare);
    } else {
        // Each foil's share depends on its own mode alone, so the two need not add up to 1.
        // foilForce multiplies by the same displacement again: a rising force of 500 at 10000
        // gives a share of 0.05 and comes back as 500 before leaning.
        auto share = [&g](foilMode m) {
            switch (m) {
            case foilMode::on:
                return 1.0f;
            case foilMode::droping:
            case foilMode::helping:
                return g.foilDropingForce / g.boatSailingDisplacement;
            case foilMode::rising:
                return g.foilRisingForce / g.boatSailingDisplacement;
            default:
                return 0.0f;
            }
        };
        portShare = share(m_foilPort.mode);
        stbdShare = share(m_foilStbd.mode);
    }
    struct Side {
        const TFoil& foil;
        float share;
        bool port;
        float& cl;
        float& flap;
        bool& kept;
    };
    // The reference members make the writes in the loop land in this object's coefficients, angles
    // and flags.
    const Side sides[] = {{m_foilPort, portShare, true, m_foilPortCL, m_foilPortFlapAngle, m_portFlapKept},
                          {m_foilStbd, stbdShare, false, m_foilStbdCL, m_foilStbdFlapAngle, m_stbdFlapKept}};
    for (const Side& s : sides) {
        // Only an off foil skips the table. One with an undefined mode has share 0 and is still
        // looked up, with coefficient 0 at any finite nonzero speed.
        if (s.foil.mode == foilMode::off) {
            s.flap = NEUTRAL_FOIL_FLAP_ANGLE;
            continue;
        }
        const float f =
            FoilLift::foilForce(g, s.share, g.boatSailingDisplacement, s.port, m_roll, m_pitch, s.foil.rake);
        s.cl = FoilLift::liftCoefficient(g, f, s.foil.speed);
        // Without a finite angle of attack and coefficient the table gives
        // no flap angle (or its edge for an infinite one): the foil keeps
        // its last flap angle.
        float flap = NAN;
        std::string report;
        // The table's x is the coefficient and its y the angle of attack.
        if (std::isfinite(s.cl) && std::isfinite(s.foil.aoa))
            m_lookUp2D.Interpolate(aUtilities::XYPoint(s.cl, s.foil.aoa), flap, report);
        // The angle kept may be a fixed one from an earlier H1 or H2 step, or the neutral one from
        // when the foil was off.
        if (std::isfinite(flap))
            s.flap = flap;
        else
            s.kept = true;
    }
}

bool CatTFoilLift::Process(float boatLiftFraction, float roll, float pitch, foilMode foilPortMode,
                           float foilPortRake, float foilPortSpeed, float foilPortAoa, foilMode foilStbdMode,
                           float foilStbdRake, float foilStbdSpeed, float foilStbdAoa, double timeSec)
{
    m_boatLiftFraction = boatLiftFraction;
    m_roll = roll;
    m_pitch = pitch;
    m_foilPort = {foilPortMode, foilPortRake, foilPortSpeed, foilPortAoa};
    m_foilStbd = {foilStbdMode, foilStbdRake, foilStbdSpeed, foilStbdAoa};
    m_timeSec = timeSec;
    // The flags speak for this step alone. H1 and H2 do not touch them, so without the reset an
    // old H0 result would linger.
    m_portFlapKept = m_stbdFlapKept = false;
    // The raw readings go into the window before toMedians overwrites them. Rake and angle of
    // attack are not filtered and act with this step's value.
    UpdateInputData(timeSec);
    m_window.toMedians(m_foilPort.speed, m_foilStbd.speed, m_roll, m_pitch);

    switch (ProcessSailingMode()) {
    case sailingMode::H2:
        m_foilPortFlapAngle = fixedAngle(m_foilPort.mode, false);
        m_foilStbdFlapAngle = fixedAngle(m_foilStbd.mode, false);
        break;
    case sailingMode::H1:
        if (m_foilPort.mode == foilMode::on && m_foilStbd.mode == foilMode::on) {
            // With both foils on, each takes half of the single-foil angle: 2 * 0.5 = 1. One foil
            // on without the other gets the full 2 from fixedAngle.
            m_foilPortFlapAngle = m_foilStbdFlapAngle = H1_FOIL_FLAP_ANGLE * 0.5f;
        } else {
            m_foilPortFlapAngle = fixedAngle(m_foilPort.mode, true);
            m_foilStbdFlapAngle = fixedAngle(m_foilStbd.mode, true);
        }
        break;
    case sailingMode::H0:
        processH0();
        break;
    }
    return true;
}

std::vector<float> CatTFoilLift::GetLifts() const
{
    return {m_foilPortCL, m_foilStbdCL, m_foilPortFlapAngle, m_foilStbdFlapAngle};
}
