/*
 * Estimates the height of points on a boat above the water with a seven-state Kalman filter. The
 * states are heave, heave speed, the integral of the wave elevation, the wave elevation, two water
 * slopes and an accelerometer bias, with vertical values positive downwards. addImuMeas() or
 * addHeaveMeas() gather elapsed time and speed change, update() spends them on one prediction
 * step, and addHeightMeas() then corrects the state at most once per sensor and step. The getters
 * read the current state together with the attitude stored by the last motion measurement.
 */
#include "nodes/height_estimation/HeightEstimation.h"

#include <cmath>

// ---- Options ----

void HeightEstimation::Options::registerHeightSensor(const double (&pos)[3], double std, bool isUpdate)
{
    // The order of registration gives the sensor its index. Sensors must be registered before the
    // filter is constructed, because the status list is sized at that moment.
    heightSensors.push_back(HeightSensor{{pos[0], pos[1], pos[2]}, std, isUpdate});
}

void HeightEstimation::Options::registerHeightOutput(const double (&pos)[3])
{
    heightOutputs.push_back(HeightOutput{{pos[0], pos[1], pos[2]}});
}

// The index is not range-checked here, so it must belong to a registered sensor.
void HeightEstimation::Options::getSensorPos(int i, double (&pos)[3]) const
{
    for (int k = 0; k < 3; ++k)
        pos[k] = heightSensors[size_t(i)].pos[k];
}

void HeightEstimation::Options::getOutputPos(int i, double (&pos)[3]) const
{
    for (int k = 0; k < 3; ++k)
        pos[k] = heightOutputs[size_t(i)].pos[k];
}

// Lower corner frequency of the wave model, 0.8 times a central value that falls as waves grow.
// With gravity near 9.81, a significant height of 1 gives about 1.0 rad/s and a height of 4 about
// 0.5. A zero height gives infinity, which update() refuses as a step too long.
double HeightEstimation::Options::getWaveSpectrumFreq1() const
{
    return std::sqrt(double(GRAVITY) / waveSignificantHeight) * 0.4 * 0.8;
}

// Upper corner, always 1.75 times the lower one (1.4 / 0.8).
double HeightEstimation::Options::getWaveSpectrumFreq2() const
{
    return std::sqrt(double(GRAVITY) / waveSignificantHeight) * 0.4 * 1.4;
}

// The usual rule that significant wave height is four standard deviations: a height of 2 gives
// 0.5.
double HeightEstimation::Options::getWaveElevationStd() const
{
    return waveSignificantHeight * 0.25;
}

// Steady-state spread of the integral state for the second-order wave model whose stiffness term
// is the product of both frequencies; it seeds that state's variance in resetFilter().
double HeightEstimation::Options::getWaveElevationIntegratedStd() const
{
    return getWaveElevationStd() / std::sqrt(getWaveSpectrumFreq1() * getWaveSpectrumFreq2());
}

// ---- Filter ----

HeightEstimation::HeightEstimation(const Options& options)
    : m_options(options), heightSensorStatus(options.heightSensors.size())
{
    resetFilter();
}

// Returns to an uncertain start at zero. The next motion measurement then only sets the time
// reference.
void HeightEstimation::resetFilter()
{
    m_isFirstImuMeasReceived = false;
    for (int i = 0; i < N; ++i) {
        m_estState[i] = 0;
        for (int j = 0; j < N; ++j)
            m_estCov[i][j] = 0;
    }
    const double sigma = m_options.getWaveElevationStd();
    const double sigmaI = m_options.getWaveElevationIntegratedStd();
    const double slopeVar = m_options.slopeStd * m_options.slopeStd;
    // The heave variance starts at the ceiling that update() compares against before letting it
    // grow.
    m_estCov[0][0] = m_options.maxHeaveStd * m_options.maxHeaveStd;
    m_estCov[1][1] = 1;
    m_estCov[2][2] = sigmaI * sigmaI;
    m_estCov[3][3] = sigma * sigma;
    // A disabled slope starts with zero variance and gets no process noise, so its gain stays zero
    // and the slope remains 0.
    m_estCov[4][4] = m_options.isSlopeX ? slopeVar : 0;
    m_estCov[5][5] = m_options.isSlopeY ? slopeVar : 0;
    m_estCov[6][6] = m_options.accBiasStd * m_options.accBiasStd;
    for (HeightSensorStatus& s : heightSensorStatus) {
        s.invalidRatio = 0;
        s.chi2Dev = 0;
        s.nMeas = 0;
    }
    m_dt = 0;
    m_deltaVertSpeed = 0;
}

