#pragma once
// "pid_controller": the older regulator that "pid" replaces, kept for the
// topologies that still use it (permanent WARNING "DEPRECATED, replaced by
// PID"). Up to two discretised PID loops on an actuator target (a main loop
// and, with "controllerType" 2, a secondary loop added to it), or a plain
// positional PID (type 3), with gain and overshoot levels, a boat-speed gain
// correction, a feedforward and actuator limits narrowed by a margin. A 20 ms
// timer paces it; a regulation runs every "period" (Hz) worth of ticks.

#include "nodes/Node.h"

#include <cmath>
#include <json/value.h>
#include <string>

class ThreadTimer;

class NodePidController : public Node
{
public:
    enum ControllerType { Proportionnal = 0, PID = 1, PID_second = 2, PID_new = 3 };
    enum SpeedCorrectType {
        noCorrection = 0,
        InvertToPolynomial = 1,
        FeedForwardAugmentation = 2,
        FeedForwardAugmentationAndInvertToPolynomial = 3
    };
    enum DiscretisationType_e { typeRect = 0, typeTri, typeFRM, typeBRM2, typeTRAP, typeBRM4, typeDampD };

    struct sCoefDiscretisation {
        float q0 = 0, q1 = 0, q2 = 0, q0NoI = 0, q1NoI = 0, q2NoI = 0, q3 = 0, q4 = 0, p1 = 0, p2 = 0;
        float e_k = 0, e_k_1 = 0, e_k_2 = 0, u_k = 0, u_k_1 = 0, u_k_2 = 0;
    };
    struct sPidController {
        bool wasStopped = true, useWindup = false, useFeedforward = false, isWindupMin = false, isWindupMax = false;
        float errTrim = 0, errHeel = 0, speedCoef = 1, feedForward = 0, min = NAN, max = NAN, actuatorTarget = 0,
              deadband = 0, deadband2 = 0, margin = 0;
    };
    static const float m_tLog[10];
    static constexpr uint32_t TIMER_PERIOD_US = 20000;

    explicit NodePidController(const Json::Value& object);
    ~NodePidController() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    static void CalculCoefPID(sCoefDiscretisation& coef, DiscretisationType_e type, float kg, float kp, float ki,
                              float kd, float dampD, float T);
    uint64_t cycle() const { return m_cycle; }
    struct Counts {
        uint64_t ticks = 0;       // timer ticks with a target and a measured value
        uint64_t regulations = 0; // regulations that wrote "ActuatorTarget"
        uint64_t paused = 0;      // ticks that waited for a usable value
    };
    Counts counts();

private:
    static void timerCallback(void* self);
    void tick();
    float SpeedCorrection(float speed) const;
    float AttitudeControlLoop2(sCoefDiscretisation& tr, sCoefDiscretisation& hl, sPidController& ctl);
    float pid(sPidController& ctl);
    void InitialisePID();
    void AttitudeControlInit();
    void computeCoefs();
    // Why the damped derivative cannot be computed with these gains, or "".
    static std::string dampDProblem(bool useDampD, float kp, float dampD, const char* kpName, const char* dampDName);
    float errorWithDeadband(float e, float deadband) const;
    void readLimitGroup(const NodeData* msg, int input);
    // The value `name` as a float; NaN when absent or not a number (a value
    // of another type is logged as not scalar).
    static float scalar(const NodeData* msg, const std::string& name);
    // The same, NaN also for a value that is not finite.
    static float usable(const NodeData* msg, const std::string& name);
    // True, with a log line, for an infinite tuning value: it is refused.
    bool refusedInfinite(const std::string& name, float v) const;
    // Never a non-finite actuator target: such a result restarts the loops
    // from the last finite one, which is sent instead.
    void keepFinite();
    void setLevel(const NodeData* msg, const std::string& name, int& level);
    void setParam(const NodeData* msg, const std::string& name, float& param);
    void setGain(const NodeData* msg, const std::string& name, float& gain, float configured);

    bool m_valid = false;
    [[maybe_unused]] bool m_wasStopped = true;
    uint64_t m_count = 0;
    uint8_t m_countSecond = 0;
    uint64_t m_cycle = 1;
    ControllerType m_controllerType = Proportionnal;
    SpeedCorrectType m_SpeedCorrectType = noCorrection;
    int m_gain = 5;
    int m_overshoot = 5;
    float m_period = 1;
    float m_feedBack = NAN, m_feedBack2 = NAN, m_feedBackDerivative = 0, m_actuatorFeedback = 0;
    float m_target = NAN, m_target2 = NAN, m_boatSpeed = 1;
    float m_kp = 0, m_ki = 0, m_kd = 0, m_Default_kp = 0, m_Default_ki = 0, m_Default_kd = 0;
    bool m_useDampD = false;
    float m_dampD = 0;
    float m_kp2 = 0, m_ki2 = 0, m_kd2 = 0, m_Default_kp2 = 0, m_Default_ki2 = 0, m_Default_kd2 = 0;
    bool m_useDampD2 = false;
    float m_dampD2 = 0;
    float m_coefPoly_a = 0, m_coefPoly_b = 0, m_coefPoly_c = 0;
    bool m_newCoef = false;
    bool m_enable = true;
    bool m_initIntegralOnActuatorFb = false;
    bool m_errorWithoutDisc = false;
    std::string m_targetStr, m_targetStr2, m_feedBackStr, m_feedBackStr2, m_feedBackDerivativeStr,
        m_actuatorFeedbackStr, m_enableStr = "EnablePid", m_gainStr, m_boatspeedStr, m_feedForwardStr,
        m_coefPoly_aStr = "Coef a", m_coefPoly_bStr = "Coef b", m_coefPoly_cStr = "Coef c", m_minStr, m_maxStr,
        m_marginStr;
    std::string m_errorReason;
    sCoefDiscretisation m_coefDiscrTr, m_coefDiscrHl, m_coefDiscrNull;
    sPidController m_pidController;
    ThreadTimer* m_pThreadTimer = nullptr;
    float m_P = 0, m_I = 0, m_D = 0;
    Counts m_counts;
    float m_lastFiniteTarget = 0;
    bool m_restartLogged = false;
};
