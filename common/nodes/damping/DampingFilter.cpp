/*
 * Holds two ways of smoothing a signal. The step functions run a first-order filter one sample at
 * a time on the caller's Memory, with the angle variants first moving that memory next to the new
 * input. design() instead computes second-order coefficients: it picks an analog prototype as
 * zeros, poles and gain, corrects the corners, maps it to the wanted type, makes it digital with
 * bilinear() and expands it with zpk2tf(). Band types double the degree, hence the arrays of five
 * coefficients.
 */
#include "nodes/damping/DampingFilter.h"

#include "utils/math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace DampingFilter {

namespace {

// α and β of a time constant over a step: τ below 0 counts as 0, and a
// step with neither time nor time constant passes the input (α 1, β 0).
void coefficients(float dt, float tau, float& alpha, float& beta)
{
    // The negated test lets NaN in too, and it is kept: a bad time constant then shows as a NaN
    // output instead of passing for "no filter".
    if (!(tau > 0))
        tau = std::isnan(tau) ? tau : 0.0f;
    const float d = dt + tau;
    if (d == 0) {
        alpha = 1;
        beta = 0;
        return;
    }
    alpha = dt / d;
    beta = tau / d;
}

// `v` moved by whole turns to within 180 of `ref` (a difference of exactly
// 180 is kept). Bounded for any finite input.
float followTurns(float ref, float v)
{
    if (!std::isfinite(ref) || !std::isfinite(v))
        return v;
    const float d = v - ref;
    // With ref 10 and v 350, d is 340, which rounds to one turn, and v becomes -10.
    if (d > 180.0f || d < -180.0f)
        v -= 360.0f * std::round(d / 360.0f);
    // Mops up what float rounding leaves at large values. The count is bounded because, on a huge
    // float, subtracting 360 may change nothing and the loop would not end.
    for (int i = 0; i < 2 && v - ref > 180.0f; ++i)
        v -= 360.0f;
    for (int i = 0; i < 2 && ref - v > 180.0f; ++i)
        v += 360.0f;
    return v;
}

void followInput(float x, Memory& m)
{
    // The memory moves to the input, not the reverse. For a low-pass with lastX 350 and lastY 348,
    // an input of 10 turns them into -10 and -12, so the filter sees a step of +20 rather than
    // -340.
    const float shifted = followTurns(x, m.lastX);
    const float shift = shifted - m.lastX;
    if (shift != 0) {
        m.lastX = shifted;
        m.lastTemp += shift;
        m.lastY += shift;
    }
}

double relativeDegree(const Zpk& f)
{
    return double(f.p.size()) - double(f.z.size());
}

Complex prodNeg(const std::vector<Complex>& v)
{
    // This is the product of (s - root) at s = 0. No roots give 1, so all-pole filters fit the
    // same gain formulas.
    Complex r(1, 0);
    for (const Complex& c : v)
        r *= -c;
    return r;
}

void appendZeros(std::vector<Complex>& v, size_t n, Complex at)
{
    v.insert(v.end(), n, at);
}

// Splits every root r (already scaled) into r ± √(r² − wo²).
std::vector<Complex> shiftToBand(const std::vector<Complex>& roots, double wo)
{
    std::vector<Complex> out;
    out.reserve(roots.size() * 2);
    // Each pair has the product wo², which centres the band on wo. All the plus roots come first,
    // then the minus ones.
    for (const Complex& r : roots)
        out.push_back(r + std::sqrt(r * r - wo * wo));
    for (const Complex& r : roots)
        out.push_back(r - std::sqrt(r * r - wo * wo));
    return out;
}

// Monic polynomial of the roots, highest power first, real parts.
void poly(const std::vector<Complex>& roots, double* c)
{
    std::vector<Complex> p(1, Complex(1, 0));
    for (const Complex& r : roots) {
        p.push_back(Complex(0, 0));
        // Runs downwards because p[i - 1] must still hold its value from before this root. Roots 2
        // and 3 give 1, -2 and then 1, -5, 6.
        for (size_t i = p.size() - 1; i > 0; --i)
            p[i] -= r * p[i - 1];
    }
    for (size_t i = 0; i < p.size(); ++i)
        c[i] = p[i].real();
}

} // namespace

