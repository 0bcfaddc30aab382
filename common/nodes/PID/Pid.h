#pragma once
// A discrete PID regulator stepped once per period by its owner (no lock, no
// thread: the owner calls it under its own lock). Position error with an
// optional angle wrap, rate error from given or derived rates, a deadband
// coefficient that rises from 0 at the band's edge, a trapezoidal integrator
// with clamping or back-calculation anti-windup, feedforward and output
// saturation.

#include "utils/math/LinearTimeInvariantModel.h"

// Which actions exist and their gains, kept in parallel form
// G(s) = Kp + Ki/s + Kd*s. Setters refuse (false, nothing changed) gains
// that would make an existing action vanish or a form undefined.
class PidGains
{
public:
    bool isP() const { return m_isP; }
    bool isI() const { return m_isI; }
    bool isD() const { return m_isD; }
    void setPidActions(bool isP, bool isI, bool isD);

    bool setParallelGains(float kp, float ki, float kd);
    void getParallelGains(float& kp, float& ki, float& kd) const;
    float getKp() const { return m_kp; }
    float getKi() const { return m_ki; }
    float getKd() const { return m_kd; }

    // G(s) = Ks (1 + 1/(Ti s) + Td s)
    bool setStandardGains(float ks, float ti, float td);
    void getStandardGains(float& ks, float& ti, float& td) const;

    // G(s) = Kz (1 + Taui s)(1 + Taud s) / (Taui s)
    bool setZeroPlacementGains(float kz, float taui, float taud);
    // False (nothing written) when the zeros are complex.
    bool getZeroPlacementGains(float& kz, float& taui, float& taud) const;

    // Frequencies (1 / time constant) of the controller's zeros; the count.
    int getZerosFreq(float& f1, float& f2) const;

private:
    // Stores the gains of the actions that exist.
    void storeExisting(float kp, float ki, float kd);

    bool m_isP = true, m_isI = true, m_isD = true;
    float m_kp = 1, m_ki = 1, m_kd = 1;
};

class Tunables
{
public:
    PidGains m_pidGains;
    float m_kb = 1;
    float m_deadbandPosMin = -1, m_deadbandPosMax = 1;
    float m_deadbandVelMin = -1, m_deadbandVelMax = 1;
    float m_velFilterRatio = 6;
    float m_outputMin = -1, m_outputMax = 1;

    bool isP() const { return m_pidGains.isP(); }
    bool isI() const { return m_pidGains.isI(); }
    bool isD() const { return m_pidGains.isD(); }

    static bool setMinMax(float min, float max, float& outMin, float& outMax);
    bool setErrDeadband(float min, float max) { return setMinMax(min, max, m_deadbandPosMin, m_deadbandPosMax); }
    bool setErrDotDeadband(float min, float max) { return setMinMax(min, max, m_deadbandVelMin, m_deadbandVelMax); }
    bool setOutputSaturation(float min, float max) { return setMinMax(min, max, m_outputMin, m_outputMax); }
    bool setVelFilterRatio(float ratio);
    // Kb from the gains: sqrt(Ki Kd) with a derivative action, else Ki. A
    // product that is negative or not finite leaves Kb unchanged (false).
    bool autoSetKb();

    float getErrDeadbandMiddle() const { return (m_deadbandPosMin + m_deadbandPosMax) / 2; }
    float getErrDeadbandHalfWidth() const { return (m_deadbandPosMax - m_deadbandPosMin) / 2; }
    float getErrDotDeadbandMiddle() const { return (m_deadbandVelMin + m_deadbandVelMax) / 2; }
    float getErrDotDeadbandHalfWidth() const { return (m_deadbandVelMax - m_deadbandVelMin) / 2; }
};

class Pid
{
public:
    struct Options {
        bool isVelFromPosDerivation = true;
        bool isVelTargetFromPosDerivation = true;
        bool isDeadband = false;
        bool isSaturation = false;
        bool isClamping = false;
        bool isBackCalculation = false;
        bool isVelocityFilter = true;
        float period = 1;
        Tunables initTunables;
        bool isP() const { return initTunables.isP(); }
        bool isI() const { return initTunables.isI(); }
        bool isD() const { return initTunables.isD(); }
    };
    using Filter = LinearTimeInvariantModel<2u, 2u, float>;

    explicit Pid(const Options& options);
    virtual ~Pid();

