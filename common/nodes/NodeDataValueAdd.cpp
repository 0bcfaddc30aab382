/*
 * Keeps the extrema, the alarm and warning latches and the change marks that go with one value. A
 * check compares the value with its thresholds, sets a latch under a process-wide mutex, and after
 * unlocking raises the parent group's flag, marks a description change and writes to the alarm
 * log. An acknowledgement runs the other way and clears a latch once the value is back inside its
 * threshold. The bitfields, the log and the latch mutex are shared by the whole process, and
 * checks do nothing until they have been switched on.
 */
#include "nodes/NodeDataValueAdd.h"

#include "Decimals.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "utils/Bitfield.h"
#include "utils/Utils.h"
#include "utils/system/DevicePath.h"
#include "utils/system/MutexAttr.h"

#include <cstdio>
#include <iomanip>
#include <json/json.h>
#include <limits>
#include <sstream>

namespace {

constexpr float FLOAT_MAX = 3.4028235e38f;
// Tested after a line has been written, so the file can pass this size by the length of that last
// line before it is rolled over.
constexpr long ALARM_LOG_MAX_BYTES = 524288;

// The two change bitfields, one bit per variable identifier. Every value
// write of every node marks one, so they take no lock.
struct ChangeFields {
    ChangeMarks vars{NodeDataValueAdd::CHANGE_FIELD_BITS};
    ChangeMarks values{NodeDataValueAdd::CHANGE_FIELD_BITS};
};

ChangeFields& changeFields()
{
    static ChangeFields* fields = new ChangeFields; // lives as long as the process
    return *fields;
}

// The alarm log, opened by the first extras made and kept open.
struct AlarmLog {
    pthread_mutex_t mutex;
    FILE* file = nullptr;
    std::string path;
    AlarmLog()
    {
        MutexAttr::pthread_mutex_robust_init(&mutex);
        open();
    }
    // Does not close a file that is already open, so the caller must do that first. If opening
    // fails, file stays null and alarm lines are dropped until a later open succeeds.
    void open()
    {
        path = DevicePath::get("/var/log/Alarms.log");
        file = DevicePath::openLog(path, "a");
        if (file) {
            std::string line = dateText() + " ------------------------- CORVANE START ----------------------------\n";
            fputs(line.c_str(), file);
            fflush(file);
        }
    }
    static std::string dateText()
    {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        char date[Utils::DATE_STRING_SIZE];
        Utils::getDateStringFromTimeSpec(&now, date, ' ', true, true, true);
        return date;
    }
};

AlarmLog& alarmLog()
{
    // Never deleted, so an alarm raised while the process exits still finds the log and its mutex.
    // The static local also makes concurrent first callers share one instance.
    static AlarmLog* log = new AlarmLog;
    return *log;
}

// Serialises latch, group flag and counter updates between checks and
// acknowledgements of every value.
pthread_mutex_t& alarmStateMutex()
{
    static pthread_mutex_t* m = [] {
        auto* mutex = new pthread_mutex_t;
        MutexAttr::pthread_mutex_robust_init(mutex);
        return mutex;
    }();
    return *m;
}

std::atomic<bool> g_alarmChecksEnabled{false};

} // namespace

NodeDataValueAdd::NodeDataValueAdd(NodeDataValue* owner) : m_pOwner(owner)
{
    changeFields();
    m_pathAlarmFile = alarmLog().path;
}

NodeDataValueAdd::~NodeDataValueAdd() = default;

int8_t NodeDataValueAdd::getDecimalsDisplay(bool withDefault) const
{
    int8_t own = m_valuePersistentInfo.getDecimalsDisplay();
    // -1 means "not set" here and for the device, while 0 is a real choice. Own -1 with device 2
    // gives 2; own 0 with device 2 gives 0.
    if (own != -1)
        return own;
    int8_t device = getDevicePreferedDecimals();
    if (device != -1)
        return device;
    return withDefault ? int8_t(Decimals::getDefaultDecDisplay()) : int8_t(-1);
}

