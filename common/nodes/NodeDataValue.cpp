/*
 * Implements a value that holds one of several kinds (number, text, CAN frame, time stamp or heap
 * buffer) in a union guarded by its own mutex. Most setters fill a Snapshot and store it under the
 * lock, which tells whether nothing, the contents or the type changed. Once the lock is left,
 * afterWrite passes that result to the attached extras for extrema, alarms and change marks.
 * Assignment, comparison and arithmetic read the other operand through a Snapshot too, so they do
 * not hold two value mutexes together. Getters and text forms read under the same mutex.
 */
#include "nodes/NodeDataValue.h"

#include "Decimals.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "utils/Utils.h"
#include "utils/can_utils.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <json/json.h>
#include <limits>
#include <sstream>

namespace {

// The types whose union member points at a heap buffer owned by the value. The storage code asks
// this before it frees, so a new buffered type has to be listed here or its buffer leaks on a type
// change.
bool isBufferType(DataValue::DataType t)
{
    return t == DataValue::Opaque || t == DataValue::FloatArray || t == DataValue::FloatTable;
}

// Truncation toward zero that saturates at the int32 limits; NaN gives 0.
// (A plain cast of an out-of-range float is undefined behaviour.)
int32_t saturateToInt32(double x)
{
    if (x != x)
        return 0;
    if (x >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    // Only in-range numbers get here, so the cast is defined: 3.9 gives 3 and -3.9 gives -3, while
    // 3e9 has already returned 2147483647.
    return int32_t(x);
}

// The three number types share one word because they can be compared with each other. A type
// without a word gives null, which operator== turns into its general message.
const char* kindWord(DataValue::DataType t)
{
    switch (t) {
    case DataValue::Boolean: return "Boolean";
    case DataValue::Integer:
    case DataValue::Float:
    case DataValue::Double: return "Scalar";
    case DataValue::String: return "String";
    case DataValue::CanFrame: return "CanFrame";
    case DataValue::Opaque: return "Opaque";
    case DataValue::FloatArray: return "FloatArray";
    case DataValue::FloatTable: return "FloatTable";
    case DataValue::TimeStamp: return "TimeStamp";
    default: return nullptr;
    }
}

uint64_t timeStampMicros(const timespec& ts)
{
    // Nanoseconds below a whole microsecond are dropped: 1 s and 500999 ns give 1000500.
    return uint64_t(ts.tv_sec) * 1000000ULL + uint64_t(ts.tv_nsec) / 1000ULL;
}

// Copies at most len - 1 bytes of `text` (at most `max` long) and the NUL; a
// UTF-8 character that does not fit is left out whole.
unsigned copyText(char* buf, unsigned len, const char* text, size_t max)
{
    // The length includes the NUL and must be at least 1, since len - 1 would wrap at 0; toCString
    // returns early for an empty buffer. With len 3 there is room for 2 bytes, so "né", 3 bytes in
    // UTF-8, is written as "n" and 1 is returned.
    size_t n = Utils::utf8PrefixLength(text, strnlen(text, max), size_t(len) - 1);
    memcpy(buf, text, n);
    buf[n] = 0;
    return unsigned(n);
}

// The number a scalar holds, at its own precision.
double scalarOf(DataValue::DataType t, const ValueUnion& v)
{
    // Types other than Float and Double are read through the integer member, so the result has a
    // meaning only if the caller checks, before or after, that the type is scalar.
    switch (t) {
    case DataValue::Float: return v.f;
    case DataValue::Double: return v.d;
    default: return v.i;
    }
}

void writeFloats(std::ostream& os, const float* items, unsigned n)
{
    os << '[';
    for (unsigned k = 0; k < n; ++k) {
        if (k)
            os << ',';
        os << double(items[k]);
    }
    os << ']';
}

} // namespace

// The contents of one value (or of a setter's argument) read at one instant.
// `data` points at the bytes of a text or buffer: the caller's own memory for a
// setter, `buf` for a copy of another value.
struct NodeDataValue::Snapshot {
    DataType type = UnknownDt;
    PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
    VarId varId = unsetVarId;
    uint16_t mainLen = 0;   // bytes, items or rows as given (rows before 0 -> 1)
    uint16_t secondLen = 0; // columns
    ValueUnion v;
    // May point into this same object (`buf` or `v.s`), so a Snapshot is passed by reference and
    // not copied: the pointer in a copy would still refer to the first object.
    const void* data = nullptr;
    alignas(8) char buf[NodeDataValue::MAX_OPAQUE_SIZE > 4096 ? NodeDataValue::MAX_OPAQUE_SIZE : 4096];

