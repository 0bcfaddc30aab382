#pragma once
// "regulation_performance": a performance overlay. While an outside pilot
// steers to a true-wind angle or a heading, it works out a small offset to
// that target from three terms (apparent wind angle, heel, boat speed), each
// compared with a target the crew sets, and asks the overlay manager to have
// it applied by the pilot-overlay node.
//
// Each term is an asymmetric proportional-derivative law with a deadband
// (luff gain on negative errors, bear gain on positive ones); the three share
// one integral. The sum is limited both as an offset and as the true-wind
// angle it leads to, and the limitation is fed back into the integral
// (back-calculation). Angles are kept signed by tack: -1 port, +1 starboard.
//
// Inputs: 0 "ManagedState" from the overlay manager; 1 status of the pilot
// overlay; 2 true wind (TWA, TWD, TWS); 3 AWA; 4 heel and roll rate; 5 boat
// speed and acceleration; 6 dashboard values and ten buttons by name.
// Outputs: 0 "Offset" and "RequiredState" to the manager; 1 the regulation's
// variables; 2 the dashboard as the regulation sees it.
//
// Runs at 5 to 20 Hz on its own timer; the whole cycle and every input take
// the node mutex.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"
#include "utils/math/LinearTimeInvariantModel.h"

#include <cstdint>
#include <json/value.h>
#include <string>

class UcDataValue;

class NodeRegulationPerformance : public Node
{
public:
    typedef LinearTimeInvariantModel<2u, 2u, float> Filter;

    static constexpr uint8_t MANAGER_INPUT = 0, PILOT_INPUT = 1, TRUE_WIND_INPUT = 2, AWA_INPUT = 3,
                             ATTITUDE_INPUT = 4, SPEED_INPUT = 5, CONTROL_INPUT = 6;
    static constexpr uint8_t CONTROL_OUTPUT = 0, VARIABLES_OUTPUT = 1, PARAMETERS_OUTPUT = 2;
    static constexpr float MIN_FREQUENCY = 5.0f, MAX_FREQUENCY = 20.0f;

    // Dashboard values: the nine general ones, then 14 per term.
    enum General {
        TWA_RANGE_SELECTED = 0,
        TACK_SELECTED,
        TWA_MIN,
        TWA_LIMIT_UPDW,
        TWA_MAX,
        OFFSET_MIN_UP,
        OFFSET_MIN_DW,
        OFFSET_MAX_UP,
        OFFSET_MAX_DW,
        GENERAL_COUNT
    };
    enum Term { AWA = 0, HEEL, SPEED, TERM_COUNT };
    // Within a term: RegulationOn, Target, then six per range (Up, Dw).
    enum TermField { REGULATION_ON = 0, TARGET, RANGE_FIELDS };
    enum RangeField { DEADBAND_INF = 0, DEADBAND_SUP, LUFF_GAIN, BEAR_GAIN, HIST_TIME, ANTICIP_TIME, RANGE_FIELD_COUNT };
    static constexpr int TERM_VALUES = RANGE_FIELDS + 2 * RANGE_FIELD_COUNT;
    static constexpr int UC_COUNT = GENERAL_COUNT + TERM_COUNT * TERM_VALUES; // 51
    static constexpr int BUTTON_COUNT = 10;

    explicit NodeRegulationPerformance(const Json::Value& object);
    ~NodeRegulationPerformance() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;

    static int termIndex(Term term, int field) { return GENERAL_COUNT + term * TERM_VALUES + field; }
    static int rangeIndex(Term term, int range, RangeField field)
    {
        return termIndex(term, RANGE_FIELDS + range * RANGE_FIELD_COUNT + field);
    }
    // The dashboard name of value `index` (0 .. 50).
    static std::string ucName(int index);
    // Its unit on the parameters output; whether it is an integer value.
    static PhysicalUnit::UNIT parameterUnit(int index);
    static bool integerValue(int index);

private:
    // ---- Inputs ----
    void handleOverlayState(const NodeData* msg);
    void handlePilotOverlayStatus(const NodeData* msg);
    void handleTrueWind(const NodeData* msg);
    void handleAwa(const NodeData* msg);
    void handleAttitude(const NodeData* msg);
    void handleSpeed(const NodeData* msg);
    void handleExternalControl(const NodeData* msg);
    void stepButton(int button, bool pressed);

    // ---- Engagement ----
    bool activationConditionsRespected() const;
    void deactivate();

    // ---- Cycle ----
    void cycle();
    void updateTwaUserTarget();
    void updateTackSign();
    void updateSector();
    void updateRange();
    void updateNodeState();
    void updateFilters();
    void filterDerivative(Filter& filter, float measuredRate, float signal, float anticipUp, float anticipDw,
                          bool derive);
    void regulation();
    float pidController(float target, float measurement, float rate, float dbInf, float dbSup, float luffGain,
                        float bearGain, float histTime, float anticipTime);
    float limitations(float offset, int8_t offsetMin, int8_t offsetMax, uint8_t twaLow, uint8_t twaHigh);
    void antiWindup(float limited, float sum, const float hist[TERM_COUNT], const float anticip[TERM_COUNT]);
    void followTargets();
    void manageAlarm(float& timer, bool& alarm, bool onLimit) const;
    void sendControl();
    void sendVariables();
    void sendParameters();

    // ---- Dashboard reads (the values exist while the timer runs) ----
    bool ucBool(int index) const;
    int ucInt(int index) const;
    float ucFloat(int index) const;
    int rangeSlot() const { return m_twaRangeId == 1 ? 0 : 1; }

    // Settings
    bool m_valid = false;
    float m_frequency = 0, m_alarmTimer = 0, m_dampTimeConst = 0;
    uint8_t m_rollRateSource = 0, m_boatAccSource = 0;
    std::string m_heel_str, m_rollRate_str, m_boatSpeed_str, m_boatAcc_str, m_awa_str, m_twa_str, m_twd_str,
        m_tws_str;

    // Latest inputs
    float m_userTarget, m_heel, m_rollRate, m_boatSpeed, m_boatAcc, m_awa, m_twa, m_twd, m_tws;

    // Pilot and manager
    std::string m_mode = "Unkn";
    std::string m_managedState = "off";
    bool m_overlayEngaged = false, m_pilotComTimeout = true, m_pilotSuperModeOn = true;
    bool m_changeUserTarget = false, m_changeTackSign = false, m_changeTWASector = false;

    // Regulation
    int8_t m_tackSign = 0, m_TWAsector = 0, m_twaRangeId = 0;
    float m_TWAUserTarget;
    bool m_activated = false;
    float m_offset = 0;
    float m_awa_P_D = 0, m_heel_P_D = 0, m_speed_P_D = 0, m_I = 0;
    bool m_onTWALimit = false, m_onOffsetLimit = false, m_alarmTWALimit = false, m_alarmOffsetLimit = false;
    float m_t_alarmTWATg = 0, m_t_alarmOffset = 0;
    uint8_t m_paramCycleCounter = 0;
    bool m_buttons[BUTTON_COUNT] = {};

    Filter m_awaDamp_x, m_awaDamp_y, m_heelDamp, m_boatSpeedDamp;
    Filter m_awaRateDamp, m_rollRateDamp, m_boatAccDamp;
    float m_awaDamp;
    float m_awa_old = 0;

    // Owned; null until connect() declared them.
    UcDataValue* m_uc[UC_COUNT] = {};
    bool m_ucDeclared = false;
    OwnedTimer m_timer;
};