// The sines and cosines are kept because later height calculations reuse them; heights therefore
// follow the attitude of the latest motion measurement.
void HeightEstimation::storeAngles(double roll, double rollStd, double pitch, double pitchStd,
                                   const double (&rotRateBody)[3])
{
    m_cosPitch = std::cos(pitch);
    m_sinPitch = std::sin(pitch);
    m_cosRoll = std::cos(roll);
    m_sinRoll = std::sin(roll);
    m_rollStd = rollStd;
    m_pitchStd = pitchStd;
    for (int k = 0; k < 3; ++k)
        m_rotRateBody[k] = rotRateBody[k];
}

// Seconds and nanoseconds are subtracted as integers first, since a large absolute time in a
// double would lose the nanoseconds. From 10 s 900000000 ns to 11 s 100000000 ns gives 1 - 0.8 =
// 0.2 s.
double HeightEstimation::elapsedSinceLastImu(const timespec& timestamp) const
{
    return double(timestamp.tv_sec - m_lastImuMeasTs.tv_sec) +
           1e-9 * double(timestamp.tv_nsec - m_lastImuMeasTs.tv_nsec);
}

// Adds up samples until update() takes them, so several may arrive per step. The current sample is
// held over the whole interval since the previous one.
void HeightEstimation::addImuMeas(const double (&imuAccBody)[3], double roll, double rollStd, double pitch,
                                  double pitchStd, const double (&rotRateBody)[3], timespec timestamp)
{
    storeAngles(roll, rollStd, pitch, pitchStd, rotRateBody);
    if (m_isFirstImuMeasReceived) {
        const double dt = elapsedSinceLastImu(timestamp);
        m_dt += dt;
        // Vertical part of the acceleration after undoing roll and pitch. Subtracting the reading
        // at rest leaves the motion: an excess of 0.5 over 0.02 s adds 0.01 to the speed change.
        const double azH =
            -m_sinPitch * imuAccBody[0] + m_cosPitch * (m_sinRoll * imuAccBody[1] + m_cosRoll * imuAccBody[2]);
        m_deltaVertSpeed += (azH - m_options.noMotionAccMeas) * dt;
    }
    m_lastImuMeasTs = timestamp;
    m_isFirstImuMeasReceived = true;
}

// Alternative feed for a source that already gives a vertical speed. The differences telescope:
// speeds 0.1, 0.3 and 0.2 add up to 0.1. It shares the first-sample flag and time stamp with
// addImuMeas(), but the last speed is stored only here, so one feed should be kept between resets.
void HeightEstimation::addHeaveMeas(double heaveSpeed, double roll, double rollStd, double pitch, double pitchStd,
                                    const double (&rotRateBody)[3], timespec timestamp)
{
    storeAngles(roll, rollStd, pitch, pitchStd, rotRateBody);
    if (m_isFirstImuMeasReceived) {
        m_dt += elapsedSinceLastImu(timestamp);
        m_deltaVertSpeed += heaveSpeed - m_lastHeaveSpeed;
    }
    m_lastImuMeasTs = timestamp;
    m_lastHeaveSpeed = heaveSpeed;
    m_isFirstImuMeasReceived = true;
}