    // Clears the union but leaves `buf` uninitialised, which spares every setter call a fill of at
    // least 4096 bytes. Only the first dataBytes() bytes of it may be read after a copy.
    Snapshot() { memset(&v, 0, sizeof v); }
    explicit Snapshot(DataType t) : Snapshot() { type = t; }
    size_t dataBytes() const
    {
        // The bytes in use, not the capacity: a table of 2 rows and 3 columns gives 2 * 3 * 4 =
        // 24. A text gives 0 because its NUL ends it, and the plain kinds travel in the union.
        switch (type) {
        case Opaque: return mainLen;
        case FloatArray: return size_t(mainLen) * sizeof(float);
        case FloatTable: return size_t(mainLen) * secondLen * sizeof(float);
        default: return 0;
        }
    }
};

void takeSnapshot(const NodeDataValue& src, NodeDataValue::Snapshot& out)
{
    // Unit and identifier are read outside the lock and may belong to a neighbouring write. Type,
    // lengths and contents are copied under one hold of it and so fit together. The lock is gone
    // on return, before the caller locks its own value, so threads running a = b and b = a cannot
    // block each other.
    out.unit = src.getUnit();
    out.varId = src.getVarId();
    MutexLock lock(src.m_NdvMutex);
    out.type = src.type();
    out.mainLen = src.m_arrayMainLen.load(std::memory_order_relaxed);
    out.secondLen = src.m_arraySecondLen.load(std::memory_order_relaxed);
    switch (out.type) {
    case DataValue::Opaque:
    case DataValue::FloatArray:
    case DataValue::FloatTable:
        if (src.v.opaque)
            memcpy(out.buf, src.v.opaque, out.dataBytes());
        // Points at the copied bytes and not at the source's buffer, which another thread may free
        // by a type change as soon as the lock is left.
        out.data = out.buf;
        break;
    case DataValue::String:
        memcpy(out.v.s, src.v.s, sizeof out.v.s);
        out.data = out.v.s;
        break;
    default:
        out.v = src.v;
        break;
    }
}

// ---- Construction ----------------------------------------------------------

void NodeDataValue::initMutex()
{
    // The zeroed union makes the buffer pointers null, which is what ensureBuffer tests. The other
    // constructors delegate to the default one, so the mutex exists before the setter in their
    // body locks it.
    memset(&v, 0, sizeof v);
    MutexAttr::pthread_mutex_robust_init(&m_NdvMutex);
}

NodeDataValue::NodeDataValue() : DataValue(UnknownDt) { initMutex(); }
NodeDataValue::NodeDataValue(bool b) : NodeDataValue() { *this = b; }
NodeDataValue::NodeDataValue(uint8_t i) : NodeDataValue() { *this = int32_t(i); }
NodeDataValue::NodeDataValue(uint16_t i) : NodeDataValue() { *this = int32_t(i); }
NodeDataValue::NodeDataValue(uint32_t i) : NodeDataValue() { *this = int32_t(i); }
NodeDataValue::NodeDataValue(int32_t i) : NodeDataValue() { *this = i; }
NodeDataValue::NodeDataValue(float f) : NodeDataValue() { *this = f; }
// Narrows to a Float, so 0.1 reads back through asDouble as about 0.10000000149. setDouble is the
// setter that keeps the full precision.
NodeDataValue::NodeDataValue(double d) : NodeDataValue() { *this = float(d); }
NodeDataValue::NodeDataValue(const std::string& s) : NodeDataValue() { *this = s; }
NodeDataValue::NodeDataValue(const char* s) : NodeDataValue() { *this = s; }
NodeDataValue::NodeDataValue(const can_frame& cf) : NodeDataValue() { *this = cf; }
NodeDataValue::NodeDataValue(const timespec& ts) : NodeDataValue() { *this = ts; }
NodeDataValue::NodeDataValue(const char* bytes, uint16_t len) : NodeDataValue() { setOpaque(bytes, len); }
NodeDataValue::NodeDataValue(const uint8_t* bytes, uint16_t len) : NodeDataValue() { setOpaque(bytes, len); }
NodeDataValue::NodeDataValue(const float* items, uint16_t count) : NodeDataValue() { setFloatArray(items, count); }
NodeDataValue::NodeDataValue(const float* items, uint16_t rows, uint16_t columns) : NodeDataValue()
{
    setFloatTable(items, rows, columns);
}
// Works through assignment: contents, unit and identifier are taken, parent and extras are not.
// Copying an untyped value logs a message and leaves the new one untyped.
NodeDataValue::NodeDataValue(const NodeDataValue& other) : NodeDataValue() { *this = other; }

NodeDataValue::~NodeDataValue()
{
    delete m_add;
    if (isBufferType(type()))
        delete[] v.opaque;
    pthread_mutex_destroy(&m_NdvMutex);
}

const NodeDataValue& NodeDataValue::NullNodeDataValue()
{
    // One untyped value shared by all callers and built on first use. Typed getters on it log and
    // return their failure result.
    static const NodeDataValue nullValue;
    return nullValue;
}

void NodeDataValue::attachAdd(NodeDataValueAdd* add)
{
    // Takes ownership: the former extras are deleted here and the last ones by the destructor. The
    // value's mutex is not taken, so the extras have to be attached before other threads use the
    // value.
    delete m_add;
    m_add = add;
}

// ---- Storage ---------------------------------------------------------------

void NodeDataValue::setTypeLocked(DataType t)
{
    // The old buffer is freed before the union is cleared, because the union holds the only
    // pointer to it. A buffered type then has a null pointer until ensureBuffer runs, so both
    // calls belong under the same hold of the lock.
    DataType old = type();
    if (isBufferType(old)) {
        if (old == FloatArray || old == FloatTable)
            delete[] v.floatArray;
        else
            delete[] v.opaque;
    }
    memset(&v, 0, sizeof v);
    m_arrayMainLen.store(0, std::memory_order_relaxed);
    m_arraySecondLen.store(0, std::memory_order_relaxed);
    DataValue::setType(t);
}

void NodeDataValue::ensureBuffer(DataType t)
{
    // Allocates the full capacity at once, zero-filled, and only when there is no buffer yet.
    // Later writes of the same type then fit whatever their length, without allocating or moving
    // the buffer.
    if (t == Opaque && !v.opaque)
        v.opaque = new char[MAX_OPAQUE_SIZE]();
    else if (t == FloatArray && !v.floatArray)
        v.floatArray = new float[MAX_FLOAT_ARRAY_ITEMS]();
    else if (t == FloatTable && !v.floatTable)
        v.floatTable = new float[MAX_FLOAT_TABLE_CELLS]();
}

void NodeDataValue::setType(DataType t)
{
    MutexLock lock(m_NdvMutex);
    // Setting the type a value already has keeps its contents; another type starts from zeros with
    // lengths of 0. Neither case notifies the extras.
    if (t == type())
        return;
    setTypeLocked(t);
    ensureBuffer(t);
}

// Writes `s` into this value (locked). With `compare`, tells what changed:
// the type (description), the contents (value) or nothing.
NodeDataValue::Change NodeDataValue::storeSnapshotLocked(const Snapshot& s, bool compare)
{
    Change change = Change::Value;
    // A new type clears the old contents and needs no comparison. Without `compare` the result is
    // Value even for equal contents, so None only comes back to a caller that asked.
    if (type() != s.type) {
        setTypeLocked(s.type);
        ensureBuffer(s.type);
        change = Change::Description;
    } else if (compare) {
        // Equality decides whether the write is skipped. A NaN differs from itself, so storing NaN
        // twice in a Float counts as a change both times, whereas buffers are compared byte by
        // byte and an identical NaN in them counts as unchanged.
        bool equal = false;
        switch (s.type) {
        case Boolean: equal = v.b == s.v.b; break;
        case Integer: equal = v.i == s.v.i; break;
        case Float: equal = v.f == s.v.f; break;
        case Double: equal = v.d == s.v.d; break;
        case String: equal = strncmp(v.s, static_cast<const char*>(s.data), sizeof v.s) == 0; break;
        // Compares the whole structure, so frames that differ only in data bytes beyond their
        // stated length count as different.
        case CanFrame: equal = memcmp(&v.cf, &s.v.cf, sizeof v.cf) == 0; break;
        case TimeStamp: equal = v.ts.tv_sec == s.v.ts.tv_sec && v.ts.tv_nsec == s.v.ts.tv_nsec; break;
        case Opaque:
        case FloatArray:
        case FloatTable:
            // The lengths are tested first, so the byte comparison runs only over a size that both
            // sides hold.
            equal = m_arrayMainLen.load(std::memory_order_relaxed) == s.mainLen &&
                    (s.type != FloatTable || m_arraySecondLen.load(std::memory_order_relaxed) == s.secondLen) &&
                    memcmp(v.opaque, s.data, s.dataBytes()) == 0;
            break;
        default: equal = true; break;
        }
        if (equal)
            return Change::None;
    }
    switch (s.type) {
    case String: {
        const char* text = static_cast<const char*>(s.data);
        // A longer text loses the UTF-8 character that straddles the limit
        // whole: a lone lead byte would make every JSON form invalid.
        size_t n = Utils::utf8PrefixLength(text, strnlen(text, sizeof v.s), MAX_STRING_LEN);
        memcpy(v.s, text, n);
        // Zeros end the text and wipe what a longer one left behind: "abc" stored over "abcdef"
        // leaves no "def" after the NUL.
        memset(v.s + n, 0, sizeof v.s - n);
        break;
    }
    case Opaque:
    case FloatArray:
        memcpy(v.opaque, s.data, s.dataBytes());
        m_arrayMainLen.store(s.mainLen, std::memory_order_relaxed);
        break;
    case FloatTable: {
        size_t bytes = s.dataBytes();
        memcpy(v.floatTable, s.data, bytes);
        // With 0 rows and 3 columns dataBytes() is 0 and nothing is copied; the table becomes 1 by
        // 3 and its 12 bytes are cleared.
        uint16_t rows = s.mainLen ? s.mainLen : 1;
        if (!s.mainLen) // a table always has a row: the missing one reads as zeros
            memset(v.floatTable, 0, size_t(s.secondLen) * sizeof(float));
        m_arrayMainLen.store(rows, std::memory_order_relaxed);
        m_arraySecondLen.store(s.secondLen, std::memory_order_relaxed);
        break;
    }
    case UnknownDt: break;
    default: v = s.v; break;
    }
    return change;
}

void NodeDataValue::store(const Snapshot& s, bool extremum, bool alarms)
{
    Change c;
    {
        MutexLock lock(m_NdvMutex);
        // Contents are compared only when extras are attached, since nobody else is told about the
        // result.
        c = storeSnapshotLocked(s, m_add);
    }
    afterWrite(c, extremum, alarms);
}

void NodeDataValue::afterWrite(Change change, bool extremum, bool alarms)
{
    // Has to be entered without the value's mutex: it is taken again below, and the lock order
    // puts the alarm state lock before it.
    if (!m_add)
        return;
    if (extremum) {
        float x;
        DataType t;
        {
            // The number is read again rather than passed in, so if another thread wrote in the
            // meantime its newer number is recorded. For a type that is not scalar `x` means
            // nothing, and the type check after the lock drops it.
            MutexLock lock(m_NdvMutex);
            t = type();
            x = float(scalarOf(t, v));
        }
        if (isScalarType(t))
            m_add->updateExtrema(x);
    }
    // Extrema come before this return, so storing an unchanged number still reaches them, for
    // instance after a reset.
    if (change == Change::None)
        return;
    if (alarms)
        m_add->checkAlarms();
    // A type change is announced as a change of the variable itself, so that its description is
    // published again and not just its text.
    if (change == Change::Description)
        m_add->notifyVarChanged();
    else
        m_add->notifyValueChanged();
}

// ---- Setters ---------------------------------------------------------------

NodeDataValue& NodeDataValue::operator=(bool b)
{
    Snapshot s(Boolean);
    s.v.b = b;
    // The two flags are extremum and alarms. Booleans take part in alarms only and numbers in
    // both, while texts, frames, time stamps and buffers take part in neither when set directly.
    store(s, false, true);
    return *this;
}

NodeDataValue& NodeDataValue::operator=(int32_t i)
{
    Snapshot s(Integer);
    s.v.i = i;
    store(s, true, true);
    return *this;
}

NodeDataValue& NodeDataValue::operator=(float f)
{
    Snapshot s(Float);
    s.v.f = f;
    store(s, true, true);
    return *this;
}

void NodeDataValue::setDouble(double d)
{
    Snapshot s(Double);
    s.v.d = d;
    store(s, true, true);
}

// Passes through the C string, so a text with an embedded NUL is stored only up to that NUL.
NodeDataValue& NodeDataValue::operator=(const std::string& text) { return *this = text.c_str(); }

NodeDataValue& NodeDataValue::operator=(const char* text)
{
    Snapshot s(String);
    // A null pointer is stored as an empty text, so the value still becomes a String.
    s.data = text ? text : "";
    store(s, false, false);
    return *this;
}

NodeDataValue& NodeDataValue::operator=(const can_frame& cf)
{
    Snapshot s(CanFrame);
    s.v.cf = cf;
    store(s, false, false);
    return *this;
}

NodeDataValue& NodeDataValue::operator=(const timespec& ts)
{
    Snapshot s(TimeStamp);
    s.v.ts = ts;
    store(s, false, false);
    return *this;
}

void NodeDataValue::setOpaque(const char* bytes, uint16_t len)
{
    Snapshot s(Opaque);
    // A null pointer gives an empty buffer, and a longer input is cut at the capacity that
    // ensureBuffer allocates; the copy relies on this limit and does not test it again.
    s.mainLen = bytes ? std::min(len, MAX_OPAQUE_SIZE) : 0;
    s.data = bytes;
    store(s, false, false);
}

void NodeDataValue::setFloatArray(const float* items, uint16_t count)
{
    Snapshot s(FloatArray);
    s.mainLen = items ? std::min(count, MAX_FLOAT_ARRAY_ITEMS) : 0;
    s.data = items;
    store(s, false, false);
}

uint16_t NodeDataValue::fittingRows(uint16_t rows, uint16_t columns)
{
    // Rows are limited by the dimension and by the cells left for the given columns. If the cell
    // limit were 1000, 30 columns would allow 33 rows. With 0 columns only the dimension counts,
    // which also avoids a division by zero.
    uint16_t most = columns ? uint16_t(MAX_FLOAT_TABLE_CELLS / columns) : MAX_FLOAT_TABLE_DIM;
    return std::min({rows, MAX_FLOAT_TABLE_DIM, most});
}

void NodeDataValue::setFloatTable(const float* items, uint16_t rows, uint16_t columns)
{
    Snapshot s(FloatTable);
    // The columns are limited first, because the number of rows that fit is worked out from the
    // limited count.
    s.secondLen = std::min(columns, MAX_FLOAT_TABLE_DIM);
    s.mainLen = items ? fittingRows(rows, s.secondLen) : 0;
    s.data = items;
    Change c;
    {
        MutexLock lock(m_NdvMutex);
        c = storeSnapshotLocked(s, m_add);
        // 0 rows is recorded as 1, so it never equals what is stored.
        if (c == Change::None && s.mainLen == 0)
            c = Change::Value;
    }
    afterWrite(c, false, false);
}

NodeDataValue& NodeDataValue::operator=(const NodeDataValue& other)
{
    if (&other == this)
        return *this;
    Snapshot s;
    takeSnapshot(other, s);
    // An untyped source is refused before anything is touched, so unit, identifier and contents
    // all stay as they were.
    if (s.type == UnknownDt) {
        Log << "Crashing an existing type with type Unknown is forbidden" << std::endl;
        return *this;
    }
    // The identifier is taken only by a value that has none. A registered value keeps its own, so
    // assigning to it changes what it holds and not which variable it is.
    if (getVarId() == unsetVarId)
        setVarId(s.varId);
    // Read before setUnit so that a real change can be told from the same unit set again. A source
    // without a unit leaves the present one in place.
    PhysicalUnit::UNIT formerUnit = getUnit();
    if (s.unit != PhysicalUnit::UNSET)
        setUnit(s.unit);
    Change c;
    {
        MutexLock lock(m_NdvMutex);
        c = storeSnapshotLocked(s, m_add);
    }
    if (!m_add)
        return *this;
    bool unitChanged = s.unit != PhysicalUnit::UNSET && s.unit != formerUnit;
    if (c == Change::None && unitChanged) {
        // Only the description changed: no alarm check.
        afterWrite(Change::None, true, false);
        m_add->notifyVarChanged();
        return *this;
    }
    // One write gives one notification, and a new unit belongs to the description, so the
    // description change wins over the value change.
    if (c == Change::Value && unitChanged)
        c = Change::Description;
    afterWrite(c, true, true);
    return *this;
}

void NodeDataValue::copyPlainFrom(const NodeDataValue& other)
{
    // Makes an exact plain copy without comparing or notifying. Unlike operator=, it also takes an
    // unset unit or identifier and an untyped source. Only the source is locked, so no other
    // thread may be using the destination.
    m_unit.store(other.getUnit(), std::memory_order_relaxed);
    m_varId.store(other.getVarId(), std::memory_order_relaxed);
    MutexLock lock(other.m_NdvMutex);
    DataType t = other.type();
    // With the same type the existing buffer is kept and overwritten, so a reused copy costs no
    // allocation.
    if (t != type()) {
        setTypeLocked(t);
        ensureBuffer(t);
    }
    uint16_t mainLen = other.m_arrayMainLen.load(std::memory_order_relaxed);
    uint16_t secondLen = other.m_arraySecondLen.load(std::memory_order_relaxed);
    switch (t) {
    case Opaque:
    case FloatArray:
    case FloatTable: {
        size_t bytes = t == Opaque ? mainLen : t == FloatArray ? size_t(mainLen) * sizeof(float)
                                                               : size_t(mainLen) * secondLen * sizeof(float);
        // Only the bytes in use are copied. Older bytes may remain behind them, and the lengths
        // stored below keep readers away from those.
        if (other.v.opaque && bytes)
            memcpy(v.opaque, other.v.opaque, bytes);
        break;
    }
    case UnknownDt: break;
    default: v = other.v; break;
    }
    m_arrayMainLen.store(mainLen, std::memory_order_relaxed);
    m_arraySecondLen.store(secondLen, std::memory_order_relaxed);
}

bool NodeDataValue::isAngle() const
{
    switch (getUnit()) {
    case PhysicalUnit::ANGULAR_DEGREES:
    case PhysicalUnit::ANGULAR_DEGREES_180:
    case PhysicalUnit::ANGULAR_DEGREES_360:
    case PhysicalUnit::ANGULAR_MAGNETIC_DEGREES:
    case PhysicalUnit::ANGULAR_TRUE_DEGREES: return true;
    default: return false;
    }
}

// ---- Getters ---------------------------------------------------------------

void NodeDataValue::logWrongType(const char* suffix) const
{
    // getName reaches the variable registry, whose lock comes before a value's mutex in the lock
    // order. That is why the getters close their locked block before they call this.
    Log << getName() << suffix << std::endl;
}

bool NodeDataValue::asBoolean() const
{
    {
        MutexLock lock(m_NdvMutex);
        // There is no conversion: an Integer 1 is not accepted as true. A result of false can
        // therefore also mean a wrong type, which only the log tells.
        if (type() == Boolean)
            return v.b;
    }
    logWrongType(" is not boolean");
    return false;
}

int32_t NodeDataValue::asInteger() const
{
    {
        MutexLock lock(m_NdvMutex);
        if (type() == Integer)
            return v.i;
        if (type() == Float || type() == Double) {
            double x = scalarOf(type(), v);
            // Rounds half away from zero by adding 0.5 before the truncation: 2.5 gives 3 and -2.5
            // gives -3. A NaN fails the comparison, stays NaN and ends as 0.
            return saturateToInt32(x >= 0 ? x + 0.5 : x - 0.5);
        }
    }
    logWrongType(" is not scalar");
    return 0;
}

float NodeDataValue::asFloat() const
{
    {
        MutexLock lock(m_NdvMutex);
        if (type() == Float)
            return v.f;
        if (type() == Double)
            return float(v.d);
        if (type() == Integer)
            return float(v.i);
    }
    logWrongType(" is not scalar");
    // NaN marks the failure for the floating getters, whereas asInteger has no such value and
    // returns 0. A stored NaN looks the same to the caller, apart from the log line.
    return std::numeric_limits<float>::quiet_NaN();
}

double NodeDataValue::asDouble() const
{
    {
        MutexLock lock(m_NdvMutex);
        if (isScalarType(type()))
            return scalarOf(type(), v);
    }
    logWrongType(" is not scalar");
    return std::numeric_limits<double>::quiet_NaN();
}

std::string NodeDataValue::asString() const
{
    {
        MutexLock lock(m_NdvMutex);
        if (type() == String)
            return std::string(v.s, strnlen(v.s, sizeof v.s));
    }
    logWrongType(" is not string");
    return std::string();
}

std::string NodeDataValue::asCanFrameString() const
{
    {
        MutexLock lock(m_NdvMutex);
        if (type() == CanFrame) {
            char buf[40];
            sprint_canframe(buf, &v.cf, ' ', 8);
            return buf;
        }
    }
    logWrongType(" is not can_frame");
    return std::string();
}

bool NodeDataValue::asCanFrame(can_frame& cf) const
{
    {
        MutexLock lock(m_NdvMutex);
        if (type() == CanFrame) {
            cf = v.cf;
            return true;
        }
    }
    logWrongType(" is not can_frame");
    return false;
}

timespec NodeDataValue::asTimeStamp() const
{
    {
        MutexLock lock(m_NdvMutex);
        if (type() == TimeStamp)
            return v.ts;
    }
    logWrongType(" is not timestamp");
    return timespec{0, 0};
}

bool NodeDataValue::copyBufferOut(DataType t, void* dest, const char* suffix) const
{
    {
        MutexLock lock(m_NdvMutex);
        if (type() == t) {
            // The length is the one at the moment of the copy, which may have grown since the
            // caller asked for it, so `dest` should hold the largest size of its type. A table of
            // 2 rows and 3 columns writes 6 floats, 24 bytes.
            size_t items = m_arrayMainLen.load(std::memory_order_relaxed);
            if (t == FloatTable)
                items *= m_arraySecondLen.load(std::memory_order_relaxed);
            memcpy(dest, v.opaque, t == Opaque ? items : items * sizeof(float));
            return true;
        }
    }
    logWrongType(suffix);
    return false;
}

bool NodeDataValue::getOpaqueBufferCopy(char* dest) const { return copyBufferOut(Opaque, dest, " is not opaque"); }
bool NodeDataValue::getFloatArrayCopy(float* dest) const
{
    return copyBufferOut(FloatArray, dest, " is not float array");
}
bool NodeDataValue::getFloatTableCopy(float* dest) const
{
    return copyBufferOut(FloatTable, dest, " is not float table");
}

std::string NodeDataValue::arrayText(DataType t, const char* suffix) const
{
    {
        std::ostringstream os;
        MutexLock lock(m_NdvMutex);
        if (type() == t) {
            // The 0 stands for decimals, which the array and table branches do not use.
            writeTextLocked(os, 0);
            return os.str();
        }
    }
    logWrongType(suffix);
    return std::string();
}

std::string NodeDataValue::asFloatArrayString() const { return arrayText(FloatArray, " is not float array"); }
std::string NodeDataValue::asFloatTableString() const { return arrayText(FloatTable, " is not float table"); }

// ---- Identity --------------------------------------------------------------

GroupId NodeDataValue::getGroupId() const { return m_pParent ? m_pParent->getGroupId() : unsetGroupId; }

std::string NodeDataValue::getName() const
{
    // Joins group and variable names with a dot, as in "nav.speed". A value without an identifier
    // gives "nav." and one without a parent gives an empty text.
    if (!m_pParent)
        return std::string();
    VarId id = getVarId();
    std::string name = m_pParent->getName();
    name += '.';
    if (id != unsetVarId)
        name += NodeData::getVarNameFromId(id);
    return name;
}

// ---- Comparison ------------------------------------------------------------

namespace {
std::string nameOrNull(const NodeDataValue& value)
{
    return value.getParent() ? value.getName() : std::string("null");
}
} // namespace

bool NodeDataValue::operator==(const NodeDataValue& other) const
{
    if (&other == this)
        return true;
    Snapshot s;
    takeSnapshot(other, s);
    DataType mine;
    bool equal = false;
    bool sameKind = false;
    {
        MutexLock lock(m_NdvMutex);
        mine = type();
        // An untyped value equals nothing but itself, and this case returns without a log line.
        if (mine == UnknownDt || s.type == UnknownDt)
            return false;
        if (isScalarType(mine) && isScalarType(s.type)) {
            // With a Double on either side both are compared at double precision, so 0.1 as a
            // Double does not equal 0.1 as a Float, whose exact number is about 0.10000000149.
            if (mine == Double || s.type == Double)
                return scalarOf(mine, v) == scalarOf(s.type, s.v);
            float a = mine == Float ? v.f : float(v.i);
            float b = s.type == Float ? s.v.f : float(s.v.i);
            return a == b;
        }
        sameKind = mine == s.type;
        if (sameKind) {
            switch (mine) {
            case Boolean: equal = v.b == s.v.b; break;
            case String: equal = strncmp(v.s, s.v.s, sizeof v.s) == 0; break;
            case CanFrame: equal = memcmp(&v.cf, &s.v.cf, sizeof v.cf) == 0; break;
            case TimeStamp: equal = v.ts.tv_sec == s.v.ts.tv_sec && v.ts.tv_nsec == s.v.ts.tv_nsec; break;
            case Opaque:
            case FloatArray:
            case FloatTable:
                // Floats in buffers are compared as bytes: identical NaNs are equal, while 0.0 and
                // -0.0 differ, unlike for single numbers.
                equal = m_arrayMainLen.load(std::memory_order_relaxed) == s.mainLen &&
                        (mine != FloatTable || m_arraySecondLen.load(std::memory_order_relaxed) == s.secondLen) &&
                        memcmp(v.opaque, s.data, s.dataBytes()) == 0;
                break;
            default: sameKind = false; break;
            }
        }
    }
    if (sameKind)
        return equal;
    // Names are read outside the value lock: they take the registry lock.
    if (const char* kind = kindWord(mine))
        Log << "Cannot perform == between " << kind << " '" << getName() << "' and " << ValueTypeName(s.type) << " "
            << nameOrNull(other) << std::endl;
    else
        Log << "Cannot perform == on unsupported types" << std::endl;
    return false;
}

bool NodeDataValue::operator<(const NodeDataValue& other) const
{
    Snapshot s;
    if (&other != this)
        takeSnapshot(other, s);
    DataType mine;
    {
        MutexLock lock(m_NdvMutex);
        // When a value is compared with itself, both sides are read under one hold of the lock, so
        // a concurrent write cannot make it less than itself.
        if (&other == this) {
            s.type = type();
            s.v = v;
        }
        mine = type();
        if (mine != UnknownDt && s.type != UnknownDt) {
            if (isScalarType(mine) && isScalarType(s.type)) {
                if (mine == Double || s.type == Double)
                    return scalarOf(mine, v) < scalarOf(s.type, s.v);
                float a = mine == Float ? v.f : float(v.i);
                float b = s.type == Float ? s.v.f : float(s.v.i);
                return a < b;
            }
            if (mine == String && s.type == String) {
                const unsigned char* a = reinterpret_cast<const unsigned char*>(v.s);
                const unsigned char* b = reinterpret_cast<const unsigned char*>(s.v.s);
                // Compares unsigned bytes, so accented letters in UTF-8 sort after "z" whatever
                // the signedness of char. A prefix comes first: for "ab" and "abc" the third bytes
                // are 0 and 'c'.
                for (size_t k = 0; k < sizeof v.s; ++k) {
                    if (a[k] != b[k])
                        return a[k] < b[k];
                    if (!a[k])
                        break;
                }
                return false;
            }
        }
    }
    if (mine == UnknownDt || s.type == UnknownDt)
        Log << "Cannot perform < with Unknown type: " << getName() << ", " << nameOrNull(other) << std::endl;
    else if (isScalarType(mine))
        Log << "Cannot perform < between Scalar '" << getName() << "' and " << ValueTypeName(s.type) << " "
            << nameOrNull(other) << std::endl;
    else if (mine == String)
        Log << "Cannot perform < between String '" << getName() << "' and " << ValueTypeName(s.type) << " "
            << nameOrNull(other) << std::endl;
    else
        Log << "Cannot perform < on unsupported types" << std::endl;
    // Operands that cannot be compared give false in both directions, so a sort would treat them
    // as equivalent.
    return false;
}

// ---- Arithmetic ------------------------------------------------------------

template <typename Op>
NodeDataValue& NodeDataValue::arithmetic(const NodeDataValue& other, char op, Op apply)
{
    Snapshot s;
    takeSnapshot(other, s); // also right for x op= x
    // An untyped left side takes the other's type and starts from zero or an empty text: += 5
    // gives 5, *= 5 gives 0 and += "abc" gives "abc".
    if (type() == UnknownDt)
        setType(s.type);
    DataType mine = type();
    if (isScalarType(mine)) {
        if (!isScalarType(s.type)) {
            Log << "Cannot perform " << op << "= with scalar and " << ValueTypeName(s.type) << std::endl;
            return *this;
        }
        {
            MutexLock lock(m_NdvMutex);
            // The type is read again under the lock, since another thread may have changed it
            // after the check above.
            mine = type();
            // Integers are computed as doubles and truncated, not rounded: 7 / 2 gives 3 and -7 /
            // 2 gives -3. Adding 2000000000 to itself gives 2147483647 instead of wrapping.
            if (mine == Integer && s.type == Integer) {
                // Exact for every int32 pair, then saturated: 5 / 0 gives INT32_MAX, 0 / 0 gives 0.
                v.i = saturateToInt32(apply(double(v.i), double(s.v.i)));
            } else if (mine == Double || s.type == Double) {
                // A Double keeps its precision, and makes the result one.
                double r = apply(scalarOf(mine, v), scalarOf(s.type, s.v));
                // The result is computed before this step because setTypeLocked clears the union
                // that holds the left operand. An Integer 3 plus a Double 0.5 becomes a Double
                // 3.5.
                if (mine != Double)
                    setTypeLocked(Double);
                v.d = r;
            } else {
                float a = mine == Float ? v.f : float(v.i);
                float b = s.type == Float ? s.v.f : float(s.v.i);
                float r = apply(a, b);
                if (mine != Float)
                    setTypeLocked(Float);
                v.f = r;
            }
        }
        afterWrite(Change::Value, true, true);
        return *this;
    }
    if (mine == String) {
        if (op != '+') {
            Log << "Cannot perform '" << op << "=' on strings" << std::endl;
            return *this;
        }
        if (s.type != String) {
            Log << "Cannot perform += with string and " << ValueTypeName(s.type) << std::endl;
            return *this;
        }
        {
            MutexLock lock(m_NdvMutex);
            // Appends what still fits after the present text, in whole UTF-8 characters. Once the
            // text is full, nothing is added and no error is reported.
            size_t used = strnlen(v.s, MAX_STRING_LEN);
            size_t add = Utils::utf8PrefixLength(s.v.s, strnlen(s.v.s, MAX_STRING_LEN), MAX_STRING_LEN - used);
            memcpy(v.s + used, s.v.s, add);
            v.s[used + add] = 0;
        }
        afterWrite(Change::Value, true, true);
        return *this;
    }
    if (op != '+' && s.type == String)
        Log << "Cannot perform '" << op << "=' on strings" << std::endl;
    else
        Log << op << "= on unknown or unsupported types" << std::endl;
    return *this;
}

NodeDataValue& NodeDataValue::operator+=(const NodeDataValue& other)
{
    return arithmetic(other, '+', [](auto a, auto b) { return a + b; });
}
NodeDataValue& NodeDataValue::operator-=(const NodeDataValue& other)
{
    return arithmetic(other, '-', [](auto a, auto b) { return a - b; });
}
NodeDataValue& NodeDataValue::operator*=(const NodeDataValue& other)
{
    return arithmetic(other, '*', [](auto a, auto b) { return a * b; });
}
NodeDataValue& NodeDataValue::operator/=(const NodeDataValue& other)
{
    return arithmetic(other, '/', [](auto a, auto b) { return a / b; });
}

NodeDataValue& NodeDataValue::operator++() { return *this += NodeDataValue(int32_t(1)); }
NodeDataValue& NodeDataValue::operator--() { return *this -= NodeDataValue(int32_t(1)); }

NodeDataValue NodeDataValue::operator++(int)
{
    // The old contents are copied before the change and returned by value. As with ++x, the step
    // is an Integer 1, so the type of a number is kept: a Float 1.5 becomes 2.5.
    NodeDataValue before(*this);
    ++*this;
    return before;
}

NodeDataValue NodeDataValue::operator--(int)
{
    NodeDataValue before(*this);
    --*this;
    return before;
}

// The left operand is a copy, so the caller's value is untouched. Units are neither checked nor
// converted, and the result keeps the left one.
NodeDataValue operator+(NodeDataValue left, const NodeDataValue& right) { return left += right; }
NodeDataValue operator-(NodeDataValue left, const NodeDataValue& right) { return left -= right; }
NodeDataValue operator*(NodeDataValue left, const NodeDataValue& right) { return left *= right; }
NodeDataValue operator/(NodeDataValue left, const NodeDataValue& right) { return left /= right; }

// ---- Text forms ------------------------------------------------------------

int NodeDataValue::displayDecimals() const
{
    // Values without extras fall back to the default number of decimals.
    if (m_add)
        return m_add->getDecimalsDisplay(true);
    return Decimals::getDefaultDecDisplay();
}

void NodeDataValue::writeTextLocked(std::ostream& os, int decimals) const
{
    // The caller holds the mutex and fetches the decimals beforehand. An untyped value writes
    // nothing. Nested brackets show a table's rows: 1, 2, 3, 4 in 2 by 2 is written as
    // [[1,2],[3,4]].
    switch (type()) {
    case Boolean: os << (v.b ? "true" : "false"); break;
    case Integer: os << v.i; break;
    case Float:
    case Double: {
        // Saved and restored because fixed notation and precision stick to a stream and would
        // alter the caller's later output.
        std::ios_base::fmtflags flags = os.flags();
        std::streamsize precision = os.precision();
        os << std::fixed << std::setprecision(decimals < 0 ? 0 : decimals) << scalarOf(type(), v);
        os.flags(flags);
        os.precision(precision);
        break;
    }
    case String: os.write(v.s, std::streamsize(strnlen(v.s, sizeof v.s))); break;
    case CanFrame: {
        char buf[40];
        sprint_canframe(buf, &v.cf, ' ', 8);
        os << buf;
        break;
    }
    case Opaque: {
        size_t n = m_arrayMainLen.load(std::memory_order_relaxed);
        os << '[' << Utils::bytesToString(v.opaque, n, ',') << "]: '" << Utils::bytesToAscii(v.opaque, n) << '\'';
        break;
    }
    case FloatArray: writeFloats(os, v.floatArray, m_arrayMainLen.load(std::memory_order_relaxed)); break;
    case FloatTable: {
        unsigned rows = m_arrayMainLen.load(std::memory_order_relaxed);
        unsigned cols = m_arraySecondLen.load(std::memory_order_relaxed);
        os << '[';
        for (unsigned r = 0; r < rows; ++r) {
            if (r)
                os << ',';
            // Rows are packed one after another with the stored column count as their distance,
            // not the largest allowed: with 3 columns, row 2 starts at item 6.
            writeFloats(os, v.floatTable + r * cols, cols);
        }
        os << ']';
        break;
    }
    case TimeStamp: os << timeStampMicros(v.ts); break;
    default: break;
    }
}

std::ostream& operator<<(std::ostream& os, const NodeDataValue& value)
{
    // Fetched before locking, so no call into the extras is made while the value's mutex is held.
    int decimals = value.displayDecimals();
    MutexLock lock(value.m_NdvMutex);
    value.writeTextLocked(os, decimals);
    return os;
}

std::string NodeDataValue::toString(bool withUnit) const
{
    std::string text;
    int decimals = displayDecimals();
    {
        // Scalars and texts without a stream: the web server renders every
        // changed value on each publishing turn. Same text as operator<<.
        MutexLock lock(m_NdvMutex);
        char buf[64];
        switch (type()) {
        case Boolean: text = v.b ? "true" : "false"; break;
        case Integer: text.assign(buf, size_t(snprintf(buf, sizeof buf, "%d", v.i))); break;
        case Float:
        case Double:
            // snprintf returns the length the whole text would need, which can exceed the buffer;
            // the limit keeps the copy within the 63 characters that were written.
            text.assign(buf, std::min(sizeof buf - 1,
                                      size_t(snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals,
                                                      scalarOf(type(), v)))));
            break;
        case String: text.assign(v.s, strnlen(v.s, sizeof v.s)); break;
        default: {
            std::ostringstream os;
            writeTextLocked(os, decimals);
            text = os.str();
            break;
        }
        }
    }
    PhysicalUnit::UNIT unit = getUnit();
    // The unit follows after a space and only on request. The logger asks for it, while the stream
    // operator and the JSON forms leave it out.
    if (withUnit && unit != PhysicalUnit::UNSET) {
        text += ' ';
        text += _unitSym(unit);
    }
    return text;
}

