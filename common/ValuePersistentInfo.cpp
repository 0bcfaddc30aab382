/*
 * Holds the display settings of one value and converts them from and to JSON. One reader,
 * readMembers(), serves both the JSON constructor, which logs bad members and leaves them unset,
 * and SettingsRefusal::displaySettings(), which only reports the first bad one, so both judge a
 * member by the same rules. The alias is guarded by the object's mutex, while the other fields are
 * atomics that can be read without it. Writers of several fields take the mutex and go through the
 * ...Locked helpers.
 */
#include "ValuePersistentInfo.h"

#include "SettingsRefusal.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <json/json.h>
#include <limits>
#include <ostream>

namespace {

// The infinities point away from the data: every finite value is below an unset minimum and above
// an unset maximum. isMinSet() and isMaxSet() recognise exactly these two as unset.
constexpr float UNSET_MIN = std::numeric_limits<float>::infinity();
constexpr float UNSET_MAX = -std::numeric_limits<float>::infinity();

// A member of the wrong type: logged when reading, or kept for the caller
// when only checking (`refused` given; null, which browsers send to clear a
// setting, is no refusal).
void ignored(const Json::Value& v, const char* member, const char* expected, std::string* refused)
{
    const std::string why = std::string("\"") + member + "\" is not " + expected;
    // When only checking, the first reason is kept and later ones are dropped, so the order of the
    // tests in readMembers() decides which one the caller sees.
    if (!refused)
        Log << "ERROR, ValuePersistentInfo: " << why << ", ignored" << std::endl;
    else if (refused->empty() && !v.isNull())
        *refused = why;
}

// The members of a settings object, as read.
struct Read {
    std::string alias;
    int8_t decimals = -1, digits = -1;
    bool enableMinMax = false;
    float userMin = UNSET_MIN, userMax = UNSET_MAX;
    // For counts and limits the flag means "present", even when the value was refused and left
    // unset; for the alias and the switch it means "present and of the right type".
    bool hasAlias = false, hasDecimals = false, hasDigits = false, hasEnableMinMax = false, hasUserMin = false,
         hasUserMax = false;
};

// A count of decimals or digits, kept in 8 bits: a whole number from 0 to
// 127, or -1 or 255 for none. Anything else is refused (logged when only
// reading), never kept wrapped: 258 is not 2, nor 200 -56.
int8_t readCount(const Json::Value& json, const char* member, std::string* refused)
{
    const Json::Value& v = json[member];
    // isInt64() also accepts a real without a fraction, so 3.0 is read as 3 while 2.5 falls
    // through to the refusal.
    if (v.isInt64() && v.asInt64() >= -1 && v.asInt64() <= 127)
        return int8_t(v.asInt64());
    // 255 is -1 seen as an unsigned byte, hence the same "none".
    if (v.isInt64() && v.asInt64() == 255)
        return -1;
    // Only selects the wording: 200 is whole but out of range, 2.5 is not whole. isNumeric() is
    // tested first because asDouble() throws on a text.
    const bool whole = v.isNumeric() && std::trunc(v.asDouble()) == v.asDouble();
    ignored(v, member, whole ? "a whole number from 0 to 127 (-1 or 255 for none)" : "a whole number", refused);
    return -1;
}

float readLimit(const Json::Value& json, const char* member, float unset, std::string* refused)
{
    const Json::Value& v = json[member];
    if (!v.isNumeric()) {
        ignored(v, member, "a number", refused);
        return unset;
    }
    // Beyond the float range the limit would be infinite, the same as unset.
    if (std::fabs(v.asDouble()) > double(std::numeric_limits<float>::max())) {
        // For example 1e39, above the largest float of about 3.4e38.
        ignored(v, member, "within the single-precision range", refused);
        return unset;
    }
    return v.asFloat();
}

void readMembers(const Json::Value& json, Read& r, std::string* refused)
{
    // Anything but an object yields no values and no refusal; jsoncpp's isMember() must not be
    // called on a text or a number.
    if (!json.isObject())
        return;
    if (json.isMember("alias")) {
        if (json["alias"].isString()) {
            r.alias = json["alias"].asString();
            r.hasAlias = true;
        } else {
            ignored(json["alias"], "alias", "a text", refused);
        }
    }
    // "decimalsDisplay" wins; "decimals" is still checked when both are given.
    if ((r.hasDecimals = json.isMember("decimalsDisplay")))
        r.decimals = readCount(json, "decimalsDisplay", refused);
    // With "decimalsDisplay" 2 and "decimals" 3 the result is 2. A refused "decimalsDisplay" still
    // wins: the result is then -1, not the value of "decimals".
    if (json.isMember("decimals")) {
        const int8_t decimals = readCount(json, "decimals", refused);
        if (!r.hasDecimals) {
            r.decimals = decimals;
            r.hasDecimals = true;
        }
    }
    if ((r.hasDigits = json.isMember("digits")))
        r.digits = readCount(json, "digits", refused);
    if (json.isMember("enableMinMax")) {
        const Json::Value& v = json["enableMinMax"];
        // Only a Boolean: a number is not taken for true or false.
        if (v.isBool()) {
            r.enableMinMax = v.asBool();
            r.hasEnableMinMax = true;
        } else {
            ignored(v, "enableMinMax", "a boolean", refused);
        }
    }
    if ((r.hasUserMin = json.isMember("userMin")))
        r.userMin = readLimit(json, "userMin", UNSET_MIN, refused);
    if ((r.hasUserMax = json.isMember("userMax")))
        r.userMax = readLimit(json, "userMax", UNSET_MAX, refused);
}

} // namespace