float firstOrderStep(float x, Memory& m, float tau0, float tau1, uint64_t dtUs, Type type)
{
    // A step of 0 µs with a positive time constant gives α 0 and β 1, so the low-pass holds its
    // last output.
    const float dt = float(dtUs) / 1000000.0f;
    float alpha, beta, y;
    switch (type) {
    case LOWPASS:
        coefficients(dt, tau0, alpha, beta);
        // With dt 0.1 s and τ 0.9 s, α is 0.1: a jump from 0 to 10 first gives 1.
        y = alpha * x + (1 - alpha) * m.lastY;
        break;
    case HIGHPASS:
        coefficients(dt, tau0, alpha, beta);
        y = beta * m.lastY + beta * (x - m.lastX);
        break;
    case BANDPASS: {
        coefficients(dt, tau0, alpha, beta);
        const float h = beta * m.lastTemp + beta * (x - m.lastX);
        // lastTemp carries the high-pass stage, set by tau0, from step to step; lastY carries the
        // low-pass stage, set by tau1.
        m.lastTemp = h;
        coefficients(dt, tau1, alpha, beta);
        y = alpha * h + (1 - alpha) * m.lastY;
        break;
    }
    case BANDSTOP: {
        coefficients(dt, tau0, alpha, beta);
        const float h = beta * m.lastTemp + beta * (x - m.lastX);
        m.lastTemp = h;
        coefficients(dt, tau1, alpha, beta);
        // The input minus the band-pass output; the band-pass's previous
        // output is lastX - lastY.
        y = x - (1 - alpha) * (m.lastX - m.lastY) - alpha * h;
        break;
    }
    default:
        y = x;
    }
    // Stored last, since the formulas above need the previous input and output.
    m.lastX = x;
    m.lastY = y;
    return y;
}

float wrap180(float angle)
{
    const float r = MathUtils::modulo180(angle);
    // Both ends of the range are the same direction, so values within the tolerance of either end
    // give -180 and do not flip sign.
    return std::fabs(std::fabs(r) - 180.0f) <= ANGLE_EPSILON ? -180.0f : r;
}

float wrap360(float angle)
{
    const float r = MathUtils::modulo360(angle);
    return std::fabs(std::fabs(r) - 360.0f) <= ANGLE_EPSILON ? 0.0f : r;
}

float step180(float x, Memory& m, float tau0, float tau1, uint64_t dtUs, Type type)
{
    // Must precede the step, which works on the difference from lastX. Only the returned value is
    // wrapped; the memory keeps the unwrapped output.
    followInput(x, m);
    return wrap180(firstOrderStep(x, m, tau0, tau1, dtUs, type));
}

float step360(float x, Memory& m, float tau0, float tau1, uint64_t dtUs, Type type)
{
    followInput(x, m);
    return wrap360(firstOrderStep(x, m, tau0, tau1, dtUs, type));
}

float followAngle(float previous, float v)
{
    return followTurns(previous, v);
}

float toTimeConstant(bool frequency, float x)
{
    if (!frequency)
        return x;
    // Zero, negative and very low frequencies share the time constant of 0.000001 Hz, 1 / (2π ·
    // 0.000001) s, which avoids dividing by zero.
    if (x < 0.000001f)
        return 159154.94f;
    return 1.0f / (x * TWO_PI);
}

float toHertz(float tau)
{
    return 1.0f / (TWO_PI * tau);
}

void lp2lp(Zpk& f, double wo)
{
    const double d = relativeDegree(f);
    for (Complex& z : f.z)
        z *= wo;
    for (Complex& p : f.p)
        p *= wo;
    // Makes up for the scaled roots so the gain at zero frequency stays the same: two poles
    // without zeros need wo².
    f.k *= std::pow(wo, d);
}

void lp2hp(Zpk& f, double wo)
{
    const size_t d = f.p.size() - std::min(f.p.size(), f.z.size());
    // Taken before the roots are inverted: the low-pass gain at zero frequency becomes the
    // high-pass gain at high frequency.
    const double gain = (prodNeg(f.z) / prodNeg(f.p)).real();
    for (Complex& z : f.z)
        z = wo / z;
    for (Complex& p : f.p)
        p = wo / p;
    // Zeros the low-pass had at infinity land on 0 and block a constant input.
    appendZeros(f.z, d, 0);
    f.k *= gain;
}

void lp2bp(Zpk& f, double wo, double bw)
{
    const size_t d = f.p.size() - std::min(f.p.size(), f.z.size());
    for (Complex& z : f.z)
        z *= bw / 2;
    for (Complex& p : f.p)
        p *= bw / 2;
    f.z = shiftToBand(f.z, wo);
    f.p = shiftToBand(f.p, wo);
    // Only half of the missing zeros go to 0; the rest stay at infinity until bilinear() places
    // them at -1.
    appendZeros(f.z, d, 0);
    f.k *= std::pow(bw, double(d));
}