ApplicationLogger& operator<<(ApplicationLogger& log, const NodeDataValue& value)
{
    return log.append(value.toString(true));
}

uint8_t floatFormatDecimals(FLOAT_FORMAT format, uint8_t nbDec)
{
    // Only TALUNE uses the caller's count of decimals; the numbered formats ignore it, and any
    // format not listed gives 8.
    switch (format) {
    case TALUNE: return nbDec;
    case DECIMALS_1: return 1;
    case DECIMALS_3: return 3;
    case DECIMALS_5: return 5;
    case DECIMALS_7: return 7;
    default: return 8;
    }
}

unsigned NodeDataValue::toCString(char* buf, unsigned len, char decSep, FLOAT_FORMAT floatFormat, uint8_t nbDec) const
{
    if (!buf || len == 0)
        return 0;
    // Writing the NUL first means a branch that returns 0 without writing still leaves an empty
    // text. The result counts the bytes written without the NUL.
    buf[0] = 0;
    MutexLock lock(m_NdvMutex);
    switch (type()) {
    case Boolean: return copyText(buf, len, v.b ? "true" : "false", 5);
    case Integer: return Utils::intToStr(int(v.i), buf, len, 0);
    case Float: {
        if (v.f != v.f)
            return copyText(buf, len, "nan", 3);
        return Utils::floatToStr(v.f, buf, len, decSep, floatFormatDecimals(floatFormat, nbDec), 0);
    }
    case Double: {
        if (v.d != v.d)
            return copyText(buf, len, "nan", 3);
        // Large enough for the biggest double at 8 decimals, which needs 309 digits, a point and 8
        // more, plus a sign. A caller's own count of decimals can exceed it, and then nothing is
        // written.
        char text[384];
        int n = snprintf(text, sizeof text, "%.*f", int(floatFormatDecimals(floatFormat, nbDec)), v.d);
        // Like a Float, a number that does not fit whole is not written.
        if (n < 0 || size_t(n) >= sizeof text || unsigned(n) >= len)
            return 0;
        // snprintf writes the point of the current locale; where that is '.', it is replaced by
        // the requested separator. Texts such as "inf" have none and pass unchanged.
        if (char* point = strchr(text, '.'))
            *point = decSep;
        return copyText(buf, len, text, size_t(n));
    }
    case String: return copyText(buf, len, v.s, sizeof v.s);
    case CanFrame: {
        char text[40];
        sprint_canframe(text, &v.cf, ' ', 8);
        return copyText(buf, len, text, sizeof text);
    }
    case TimeStamp: {
        char text[24];
        snprintf(text, sizeof text, "%llu", (unsigned long long)timeStampMicros(v.ts));
        return copyText(buf, len, text, sizeof text);
    }
    // Opaque buffers, arrays, tables and untyped values have no form here and leave an empty text.
    default: return 0;
    }
}

