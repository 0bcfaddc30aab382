/*
 * Holds named, typed values that belong to a node and can be changed while it runs: booleans,
 * integers, floats, strings and float tables, the scalars with limits and a step or with a pick
 * list. A constructor sets the default, then finishConstruction() puts a saved value over it. A
 * write checks and changes `v` under the value's own mutex, and after releasing it marks the
 * value's id in a shared bit field and hands the node's values to the configuration. Readers take
 * the same mutex, and the text and JSON forms at the end are built from the locked value.
 */
#include "nodes/UcDataValue.h"

#include "Configuration.h"
#include "ThreadPeon.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/Deployer.h"
#include "nodes/UcDataValueHolder.h"
#include "utils/Bitfield.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

// The next free id, shared by all values. It stops at MAX_UC_VALUES and goes back to 0 in
// resetIds().
std::atomic<UcDataValueId> UcDataValue::UcDataValueIdIndex{0};

namespace {

constexpr size_t TABLE_CAPACITY = UcDataValue::MAX_TABLE_CELLS;

// One bit per value id, set when that value changed since the last getAndResetUCVarsBF(). Use it
// under m_UCVarChangedFieldMutex.
Bitfield& changedField()
{
    static Bitfield field(UcDataValue::MAX_UC_VALUES);
    return field;
}
// Set up on first use through changedFieldOnce, so code that locks this mutex has to call
// pthread_once() first.
pthread_mutex_t m_UCVarChangedFieldMutex;
pthread_once_t changedFieldOnce = PTHREAD_ONCE_INIT;
void initChangedFieldMutex()
{
    MutexAttr::pthread_mutex_robust_init(&m_UCVarChangedFieldMutex);
}

void* saveJob(void*)
{
    Configuration::save(nullptr);
    return nullptr;
}

// Clears the whole field, then copies at most MAX_LABEL_LEN bytes, which leaves at least one zero
// at the end. `src` needs no terminator if that many bytes can be read from it.
void copyLabel(char* dest, const char* src)
{
    size_t n = strnlen(src, PredefValue::MAX_LABEL_LEN);
    memset(dest, 0, PredefValue::MAX_LABEL_LEN + 1);
    memcpy(dest, src, n);
}

// x rounded to `decimals` decimals, half away from zero.
double roundToDecimals(float x, uint8_t decimals)
{
    // Working in double removes the noise of single precision from the JSON: 0.1f is about
    // 0.1000000015, and with one decimal this gives round(1.000000015) / 10 = 0.1.
    double p = std::pow(10.0, double(decimals));
    return std::round(double(x) * p) / p;
}

void skipBlanks(const char*& p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
}

} // namespace

// ---- Pick lists ---------------------------------------------------------------

PredefValues::PredefValues() : type(DataValue::Integer), nbPv(0)
{
    memset(pv, 0, sizeof(pv));
}

bool PredefValues::add(const std::string& label, int32_t value)
{
    // Entries fill slots 0 to nbPv - 1 without gaps; a full list is left as it was. `type`
    // describes the whole list, so one list should be filled through one overload only.
    if (nbPv >= MAX_PREDEF_VALUES)
        return false;
    type = DataValue::Integer;
    copyLabel(pv[nbPv].label, label.c_str());
    // Entries are later copied as whole unions, so the bytes beyond the 4 of the number are given
    // a defined value too.
    memset(&pv[nbPv].v, 0, sizeof(ValueUnion));
    pv[nbPv].v.i = value;
    ++nbPv;
    return true;
}

bool PredefValues::add(const std::string& label, float value)
{
    if (nbPv >= MAX_PREDEF_VALUES)
        return false;
    type = DataValue::Float;
    copyLabel(pv[nbPv].label, label.c_str());
    memset(&pv[nbPv].v, 0, sizeof(ValueUnion));
    pv[nbPv].v.f = value;
    ++nbPv;
    return true;
}

// ---- Construction ---------------------------------------------------------------