void lp2bs(Zpk& f, double wo, double bw)
{
    const size_t d = f.p.size() - std::min(f.p.size(), f.z.size());
    const double gain = (prodNeg(f.z) / prodNeg(f.p)).real();
    for (Complex& z : f.z)
        z = (bw / 2) / z;
    for (Complex& p : f.p)
        p = (bw / 2) / p;
    f.z = shiftToBand(f.z, wo);
    f.p = shiftToBand(f.p, wo);
    // The zeros at ±j·wo make the notch at the centre of the band.
    appendZeros(f.z, d, Complex(0, wo));
    appendZeros(f.z, d, Complex(0, -wo));
    f.k *= gain;
}

void bilinear(Zpk& f, double fs)
{
    const size_t d = f.p.size() - std::min(f.p.size(), f.z.size());
    const double F = 2 * fs;
    Complex num(1, 0), den(1, 0);
    for (Complex& z : f.z) {
        // The gain factor needs the analog root, so it is multiplied in before the root is
        // replaced.
        num *= F - z;
        z = (F + z) / (F - z);
    }
    for (Complex& p : f.p) {
        den *= F - p;
        p = (F + p) / (F - p);
    }
    // Zeros at infinity map to -1, the Nyquist frequency. Zeros and poles are then equal in
    // number, as zpk2tf() accepts.
    appendZeros(f.z, d, -1);
    f.k *= (num / den).real();
}

bool zpk2tf(const Zpk& f, double a[5], double b[5])
{
    const size_t nz = f.z.size(), np = f.p.size();
    const bool supported = (nz == 0 && (np == 1 || np == 2 || np == 4)) || (nz == np && (np == 1 || np == 2 || np == 4));
    // Refused before a and b are touched. Accepted degrees stay at 4 or below, which fits the five
    // entries.
    if (!supported)
        return false;
    std::fill(a, a + 5, 0.0);
    std::fill(b, b + 5, 0.0);
    poly(f.p, a);
    if (nz == np) {
        poly(f.z, b);
        for (size_t i = 0; i <= nz; ++i)
            b[i] *= f.k;
    } else {
        b[np] = f.k;
    }
    return true;
}

namespace {

bool isBand(Type t)
{
    return t == BANDPASS || t == BANDSTOP;
}

// The frequency checks: wc and wn (rad/s) corrected in place.
void checkAndCorrect(Type type, double wc[2], double wn[2], const double ratio[2], double ws, Report& report)
{
    const bool band = isBand(type);
    // Corner frequencies: none at or below 0, none at or above Nyquist.
    if (!(wc[0] > 0) || (band && !(wc[1] > 0))) {
        // The negated tests also catch NaN, which is replaced by 0.001 rad/s like a corner at 0.
        report.cutoffNotPositive = true;
        if (!(wc[0] > 0))
            wc[0] = 0.001;
        if (band && !(wc[1] > 0))
            wc[1] = 0.001;
    }
    const double nyquist = ws / 2;
    if ((!band && wc[0] >= nyquist) || (band && (wc[1] >= nyquist || wc[0] >= nyquist))) {
        report.aboveNyquist = true;
        // Past Nyquist the pre-warp tangent leaves its branch and the poles
        // the unit circle: design at the highest sound corner instead.
        const double hold = NYQUIST_HOLD * ws;
        for (int i = 0; i < (band ? 2 : 1); ++i)
            wc[i] = std::min(wc[i], hold);
        // Two corners beyond the limit are both held at the same value; the first is then moved 10
        // % lower to keep a band.
        if (band && wc[0] >= wc[1])
            wc[0] = 0.9 * wc[1];
    }
    for (int i = 0; i < 2; ++i)
        wn[i] = wc[i] * ratio[i];
    if (!band)
        return;
    if (wn[0] < wn[1] && wc[0] < wc[1]) {
        report.order = Report::ORDER_OK;
        return;
    }
    // TOO_NARROW means the corners were in order but their natural frequencies crossed. For a
    // band-stop with ratios 1.2 and 1/1.2, corners 1 and 1.3 become 1.2 and 1.08. Equal corners
    // count as WRONG_ORDER.
    report.order = wc[0] < wc[1] ? Report::TOO_NARROW : Report::WRONG_ORDER;
    if (wc[0] > wc[1]) {
        std::swap(wc[0], wc[1]);
        std::swap(wn[0], wn[1]);
    }
    // A band of no width puts poles on the unit circle.
    if (wn[0] >= wn[1])
        wn[0] = 0.9 * wn[1];
}

} // namespace