// Predicts one step from the gathered input, then clears it even if the step was refused. A
// refused long step still reports a received measurement and lets the sensors be used again; a
// zero or negative step does neither.
void HeightEstimation::update(bool& isImuMeasReceived, bool& isTimeStepOk)
{
    const double dt = m_dt;
    const double deltaVel = m_deltaVertSpeed;
    isTimeStepOk = true;
    const double w1 = m_options.getWaveSpectrumFreq1();
    const double w2 = m_options.getWaveSpectrumFreq2();
    const double sigma = m_options.getWaveElevationStd();

    // A step too long for the sea model, or time stamps that went backwards,
    // are not propagated; a zero step has nothing to propagate (and must not
    // meet an infinite wave frequency).
    if (!(dt >= 0) || std::fabs(w1 * dt) > 1) {
        isTimeStepOk = false;
    } else if (dt > 0) {
        const double heave = m_estState[0];
        const double heaveStd = std::sqrt(m_estCov[0][0]);

        // First-order transition over dt: heave integrates its speed, the speed loses the
        // estimated bias, states 2 and 3 form the damped wave oscillator, and the slopes and bias
        // decay. As w1 * dt is at most 1 here, w2 * dt is at most 1.75 and the slope factor stays
        // within -0.75 to 1.
        Matrix phi = {};
        phi[0][0] = 1;
        phi[0][1] = dt;
        phi[1][1] = 1;
        phi[1][6] = -dt;
        phi[2][2] = 1;
        phi[2][3] = dt;
        phi[3][2] = -w1 * w2 * dt;
        phi[3][3] = 1 - (w1 + w2) * dt;
        phi[4][4] = 1 - w2 * dt;
        phi[5][5] = 1 - w2 * dt;
        phi[6][6] = 1 - dt / m_options.accBiasTimeCst;
        // Treats the speed change as a constant acceleration over the step, so half of it acts on
        // the heave: dt 0.1 and a change of 0.2 move the heave by 0.01 and the speed by 0.2.
        double bDisc[2] = {0.5 * dt, 1};

        // A heave estimate beyond belief no longer follows the heave speed or
        // the inertial input.
        if (std::fabs(heave) > 3 * m_options.maxHeaveStd) {
            phi[0][1] = 0;
            phi[1][6] = 0;
            bDisc[0] = 0;
            bDisc[1] = 0;
        }
        statePropagation(phi, m_estState, bDisc, deltaVel);

        const double vrw2 = m_options.vrw * m_options.vrw;
        const double qw = (1 / w1 + 1 / w2) * 2 * sigma * sigma / (w1 * w2);
        Matrix q = {};
        // Covariance of a white acceleration noise held over the step: position and speed errors
        // share a source, hence the off-diagonal terms.
        q[0][0] = vrw2 * dt * dt * dt / 4;
        q[0][1] = vrw2 * dt * dt / 2;
        q[1][0] = q[0][1];
        q[1][1] = vrw2 * dt;
        q[2][2] = qw * dt * dt * dt / 4;
        q[2][3] = qw * dt * dt / 2;
        q[3][2] = q[2][3];
        q[3][3] = qw * dt;
        // Chosen to balance the decay in phi, so that the slope variance settles near slopeStd
        // squared instead of growing without end; the bias noise below works alike.
        const double slopeNoise = 2 * w2 * m_options.slopeStd * m_options.slopeStd * dt;
        q[4][4] = m_options.isSlopeX ? slopeNoise : 0;
        q[5][5] = m_options.isSlopeY ? slopeNoise : 0;
        q[6][6] = 2 * m_options.accBiasStd * m_options.accBiasStd * dt / m_options.accBiasTimeCst;

        // The covariance guard is judged on the spread before propagation,
        // independently of the state guard.
        if (heaveStd <= m_options.maxHeaveStd) {
            // Written again because the state guard may have cleared these two entries. In the
            // other branch the heave and speed variances hold still instead of growing while no
            // height measurement corrects them.
            phi[0][1] = dt;
            phi[1][6] = -dt;
        } else {
            phi[0][1] = 0;
            phi[1][6] = 0;
            q[0][0] = 0;
            q[0][1] = 0;
            q[1][0] = 0;
            q[1][1] = 0;
        }
        covariancePropagation(phi, m_estCov, q);
    }

    // A real step opens the sensors for one new measurement each.
    if (dt > 0) {
        for (HeightSensorStatus& s : heightSensorStatus)
            s.isMeasUpdated = false;
        isImuMeasReceived = true;
    } else {
        isImuMeasReceived = false;
    }
    m_dt = 0;
    m_deltaVertSpeed = 0;
}

// The result goes through a separate vector, because each row needs the old values of all states.
void HeightEstimation::statePropagation(const Matrix& phi, Vector& state, const double (&bDisc)[2],
                                        double deltaVel) const
{
    Vector next;
    for (int i = 0; i < N - 1; ++i) {
        double sum = 0;
        for (int j = 0; j < N; ++j)
            sum += phi[i][j] * state[j];
        next[i] = sum;
    }
    // The bias is carried over as it is.
    next[6] = state[6];
    next[0] += bDisc[0] * deltaVel;
    next[1] += bDisc[1] * deltaVel;
    for (int i = 0; i < N; ++i)
        state[i] = next[i];
}

// Computes phi * P * phiT + Q. The products need their own buffers, since squareMatrixMult()
// writes its output while still reading its inputs.
void HeightEstimation::covariancePropagation(const Matrix& phi, Matrix& prevP, const Matrix& q) const
{
    Matrix phiT, phiP, phiPphiT, sum;
    squareMatrixTranspose(phi, phiT);
    squareMatrixMult(phi, prevP, phiP);
    squareMatrixMult(phiP, phiT, phiPphiT);
    squareMatrixAdd(phiPphiT, q, sum);
    copy(sum, prevP);
}

