#pragma once
// Seven-state linear Kalman filter of a foiling boat's height above the water.
// It fuses the vertical motion given by an inertial unit (body accelerations
// or a heave speed, with the attitude and rotation rates), the distances to
// the water of altimeters at known hull points, and a second-order sea model
// whose corner frequencies follow from a significant wave height.
//
// States: 0 boat heave, 1 boat heave speed, 2 integral of the wave heave,
// 3 wave heave, 4 and 5 wave slopes along the heading frame's X and Y, 6 bias
// of the vertical acceleration. Heave counts along the heading frame's Z (the
// body frame turned by roll and pitch only), in the direction of body z.
//
// Plain computation: no threads, locks, clock or logging; the owner
// serialises every call. Fixed-size arrays only; nothing is allocated after
// construction.

#include <cstdint>
#include <ctime>
#include <vector>

class HeightEstimation
{
public:
    static constexpr int N = 7;
    using Matrix = double[N][N];
    using Vector = double[N];

    enum FuseOrder { Ignore = 0, Revise = 1, Force = 2 };

    struct Options {
        struct HeightSensor {
            double pos[3];
            double std;
            bool isUpdate;
        };
        struct HeightOutput {
            double pos[3];
        };

        double vrw = 1e-5;            // m/s² per √Hz
        double accBiasStd = 0.05;     // m/s²
        double accBiasTimeCst = 100;  // s
        double maxHeaveStd = 10;      // m
        double arw = 0.001;           // rad per √s; no equation reads it
        double heavePointLocation[3] = {0, 0, 0};
        bool isSlopeX = false;
        bool isSlopeY = false;
        double sensorMinHeight = 0;
        double sensorMaxHeight = 10;
        double noMotionAccMeas = -9.802; // vertical acceleration read at rest
        double waveSignificantHeight = 1;
        double slopeStd = 0.5;
        double mahalanobisValidityThd = 6.63;
        std::vector<HeightSensor> heightSensors;
        std::vector<HeightOutput> heightOutputs;

        void registerHeightSensor(const double (&pos)[3], double std, bool isUpdate);
        void registerHeightOutput(const double (&pos)[3]);
        void getSensorPos(int i, double (&pos)[3]) const;
        double getSensorStd(int i) const { return heightSensors[size_t(i)].std; }
        bool isSensorUpdate(int i) const { return heightSensors[size_t(i)].isUpdate; }
        void getOutputPos(int i, double (&pos)[3]) const;
        int getNumberOfHeightSensors() const { return int(heightSensors.size()); }
        int getNumberOfHeightOutputs() const { return int(heightOutputs.size()); }

        // The sea model, from Hs on every call (rad/s, m, m·s).
        double getWaveSpectrumFreq1() const;
        double getWaveSpectrumFreq2() const;
        double getWaveElevationStd() const;
        double getWaveElevationIntegratedStd() const;
    };

    struct HeightSensorStatus {
        double invalidRatio = 0; // running share of invalid measurements
        double chi2Dev = 0;      // last normalised innovation
        uint32_t nMeas = 0;      // measurements evaluated
        bool isMeasUpdated = false; // one taken since the last propagation
    };

    // Standard gravity as the inertial units give it, in single precision.
    static constexpr float GRAVITY = 9.80665f;

    explicit HeightEstimation(const Options& options);

    // One inertial sample with body accelerations (m/s²), attitude (rad) and
    // body rotation rates (rad/s). The first sample only sets the time reference.
    void addImuMeas(const double (&imuAccBody)[3], double roll, double rollStd, double pitch, double pitchStd,
                    const double (&rotRateBody)[3], timespec timestamp);
    // One inertial sample with a heave speed (m/s) in place of accelerations.
    void addHeaveMeas(double heaveSpeed, double roll, double rollStd, double pitch, double pitchStd,
                      const double (&rotRateBody)[3], timespec timestamp);
    // One height (m) of sensor iSensor; only the first one between two
    // propagations counts. isValid: it passed the gate; chi2Dev: its
    // normalised innovation (0 when it was not evaluated).
    void addHeightMeas(int iSensor, double height, timespec timestamp, FuseOrder fuseOrder, bool& isValid,
                       double& chi2Dev);
    // Propagates over the time accumulated since the last call.
    void update(bool& isImuMeasReceived, bool& isTimeStepOk);
    void resetFilter();

    void getTimestamp(timespec& ts) const { ts = m_lastImuMeasTs; }
    void getBoatStates(double& heave, double& heaveSpeed, double& heaveStd, double& heaveSpeedStd) const;
    void getBoatRelStates(double& height, double& heightDot, double& heightStd, double& heightDotStd) const;
    void getWaterStates(double& heave, double& heaveSpeed, double& slopeX, double& slopeY, double& heaveStd,
                        double& heaveSpeedStd, double& slopeXStd, double& slopeYStd) const;
    void getSensorStates(double& bias, double& biasStd) const;
    void getHeightSensorStatus(int iSensor, bool& isEnabled, double& invalidRatio, uint32_t& nMeas,
                               double& chi2Dev) const;
    void getHeightOutput(int iOutput, double& height, double& heightDot) const;
    int getNumberOfHeightSensors() const { return m_options.getNumberOfHeightSensors(); }
    const Options& options() const { return m_options; }
    const Vector& state() const { return m_estState; }
    const Matrix& covariance() const { return m_estCov; }

    static constexpr uint32_t m_nMeasStats = 100;

private:
    void storeAngles(double roll, double rollStd, double pitch, double pitchStd, const double (&rotRateBody)[3]);
    // Seconds from the last inertial sample to `timestamp`.
    double elapsedSinceLastImu(const timespec& timestamp) const;
    void statePropagation(const Matrix& phi, Vector& state, const double (&bDisc)[2], double deltaVel) const;
    void covariancePropagation(const Matrix& phi, Matrix& prevP, const Matrix& q) const;
    // Heading-frame components of a body vector.
    void toHeadingFrame(const double (&p)[3], double& xh, double& yh, double& zh) const;
    void getStateToMeasJacobian(const double (&pos)[3], Vector& h) const;
    double getHeight(const double (&pos)[3]) const;
    double getHeightDot(const double (&pos)[3]) const;
    void relativeToHeavePoint(const double (&pos)[3], double (&p)[3]) const;

    static void squareMatrixAdd(const Matrix& a, const Matrix& b, Matrix& out);
    static void squareMatrixMult(const Matrix& a, const Matrix& b, Matrix& out);
    static void squareMatrixTranspose(const Matrix& a, Matrix& out);
    static void copy(const Matrix& from, Matrix& to);

    const Options m_options;
    std::vector<HeightSensorStatus> heightSensorStatus;

    Vector m_estState;
    Matrix m_estCov;

    double m_cosPitch = 0, m_cosRoll = 0, m_sinPitch = 0, m_sinRoll = 0;
    double m_rotRateBody[3] = {0, 0, 0};
    double m_pitchStd = 0, m_rollStd = 0;
    bool m_isFirstImuMeasReceived = false;
    timespec m_lastImuMeasTs{0, 0};
    double m_lastHeaveSpeed = 0;
    double m_deltaVertSpeed = 0;
    double m_dt = 0;
};