    void setPosTarget(float target);
    void setPosTarget(float target, float range);
    void setPos(float pos);
    void setPos(float pos, float range);
    void setVelTarget(float v) { m_velTarget = v; }
    void setVel(float v) { m_vel = v; }
    void setCommandFeedback(float v) { m_extOutputFeedback = v; }
    void setFeedforward(float v) { m_feedforward = v; }
    void enableP(bool on) { m_isPEnabled = on; }
    void enableI(bool on);
    void enableD(bool on) { m_isDEnabled = on; }
    void setIntegralAction(float value);

    bool setParallelGains(float kp, float ki, float kd);
    bool setStandardGains(float ks, float ti, float td);
    bool setZeroPlacementGains(float kz, float taui, float taud);
    bool setVelFilterRatio(float ratio);
    bool setOutputSaturation(float min, float max) { return m_tunables.setOutputSaturation(min, max); }
    bool setErrDeadband(float min, float max) { return m_tunables.setErrDeadband(min, max); }
    bool setErrDotDeadband(float min, float max) { return m_tunables.setErrDotDeadband(min, max); }
    void setKb(float kb) { m_tunables.m_kb = kb; }

    void getParallelGains(float& kp, float& ki, float& kd) const { m_tunables.m_pidGains.getParallelGains(kp, ki, kd); }
    void getStandardGains(float& ks, float& ti, float& td) const { m_tunables.m_pidGains.getStandardGains(ks, ti, td); }
    bool getZeroPlacementGains(float& kz, float& taui, float& taud) const
    {
        return m_tunables.m_pidGains.getZeroPlacementGains(kz, taui, taud);
    }
    float getKp() const { return m_tunables.m_pidGains.getKp(); }
    float getKi() const { return m_tunables.m_pidGains.getKi(); }
    float getKd() const { return m_tunables.m_pidGains.getKd(); }
    float getKb() const { return m_tunables.m_kb; }
    float getVelFilterRatio() const { return m_tunables.m_velFilterRatio; }
    float getOutputMin() const { return m_tunables.m_outputMin; }
    float getOutputMax() const { return m_tunables.m_outputMax; }
    float getErrMin() const { return m_tunables.m_deadbandPosMin; }
    float getErrMax() const { return m_tunables.m_deadbandPosMax; }
    float getErrDotMin() const { return m_tunables.m_deadbandVelMin; }
    float getErrDotMax() const { return m_tunables.m_deadbandVelMax; }
    const Tunables& tunables() const { return m_tunables; }
    const Options& options() const { return m_options; }

    void update();

    float getOutput() const { return m_output; }
    float getError() const { return m_posError; }
    float getDerivativeError() const { return m_velError; }
    float getProportionalAction() const { return m_proportionalAction; }
    float getIntegralAction() const { return m_integralAction; }
    float getDerivativeAction() const { return m_derivativeAction; }
    float getDeadbandCoef() const { return m_deadbandCoef; }
    float getSum() const { return m_pidSum; }
    bool isSaturatedMin() const { return m_isSaturatedMin; }
    bool isSaturatedMax() const { return m_isSaturatedMax; }
    // The last step's sum was not finite: the command was kept and the
    // integral restarted from the command feedback.
    bool isNonFinite() const { return m_isNonFinite; }
    // True when the derivative filter could be designed at this period.
    bool isVelFilterUsed() const { return m_isVelFilterUsed; }
    // b0, b1, a1 of the position-to-rate filter (for checks of its design).
    void velFilterCoefs(float& b0, float& b1, float& a1) const;

    void resetStates();
    void resetTunables();

private:
    bool initVelFilter();
    void setPureDifference(Filter& f);
    float unwrap(float value, float previous) const;

    const Options m_options;
    float m_posTarget = 0, m_posTargetUnwrap = 0, m_velTarget = 0;
    float m_pos = 0, m_posUnwrap = 0, m_vel = 0;
    float m_extOutputFeedback = 0;
    float m_extIntegralValue = 0;
    float m_posError = 0, m_velError = 0, m_deadbandCoef = 1;
    float m_proportionalAction = 0, m_integralAction = 0, m_derivativeAction = 0;
    bool m_isSaturatedMin = false, m_isSaturatedMax = false;
    float m_output = 0, m_pidSum = 0, m_feedforward = 0;
    bool m_isInputAngle = false;
    float m_inputModuloRange = 360;
    bool m_isPEnabled = true, m_isIEnabled = true, m_isIToReset = false, m_isIToSet = false, m_isDEnabled = true;
    Filter m_posToVel, m_posTargetToVelTarget, m_integrator;
    Tunables m_tunables;
    bool m_isVelFilterUsed = false;
    bool m_isNonFinite = false;
    float m_velB0 = 0, m_velB1 = 0, m_velA1 = 0;
};