// Turns a body vector level by undoing roll and pitch; the heading is left in. With no roll and a
// pitch of 30 degrees, a point 2 ahead maps to xh 1.73 and zh -1, which is higher as z points
// down.
void HeightEstimation::toHeadingFrame(const double (&p)[3], double& xh, double& yh, double& zh) const
{
    xh = m_cosPitch * p[0] + m_sinPitch * m_sinRoll * p[1] + m_sinPitch * m_cosRoll * p[2];
    yh = m_cosRoll * p[1] - m_sinRoll * p[2];
    zh = -m_sinPitch * p[0] + m_cosPitch * m_sinRoll * p[1] + m_cosPitch * m_cosRoll * p[2];
}

// The heave state belongs to heavePointLocation, so lever arms are measured from there before any
// height is computed.
void HeightEstimation::relativeToHeavePoint(const double (&pos)[3], double (&p)[3]) const
{
    for (int k = 0; k < 3; ++k)
        p[k] = pos[k] - m_options.heavePointLocation[k];
}

// Derivative of getHeight() by each state; the two must be changed together. zh is missing because
// it depends on the attitude, not on the state. The position must already be relative to the heave
// point.
void HeightEstimation::getStateToMeasJacobian(const double (&pos)[3], Vector& h) const
{
    double xh, yh, zh;
    toHeadingFrame(pos, xh, yh, zh);
    h[0] = -1;
    h[1] = 0;
    h[2] = 0;
    h[3] = 1;
    h[4] = xh;
    h[5] = yh;
    h[6] = 0;
}

// Water level under the point minus the point's own level. Both count downwards, so a point above
// the water gives a positive height.
double HeightEstimation::getHeight(const double (&pos)[3]) const
{
    double xh, yh, zh;
    toHeadingFrame(pos, xh, yh, zh);
    return (m_estState[3] + m_estState[4] * xh + m_estState[5] * yh) - (m_estState[0] + zh);
}

// Adds the vertical part of rotation rate times lever arm to the heave speed. Level, with a roll
// rate of 0.1 and a point at y = 2, the point sinks at 0.2 on top of the heave speed, and the
// height falls by as much.
double HeightEstimation::getHeightDot(const double (&pos)[3]) const
{
    const double* w = m_rotRateBody;
    const double cx = w[1] * pos[2] - w[2] * pos[1];
    const double cy = w[2] * pos[0] - w[0] * pos[2];
    const double cz = w[0] * pos[1] - w[1] * pos[0];
    const double vz = -m_sinPitch * cx + m_cosPitch * m_sinRoll * cy + m_cosPitch * m_cosRoll * cz;
    // The water's own vertical speed counts as 0.
    return 0 - (m_estState[1] + vz);
}

// Scores a measurement against the prediction and, if allowed, fuses it. A second call for the
// same sensor within a step returns invalid and leaves the statistics alone, as does a call before
// the first motion measurement.
void HeightEstimation::addHeightMeas(int iSensor, double height, timespec, FuseOrder fuseOrder, bool& isValid,
                                     double& chi2Dev)
{
    isValid = false;
    chi2Dev = 0;
    HeightSensorStatus& status = heightSensorStatus[size_t(iSensor)];
    if (status.isMeasUpdated)
        return;
    status.isMeasUpdated = true;
    if (!m_isFirstImuMeasReceived)
        return;

    // A NaN or out-of-range height skips the fusion, even with Force, but still counts as invalid
    // below.
    if (!std::isnan(height) && m_options.sensorMinHeight <= height && height <= m_options.sensorMaxHeight) {
        double pos[3], p[3];
        m_options.getSensorPos(iSensor, pos);
        relativeToHeavePoint(pos, p);
        const double innov = height - getHeight(p);
        Vector h;
        getStateToMeasJacobian(p, h);

        Vector ph; // P·Hᵀ
        for (int i = 0; i < N; ++i) {
            double sum = 0;
            for (int j = 0; j < N; ++j)
                sum += m_estCov[i][j] * h[j];
            ph[i] = sum;
        }
        double innovCov = 0;
        for (int i = 0; i < N; ++i)
            innovCov += h[i] * ph[i];
        const double std = m_options.getSensorStd(iSensor);
        innovCov += std * std;

        // Squared innovation over its variance, scaled so that 1 is the limit: innovation 0.3,
        // variance 0.04 and threshold 9 give 0.09 / 0.04 / 9 = 0.25, which is valid.
        chi2Dev = innov * innov / innovCov / m_options.mahalanobisValidityThd;
        isValid = chi2Dev < 1;

        const bool fuse = fuseOrder == Force || (fuseOrder == Revise && isValid);
        // A sensor not enabled for updates is still scored, so its quality can be watched without
        // moving the state.
        if (m_options.isSensorUpdate(iSensor) && fuse) {
            Vector k;
            for (int i = 0; i < N; ++i)
                k[i] = ph[i] / innovCov;
            for (int i = 0; i < N; ++i)
                m_estState[i] += k[i] * innov;
            // Shrinks the covariance to (I - K * H) * P, through a second matrix because the
            // product still reads the old one.
            Matrix ikh, next;
            for (int i = 0; i < N; ++i)
                for (int j = 0; j < N; ++j)
                    ikh[i][j] = (i == j ? 1.0 : 0.0) - k[i] * h[j];
            squareMatrixMult(ikh, m_estCov, next);
            copy(next, m_estCov);
        }
    }

    ++status.nMeas;
    status.chi2Dev = chi2Dev;
    // Running share of invalid measurements with a memory of about m_nMeasStats samples. If that
    // were 100, one invalid sample would raise 0 to 0.01 and a valid one would then lower it to
    // 0.0099.
    status.invalidRatio = status.invalidRatio * (m_nMeasStats - 1) / m_nMeasStats;
    if (!isValid)
        status.invalidRatio += 1.0 / m_nMeasStats;
}