UcDataValue::UcDataValue(const std::string& name, UcDataValueHolder* parent, DataType type, bool save)
    : DataValue(type), m_pParent(parent), m_id(INVALID_ID), m_name(name), m_save(save)
{
    MutexAttr::pthread_mutex_robust_init(&m_ucDataMutex);
    pthread_once(&changedFieldOnce, initChangedFieldMutex);

    // Claims an id without letting the counter pass MAX_UC_VALUES, which a plain increment could
    // do when several threads create values at once. A failed exchange reloads `next` and the
    // limit is tested again. Once the ids run out, the value keeps INVALID_ID.
    UcDataValueId next = UcDataValueIdIndex.load();
    while (next < MAX_UC_VALUES && !UcDataValueIdIndex.compare_exchange_weak(next, UcDataValueId(next + 1))) {
    }
    if (next < MAX_UC_VALUES)
        m_id = next;
    else
        Log << "ERROR: Overall maximum number of UC variables reached" << std::endl;

    memset(&m_min, 0, sizeof(ValueUnion));
    memset(&m_max, 0, sizeof(ValueUnion));
    memset(&m_step, 0, sizeof(ValueUnion));
    memset(&m_initial, 0, sizeof(ValueUnion));
    // For a table this also makes the pointer null, so the destructor's delete[] is harmless if
    // initTable() has not run.
    memset(&v, 0, sizeof(ValueUnion));
}

UcDataValue::~UcDataValue()
{
    // The holder and the index let go of the value first, while its table and mutex still exist.
    if (m_pParent)
        m_pParent->forget(this);
    UcDataValueHolder::unindex(this);
    if (type() == FloatTable)
        delete[] v.floatTable;
    pthread_mutex_destroy(&m_ucDataMutex);
}

void UcDataValue::initBoolean(bool initial)
{
    m_initial.b = initial;
    v.b = initial;
}

void UcDataValue::initScalar(int32_t initial, int32_t min, int32_t max, int32_t step, const PredefValues& list)
{
    m_min.i = min;
    m_max.i = max;
    m_step.i = step;
    m_initial.i = initial;
    copyPredefLocked(list);
    // With a pick list the default goes through setVal() and lands on an entry: 12 with entries 10
    // and 20 becomes 10, if the list has no fallback. Without one the default is stored as given,
    // with no check against the limits or the step.
    if (m_pdv.nbPv > 0) {
        m_usePdv = true;
        setVal(int(initial));
    } else {
        v.i = initial;
    }
}

void UcDataValue::initScalar(uint8_t decimals, float initial, float min, float max, float step,
                             const PredefValues& list)
{
    // Must be set before setVal() below, whose float comparisons depend on the number of decimals.
    m_decimals = decimals;
    m_min.f = min;
    m_max.f = max;
    m_step.f = step;
    m_initial.f = initial;
    copyPredefLocked(list);
    if (m_pdv.nbPv > 0) {
        m_usePdv = true;
        setVal(initial);
    } else {
        v.f = initial;
    }
}

void UcDataValue::copyText(char (&field)[MAX_STRING_LEN + 1], const std::string& text)
{
    // strnlen() may count one byte more than MAX_STRING_LEN, enough to show that the text is too
    // long and has to be cut. The rest of the field is zeroed, so the result is terminated.
    const size_t n = Utils::utf8PrefixLength(text.c_str(), strnlen(text.c_str(), sizeof field), MAX_STRING_LEN);
    memcpy(field, text.data(), n);
    memset(field + n, 0, sizeof field - n);
}

void UcDataValue::initString(const std::string& initial)
{
    copyText(m_initial.s, initial);
    memcpy(v.s, m_initial.s, sizeof(v.s));
}

void UcDataValue::initTable(const float* initial, uint8_t rows, uint8_t columns)
{
    // The buffer has full capacity whatever the first size, because later writes copy
    // TABLE_CAPACITY cells into it and change only the two lengths.
    v.floatTable = new float[TABLE_CAPACITY]();
    // The columns are limited first, since the number of rows that fit depends on them.
    columns = columns < MAX_TABLE_DIM ? columns : MAX_TABLE_DIM;
    rows = uint8_t(NodeDataValue::fittingRows(rows, columns));
    if (initial && rows * columns > 0)
        memcpy(v.floatTable, initial, sizeof(float) * rows * columns);
    // The main length is kept at 1 or more; an empty table is held as 1 x 0, which tableText()
    // writes as [[]].
    m_arrayMainLen = rows == 0 ? 1 : rows;
    m_arraySecondLen = columns;
}

