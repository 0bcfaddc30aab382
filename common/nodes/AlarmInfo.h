#pragma once
// Alarm and warning settings of one value: up to four thresholds (low alarm,
// low warning, high warning, high alarm), a severity and automatic
// acknowledgement. Thresholds are inclusive and NaN is beyond every set one.

#include <cstdint>
#include <iosfwd>
#include <pthread.h>
#include <string>
#include <unordered_map>

namespace Json { class Value; }

class AlarmInfo
{
public:
    enum SEVERITY : uint32_t { ANY = 0, S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11, S12 };
    static constexpr uint32_t MAX_SEVERITY = S12;

    AlarmInfo();
    // Members read when present: "severity" (0..12; others refused with a log
    // line), "enabled", "aLow", "wLow", "wHigh", "aHigh", "autoAck".
    explicit AlarmInfo(const Json::Value& json);
    AlarmInfo(const AlarmInfo& other);
    AlarmInfo& operator=(const AlarmInfo& other);
    ~AlarmInfo();

    void copy(const AlarmInfo& other);
    // Enabled, severity 0, no auto acknowledgement, no threshold.
    void reset();

    SEVERITY getSeverity() const;
    // Severities above 12 are refused (logged): the counters stop at 12.
    void setSeverity(SEVERITY severity);
    bool isEnabled() const;
    void setEnabled(bool enabled);
    bool isAutoAck() const;
    void setAutoAck(bool autoAck);
    void setLowAlarm(float v);
    void setLowWarning(float v);
    void setHighWarning(float v);
    void setHighAlarm(float v);
    bool hasThreshold() const;

    bool isBelowLowAlarm(float x) const;
    bool isBelowLowWarning(float x) const;
    bool isAboveHighWarning(float x) const;
    bool isAboveHighAlarm(float x) const;

    // Null when the severity is 0.
    Json::Value toJson() const;

private:
    struct Fields {
        SEVERITY severity = ANY;
        bool enabled = true;
        bool autoAck = false;
        bool hasLowAlarm = false;
        bool hasLowWarning = false;
        bool hasHighWarning = false;
        bool hasHighAlarm = false;
        float lowAlarm = 0;
        float lowWarning = 0;
        float highWarning = 0;
        float highAlarm = 0;
    };
    Fields fields() const;

    Fields m_f;
    mutable pthread_mutex_t m_alarmMutex;
};

typedef std::unordered_map<std::string, AlarmInfo> AlarmSettings;

Json::Value toJson(const AlarmSettings& settings);
std::ostream& operator<<(std::ostream& os, const AlarmInfo& info);
std::ostream& operator<<(std::ostream& os, const AlarmSettings& settings);
