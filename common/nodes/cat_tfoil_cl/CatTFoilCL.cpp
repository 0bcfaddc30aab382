/*
 * Turns each step's boat and foil readings into two lift coefficients. Process stores the raw
 * values in the members, feeds them to the median window and overwrites them with the medians,
 * then splits the weight by the foils' modes and passes each share through the FoilLift functions
 * for force and coefficient. Init has to come first, because the displacement, area and density it
 * sets are divisors. The results stay in the object until the next step, and GetCLs reads them
 * from there.
 */
#include "nodes/cat_tfoil_cl/CatTFoilCL.h"

using aUtilities::foilMode;

bool CatTFoilCL::Init(const std::string& coordSys, const std::string& speedUnit, float foilArea, float foilDihedral,
                      float waterDensity, float boatSailingDisplacement, float liftFractionSharingHeelLimit,
                      float foilRisingForce, float foilDropingForce, float filterDuration)
{
    m_geometry.set(coordSys, speedUnit, foilArea, foilDihedral, waterDensity, boatSailingDisplacement,
                   liftFractionSharingHeelLimit, foilRisingForce, foilDropingForce, filterDuration);
    // Samples gathered before a new Init would otherwise mix into the medians.
    m_window.clear();
    return true;
}

foilMode CatTFoilCL::modeOf(int argument, foilMode current)
{
    switch (argument) {
    case -1:
        return foilMode::undefined;
    case 0:
        return foilMode::off;
    case 1:
        return foilMode::on;
    case 2:
        return foilMode::rising;
    case 3:
        return foilMode::droping;
    default:
        return current;
    }
}

void CatTFoilCL::UpdateInputData(double time)
{
    m_window.update(time, m_foilPort.speed, m_foilStbd.speed, m_roll, m_pitch, m_geometry.filterDuration);
}

bool CatTFoilCL::Process(float boatLiftFraction, float roll, float pitch, int foilPortMode, float foilPortRake,
                         float foilPortSpeed, int foilStbdMode, float foilStbdRake, float foilStbdSpeed,
                         double timeSec)
{
    const FoilLift::Geometry& g = m_geometry;
    m_boatLiftFraction = boatLiftFraction;
    m_roll = roll;
    m_pitch = pitch;
    m_foilPort.rake = foilPortRake;
    m_foilPort.speed = foilPortSpeed;
    m_foilStbd.rake = foilStbdRake;
    m_foilStbd.speed = foilStbdSpeed;
    m_timeSec = timeSec;
    // The members must still hold the raw readings here. If toMedians ran first, medians would
    // enter the window and be filtered again.
    UpdateInputData(timeSec);
    m_window.toMedians(m_foilPort.speed, m_foilStbd.speed, m_roll, m_pitch);

    m_foilPort.mode = modeOf(foilPortMode, m_foilPort.mode);
    m_foilStbd.mode = modeOf(foilStbdMode, m_foilStbd.mode);

    // The share of a foil being raised or lowered while the other is down.
    auto moving = [&g](foilMode m) {
        // A fraction of the full displacement: a force of 500 at a displacement of 10000 gives
        // 0.05. With a lift fraction of 0.8 the foil then carries 0.05 * 8000 = 400 before
        // leaning.
        return (m == foilMode::rising ? g.foilRisingForce : g.foilDropingForce) / g.boatSailingDisplacement;
    };
    auto isMoving = [](foilMode m) { return m == foilMode::rising || m == foilMode::droping; };
    const foilMode p = m_foilPort.mode, s = m_foilStbd.mode;
    // Pairs that match no branch below, such as both rising, or one on and the other undefined,
    // keep both shares at 0 and so get zero force.
    float portShare = 0, stbdShare = 0;
    if (p == foilMode::on && s == foilMode::on) {
        // The side from this step's roll, the amount from the median.
        const int side = roll >= 0 ? g.rollSign : -g.rollSign;
        FoilLift::heelShares(g, side, m_roll, portShare, stbdShare);
    } else if (p == foilMode::on && (s == foilMode::off || isMoving(s))) {
        portShare = 1;
        stbdShare = s == foilMode::off ? 0 : moving(s);
    } else if (s == foilMode::on && (p == foilMode::off || isMoving(p))) {
        stbdShare = 1;
        portShare = p == foilMode::off ? 0 : moving(p);
    }

    const float weight = m_boatLiftFraction * g.boatSailingDisplacement;
    const float fPort = FoilLift::foilForce(g, portShare, weight, true, m_roll, m_pitch, m_foilPort.rake);
    const float fStbd = FoilLift::foilForce(g, stbdShare, weight, false, m_roll, m_pitch, m_foilStbd.rake);
    m_foilPortCL = FoilLift::liftCoefficient(g, fPort, m_foilPort.speed);
    m_foilStbdCL = FoilLift::liftCoefficient(g, fStbd, m_foilStbd.speed);
    return true;
}

std::vector<float> CatTFoilCL::GetCLs() const
{
    return {m_foilPortCL, m_foilStbdCL};
}