Result design(Design d, Type type, float tau0, float tau1, float dbMin, float fs, double a[5], double b[5],
              Report& report)
{
    report = Report();
    if (d != BUTTERWORTH_2 && d != CHEBYSHEV_T2_2)
        return Result::BAD_DESIGN;
    const bool band = isBand(type);
    const double ws = double(TWO_PI) * double(fs);
    // A negative time constant counts as 0: a corner at infinity, held below Nyquist.
    auto omega = [](float tau) { return tau > 0 ? 1.0 / double(tau) : (tau <= 0 ? INFINITY : double(NAN)); };
    double wc[2] = {omega(tau0), band ? omega(tau1) : 0.0};
    double ratio[2] = {1, 1};
    Zpk f;
    if (d == BUTTERWORTH_2) {
        f.p = {Complex(-0.7071067811865476, 0.7071067811865476), Complex(-0.7071067811865476, -0.7071067811865476)};
        f.k = 1;
    } else {
        // At 0 dB e and mu would be 0 and the poles would lie on the imaginary axis; NaN is
        // refused here too.
        if (!(dbMin > 0))
            return Result::BAD_DESIGN;
        // For 20 dB, e is √99 ≈ 9.95 and h ≈ 2.34. The prototype is 3 dB down at 1/h, so a
        // low-pass scaled by h times the cut-off is 3 dB down at the cut-off itself.
        const double e = std::sqrt(std::pow(10.0, 0.1 * double(dbMin)) - 1);
        // Below 3 dB of attenuation e < 1 and the real acosh has no value:
        // the complex one gives cos(acos(e) / 2), the same corner relation.
        const double h = std::cosh(std::acosh(Complex(e, 0)) / 2.0).real();
        switch (type) {
        case LOWPASS: ratio[0] = h; break;
        case HIGHPASS: ratio[0] = 1 / h; break;
        case BANDPASS: ratio[0] = 1 / h; ratio[1] = h; break;
        case BANDSTOP: ratio[0] = h; ratio[1] = 1 / h; break;
        }
        const double mu = std::asinh(e) / 2;
        const double s = 0.7071067811865476;
        f.z = {Complex(0, -1.4142135623730951), Complex(0, 1.4142135623730951)};
        f.p = {1.0 / Complex(-s * std::sinh(mu), s * std::cosh(mu)), 1.0 / Complex(-s * std::sinh(mu), -s * std::cosh(mu))};
        // Chosen so that the prototype has gain 1 at zero frequency.
        f.k = (prodNeg(f.p) / prodNeg(f.z)).real();
    }
    double wn[2];
    checkAndCorrect(type, wc, wn, ratio, ws, report);

    // Normalised to Nyquist, pre-warped at the cut-off, applied to the natural frequency.
    double W[2];
    for (int i = 0; i < (band ? 2 : 1); ++i) {
        const double c = wc[i] * 2 / ws, n = wn[i] * 2 / ws;
        // The 4 is 2 · fs for the rate of 2 given to bilinear() below; the two must change
        // together. A corner at half of Nyquist has tangent 1 and, with n equal to c, gives W = 4,
        // which bilinear() maps back to a quarter turn.
        W[i] = 4 * std::tan(M_PI * c / 2) * n / c;
    }
    switch (type) {
    case LOWPASS: lp2lp(f, W[0]); break;
    case HIGHPASS: lp2hp(f, W[0]); break;
    case BANDPASS: lp2bp(f, std::sqrt(W[0] * W[1]), W[1] - W[0]); break;
    case BANDSTOP: lp2bs(f, std::sqrt(W[0] * W[1]), W[1] - W[0]); break;
    }
    bilinear(f, 2);
    if (!zpk2tf(f, a, b))
        return Result::UNSUPPORTED_DEGREE;
    // A sampling rate of 0 or NaN ends here, as it makes W NaN. The arrays are already written by
    // then, so they are usable only when the result is OK.
    for (int i = 0; i < 5; ++i)
        if (!std::isfinite(a[i]) || !std::isfinite(b[i]))
            return Result::NOT_FINITE;
    return Result::OK;
}

} // namespace DampingFilter
