/*
 * Reads alarm settings from JSON, keeps them behind one mutex per object, tests values against the
 * thresholds and writes the settings back as JSON. One parser, readMembers, serves both the JSON
 * constructor, which logs a refused member and carries on, and SettingsRefusal::alarmSettings,
 * which returns the first refusal as text. Parsed members go through a plain Read before they
 * reach m_f, so parsing holds no lock. Once an object is constructed, its m_f is touched only
 * under its own mutex.
 */
#include "nodes/AlarmInfo.h"

#include "SettingsRefusal.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <json/json.h>
#include <limits>
#include <ostream>

namespace {

// A member of the wrong type: logged when reading, or kept for the caller
// when only checking (`refused` given; null, which browsers send to clear a
// setting, is no refusal).
void ignored(const Json::Value& v, const std::string& why, std::string* refused)
{
    // When checking, the first reason is kept and later ones are dropped. A null member is silent
    // then, but is still logged when reading.
    if (!refused)
        Log << "ERROR, AlarmInfo: " << why << ", ignored" << std::endl;
    else if (refused->empty() && !v.isNull())
        *refused = why;
}

// False means absent or refused alike, and `out` is then left untouched; the result becomes the
// matching has-flag in Read.
bool readThreshold(const Json::Value& json, const char* member, float& out, std::string* refused)
{
    if (!json.isMember(member))
        return false;
    const Json::Value& v = json[member];
    if (!v.isNumeric()) {
        ignored(v, std::string("\"") + member + "\" is not a number", refused);
        return false;
    }
    // Beyond the float range the threshold would be infinite and never crossed.
    if (std::fabs(v.asDouble()) > double(std::numeric_limits<float>::max())) {
        ignored(v, std::string("\"") + member + "\" is beyond the single-precision range", refused);
        return false;
    }
    // The value is rounded to single precision here: 0.1 comes back from toJson as about
    // 0.100000001.
    out = v.asFloat();
    return true;
}

// An absent member and one of the wrong type both give `def`; only the second is reported.
bool readFlag(const Json::Value& json, const char* member, bool def, std::string* refused)
{
    if (!json.isMember(member))
        return def;
    const Json::Value& v = json[member];
    // Only a Boolean: a number (3, 0.5) is not taken for true.
    if (v.isBool())
        return v.asBool();
    ignored(v, std::string("\"") + member + "\" is not a boolean", refused);
    return def;
}

// The members of an alarm settings object, as read.
struct Read {
    // A number here means something only when its has-flag is true. The two booleans need no flag,
    // because their defaults stand in for an absent member.
    bool hasSeverity = false;
    long long severity = 0;
    bool enabled = true, autoAck = false;
    bool hasLowAlarm = false, hasLowWarning = false, hasHighWarning = false, hasHighAlarm = false;
    float lowAlarm = 0, lowWarning = 0, highWarning = 0, highAlarm = 0;
};

// The order of the reads decides which refusal a check reports: with both "severity": 99 and a
// text "aLow", the caller sees the severity message.
void readMembers(const Json::Value& json, Read& r, std::string* refused)
{
    if (!json.isObject())
        return;
    if (json.isMember("severity")) {
        const Json::Value& s = json["severity"];
        // The counters have one entry per severity 0..12: anything else is refused.
        if (s.isInt64() && s.asInt64() >= 0 && s.asInt64() <= AlarmInfo::MAX_SEVERITY) {
            // isInt64 also accepts a real without a fraction, so 3.0 is stored as 3, while 3.5 and
            // 13 go to the refusal.
            r.hasSeverity = true;
            r.severity = s.asInt64();
        } else {
            ignored(s, "\"severity\" is not a whole number from 0 to 12", refused);
        }
    }
    r.enabled = readFlag(json, "enabled", true, refused);
    r.hasLowAlarm = readThreshold(json, "aLow", r.lowAlarm, refused);
    r.hasLowWarning = readThreshold(json, "wLow", r.lowWarning, refused);
    r.hasHighWarning = readThreshold(json, "wHigh", r.highWarning, refused);
    r.hasHighAlarm = readThreshold(json, "aHigh", r.highAlarm, refused);
    r.autoAck = readFlag(json, "autoAck", false, refused);
}

} // namespace

