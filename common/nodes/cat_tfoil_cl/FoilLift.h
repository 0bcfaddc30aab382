#pragma once
// The maths that the foil lift kinds share ("cat_tfoil_cl", "cat_tfoil_lift"):
// the boat's geometry and units, the median window over the foil speeds, roll
// and pitch, the sharing of the weight between two foils down by the heel, and
// the lift coefficient a foil needs for a force at a speed.
//
// Angles are in degrees; pi is taken as the float 3.1415927 and pi / 3 as
// 1.0471976 so that results match the boat's other computers.

#include "utils/math/aUtilities.h"

#include <cstddef>
#include <string>
#include <vector>

namespace FoilLift {

constexpr float PI = 3.1415927f;
constexpr float PI_3 = 1.0471976f;
constexpr float KNOT_MS = 0.5144445f;
constexpr float KMH_MS = 0.2777778f;
constexpr float MAX_CL = 1.5f;

struct Geometry {
    int rollSign = 1, pitchSign = 1; // "RH" flips the pitch
    float speed2msFactor = 1;        // "KNT", "KMH", else m/s
    float foilArea = 0;
    float foilDihedral = 0; // deg
    float waterDensity = 0;
    float boatSailingDisplacement = 0; // the weight, as a force
    float liftFractionSharingHeelLimit = 0; // deg
    float liftFractionSharingHeelLimitRad = 0;
    float foilRisingForce = 0, foilDropingForce = 0;
    float filterDuration = 0; // s

    // Signs from "RH" (pitch -1) or anything else ("SNAME": both +1); the
    // speed factor from "KNT", "KMH" or anything else (m/s).
    void setUnits(const std::string& coordSys, const std::string& speedUnit);
    // Units and numbers; the heel limit in radians too.
    void set(const std::string& coordSys, const std::string& speedUnit, float foilArea, float foilDihedral,
             float waterDensity, float boatSailingDisplacement, float liftFractionSharingHeelLimit,
             float foilRisingForce, float foilDropingForce, float filterDuration);
};

// The last `duration` seconds of samples, the current one included: a time
// and the two foil speeds, roll and pitch of each step. Samples older than
// the window leave it at the first step past the window, so a jump of the
// clock leaves only the current sample.
class MedianWindow
{
public:
    void clear();
    void update(double time, float portSpeed, float stbdSpeed, float roll, float pitch, float duration);

    struct Medians {
        float portSpeed, stbdSpeed, roll, pitch;
    };
    // Medians of the samples (NaN samples ignored).
    Medians medians() const;
    // The four quantities replaced by their medians.
    void toMedians(float& portSpeed, float& stbdSpeed, float& roll, float& pitch) const;
    size_t size() const { return m_time.size(); }

private:
    std::vector<double> m_time;
    std::vector<float> m_portSpeed, m_stbdSpeed, m_roll, m_pitch;
};

// Both foils down: each carries a share of the weight by the heel. `side` is
// +1 or -1 (the side the boat heels to, in roll-sign terms), `roll` the
// median roll whose size counts up to the heel limit. No heel: 0.5 each; at
// the limit the starboard foil (side +1) or the port foil carries it all.
void heelShares(const Geometry& g, int side, float roll, float& portShare, float& stbdShare);

// Force a foil carries for `share` of `weight`, leaned by the dihedral plus
// (port) or minus (starboard) the heel, and by pitch plus its rake.
float foilForce(const Geometry& g, float share, float weight, bool port, float roll, float pitch, float rake);

// 2F / (rho A V^2) with V the speed in m/s, capped above at MAX_CL; a NaN
// stays NaN.
float liftCoefficient(const Geometry& g, float force, float speed);

} // namespace FoilLift