// ---- JSON forms ------------------------------------------------------------

Json::Value NodeDataValue::valueToJson() const
{
    // The short form for frequent updates: identifier and text only. A value outside a group gives
    // a JSON null, which the caller has to expect.
    if (!m_pParent)
        return Json::Value();
    Json::Value json(Json::objectValue);
    json["id"] = Json::UInt(getId().raw);
    json["value"] = toString();
    return json;
}

Json::Value NodeDataValue::toJson(bool summary) const
{
    if (!m_pParent)
        return Json::Value();
    Json::Value json(Json::objectValue);
    VarId id = getVarId();
    json["id"] = Json::UInt(getId().raw);
    // A value without an identifier keeps the key with an empty name, so readers find "name" in
    // the summary and the full form alike.
    json["name"] = id == unsetVarId ? std::string() : NodeData::getVarNameFromId(id);
    json["type"] = Json::UInt(type());
    json["group"] = m_pParent->getName();
    std::string nodeId = m_pParent->getOwnerNodeId();
    if (m_pParent->getOwner())
        json["nodeId"] = nodeId;
    if (summary)
        return json;
    PhysicalUnit::UNIT unit = getUnit();
    json["unit"] = Json::UInt(unit);
    if (unit != PhysicalUnit::UNSET)
        json["unitSym"] = _unitSym(unit);
    json["value"] = toString();
    // The keys below come from the extras, so they are missing for a plain copy and a reader must
    // not rely on them.
    if (!m_add)
        return json;
    if (m_add->hasAlarmInfo())
        json["alarmSettings"] = m_add->getAlarmInfo().toJson();
    json["onWarning"] = m_add->isOnWarning();
    json["onAlarm"] = m_add->isOnAlarm();
    std::string alias = m_add->getAlias();
    if (!alias.empty())
        json["alias"] = alias;
    json["decimalsDisplay"] = int(m_add->getDecimalsDisplay(false));
    json["digits"] = int(m_add->getNbDigits());
    json["enableMinMax"] = m_add->extremaEnabled();
    Json::Value extrema;
    if (m_add->getExtrema(extrema)) {
        // Each bound is added only when it exists, so a missing key means that no extremum is
        // known and not that it is 0.
        if (extrema.isMember("min"))
            json["min"] = extrema["min"];
        if (extrema.isMember("max"))
            json["max"] = extrema["max"];
    }
    // An unset user bound is left out rather than sent as the number that marks it unset.
    if (ValuePersistentInfo::isMinSet(m_add->getUserMin()))
        json["userMin"] = double(m_add->getUserMin());
    if (ValuePersistentInfo::isMaxSet(m_add->getUserMax()))
        json["userMax"] = double(m_add->getUserMax());
    return json;
}