// A dry run: the values read are thrown away and only the reason is returned. It is empty when
// nothing is refused, and also when `json` is not an object.
std::string SettingsRefusal::alarmSettings(const Json::Value& json)
{
    Read r;
    std::string refused;
    readMembers(json, r, &refused);
    return refused;
}

// The other constructors delegate here, since the mutex must be initialised before any member
// function locks it.
AlarmInfo::AlarmInfo() { MutexAttr::pthread_mutex_robust_init(&m_alarmMutex); }

AlarmInfo::AlarmInfo(const Json::Value& json) : AlarmInfo()
{
    if (!json.isObject())
        return;
    Read r;
    readMembers(json, r, nullptr);
    // Without a valid severity m_f keeps ANY, for which toJson gives null: {"aLow": 5} sets the
    // low alarm and yet serialises as null.
    if (r.hasSeverity)
        m_f.severity = SEVERITY(r.severity);
    m_f.enabled = r.enabled;
    m_f.autoAck = r.autoAck;
    m_f.hasLowAlarm = r.hasLowAlarm;
    m_f.hasLowWarning = r.hasLowWarning;
    m_f.hasHighWarning = r.hasHighWarning;
    m_f.hasHighAlarm = r.hasHighAlarm;
    // A threshold that was not read keeps its former value, as before.
    if (r.hasLowAlarm)
        m_f.lowAlarm = r.lowAlarm;
    if (r.hasLowWarning)
        m_f.lowWarning = r.lowWarning;
    if (r.hasHighWarning)
        m_f.highWarning = r.highWarning;
    if (r.hasHighAlarm)
        m_f.highAlarm = r.highAlarm;
}

// The new object gets its own mutex; only the settings are copied.
AlarmInfo::AlarmInfo(const AlarmInfo& other) : AlarmInfo() { copy(other); }

AlarmInfo& AlarmInfo::operator=(const AlarmInfo& other)
{
    copy(other);
    return *this;
}

// No thread may still hold or wait for the mutex at this point.
AlarmInfo::~AlarmInfo() { pthread_mutex_destroy(&m_alarmMutex); }

// Takes a consistent snapshot, so that copy and toJson can work on it without keeping the mutex.
AlarmInfo::Fields AlarmInfo::fields() const
{
    MutexLock lock(m_alarmMutex);
    return m_f;
}

void AlarmInfo::copy(const AlarmInfo& other)
{
    if (&other == this)
        return;
    // If each side kept its mutex while waiting for the other, two threads running a = b and b = a
    // would deadlock. A change to `other` after the snapshot is not carried over.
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
    // The threshold numbers stay in place, but nothing reads them while their flags are false.
    m_f.hasLowAlarm = m_f.hasLowWarning = m_f.hasHighWarning = m_f.hasHighAlarm = false;
}

// Each accessor locks for one field only, so two calls in a row may see different states. For a
// consistent set, copy the object and query the copy. Severity is written out by hand because its
// setter checks the range.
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
    // The enum is unsigned, so a negative number cast to it becomes huge and is refused here too.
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
    // A threshold setter turns its flag on; on an existing object only reset() or copy() can turn
    // it off again.
    MutexLock lock(m_alarmMutex);
    return m_f.hasLowAlarm || m_f.hasLowWarning || m_f.hasHighWarning || m_f.hasHighAlarm;
}

// With a low alarm of 10, the values 10 and 9.5 give true and 10.5 gives false. Comparisons with
// NaN are false, so x != x is what lets NaN through. These tests ignore `enabled` and the
// severity, which are left to the caller.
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

// Each threshold is tested alone: with a high warning of 80 and a high alarm of 90, 95 is above
// both, so a caller wanting one level must rank them.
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

// Unset thresholds are left out, which keeps them distinct from a threshold of 0. The keys are
// those readMembers reads, so an object written with finite thresholds reads back the same.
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

// An entry whose severity is ANY still appears, as a null member. Each alarm is locked in turn but
// the map is not, so the caller must keep it from changing meanwhile.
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
