#include "nodes/AlarmInfo.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/system/MutexAttr.h"

#include <json/json.h>
#include <ostream>

namespace {

bool readThreshold(const Json::Value& json, const char* member, float& out)
{
    if (!json.isMember(member))
        return false;
    const Json::Value& v = json[member];
    if (!v.isNumeric()) {
        Log << "ERROR, AlarmInfo: \"" << member << "\" is not a number, ignored" << std::endl;
        return false;
    }
    out = v.asFloat();
    return true;
}

bool readFlag(const Json::Value& json, const char* member, bool def)
{
    if (!json.isMember(member))
        return def;
    const Json::Value& v = json[member];
    if (v.isBool() || v.isNumeric())
        return v.asBool();
    Log << "ERROR, AlarmInfo: \"" << member << "\" is not a boolean, ignored" << std::endl;
    return def;
}

} // namespace

AlarmInfo::AlarmInfo() { MutexAttr::pthread_mutex_robust_init(&m_alarmMutex); }

AlarmInfo::AlarmInfo(const Json::Value& json) : AlarmInfo()
{
    if (!json.isObject())
        return;
    if (json.isMember("severity")) {
        const Json::Value& s = json["severity"];
        // The counters have one entry per severity 0..12: anything else is refused.
        if (s.isIntegral() && s.asLargestInt() >= 0 && s.asLargestInt() <= MAX_SEVERITY)
            m_f.severity = SEVERITY(s.asLargestInt());
        else
            Log << "ERROR, AlarmInfo: severity " << s.toStyledString() << " out of 0..12, ignored" << std::endl;
    }
    m_f.enabled = readFlag(json, "enabled", true);
    m_f.hasLowAlarm = readThreshold(json, "aLow", m_f.lowAlarm);
    m_f.hasLowWarning = readThreshold(json, "wLow", m_f.lowWarning);
    m_f.hasHighWarning = readThreshold(json, "wHigh", m_f.highWarning);
    m_f.hasHighAlarm = readThreshold(json, "aHigh", m_f.highAlarm);
    m_f.autoAck = readFlag(json, "autoAck", false);
}

AlarmInfo::AlarmInfo(const AlarmInfo& other) : AlarmInfo() { copy(other); }

AlarmInfo& AlarmInfo::operator=(const AlarmInfo& other)
{
    copy(other);
    return *this;
}

AlarmInfo::~AlarmInfo() { pthread_mutex_destroy(&m_alarmMutex); }

AlarmInfo::Fields AlarmInfo::fields() const
{
    MutexLock lock(m_alarmMutex);
    return m_f;
}

void AlarmInfo::copy(const AlarmInfo& other)
{
    if (&other == this)
        return;
    Fields f = other.fields(); // never two alarm locks at once
    MutexLock lock(m_alarmMutex);
    m_f = f;
}

void AlarmInfo::reset()
{
    MutexLock lock(m_alarmMutex);
    m_f.enabled = true;
    m_f.severity = ANY;
    m_f.autoAck = false;
    m_f.hasLowAlarm = m_f.hasLowWarning = m_f.hasHighWarning = m_f.hasHighAlarm = false;
}

#define ALARM_ACCESSORS(Type, get, set, field) \
    Type AlarmInfo::get() const                \
    {                                          \
        MutexLock lock(m_alarmMutex);          \
        return m_f.field;                      \
    }                                          \
    void AlarmInfo::set(Type v)                \
    {                                          \
        MutexLock lock(m_alarmMutex);          \
        m_f.field = v;                         \
    }
AlarmInfo::SEVERITY AlarmInfo::getSeverity() const
{
    MutexLock lock(m_alarmMutex);
    return m_f.severity;
}

void AlarmInfo::setSeverity(SEVERITY severity)
{
    if (severity > MAX_SEVERITY) {
        Log << "ERROR, AlarmInfo: severity " << unsigned(severity) << " out of 0..12, ignored" << std::endl;
        return;
    }
    MutexLock lock(m_alarmMutex);
    m_f.severity = severity;
}

ALARM_ACCESSORS(bool, isEnabled, setEnabled, enabled)
ALARM_ACCESSORS(bool, isAutoAck, setAutoAck, autoAck)
#undef ALARM_ACCESSORS

#define ALARM_THRESHOLD(set, has, field) \
    void AlarmInfo::set(float v)         \
    {                                    \
        MutexLock lock(m_alarmMutex);    \
        m_f.field = v;                   \
        m_f.has = true;                  \
    }
ALARM_THRESHOLD(setLowAlarm, hasLowAlarm, lowAlarm)
ALARM_THRESHOLD(setLowWarning, hasLowWarning, lowWarning)
ALARM_THRESHOLD(setHighWarning, hasHighWarning, highWarning)
ALARM_THRESHOLD(setHighAlarm, hasHighAlarm, highAlarm)
#undef ALARM_THRESHOLD

bool AlarmInfo::hasThreshold() const
{
    MutexLock lock(m_alarmMutex);
    return m_f.hasLowAlarm || m_f.hasLowWarning || m_f.hasHighWarning || m_f.hasHighAlarm;
}

bool AlarmInfo::isBelowLowAlarm(float x) const
{
    MutexLock lock(m_alarmMutex);
    return m_f.hasLowAlarm && (x <= m_f.lowAlarm || x != x);
}

bool AlarmInfo::isBelowLowWarning(float x) const
{
    MutexLock lock(m_alarmMutex);
    return m_f.hasLowWarning && (x <= m_f.lowWarning || x != x);
}

bool AlarmInfo::isAboveHighWarning(float x) const
{
    MutexLock lock(m_alarmMutex);
    return m_f.hasHighWarning && (x >= m_f.highWarning || x != x);
}

bool AlarmInfo::isAboveHighAlarm(float x) const
{
    MutexLock lock(m_alarmMutex);
    return m_f.hasHighAlarm && (x >= m_f.highAlarm || x != x);
}

Json::Value AlarmInfo::toJson() const
{
    Fields f = fields();
    if (f.severity == ANY)
        return Json::Value();
    Json::Value json(Json::objectValue);
    if (f.hasLowAlarm)
        json["aLow"] = double(f.lowAlarm);
    if (f.hasLowWarning)
        json["wLow"] = double(f.lowWarning);
    if (f.hasHighWarning)
        json["wHigh"] = double(f.highWarning);
    if (f.hasHighAlarm)
        json["aHigh"] = double(f.highAlarm);
    json["severity"] = unsigned(f.severity);
    json["enabled"] = f.enabled;
    json["autoAck"] = f.autoAck;
    return json;
}

Json::Value toJson(const AlarmSettings& settings)
{
    Json::Value json(Json::objectValue);
    for (const auto& entry : settings)
        json[entry.first] = entry.second.toJson();
    return json;
}

std::ostream& operator<<(std::ostream& os, const AlarmInfo& info)
{
    return os << Json::StyledWriter().write(info.toJson());
}

std::ostream& operator<<(std::ostream& os, const AlarmSettings& settings)
{
    return os << Json::StyledWriter().write(toJson(settings));
}