// ---- Getters ----

void HeightEstimation::getBoatStates(double& heave, double& heaveSpeed, double& heaveStd, double& heaveSpeedStd) const
{
    heave = m_estState[0];
    heaveSpeed = m_estState[1];
    heaveStd = std::sqrt(m_estCov[0][0]);
    heaveSpeedStd = std::sqrt(m_estCov[1][1]);
}

void HeightEstimation::getBoatRelStates(double& height, double& heightDot, double& heightStd,
                                        double& heightDotStd) const
{
    height = m_estState[3] - m_estState[0];
    heightDot = -m_estState[1];
    heightStd = std::sqrt(m_estCov[0][0] + m_estCov[3][3] - 2 * m_estCov[0][3]);
    heightDotStd = std::sqrt(m_estCov[1][1]);
}

void HeightEstimation::getWaterStates(double& heave, double& heaveSpeed, double& slopeX, double& slopeY,
                                      double& heaveStd, double& heaveSpeedStd, double& slopeXStd,
                                      double& slopeYStd) const
{
    heave = m_estState[3];
    heaveSpeed = 0;
    slopeX = m_estState[4];
    slopeY = m_estState[5];
    heaveStd = std::sqrt(m_estCov[3][3]);
    // The water's speed is not estimated, so a fixed 0 is returned with a wide deviation.
    heaveSpeedStd = 10;
    slopeXStd = std::sqrt(m_estCov[4][4]);
    slopeYStd = std::sqrt(m_estCov[5][5]);
}

void HeightEstimation::getSensorStates(double& bias, double& biasStd) const
{
    bias = m_estState[6];
    biasStd = std::sqrt(m_estCov[6][6]);
}

void HeightEstimation::getHeightSensorStatus(int iSensor, bool& isEnabled, double& invalidRatio, uint32_t& nMeas,
                                             double& chi2Dev) const
{
    const HeightSensorStatus& s = heightSensorStatus[size_t(iSensor)];
    isEnabled = m_options.isSensorUpdate(iSensor);
    invalidRatio = s.invalidRatio;
    nMeas = s.nMeas;
    chi2Dev = s.chi2Dev;
}

// Changes nothing in the filter, so it can be called at any point between steps.
void HeightEstimation::getHeightOutput(int iOutput, double& height, double& heightDot) const
{
    double pos[3], p[3];
    m_options.getOutputPos(iOutput, pos);
    relativeToHeavePoint(pos, p);
    height = getHeight(p);
    heightDot = getHeightDot(p);
}

// ---- Fixed-size matrix operations ----

void HeightEstimation::squareMatrixAdd(const Matrix& a, const Matrix& b, Matrix& out)
{
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            out[i][j] = a[i][j] + b[i][j];
}

// The output must be a different matrix from both inputs, as elements are overwritten while later
// sums still need them.
void HeightEstimation::squareMatrixMult(const Matrix& a, const Matrix& b, Matrix& out)
{
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            double sum = 0;
            for (int k = 0; k < N; ++k)
                sum += a[i][k] * b[k][j];
            out[i][j] = sum;
        }
}

// Not usable in place either: the upper half would be overwritten before it is mirrored.
void HeightEstimation::squareMatrixTranspose(const Matrix& a, Matrix& out)
{
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            out[i][j] = a[j][i];
}

void HeightEstimation::copy(const Matrix& from, Matrix& to)
{
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            to[i][j] = from[i][j];
}