ValuePersistentInfo::ValuePersistentInfo()
{
    MutexAttr::pthread_mutex_robust_init(&m_infoMutex);
    // No lock is needed here, as no other thread can know the object yet. This gives the atomics
    // their first values, which the delegating constructors build on.
    resetLocked();
}

std::string SettingsRefusal::displaySettings(const Json::Value& json)
{
    Read r;
    std::string refused;
    readMembers(json, r, &refused);
    return refused;
}

ValuePersistentInfo::ValuePersistentInfo(const Json::Value& json) : ValuePersistentInfo()
{
    Read r;
    // "min" and "max" are not among the members read, so the recorded extrema start unset.
    readMembers(json, r, nullptr);
    if (r.hasAlias)
        m_alias = r.alias;
    if (r.hasDecimals)
        m_nbDecDisplay = r.decimals;
    if (r.hasDigits)
        m_nbDigits = r.digits;
    if (r.hasEnableMinMax)
        m_enableMinMax = r.enableMinMax;
    if (r.hasUserMin)
        m_userMin = r.userMin;
    if (r.hasUserMax)
        m_userMax = r.userMax;
}

ValuePersistentInfo::ValuePersistentInfo(const ValuePersistentInfo& other) : ValuePersistentInfo()
{
    copy(other);
}

ValuePersistentInfo& ValuePersistentInfo::operator=(const ValuePersistentInfo& other)
{
    copy(other);
    return *this;
}

ValuePersistentInfo::~ValuePersistentInfo() { pthread_mutex_destroy(&m_infoMutex); }

void ValuePersistentInfo::copy(const ValuePersistentInfo& other)
{
    if (&other == this)
        return;
    // Read the other's alias under its own lock first: never two info locks at once.
    std::string alias = other.getAlias();
    // Declared after `alias`, so the mutex is released before the old text, swapped into `alias`,
    // is freed.
    MutexLock lock(m_infoMutex);
    m_alias.swap(alias);
    copyLocked(other, true);
}

void ValuePersistentInfo::update(const ValuePersistentInfo& other)
{
    if (&other == this)
        return;
    std::string alias = other.getAlias();
    MutexLock lock(m_infoMutex);
    m_alias.swap(alias);
    copyLocked(other, false);
}

// The caller holds this object's mutex, not the other's. Each field is read atomically, but if
// another thread is changing `other` the copy may mix old and new fields.
void ValuePersistentInfo::copyLocked(const ValuePersistentInfo& other, bool withExtrema)
{
    m_nbDecDisplay = other.getDecimalsDisplay();
    m_nbDigits = other.getNbDigits();
    m_enableMinMax = other.minMaxEnabled();
    if (withExtrema) {
        m_min = other.getMin();
        m_max = other.getMax();
    }
    m_userMin = other.getUserMin();
    m_userMax = other.getUserMax();
}

void ValuePersistentInfo::reset()
{
    MutexLock lock(m_infoMutex);
    resetLocked();
}

void ValuePersistentInfo::resetLocked()
{
    m_alias.clear();
    m_nbDecDisplay = -1;
    m_nbDigits = -1;
    m_enableMinMax = false;
    m_min = UNSET_MIN;
    m_max = UNSET_MAX;
    m_userMin = UNSET_MIN;
    m_userMax = UNSET_MAX;
}

std::string ValuePersistentInfo::getAlias() const
{
    MutexLock lock(m_infoMutex);
    return m_alias;
}

void ValuePersistentInfo::setAlias(const std::string& alias)
{
    MutexLock lock(m_infoMutex);
    m_alias = alias;
}

Json::Value ValuePersistentInfo::toJson() const
{
    Json::Value json(Json::objectValue);
    MutexLock lock(m_infoMutex);
    // Unset fields are left out, which the JSON constructor reads back as unset; infinity has no
    // JSON form anyway. Zero decimals is a real choice and is written.
    if (!m_alias.empty())
        json["alias"] = m_alias;
    if (m_nbDecDisplay != -1)
        json["decimalsDisplay"] = int(m_nbDecDisplay);
    if (m_nbDigits != -1)
        json["digits"] = int(m_nbDigits);
    json["enableMinMax"] = bool(m_enableMinMax);
    if (isMinSet(m_min))
        json["min"] = double(m_min);
    if (isMaxSet(m_max))
        json["max"] = double(m_max);
    if (isMinSet(m_userMin))
        json["userMin"] = double(m_userMin);
    if (isMaxSet(m_userMax))
        json["userMax"] = double(m_userMax);
    return json;
}

Json::Value toJson(const ValuePersistentInfos& infos)
{
    Json::Value json(Json::objectValue);
    // Each entry is locked only for its own conversion. The map itself is not locked, so the
    // caller must keep it from changing meanwhile.
    for (const auto& entry : infos)
        json[entry.first] = entry.second.toJson();
    return json;
}

std::ostream& operator<<(std::ostream& os, const ValuePersistentInfo& info)
{
    return os << Json::StyledWriter().write(info.toJson());
}

std::ostream& operator<<(std::ostream& os, const ValuePersistentInfos& infos)
{
    return os << Json::StyledWriter().write(toJson(infos));
}
