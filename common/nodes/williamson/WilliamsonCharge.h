#pragma once
// Charge level of a Williamson battery pack from its answers: the pack
// voltage corrected for the internal resistance (which depends on the
// temperature, the current and the pack's age), then read on the charge
// curve of the pack's reference. All in single precision, as the packs'
// own monitors compute it, so that levels agree with theirs.

#include <cstdint>

namespace WilliamsonCharge {

constexpr int CURVE_POINTS = 101;
// Entry i: the corrected voltage (V) of a pack at i percent.
extern const float LG192301A[CURVE_POINTS];
extern const float LG192301B[CURVE_POINTS];
extern const float LG192301C[CURVE_POINTS];
constexpr float FULL_VOLTS = 29.4f;

struct Inputs {
    float vbat = 0;      // pack voltage, V
    int16_t tbat = 0;    // pack temperature, degrees Celsius
    float ich = 0;       // charge current, A
    float iload = 0;     // load current, A
    float iequil = 0;    // balancing current, A
    uint16_t nbcycles = 0;
};

// The curve of a pack reference (0-9 C, 10-19 A, 20-29 B); null above 29.
const float* curve(uint8_t refid);
// The voltage corrected for the pack's internal resistance (references 0 to 29).
float correctedVoltage(const Inputs& in, uint8_t refid);
// The charge level (percent) of corrected voltage `ufem` on the reference's
// curve: 0 at or below the first entry (and for NaN), 100 from 29.4 V, one
// percent per entry in between, linearly interpolated. 0 above reference 29.
float load(float ufem, uint8_t refid);

} // namespace WilliamsonCharge