void UcDataValue::finishConstruction()
{
    // Lets a saved value replace the default. Integers and floats go through setVal(), so the
    // present declaration still applies: a saved 80 is refused when the maximum is now 50, and the
    // default stays. The other types are copied as they are.
    if (m_save && m_pParent) {
        ValueUnion saved;
        memset(&saved, 0, sizeof(saved));
        switch (type()) {
        case Boolean:
            if (m_pParent->getUcValue(m_name, Boolean, &saved, nullptr, nullptr))
                v.b = saved.b;
            break;
        case Integer:
            if (m_pParent->getUcValue(m_name, Integer, &saved, nullptr, nullptr))
                setVal(int(saved.i));
            break;
        case Float:
            if (m_pParent->getUcValue(m_name, Float, &saved, nullptr, nullptr))
                setVal(saved.f);
            break;
        case String:
            if (m_pParent->getUcValue(m_name, String, &saved, nullptr, nullptr))
                memcpy(v.s, saved.s, sizeof(v.s));
            break;
        case FloatTable: {
            // getUcValue() is given this local buffer to fill, so the value's own table is touched
            // only when a saved one was found.
            float table[TABLE_CAPACITY] = {};
            saved.floatTable = table;
            uint8_t rows = 0, columns = 0;
            if (m_pParent->getUcValue(m_name, FloatTable, &saved, &rows, &columns)) {
                memcpy(v.floatTable, table, sizeof(table));
                m_arrayMainLen = rows == 0 ? 1 : rows;
                m_arraySecondLen = columns;
            }
            break;
        }
        default:
            break;
        }
    }
    // Cleared only now, so that the setVal() calls above do not make persist() write back what was
    // just read. The notification that follows reports the new value, whether default or saved.
    m_constructing = false;
    notifyChanged();
}

// The concrete classes differ in their type and init call. The init call has to come first:
// finishConstruction() needs the limits, the pick list or the table buffer in place before it
// applies a saved value.
BooleanUcDataValue::BooleanUcDataValue(const std::string& name, UcDataValueHolder* parent, bool initial, bool save)
    : UcDataValue(name, parent, Boolean, save)
{
    initBoolean(initial);
    finishConstruction();
}

ScalarUcDataValue::ScalarUcDataValue(const std::string& name, UcDataValueHolder* parent, bool save, int32_t initial,
                                     int32_t min, int32_t max, int32_t step, const PredefValues& list)
    : UcDataValue(name, parent, Integer, save)
{
    initScalar(initial, min, max, step, list);
    finishConstruction();
}

ScalarUcDataValue::ScalarUcDataValue(const std::string& name, UcDataValueHolder* parent, bool save,
                                     uint8_t decimals, float initial, float min, float max, float step,
                                     const PredefValues& list)
    : UcDataValue(name, parent, Float, save)
{
    initScalar(decimals, initial, min, max, step, list);
    finishConstruction();
}

StringUcDataValue::StringUcDataValue(const std::string& name, UcDataValueHolder* parent, const std::string& initial,
                                     bool save)
    : UcDataValue(name, parent, String, save)
{
    initString(initial);
    finishConstruction();
}

TableUcDataValue::TableUcDataValue(const std::string& name, UcDataValueHolder* parent, bool save,
                                   const float* initial, uint8_t rows, uint8_t columns)
    : UcDataValue(name, parent, FloatTable, save)
{
    initTable(initial, rows, columns);
    finishConstruction();
}

// ---- Helpers ---------------------------------------------------------------------

void UcDataValue::copyPredefLocked(const PredefValues& list)
{
    // Starting from an empty list clears the slots past the new count. The entries are read later
    // by the type of the value, not by `type` of the list, so the list must be of the same kind as
    // the value.
    m_pdv = PredefValues();
    m_pdv.type = list.type;
    m_pdv.fallback = list.fallback;
    m_pdv.nbPv = list.nbPv < PredefValues::MAX_PREDEF_VALUES ? list.nbPv : PredefValues::MAX_PREDEF_VALUES;
    for (uint8_t k = 0; k < m_pdv.nbPv; ++k) {
        m_pdv.pv[k].v = list.pv[k].v;
        // A label in the caller's list may fill its field without a terminator, so it is closed in
        // a local copy first.
        char label[PredefValue::MAX_LABEL_LEN + 1];
        memcpy(label, list.pv[k].label, PredefValue::MAX_LABEL_LEN);
        label[PredefValue::MAX_LABEL_LEN] = '\0';
        copyLabel(m_pdv.pv[k].label, label);
    }
}

bool UcDataValue::equalsLocked(float a, float b) const
{
    return MathUtils::float_equals(a, b, m_decimals);
}