void NodeDataValueAdd::setValuePersistentInfo(const ValuePersistentInfo& info)
{
    m_valuePersistentInfo = info;
    notifyVarChanged();
}

void NodeDataValueAdd::updateValuePersistentInfo(const ValuePersistentInfo& info)
{
    m_valuePersistentInfo.update(info);
    notifyVarChanged();
}

// ---- Extrema ---------------------------------------------------------------

void NodeDataValueAdd::updateExtrema(float x)
{
    if (!m_valuePersistentInfo.minMaxEnabled() || x != x)
        return;
    // Two separate tests rather than an else, because the first value after an empty range must
    // set both ends: with max at -infinity and min at +infinity, a 5 becomes both.
    if (x > m_valuePersistentInfo.getMax())
        m_valuePersistentInfo.setMax(x);
    if (x < m_valuePersistentInfo.getMin())
        m_valuePersistentInfo.setMin(x);
}

bool NodeDataValueAdd::valueAsFloat(float& x) const
{
    // Leaves x untouched when it returns false, so callers must test the result before reading x.
    switch (m_pOwner->type()) {
    case DataValue::Boolean: x = m_pOwner->asBoolean() ? 1.f : 0.f; return true;
    case DataValue::Integer:
    case DataValue::Float:
    case DataValue::Double: x = m_pOwner->asFloat(); return true;
    default: return false;
    }
}

void NodeDataValueAdd::resetAndNotifyExtrema()
{
    if (!m_pOwner->isScalar())
        return;
    // Min at +infinity and max at -infinity form an empty range, which the next recorded number
    // replaces at both ends.
    m_valuePersistentInfo.setMin(std::numeric_limits<float>::infinity());
    m_valuePersistentInfo.setMax(-std::numeric_limits<float>::infinity());
    if (m_valuePersistentInfo.minMaxEnabled()) {
        float x = m_pOwner->asFloat();
        // Starts the new range at the current value. NaN fails both comparisons and leaves the
        // range empty; -infinity cannot become the max nor +infinity the min, as those are the
        // empty marks.
        if (x >= -FLOAT_MAX)
            m_valuePersistentInfo.setMax(x);
        if (x <= FLOAT_MAX)
            m_valuePersistentInfo.setMin(x);
    }
    notifyVarChanged();
}

bool NodeDataValueAdd::getExtrema(Json::Value& jsonV) const
{
    if (!m_valuePersistentInfo.minMaxEnabled() || !m_pOwner->isScalar())
        return false;
    int d = getDecimalsDisplay(true);
    bool written = false;
    auto text = [d](float x) {
        std::ostringstream os;
        // Fixed notation keeps trailing zeros: 2.5 with two decimals gives "2.50". A negative
        // count is treated as 0.
        os << std::fixed << std::setprecision(d < 0 ? 0 : d) << x;
        return os.str();
    };
    float mn = m_valuePersistentInfo.getMin();
    float mx = m_valuePersistentInfo.getMax();
    if (ValuePersistentInfo::isMinSet(mn)) {
        jsonV["min"] = text(mn);
        written = true;
    }
    if (ValuePersistentInfo::isMaxSet(mx)) {
        jsonV["max"] = text(mx);
        written = true;
    }
    return written;
}

// ---- Change marks ----------------------------------------------------------

void NodeDataValueAdd::notifyVarChanged()
{
    if (isLiveData())
        changeFields().vars.set(m_pOwner->getVarId());
}

void NodeDataValueAdd::notifyValueChanged()
{
    if (isLiveData())
        changeFields().values.set(m_pOwner->getVarId());
}

void NodeDataValueAdd::getAndResetVarsBF(Bitfield& ret)
{
    changeFields().vars.takeAndReset(ret);
}

