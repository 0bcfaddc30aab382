#pragma once
// "damping": filters chosen numeric variables of its data input (low-pass,
// high-pass, band-pass, band-stop), either with a first-order filter at every
// message over the real elapsed time ("ButterworthOrder1") or with a
// second-order Butterworth or Chebyshev type II filter run at 100 Hz by a
// "Timer-" thread, which also sends. Between new data the timer thread sleeps:
// the steps of the periods it slept through are run when they matter (new
// data, a new cut-off, the next send), with the input each would have seen. Angles are filtered across the wrap; a
// complex variable (modulus and argument) is filtered as x and y. Variables,
// dynamic cut-off inputs, the reset input, dashboard cut-offs, export and
// apply-all mode follow VariableScheme.

#include "nodes/Node.h"
#include "nodes/StateManagement.h"
#include "nodes/VariableScheme.h"
#include "nodes/damping/DampingFilter.h"
#include "utils/math/LinearTimeInvariantModel.h"

#include <json/value.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class ScalarUcDataValue;
class ThreadTimer;

class NodeDamping : public Node, private VariableScheme::Client
{
public:
    enum DampingVarType { SCALAR = 0, COMPLEX = 1 };
    enum DampingUnitType { TIME = 0, FREQUENCY = 1 };
    static constexpr uint16_t MAX_DAMPS = VariableScheme::MAX_VARIABLES;
    static constexpr float SAMPLING_FREQ = 100.0f;

    explicit NodeDamping(const Json::Value& object);
    ~NodeDamping() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;
    void onCycleTick() override;


    // ---- Read by tests and benchmarks; each takes the node mutex ----
    size_t variables();
    // τ0 and τ1 of variable i (time constants, s).
    void cutoffs(size_t i, float& tau0, float& tau1);
    // The second-order transfer function of variable i.
    void coefficients(size_t i, double a[5], double b[5]);
    uint16_t resetInput() const { return m_scheme.resetInput(); }
    bool hasTimer() const { return m_pThreadTimer != nullptr; }
    struct Counts {
        uint64_t ticks = 0; // timer steps
        uint64_t sends = 0; // sends of output 0
        uint64_t lastSendTick = 0;
    };
    Counts counts();
    // One timer step as the timer thread runs it, without the node mutex;
    // true when nothing is left to send (the timer may sleep until new data).
    bool tick();

private:
    typedef LinearTimeInvariantModel<5u, 5u, double> Model;
    struct DampingInfo {
        DampingFilter::Type type = DampingFilter::LOWPASS;
        DampingVarType varType = SCALAR;
        DampingUnitType unitType = TIME;
        float cutoff[2] = {0, NAN};
        float initialCutoff[2] = {0, NAN};
        ScalarUcDataValue* ucCutoff[2] = {nullptr, nullptr};
        std::string scalarStr, modulusStr, argumentStr;
        std::string scalarOut, modulusOut, argumentOut;
        NodeDataValue* pDstScalar = nullptr;
        NodeDataValue* pDstModulus = nullptr;
        NodeDataValue* pDstArgument = nullptr;
        bool initModulus = false, initArgument = false;
        float modulus = NAN, argument = NAN;
        bool modulo360 = false;
        bool radUnit = false;
        bool init = false;
        bool done = false;
        DampingFilter::Memory mem[2];
        double a[5] = {1, 0, 0, 0, 0};
        double b[5] = {0, 0, 0, 0, 0};
        Model lti[2];
        std::shared_ptr<StateCheck> nanInput, nyquistFreq, cutoffFreqOrder, cutoffFreqNotZero;
    };

    // ---- VariableScheme::Client ----
    size_t variableCount() const override { return m_damps.size(); }
    bool allDone() const override;
    bool offer(const std::string& name, const NodeDataValue& value) override;
    void addVariable(const std::string& name, const NodeDataValue& value) override;