// Index of the entry nearest to `request` (the earlier one on a tie), or the
// list's fallback entry when it has one and no entry equals the request; -1
// for an empty list.
int UcDataValue::nearestPredefLocked(float request) const
{
    // Entries 10, 20, 40 and a request of 30: the differences are 20, 10 and 10, and the strict
    // comparison keeps index 1, value 20. With fallback 0 the result is index 0, because no entry
    // equals 30.
    int best = -1;
    float bestDiff = 0.0f;
    for (int k = 0; k < m_pdv.nbPv; ++k) {
        float entry = type() == Integer ? float(m_pdv.pv[k].v.i) : m_pdv.pv[k].v.f;
        float diff = std::fabs(entry - request);
        if (best < 0 || diff < bestDiff) {
            best = k;
            bestDiff = diff;
        }
    }
    // A fallback outside the list, such as a negative one, counts as none. The match must be exact
    // here; the tolerance of equalsLocked() is not used.
    if (best >= 0 && bestDiff != 0.0f && m_pdv.fallback >= 0 && m_pdv.fallback < m_pdv.nbPv)
        return m_pdv.fallback;
    return best;
}

// Whether the current value is an entry of the list, and which (the first).
bool UcDataValue::isCurrentPredefLocked(int* index) const
{
    // Integers must match exactly, floats at the value's number of decimals. `index` is written
    // only when an entry is found.
    for (int k = 0; k < m_pdv.nbPv; ++k) {
        bool same = type() == Integer ? m_pdv.pv[k].v.i == v.i : equalsLocked(m_pdv.pv[k].v.f, v.f);
        if (same) {
            *index = k;
            return true;
        }
    }
    return false;
}

void UcDataValue::notifyChanged() const
{
    // A value that got no id has no bit to set, so its changes go unreported here. Writers call
    // this after releasing the value's mutex, which keeps the two locks from being nested.
    if (m_id >= MAX_UC_VALUES)
        return;
    pthread_once(&changedFieldOnce, initChangedFieldMutex);
    MutexLock lock(m_UCVarChangedFieldMutex);
    changedField().set(m_id);
}

void UcDataValue::getAndResetUCVarsBF(Bitfield& out)
{
    pthread_once(&changedFieldOnce, initChangedFieldMutex);
    MutexLock lock(m_UCVarChangedFieldMutex);
    // Copying and clearing under one lock means a change made meanwhile lands in the next result
    // instead of being lost. The bits are handed out once: a second reader would miss what the
    // first took.
    out = changedField();
    changedField().reset();
}

UcDataValueId UcDataValue::getNbUcVariables()
{
    return UcDataValueIdIndex.load();
}

void UcDataValue::resetIds()
{
    // Pending bits belong to the old numbering and would be credited to new values with the same
    // ids. Values still alive keep their ids, so call this once the old ones are gone.
    Bitfield dropped(MAX_UC_VALUES);
    getAndResetUCVarsBF(dropped);
    UcDataValueIdIndex = 0;
}

// Writes the node's whole array into the configuration and queues the save.
// Called without the value's mutex.
void UcDataValue::persist(const char* sender)
{
    if (!m_save || !m_pParent || m_constructing)
        return;
    // In these two states a write changes the value in memory but not the configuration.
    Deployer::DeployStatus status = Deployer::getStatus();
    if (status == Deployer::IDLE || status == Deployer::DEPLOYING)
        return;
    // The configuration in memory is updated at once, on the caller's thread; only the save is
    // deferred.
    Configuration::updateConfOf(m_pParent->getName(), Configuration::UCDATA_FIELD_NAME,
                                m_pParent->getUcNodeDatJsonForConf());
    if (!ThreadPeon::push(sender, "Configuration::save", saveJob, nullptr, false)) {
        // Without the deferred-work thread the setting would only live in memory.
        Configuration::save(nullptr);
    }
}

void UcDataValue::logWrongKind(const char* suffix) const
{
    Log << m_name << suffix << std::endl;
}

// ---- Writes ------------------------------------------------------------------------

bool UcDataValue::setVal(bool b)
{
    if (type() != Boolean)
        return false;
    {
        MutexLock lock(m_ucDataMutex);
        // Writing the present value succeeds but sets no change bit and queues no save. The other
        // scalar setters and the string one follow the same rule.
        if (v.b == b)
            return true;
        v.b = b;
    }
    notifyChanged();
    persist("bool UcDataValue::setVal(bool)");
    return true;
}