void NodeDataValueAdd::getAndResetValuesBF(Bitfield& ret)
{
    changeFields().values.takeAndReset(ret);
}

// ---- Alarms ----------------------------------------------------------------

void NodeDataValueAdd::setAlarmChecksEnabled(bool enabled) { g_alarmChecksEnabled.store(enabled); }
bool NodeDataValueAdd::alarmChecksEnabled() { return g_alarmChecksEnabled.load(); }

void NodeDataValueAdd::reopenAlarmLog()
{
    AlarmLog& log = alarmLog();
    // Held across both close and open, so no logging thread can write to a FILE that has just been
    // closed.
    MutexLock lock(log.mutex);
    if (log.file)
        fclose(log.file);
    log.open();
}

void NodeDataValueAdd::setAlarmInfo(const AlarmInfo& info)
{
    m_alarmInfo = info;
    m_valuePersistentInfo.enableMinMax(true);
}

bool NodeDataValueAdd::checkAlarm() const
{
    float x;
    if (!m_alarmInfo.hasThreshold() || !valueAsFloat(x))
        return false;
    // Only compares and changes no latch, which lets ackLatch use the same test to refuse an early
    // acknowledgement.
    return m_alarmInfo.isBelowLowAlarm(x) || m_alarmInfo.isAboveHighAlarm(x);
}

bool NodeDataValueAdd::checkWarning() const
{
    float x;
    if (!m_alarmInfo.hasThreshold() || !valueAsFloat(x))
        return false;
    return m_alarmInfo.isBelowLowWarning(x) || m_alarmInfo.isAboveHighWarning(x);
}

void NodeDataValueAdd::checkAlarms()
{
    if (!alarmChecksEnabled())
        return;
    if (!m_alarmInfo.isEnabled()) {
        m_isOnAlarm = false;
        m_isOnWarning = false;
        return;
    }
    // Most values have no thresholds: nothing can latch, and nothing latched
    // waits for an automatic acknowledgement. Such writes skip the shared
    // latch lock.
    if (!m_isOnAlarm.load(std::memory_order_acquire) && !m_isOnWarning.load(std::memory_order_acquire) &&
        !m_alarmInfo.hasThreshold())
        return;
    bool alarmHit = checkAlarm();
    bool warningHit = checkWarning();
    bool autoAck = m_alarmInfo.isAutoAck();
    bool newAlarm = false, newWarning = false, ack = false;
    {
        MutexLock lock(alarmStateMutex());
        // Only the step from clear to latched counts as new. With a high alarm at 10 and automatic
        // acknowledgement, the values 9, 11, 12, 9 notify once at 11, stay silent at 12 and
        // acknowledge at the last 9. Without it, the latch stays set after the value returns.
        if (alarmHit) {
            if (!m_isOnAlarm)
                newAlarm = true;
            m_isOnAlarm = true;
        } else if (m_isOnAlarm && autoAck) {
            ack = true;
        }
        if (warningHit) {
            if (!m_isOnWarning)
                newWarning = true;
            m_isOnWarning = true;
        } else if (m_isOnWarning && autoAck) {
            ack = true;
        }
    }
    AlarmInfo::SEVERITY severity = m_alarmInfo.getSeverity();
    // The local flags carry the decisions out of the locked block, because notifyLatch and
    // ackLatch lock the same mutex themselves.
    if (newAlarm)
        notifyAlarm(severity);
    if (newWarning)
        notifyWarning(severity);
    // Tries both latches although one may still be justified; ackLatch sorts them out. With a high
    // alarm at 10 and a high warning at 8, a fall from 12 to 9 clears the alarm and keeps the
    // warning.
    if (ack)
        ackAlarmAndWarning(nullptr);
}