    // Adds slot to the index of the names it reads.
    void indexVariable(uint16_t slot);
    void markDone(DampingInfo& d);
    bool readSettings(const Json::Value& object);
    bool readApplyAll(const Json::Value& object);
    void readList(const Json::Value& list);
    void addChecks(DampingInfo& d);
    bool band(DampingFilter::Type t) const { return t == DampingFilter::BANDPASS || t == DampingFilter::BANDSTOP; }
    bool secondOrder() const { return m_design != DampingFilter::BUTTERWORTH_1; }
    // Stores the configured numbers and their time constants, larger first.
    void setConfigured(DampingFilter::Type type, DampingUnitType unit, const float numbers[2], float initial[2],
                       float cutoff[2]) const;
    bool initCoefOrder2(DampingInfo& d);
    bool initCoefOrder2All();

    void takeScalar(DampingInfo& d, const NodeDataValue& value);
    void takeComplexPart(DampingInfo& d, const NodeDataValue& value, bool isModulus);
    void filterComplex(DampingInfo& d);
    float argumentOutput(const DampingInfo& d, float x, float y) const;
    float angleOutput(const NodeDataValue* dst, float y) const;

    void manageDynamicInput(const NodeData* message, uint16_t index);
    void manageResetInput(const NodeData* message);
    // New time constants for a variable (null: the all-variables set);
    // dashboard values and coefficients follow.
    void applyToTarget(DampingInfo* d, const float tau[2]);
    void setVariableCutoffs(DampingInfo& d, const float tau[2]);
    void declareDashboard(const std::string& base, DampingFilter::Type type, DampingUnitType unit,
                          const float cutoff[2], ScalarUcDataValue* uc[2]);
    void writeDashboard(DampingFilter::Type type, DampingUnitType unit, const float cutoff[2],
                        ScalarUcDataValue* const uc[2]);
    bool readDashboard(DampingFilter::Type type, DampingUnitType unit, ScalarUcDataValue* const uc[2],
                       float cutoff[2]) const;
    void updateFromUcData();
    void exportParams();
    void exportPair(NodeData& out, const std::string& base, DampingFilter::Type type, DampingUnitType unit,
                    const float cutoff[2]);
    void sendOutput();
    // Every model steps once on its held input; true when an output moved.
    bool stepModels();
    // While the timer sleeps: the steps of the whole periods since the last
    // one, up to `nowNs`.
    void catchUp(uint64_t nowNs);
    // After new data: the timer resumes its steps.
    void wakeTimer();

    VariableScheme m_scheme;
    DampingFilter::Design m_design = DampingFilter::BUTTERWORTH_1;
    float m_dbMin = 0;
    float m_samplingFreq = SAMPLING_FREQ;
    bool m_sendData = false;
    uint64_t m_elapsedUs = 0; // of the data message being handled
    timespec m_old{0, 0};
    // The timer runs (between onStart and onStop) and sleeps until new data;
    // its first step after that makes up for the periods not caught up yet.
    bool m_timerRunning = false;
    bool m_timerIdle = false;
    bool m_timerResumed = false;
    uint64_t m_lastStepNs = 0; // the last model step (monotonic)
    ThreadTimer* m_pThreadTimer = nullptr;
    std::vector<DampingInfo> m_damps;
    // Input name -> the slots that read it, in slot order.
    std::unordered_map<std::string, std::vector<uint16_t>> m_byName;
    size_t m_doneCount = 0; // variables served by the current message

    // Apply-all set.
    DampingFilter::Type m_typeAll = DampingFilter::LOWPASS;
    DampingUnitType m_unitTypeAll = TIME;
    float m_cutoffAll[2] = {0, NAN};
    float m_initialCutoffAll[2] = {0, NAN};
    ScalarUcDataValue* m_ucCutoffAll[2] = {nullptr, nullptr};
    std::string m_suffixAll;

    StateManagement m_stateManagement;
    std::shared_ptr<StateCheck> m_resetType;
    Counts m_counts;
};