bool UcDataValue::setVal(int request)
{
    // True means the value changed or was already what was asked for. False means the request was
    // refused, or was moved onto the value already held.
    if (type() != Integer)
        return false;
    {
        MutexLock lock(m_ucDataMutex);
        if (m_usePdv) {
            int k = nearestPredefLocked(float(request));
            if (k < 0)
                return false;
            int32_t entry = m_pdv.pv[k].v.i;
            // The nearest entry is the current one, so nothing changes; the caller gets true only
            // if it asked for exactly that value.
            if (entry == v.i)
                return request == v.i;
            v.i = entry;
        } else {
            if (request < m_min.i || request > m_max.i)
                return false;
            if (request == v.i)
                return true;
            // A step below 1 is refused at declaration; a value made directly
            // with one takes the request as it is.
            int32_t target = request;
            if (m_step.i > 0) {
                // The grid is the multiples of the step, counted from 0. With step 5 and value 10,
                // a request of 13 gives round(2.6) * 5 = 15 and is stored; 12 gives round(2.4) * 5
                // = 10, no change, so the call returns false.
                float step = float(m_step.i);
                target = int32_t(std::lround(step * std::round(float(request) / step)));
            }
            if (target == v.i)
                return false;
            v.i = target;
        }
    }
    notifyChanged();
    persist("bool UcDataValue::setVal(int)");
    return true;
}

bool UcDataValue::setVal(float request)
{
    if (type() != Float)
        return false;
    {
        MutexLock lock(m_ucDataMutex);
        float target;
        if (m_usePdv) {
            int k = nearestPredefLocked(request);
            if (k < 0)
                return false;
            target = m_pdv.pv[k].v.f;
            if (equalsLocked(v.f, target))
                return equalsLocked(v.f, request);
        } else if (request < m_min.f || request > m_max.f) {
            // A request just past a limit is taken as the limit if the two are equal at the
            // value's number of decimals, so rounding noise in the caller's number does not get it
            // refused.
            float bound = request < m_min.f ? m_min.f : m_max.f;
            if (!equalsLocked(request, bound))
                return false;
            target = bound;
            if (equalsLocked(target, v.f))
                return equalsLocked(v.f, request);
        } else {
            // Tested before rounding, because stepping can leave the value off the grid; asking
            // for that value again must succeed and not move it.
            if (equalsLocked(request, v.f))
                return true;
            // With step 0.5 a request of 1.3 becomes 0.5 * round(2.6) = 1.5. A step of 0 or less
            // leaves the request as it is.
            target = m_step.f > 0.0f ? m_step.f * std::round(request / m_step.f) : request;
            if (equalsLocked(target, v.f))
                return false;
        }
        v.f = target;
    }
    notifyChanged();
    persist("bool UcDataValue::setVal(float)");
    return true;
}

bool UcDataValue::setVal(const std::string& s)
{
    if (type() == String) {
        {
            MutexLock lock(m_ucDataMutex);
            // The comparison includes the terminator, so a longer text with the same beginning
            // counts as a change, even if copyText() then cuts it to the bytes already held.
            if (strncmp(v.s, s.c_str(), sizeof(v.s)) == 0 && s.size() <= MAX_STRING_LEN)
                return true;
            copyText(v.s, s);
        }
        notifyChanged();
        persist("bool UcDataValue::setVal(const string&)");
        return true;
    }
    if (type() == FloatTable) {
        // The text is parsed into a local table, so a malformed one leaves the value untouched and
        // the mutex is held only for the copy. The zero fill also clears cells left from a larger
        // table. An accepted text is reported and saved even if it equals the present table.
        float table[TABLE_CAPACITY] = {};
        uint8_t rows = 0, columns = 0;
        if (!parseTableText(s, table, rows, columns, true))
            return false;
        {
            MutexLock lock(m_ucDataMutex);
            memcpy(v.floatTable, table, sizeof(table));
            m_arrayMainLen = rows == 0 ? 1 : rows;
            m_arraySecondLen = columns;
        }
        notifyChanged();
        persist("bool UcDataValue::setVal(const string&)");
        return true;
    }
    return false;
}

bool UcDataValue::canStepLocked(bool up) const
{
    if (m_usePdv) {
        // A value that is not on the list has no neighbours, so it cannot step either way.
        int k = 0;
        return isCurrentPredefLocked(&k) && (up ? k + 1 < m_pdv.nbPv : k > 0);
    }
    // The room is worked out in 64 bits, since the distance between two 32-bit limits can exceed
    // 32 bits: from -1 to 2147483647 it is 2147483648.
    if (type() == Integer)
        return (up ? int64_t(m_max.i) - v.i : int64_t(v.i) - m_min.i) >= m_step.i;
    float room = up ? m_max.f - v.f : v.f - m_min.f;
    // The tolerant comparison allows the last step when repeated additions have left the room
    // slightly under a full step.
    return room > m_step.f || equalsLocked(room, m_step.f);
}

