#pragma once
// The extras of a value created on a node's own output: live flag, display
// settings and extrema, device decimals, alarm settings and state, and the two
// process-wide change bitfields (description changes, value changes) that the
// websocket server drains.

#include "ValuePersistentInfo.h"
#include "nodes/AlarmInfo.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Json { class Value; }
class Bitfield;
class NodeDataValue;

class NodeDataValueAdd
{
public:
    // One bit per variable identifier.
    static constexpr uint32_t CHANGE_FIELD_BITS = 20000;

    explicit NodeDataValueAdd(NodeDataValue* owner);
    virtual ~NodeDataValueAdd();
    NodeDataValueAdd(const NodeDataValueAdd&) = delete;
    NodeDataValueAdd& operator=(const NodeDataValueAdd&) = delete;

    NodeDataValue* getOwner() const { return m_pOwner; }
    void declareAsLiveData() { m_isLiveData.store(true, std::memory_order_release); }
    bool isLiveData() const { return m_isLiveData.load(std::memory_order_acquire); }

    // ---- Display settings ----
    // Own decimals, else the device's proposal, else (withDefault) the
    // default of Decimals, else -1.
    int8_t getDecimalsDisplay(bool withDefault) const;
    void setDecimalsDisplay(int8_t nb) { m_valuePersistentInfo.setDecimalsDisplay(nb); }
    int8_t getNbDigits() const { return m_valuePersistentInfo.getNbDigits(); }
    void setNbDigits(int8_t nb) { m_valuePersistentInfo.setNbDigits(nb); }
    std::string getAlias() const { return m_valuePersistentInfo.getAlias(); }
    bool extremaEnabled() const { return m_valuePersistentInfo.minMaxEnabled(); }
    float getMin() const { return m_valuePersistentInfo.getMin(); }
    float getMax() const { return m_valuePersistentInfo.getMax(); }
    void setMin(float v) { m_valuePersistentInfo.setMin(v); }
    void setMax(float v) { m_valuePersistentInfo.setMax(v); }
    float getUserMin() const { return m_valuePersistentInfo.getUserMin(); }
    float getUserMax() const { return m_valuePersistentInfo.getUserMax(); }
    int8_t getDevicePreferedDecimals() const { return m_devicePreferedDecimals.load(std::memory_order_relaxed); }
    void setDevicePreferedDecimals(int8_t nb) { m_devicePreferedDecimals.store(nb, std::memory_order_relaxed); }
    // All settings, recorded extrema included; marks a description change.
    void setValuePersistentInfo(const ValuePersistentInfo& info);
    const ValuePersistentInfo& getValuePersistentInfo() const { return m_valuePersistentInfo; }
    // Settings but not the recorded extrema; marks a description change.
    void updateValuePersistentInfo(const ValuePersistentInfo& info);

    // ---- Extrema ----
    // Records x when the switch is on (NaN changes nothing).
    void updateExtrema(float x);
    void resetAndNotifyExtrema();
    // "min"/"max" texts with the display decimals; false when none written.
    bool getExtrema(Json::Value& jsonV) const;

    // ---- Change marks ----
    void notifyVarChanged();
    void notifyValueChanged();
    static void getAndResetVarsBF(Bitfield& ret);
    static void getAndResetValuesBF(Bitfield& ret);

    // ---- Alarms and warnings ----
    bool hasAlarmInfo() const { return m_alarmInfo.hasThreshold(); }
    // Copies the settings and turns the extremum switch on.
    void setAlarmInfo(const AlarmInfo& info);
    void resetAlarmInfo() { m_alarmInfo.reset(); }
    const AlarmInfo& getAlarmInfo() const { return m_alarmInfo; }
    AlarmInfo::SEVERITY getSeverity() const { return m_alarmInfo.getSeverity(); }
    bool isOnAlarm() const { return m_isOnAlarm.load(std::memory_order_acquire); }
    bool isOnWarning() const { return m_isOnWarning.load(std::memory_order_acquire); }
    void checkAlarms();
    bool checkAlarm() const;
    bool checkWarning() const;
    void notifyAlarm(AlarmInfo::SEVERITY severity);
    void notifyWarning(AlarmInfo::SEVERITY severity);
    bool ackAlarm();
    bool ackWarning();
    void ackAlarmAndWarning(bool* res);
    void onDisableOrDeleteAlarm();
    void logAlarmToFile(const std::string& msg);
    const std::string& getPathAlarmFile() const { return m_pathAlarmFile; }

    // Alarm checks wait until the deployment has finished: only the deployer
    // turns them on, when its status leaves IDLE and DEPLOYING.
    static bool alarmChecksEnabled();
    // Reopens the alarm log at DevicePath::get("/var/log/Alarms.log") (tests
    // and a moved device root); the log is otherwise opened once.
    static void reopenAlarmLog();

private:
    friend class Deployer;
    static void setAlarmChecksEnabled(bool enabled);

    bool valueAsFloat(float& x) const;
    bool ackLatch(bool alarm);
    void notifyLatch(bool alarm, AlarmInfo::SEVERITY severity);

    std::string m_pathAlarmFile;
    NodeDataValue* m_pOwner;
    std::atomic<bool> m_isLiveData{false};
    std::atomic<int8_t> m_devicePreferedDecimals{-1};
    ValuePersistentInfo m_valuePersistentInfo;
    AlarmInfo m_alarmInfo;
    std::atomic<bool> m_isOnWarning{false};
    std::atomic<bool> m_isOnAlarm{false};
};