void NodeDataValueAdd::notifyLatch(bool alarm, AlarmInfo::SEVERITY severity)
{
    if (NodeData* group = m_pOwner->getParent()) {
        // Covers the group update only, so the slower file write below does not hold up checks of
        // other values. A value without a parent is still marked and logged.
        MutexLock lock(alarmStateMutex());
        if (alarm)
            group->setAlarm(severity);
        else
            group->setWarning(severity);
    }
    notifyVarChanged();
    std::string msg = (alarm ? "ALARM: " : "WARNING: ") + m_pOwner->getName() + " = " + m_pOwner->toString();
    Log << msg << std::endl;
    logAlarmToFile(msg);
}

void NodeDataValueAdd::notifyAlarm(AlarmInfo::SEVERITY severity) { notifyLatch(true, severity); }
void NodeDataValueAdd::notifyWarning(AlarmInfo::SEVERITY severity) { notifyLatch(false, severity); }

bool NodeDataValueAdd::ackLatch(bool alarm)
{
    std::atomic<bool>& latch = alarm ? m_isOnAlarm : m_isOnWarning;
    {
        // Test, clearing and group update form one locked step. Of two simultaneous
        // acknowledgements, the second finds the latch clear and returns false, so the group is
        // acknowledged once per latch.
        MutexLock lock(alarmStateMutex());
        if (!latch)
            return false;
        if (alarm ? checkAlarm() : checkWarning())
            return false; // still beyond the threshold
        latch = false;
        if (NodeData* group = m_pOwner->getParent()) {
            if (alarm)
                group->ackAlarm(m_pOwner, m_alarmInfo.getSeverity());
            else
                group->ackWarning(m_pOwner, m_alarmInfo.getSeverity());
        }
    }
    Log << (alarm ? "ACK alarm on " : "ACK warning on ") << m_pOwner->getName() << std::endl;
    notifyVarChanged();
    return true;
}

bool NodeDataValueAdd::ackAlarm() { return ackLatch(true); }
bool NodeDataValueAdd::ackWarning() { return ackLatch(false); }

void NodeDataValueAdd::ackAlarmAndWarning(bool* res)
{
    bool a = ackAlarm();
    bool w = ackWarning();
    // res may be null; otherwise it must have room for two results, alarm first and then warning.
    if (res) {
        res[0] = a;
        res[1] = w;
    }
}

void NodeDataValueAdd::onDisableOrDeleteAlarm()
{
    MutexLock lock(alarmStateMutex());
    NodeData* group = m_pOwner->getParent();
    // Clears the latches without testing the thresholds, unlike ackLatch. Call it before the alarm
    // settings are reset or replaced, since the group must be acknowledged with the severity it
    // was raised with.
    AlarmInfo::SEVERITY severity = m_alarmInfo.getSeverity();
    if (m_isOnAlarm) {
        m_isOnAlarm = false;
        if (group)
            group->ackAlarm(m_pOwner, severity);
    }
    if (m_isOnWarning) {
        m_isOnWarning = false;
        if (group)
            group->ackWarning(m_pOwner, severity);
    }
}

void NodeDataValueAdd::logAlarmToFile(const std::string& msg)
{
    std::string line = AlarmLog::dateText() + " " + msg + "\n";
    AlarmLog& log = alarmLog();
    MutexLock lock(log.mutex);
    if (!log.file)
        return;
    fputs(line.c_str(), log.file);
    // Flushed after each line, so the alarm does not sit in the process's buffer if the program
    // dies.
    fflush(log.file);
    if (ftell(log.file) > ALARM_LOG_MAX_BYTES) {
        fclose(log.file);
        // Swaps the four characters of ".log" for the new ending, so Alarms.log becomes
        // Alarms_1.log. The rename replaces an earlier Alarms_1.log, so one old file is kept.
        std::string old = log.path.substr(0, log.path.size() - 4) + "_1.log";
        rename(log.path.c_str(), old.c_str());
        // If this fails, file becomes null and the test above drops later lines.
        log.file = DevicePath::openLog(log.path, "w");
    }
}
