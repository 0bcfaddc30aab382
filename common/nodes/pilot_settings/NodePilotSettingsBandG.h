#pragma once
// "pilot_settings_bandg": mirrors 24 settings of a B&G autopilot computer on
// NMEA 2000 as dashboard values. The pilot's address comes from its
// Heading/Track control messages (PGN 127237); every setting not known yet
// is asked for in turn, one request per engine cycle; the pilot's replies
// (PGN 130845) go into the node's values, the dashboard and the status
// output. A set command goes to the pilot only when a user changes a
// dashboard value or another node sends a new value on the control input:
// a reply the dashboard cannot show (out of its range or off its step)
// never turns into a set, and a control value the dashboard would refuse is
// not sent either. The node never touches the bus itself: it exchanges
// named fields with "net2000_in" and "net2000_out" nodes.
//
// Inputs: 0 "SourceAddress" of 127237, 1 replies ("CommandFlag" and the
// reply value), 2 control values by name.
// Outputs: 2·i request of setting i, 2·i + 1 its set command, 48 status.

#include "nodes/Node.h"

#include <cstdint>
#include <json/value.h>
#include <string>

class UcDataValue;

class NodePilotSettingsBandG : public Node
{
public:
    static constexpr uint8_t INPUT_127237 = 0, INPUT_130845 = 1, INPUT_CONTROL = 2;
    static constexpr uint8_t NB_PARAMS = 24;
    static constexpr uint8_t OUT_STATUS = 2 * NB_PARAMS;
    static constexpr uint8_t NO_ADDRESS = 255;

    // Settings in request order; output 2·i requests setting i, 2·i + 1 sets it.
    enum Param : uint8_t {
        RudderGain, RudderLimit, CounterRudder, CruisingSpeed, ManualSpeed, BoatLength, PerformanceMode,
        AutoTrim, TackAngle, TackTime, WindMode, HeelCompensation, GustResponse, TwsResponse,
        SteeringAutoResp, SteeringRecovery, Adapt, OffCourse, LowBoatSpeed, RudToRateRatio, RudderFeedback,
        DriveVoltage, MotorOutput, ManualDeadband
    };
    static constexpr uint8_t OUT_Req_RudderGain = 2 * RudderGain, OUT_Set_RudderGain = 2 * RudderGain + 1,
                             OUT_Req_RudderLimit = 2 * RudderLimit, OUT_Set_RudderLimit = 2 * RudderLimit + 1,
                             OUT_Req_ManualDeadband = 2 * ManualDeadband,
                             OUT_Set_ManualDeadband = 2 * ManualDeadband + 1;

    explicit NodePilotSettingsBandG(const Json::Value& object);
    ~NodePilotSettingsBandG() override;

    bool connect() override;
    void onCycleTick() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    void onPilotAddress(const NodeData* msg);
    void onReply(const NodeData* msg);
    void onControl(const NodeData* msg);

    // A value the dashboard of setting `i` holds exactly (in range, on its
    // step or pick list, within its decimals): true and the value as the
    // dashboard keeps it.
    bool dashboardAccepts(uint8_t i, double value, float& shown) const;
    float readDashboard(uint8_t i) const;
    bool same(uint8_t i, float a, float b) const;
    // The dashboard of setting `i` takes the node's value when it can; what
    // it shows afterwards is remembered, so that only later changes made by
    // a user become set commands. False when it cannot show the value.
    bool showValue(uint8_t i);
    // Takes the user's change of the dashboard value of setting `i` as the
    // setting; true when there was one, which then needs its set command.
    bool takeUserChange(uint8_t i);
    void sendRequest(uint8_t i);
    void sendSet(uint8_t i);
    void writeStatus(uint8_t i);
    void writeParam(NodeData& out, const char* name, uint8_t i) const;
    void refreshState();
    // Refreshes the state, then sends the set command of each setting of
    // `sets` (bit i: setting i) and the status.
    void sendChanges(uint32_t sets);

    bool m_valid = false;
    float m_value[NB_PARAMS];
    UcDataValue* m_uc[NB_PARAMS] = {};
    bool m_answered[NB_PARAMS] = {};
    // The dashboard value as the node last set or saw it.
    float m_shown[NB_PARAMS];
    // Settings whose pilot value the dashboard cannot show.
    uint32_t m_unshown = 0;
    std::string m_warning;
    // The last control value refused, until one is accepted.
    std::string m_controlWarning;
    uint8_t m_cycleCount = 0;
    uint8_t m_pilotAddr = NO_ADDRESS;
};
