#pragma once
// Filter mathematics of the damping node: the first-order step run at every
// message with the real elapsed time (and its two angle variants), and the
// design of second-order Butterworth and Chebyshev type II filters in
// zero-pole-gain form (analog prototype, frequency transformation, pre-warping
// at the cut-off, bilinear transform at fs = 2, polynomial expansion).
// Time constants are in seconds: ω = 1 / τ rad/s.

#include <complex>
#include <cstdint>
#include <vector>

namespace DampingFilter {

enum Type { LOWPASS = 0, HIGHPASS = 1, BANDPASS = 2, BANDSTOP = 3 };
enum Design { BUTTERWORTH_1 = 0, BUTTERWORTH_2 = 1, CHEBYSHEV_T2_2 = 2 };

constexpr float TWO_PI = 6.2831855f;
constexpr float ANGLE_EPSILON = 0.0001f;

// Memory of one component: last input, band-filter intermediate, last output.
struct Memory {
    float lastX = 0;
    float lastTemp = 0;
    float lastY = 0;
    void set(float v) { lastX = lastTemp = lastY = v; }
};

// One first-order step: τ0 (the larger time constant of a band), τ1 (its
// smaller one), elapsed microseconds. A negative time constant counts as 0;
// a step with no elapsed time and a zero time constant passes the input.
float firstOrderStep(float x, Memory& m, float tau0, float tau1, uint64_t dtUs, Type type);
// The same on angles: the memory follows the input across the wrap first;
// the result in [-180, 180) (within 0.0001 of ±180 gives -180) or in
// [0, 360) (within 0.0001 of 360 gives 0).
float step180(float x, Memory& m, float tau0, float tau1, uint64_t dtUs, Type type);
float step360(float x, Memory& m, float tau0, float tau1, uint64_t dtUs, Type type);
// `v` moved by whole turns to within 180 of `previous`.
float followAngle(float previous, float v);
// Final wrap of an angle output, with the snapping of the two variants.
float wrap180(float angle);
float wrap360(float angle);

// A cut-off as a time constant: TIME keeps x; FREQUENCY (Hz) gives
// 1 / (2π x), x below 1e-6 Hz taken as 1e-6 Hz.
float toTimeConstant(bool frequency, float x);
// A time constant shown in Hz.
float toHertz(float tau);

typedef std::complex<double> Complex;
struct Zpk {
    std::vector<Complex> z;
    std::vector<Complex> p;
    double k = 1;
};

void lp2lp(Zpk& f, double wo);
void lp2hp(Zpk& f, double wo);
void lp2bp(Zpk& f, double wo, double bw);
void lp2bs(Zpk& f, double wo, double bw);
void bilinear(Zpk& f, double fs);
// a0..a4 and b0..b4 (a0 = 1); false for a (zeros, poles) count pair other
// than (0, 1), (0, 2), (0, 4), (1, 1), (2, 2) or (4, 4).
bool zpk2tf(const Zpk& f, double a[5], double b[5]);

// What the frequency checks found (none of it stops the design).
struct Report {
    bool cutoffNotPositive = false; // corrected to 0.001 rad/s
    bool aboveNyquist = false;      // designed with the corner held at 0.45 fs
    enum Order { ORDER_OK, TOO_NARROW, WRONG_ORDER } order = ORDER_OK;
};

// Corner frequencies held below Nyquist: 0.45 of the sampling rate.
constexpr double NYQUIST_HOLD = 0.45;

enum class Result { OK, UNSUPPORTED_DEGREE, NOT_FINITE, BAD_DESIGN };

// Second-order design of `type` at time constants τ0 (and τ1 for bands),
// `dbMin` the Chebyshev stop-band attenuation (above 0), `fs` the sampling
// rate in Hz. a and b receive the transfer function.
Result design(Design design, Type type, float tau0, float tau1, float dbMin, float fs, double a[5], double b[5],
              Report& report);

} // namespace DampingFilter