bool UcDataValue::canStepPlus() const
{
    if (!isScalar())
        return false;
    // The answer may be out of date once the lock is released; step() tests again under its own
    // lock.
    MutexLock lock(m_ucDataMutex);
    return canStepLocked(true);
}

bool UcDataValue::canStepMinus() const
{
    if (!isScalar())
        return false;
    MutexLock lock(m_ucDataMutex);
    return canStepLocked(false);
}

// One step up or down: the next or previous entry of the pick list, or the
// step added without clamping or rounding to the grid.
bool UcDataValue::step(bool up)
{
    if (!isScalar())
        return false;
    {
        MutexLock lock(m_ucDataMutex);
        // Test and change share one lock, so two threads stepping together cannot both use the
        // last step. Success also guarantees that, with a pick list, the current entry is found
        // and has a neighbour on that side.
        if (!canStepLocked(up))
            return false;
        int k = 0;
        if (m_usePdv) {
            isCurrentPredefLocked(&k);
            v = m_pdv.pv[up ? k + 1 : k - 1].v;
        } else if (type() == Integer) {
            v.i += up ? m_step.i : -m_step.i;
        } else {
            v.f += up ? m_step.f : -m_step.f;
        }
    }
    notifyChanged();
    persist(up ? "bool UcDataValue::stepPlus()" : "bool UcDataValue::stepMinus()");
    return true;
}

bool UcDataValue::stepPlus()
{
    return step(true);
}

bool UcDataValue::stepMinus()
{
    return step(false);
}

bool UcDataValue::updatePredefValues(const PredefValues& list)
{
    if (!isScalar())
        return false;
    {
        MutexLock lock(m_ucDataMutex);
        // The value stays in list mode from here on, even with an empty list; setVal() and the
        // steps then refuse until another list arrives.
        m_usePdv = true;
        copyPredefLocked(list);
        int k = 0;
        // A value found on the new list is kept. Otherwise the first entry is taken, not the
        // nearest one or the fallback: 20 with a new list of 5 and 10 becomes 5. An empty list
        // brings back the initial value.
        if (!isCurrentPredefLocked(&k)) {
            if (m_pdv.nbPv > 0)
                v = m_pdv.pv[0].v;
            else
                v = m_initial;
        }
    }
    // Sent even when the value stayed the same, because the list shown with it may have changed.
    notifyChanged();
    persist("bool UcDataValue::updatePredefValues(const PredefValues&)");
    return true;
}

// ---- Reads -------------------------------------------------------------------------

bool UcDataValue::asBoolean() const
{
    if (type() != Boolean) {
        logWrongKind(" is not boolean");
        return false;
    }
    MutexLock lock(m_ucDataMutex);
    return v.b;
}

int UcDataValue::asInteger() const
{
    if (type() == Integer) {
        MutexLock lock(m_ucDataMutex);
        return v.i;
    }
    if (type() == Float) {
        MutexLock lock(m_ucDataMutex);
        // Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
        return int(std::lround(v.f));
    }
    logWrongKind(" is not scalar");
    return 0;
}

float UcDataValue::asFloat() const
{
    if (type() == Float) {
        MutexLock lock(m_ucDataMutex);
        return v.f;
    }
    if (type() == Integer) {
        MutexLock lock(m_ucDataMutex);
        return float(v.i);
    }
    logWrongKind(" is not scalar");
    // NAN cannot be mistaken for a stored number, unlike the 0 that asInteger() returns for a
    // wrong type.
    return NAN;
}

std::string UcDataValue::asString() const
{
    if (type() != String) {
        logWrongKind(" is not string");
        return std::string();
    }
    MutexLock lock(m_ucDataMutex);
    return std::string(v.s, strnlen(v.s, sizeof(v.s)));
}

void UcDataValue::asFloatTable(float* dest) const
{
    if (type() != FloatTable) {
        logWrongKind("  is not float table");
        return;
    }
    MutexLock lock(m_ucDataMutex);
    // `dest` needs room for the table as it is at this moment, and its size may have changed since
    // getMainLen() and getSecondLen() were called. A buffer of MAX_TABLE_CELLS floats is large
    // enough for any size; the overload below also returns the size that goes with the copied
    // cells.
    memcpy(dest, v.floatTable, sizeof(float) * m_arrayMainLen * m_arraySecondLen);
}

void UcDataValue::asFloatTable(float* dest, uint8_t& rows, uint8_t& columns) const
{
    // Zeroed before the type test, so a value of another type reads as an empty table and `dest`
    // is left alone.
    rows = 0;
    columns = 0;
    if (type() != FloatTable) {
        logWrongKind("  is not float table");
        return;
    }
    MutexLock lock(m_ucDataMutex);
    rows = m_arrayMainLen;
    columns = m_arraySecondLen;
    memcpy(dest, v.floatTable, sizeof(float) * rows * columns);
}

