/*
 * Holds the arithmetic that leads from raw samples to a capped lift coefficient. Geometry turns
 * the settings once into signs, factors and radians, which the free functions then read.
 * MedianWindow keeps five parallel vectors in which one index is one step. A foil's share of the
 * weight goes through foilForce, and the force through liftCoefficient.
 */
#include "nodes/cat_tfoil_cl/FoilLift.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace FoilLift {

void Geometry::setUnits(const std::string& coordSys, const std::string& speedUnit)
{
    rollSign = 1;
    pitchSign = coordSys == "RH" ? -1 : 1;
    speed2msFactor = speedUnit == "KNT" ? KNOT_MS : speedUnit == "KMH" ? KMH_MS : 1.0f;
}

void Geometry::set(const std::string& coordSys, const std::string& speedUnit, float foilArea_, float foilDihedral_,
                   float waterDensity_, float boatSailingDisplacement_, float liftFractionSharingHeelLimit_,
                   float foilRisingForce_, float foilDropingForce_, float filterDuration_)
{
    setUnits(coordSys, speedUnit);
    foilArea = foilArea_;
    foilDihedral = foilDihedral_;
    waterDensity = waterDensity_;
    boatSailingDisplacement = boatSailingDisplacement_;
    liftFractionSharingHeelLimit = liftFractionSharingHeelLimit_;
    foilRisingForce = foilRisingForce_;
    foilDropingForce = foilDropingForce_;
    filterDuration = filterDuration_;
    liftFractionSharingHeelLimitRad = liftFractionSharingHeelLimit_ * PI / 180.0f;
}

void MedianWindow::clear()
{
    for (std::vector<float>* v : {&m_portSpeed, &m_stbdSpeed, &m_roll, &m_pitch})
        v->clear();
    m_time.clear();
}

void MedianWindow::update(double time, float portSpeed, float stbdSpeed, float roll, float pitch, float duration)
{
    // A sample exactly `duration` old stays. With 2 s and samples at 0, 1 and 2, a step at 3.5
    // puts the cutoff at 1.5, so 0 and 1 leave and 2 remains. The scan stops at the first sample
    // young enough, so it relies on times that do not decrease.
    if (!m_time.empty() && !(time - m_time.front() <= double(duration))) {
        size_t old = 0;
        while (old < m_time.size() && m_time[old] < time - double(duration))
            ++old;
        m_time.erase(m_time.begin(), m_time.begin() + long(old));
        // The same count leaves each vector, or the indices would no longer belong to one step.
        for (std::vector<float>* v : {&m_portSpeed, &m_stbdSpeed, &m_roll, &m_pitch})
            v->erase(v->begin(), v->begin() + long(old));
    }
    m_time.push_back(time);
    m_portSpeed.push_back(portSpeed);
    m_stbdSpeed.push_back(stbdSpeed);
    m_roll.push_back(roll);
    m_pitch.push_back(pitch);
}

MedianWindow::Medians MedianWindow::medians() const
{
    using aUtilities::GetStatMedian;
    return {GetStatMedian(m_portSpeed).value, GetStatMedian(m_stbdSpeed).value, GetStatMedian(m_roll).value,
            GetStatMedian(m_pitch).value};
}

// Worked in double from the float constants: near the heel limit the smaller
// share is a small difference of cosines that single precision would blur.
void MedianWindow::toMedians(float& portSpeed, float& stbdSpeed, float& roll, float& pitch) const
{
    const Medians m = medians();
    portSpeed = m.portSpeed;
    stbdSpeed = m.stbdSpeed;
    roll = m.roll;
    pitch = m.pitch;
}

void heelShares(const Geometry& g, int side, float roll, float& portShare, float& stbdShare)
{
    const double pi = PI, pi3 = PI_3;
    const double m = std::min(std::fabs(roll), g.liftFractionSharingHeelLimit);
    const double x = side * m * pi / 180.0;
    // The angle runs from -60 degrees at no heel to 0 at the limit, so its cosine runs from 0.5 to
    // 1. With a limit of 10 and a roll of 5 it is -30 degrees: the loaded foil gets 0.866 and the
    // other 0.134. The limit divides, so it must not be 0.
    const double a = std::fabs(x) * pi3 / double(g.liftFractionSharingHeelLimitRad) - pi3;
    const double c = std::cos(a);
    if (x >= 0) {
        stbdShare = float(c);
        portShare = float(1 - c);
    } else {
        portShare = float(c);
        stbdShare = float(1 - c);
    }
}

float foilForce(const Geometry& g, float share, float weight, bool port, float roll, float pitch, float rake)
{
    const double deg = double(PI) / 180.0;
    const double rs = g.rollSign * double(roll);
    const double ps = g.pitchSign * double(pitch);
    // Dividing by the cosine of the lean raises the force so that its vertical part still equals
    // the share. With a dihedral of 30 and a signed roll of 10, port leans 40 degrees and
    // starboard 20, which divides by 0.766 and 0.940.
    const double heel = port ? g.foilDihedral + rs : g.foilDihedral - rs;
    return float(double(share) * weight / std::cos(heel * deg) / std::cos((ps + rake) * deg));
}

float liftCoefficient(const Geometry& g, float force, float speed)
{
    const double v = double(speed) * g.speed2msFactor;
    // A force of 10000 at density 1000, area 1 and 10 m/s gives 20000 / 100000 = 0.2. At zero
    // speed a positive force gives infinity, which the cap catches, while zero force gives 0 / 0,
    // a NaN that fails both comparisons below.
    const double cl = 2.0 * force / (double(g.foilArea) * g.waterDensity * v * v);
    if (cl > MAX_CL)
        return MAX_CL;
    // No lower limit; what single precision cannot hold is its infinity.
    return cl < -double(std::numeric_limits<float>::max()) ? -std::numeric_limits<float>::infinity() : float(cl);
}

} // namespace FoilLift