std::string UcDataValue::asFloatTableString() const
{
    if (type() != FloatTable) {
        logWrongKind(" is not float table");
        return std::string();
    }
    MutexLock lock(m_ucDataMutex);
    return tableText(v.floatTable, m_arrayMainLen, m_arraySecondLen);
}

uint8_t UcDataValue::getMainLen() const
{
    MutexLock lock(m_ucDataMutex);
    return m_arrayMainLen;
}

uint8_t UcDataValue::getSecondLen() const
{
    MutexLock lock(m_ucDataMutex);
    return m_arraySecondLen;
}

bool UcDataValue::usesPredefValues() const
{
    MutexLock lock(m_ucDataMutex);
    return m_usePdv;
}

// ---- Texts and JSON ----------------------------------------------------------------

std::string UcDataValue::floatText(float x)
{
    char buf[32];
    // Starts with the 6 digits of %g and adds more only if the text does not read back as the same
    // float. 0.1f stays "0.1"; 16777216 first gives "1.67772e+07", which differs, and comes out
    // right with 8 digits. Nine digits are enough for any single-precision number.
    snprintf(buf, sizeof buf, "%g", double(x));
    // NaN is unequal even to itself, so the loop below could not succeed for it.
    if (!std::isfinite(x))
        return buf;
    // A table read back from its text (configuration, file) must keep its values.
    for (int digits = 7; strtof(buf, nullptr) != x && digits <= 9; ++digits)
        snprintf(buf, sizeof buf, "%.*g", digits, double(x));
    return buf;
}

std::string UcDataValue::tableText(const float* values, uint8_t rows, uint8_t columns)
{
    // Cells are stored row after row: 1, 2, 3, 4 as 2 x 2 becomes [[1,2],[3,4]].
    std::ostringstream os;
    os << '[';
    for (unsigned r = 0; r < rows; ++r) {
        if (r > 0)
            os << ',';
        os << '[';
        for (unsigned c = 0; c < columns; ++c) {
            if (c > 0)
                os << ',';
            os << floatText(values[r * columns + c]);
        }
        os << ']';
    }
    // Zero rows are written as [[]], which parseTableText() accepts as an empty table.
    if (rows == 0)
        os << "[]";
    os << ']';
    return os.str();
}

bool UcDataValue::parseTableText(const std::string& text, float* dest, uint8_t& rows, uint8_t& columns,
                                 bool sameRowLength)
{
    // Cells go into `dest` as rows are read, so after a false return it may be partly filled while
    // both sizes are 0. Pass a zeroed buffer of TABLE_CAPACITY cells: the ones not named in the
    // text are left as they were.
    rows = 0;
    columns = 0;
    const char* p = text.c_str();
    skipBlanks(p);
    // Any number of opening brackets is skipped, so [1,2] and [[1,2]] both read as one row of two
    // cells.
    while (*p == '[') {
        ++p;
        skipBlanks(p);
    }
    // Blank text, [] and [[]] are valid and give a table of 0 x 0.
    if (*p == '\0' || *p == ']')
        return true;

    unsigned nbRows = 0, firstLen = 0;
    float row[MAX_TABLE_DIM];
    // Rows that would not fit are ignored.
    while (nbRows < MAX_TABLE_DIM && (nbRows == 0 || (nbRows + 1) * firstLen <= TABLE_CAPACITY)) {
        unsigned n = 0;
        bool closed = false;
        for (;;) {
            char* end = nullptr;
            float f = strtof(p, &end);
            // A cell beyond single precision, or "nan", is no table value.
            if (end == p || !std::isfinite(f))
                return false;
            p = end;
            skipBlanks(p);
            row[n++] = f;
            if (*p == ']') {
                ++p;
                closed = true;
                break;
            }
            if (*p != ',')
                return false;
            ++p;
            if (n == MAX_TABLE_DIM)
                break; // a 65th value starts the next row
        }
        // The first row fixes the width, and later rows are placed by it. With sameRowLength a row
        // of another length makes the whole text invalid.
        if (nbRows == 0)
            firstLen = n;
        else if (sameRowLength && n != firstLen)
            return false;
        for (unsigned c = 0; c < n; ++c) {
            size_t at = size_t(nbRows) * firstLen + c;
            if (at < TABLE_CAPACITY)
                dest[at] = row[c];
        }
        ++nbRows;
        // A row ended by its length has no bracket to close; the next number already belongs to
        // the following row.
        if (!closed)
            continue;
        skipBlanks(p);
        // The table ends at the outer closing bracket or the end of the text; anything after that
        // bracket is not looked at.
        if (*p == '\0' || *p == ']')
            break;
        if (*p != ',')
            return false;
        ++p;
        skipBlanks(p);
        if (*p != '[')
            return false;
        ++p;
    }
    rows = uint8_t(nbRows);
    columns = uint8_t(firstLen);
    return true;
}

void UcDataValue::writeTextLocked(std::ostream& os) const
{
    switch (type()) {
    case Boolean:
        os << (v.b ? "true" : "false");
        break;
    case Integer:
        os << v.i;
        break;
    case Float: {
        // The stream belongs to the caller, so its format is put back after the fixed notation.
        // With 2 decimals, 1.5 is written as 1.50.
        std::ios::fmtflags flags = os.flags();
        std::streamsize precision = os.precision();
        os << std::fixed << std::setprecision(m_decimals) << v.f;
        os.flags(flags);
        os.precision(precision);
        break;
    }
    case String:
        os << std::string(v.s, strnlen(v.s, sizeof(v.s)));
        break;
    case FloatTable:
        os << tableText(v.floatTable, m_arrayMainLen, m_arraySecondLen);
        break;
    default:
        break;
    }
}

std::ostream& operator<<(std::ostream& os, const UcDataValue& value)
{
    // Takes the value's mutex itself; code that already holds it uses writeTextLocked() instead.
    MutexLock lock(value.m_ucDataMutex);
    value.writeTextLocked(os);
    return os;
}

Json::Value UcDataValue::toConfJson() const
{
    // The saved form is text for every type, so a boolean is stored as the string "true" and a
    // float with its set number of decimals.
    std::ostringstream os;
    os << *this;
    Json::Value out(Json::objectValue);
    out["value"] = os.str();
    return out;
}

Json::Value UcDataValue::toJson(bool summary) const
{
    Json::Value out(Json::objectValue);
    out["id"] = Json::UInt(m_id);
    out["name"] = m_name;
    out["node"] = m_pParent ? m_pParent->getName() : std::string();
    out["nodeId"] = m_pParent ? m_pParent->getUcOwnerId() : std::string();
    out["type"] = Json::UInt(type());
    // The summary ends with the fields that identify the value, before its mutex is needed.
    // Without a holder, both node fields are empty strings.
    if (summary)
        return out;
    // Both calls lock the value's mutex themselves, so they come before the lock below. The two
    // flags can therefore be one write older than the value sent with them.
    bool canPlus = canStepPlus();
    bool canMinus = canStepMinus();
    MutexLock lock(m_ucDataMutex);
    out["decimals"] = Json::UInt(m_decimals);
    switch (type()) {
    case Boolean:
        out["value"] = v.b;
        break;
    case Integer:
        out["value"] = v.i;
        out["min"] = m_min.i;
        out["max"] = m_max.i;
        out["step"] = m_step.i;
        out["canstepplus"] = canPlus;
        out["canstepminus"] = canMinus;
        break;
    case Float:
        // Numbers are sent as rounded doubles, so a client sees 0.1 rather than the longer
        // expansion of the stored float.
        out["value"] = roundToDecimals(v.f, m_decimals);
        out["min"] = roundToDecimals(m_min.f, m_decimals);
        out["max"] = roundToDecimals(m_max.f, m_decimals);
        out["step"] = roundToDecimals(m_step.f, m_decimals);
        out["canstepplus"] = canPlus;
        out["canstepminus"] = canMinus;
        break;
    case String:
        out["value"] = std::string(v.s, strnlen(v.s, sizeof(v.s)));
        break;
    case FloatTable:
        out["value"] = tableText(v.floatTable, m_arrayMainLen, m_arraySecondLen);
        break;
    default:
        break;
    }
    // In list mode the key is present even when the list is empty, which tells a client that free
    // input is not accepted.
    if (m_usePdv) {
        Json::Value list(Json::arrayValue);
        for (uint8_t k = 0; k < m_pdv.nbPv; ++k) {
            Json::Value entry(Json::objectValue);
            entry["label"] = std::string(m_pdv.pv[k].label);
            if (type() == Integer)
                entry["value"] = m_pdv.pv[k].v.i;
            else
                entry["value"] = roundToDecimals(m_pdv.pv[k].v.f, m_decimals);
            list.append(entry);
        }
        out["predefined_values"] = list;
    }
    return out;
}
