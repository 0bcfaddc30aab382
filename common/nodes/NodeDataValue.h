#pragma once
// A typed value with a physical unit and a global variable identifier, held
// by name in a NodeData. Values created on a node's own output also carry
// extras (NodeDataValueAdd): display and alarm settings, extrema and the
// change marks that the websocket server publishes.
//
// Thread safety: the type, the unit, the identifier and the lengths are
// atomics; every read and write of the contents (scalars included), every
// type change with its buffer release and every rendering happens under the
// value's mutex. A copy or comparison never holds two value mutexes: the other
// value is first read into a local snapshot under its own mutex.

#include "ID.h"
#include "nodes/DataValue.h"
#include "physical_unit_c.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <linux/can.h>
#include <pthread.h>
#include <string>

namespace Json { class Value; }
class ApplicationLogger;
class NodeData;
class NodeDataValueAdd;

enum FLOAT_FORMAT : uint32_t {
    TALUNE = 0,
    DECIMALS_1 = 1,
    DECIMALS_3 = 2,
    DECIMALS_5 = 3,
    DECIMALS_7 = 4,
};

// The decimals a float is written with in a format (TALUNE: `nbDec`).
uint8_t floatFormatDecimals(FLOAT_FORMAT format, uint8_t nbDec);

union ValueUnion {
    bool b;
    float f;
    double d;
    int32_t i;
    char s[32];
    can_frame cf;
    timespec ts;
    char* opaque;
    float* floatArray;
    float* floatTable;
};

class NodeDataValue : public DataValue
{
public:
    static constexpr uint16_t MAX_STRING_LEN = 31;
    static constexpr uint16_t MAX_OPAQUE_SIZE = 2048;
    static constexpr uint16_t MAX_FLOAT_ARRAY_ITEMS = 1024;
    // A table holds at most 1024 cells, and at most 64 rows and 64 columns:
    // wide tables such as a 20 x 33 polar fit as well as square ones.
    static constexpr uint16_t MAX_FLOAT_TABLE_DIM = 64;
    static constexpr uint16_t MAX_FLOAT_TABLE_CELLS = 1024;
    // The rows of a table of `columns` columns that fit (`rows` at most).
    static uint16_t fittingRows(uint16_t rows, uint16_t columns);

    NodeDataValue();
    explicit NodeDataValue(bool b);
    explicit NodeDataValue(uint8_t i);
    explicit NodeDataValue(uint16_t i);
    explicit NodeDataValue(uint32_t i);
    explicit NodeDataValue(int32_t i);
    explicit NodeDataValue(float f);
    explicit NodeDataValue(double d);
    explicit NodeDataValue(const std::string& s);
    explicit NodeDataValue(const char* s);
    explicit NodeDataValue(const can_frame& cf);
    explicit NodeDataValue(const timespec& ts);
    NodeDataValue(const char* bytes, uint16_t len);
    NodeDataValue(const uint8_t* bytes, uint16_t len);
    NodeDataValue(const float* items, uint16_t count);
    NodeDataValue(const float* items, uint16_t rows, uint16_t columns);
    // A plain value that receives `other` through the copying assignment.
    NodeDataValue(const NodeDataValue& other);
    virtual ~NodeDataValue();

    // ---- Setters (change marks only on values with extras) ----
    NodeDataValue& operator=(bool b);
    NodeDataValue& operator=(int32_t i);
    NodeDataValue& operator=(uint8_t i) { return *this = int32_t(i); }
    NodeDataValue& operator=(uint16_t i) { return *this = int32_t(i); }
    NodeDataValue& operator=(uint32_t i) { return *this = int32_t(i); }
    NodeDataValue& operator=(float f);
    NodeDataValue& operator=(double d) { return *this = float(d); }
    // Keeps the full precision: the value becomes a Double.
    void setDouble(double d);
    NodeDataValue& operator=(const std::string& s);
    NodeDataValue& operator=(const char* s);
    NodeDataValue& operator=(const can_frame& cf);
    NodeDataValue& operator=(const timespec& ts);
    NodeDataValue& operator=(const NodeDataValue& other);
    void setOpaque(const char* bytes, uint16_t len);
    void setOpaque(const uint8_t* bytes, uint16_t len) { setOpaque(reinterpret_cast<const char*>(bytes), len); }
    void setFloatArray(const float* items, uint16_t count);
    void setFloatTable(const float* items, uint16_t rows, uint16_t columns);

    // Changes the type, releasing a former buffer and zeroing the contents.
    void setType(DataType type);

    void setUnit(PhysicalUnit::UNIT unit) { m_unit.store(unit, std::memory_order_relaxed); }
    PhysicalUnit::UNIT getUnit() const { return m_unit.load(std::memory_order_relaxed); }
    bool isAngle() const;

    // ---- Getters: never throw; a wrong type logs "<name> is not ..." ----
    bool asBoolean() const;
    int32_t asInteger() const;
    float asFloat() const;
    // Double, Float or Integer at the precision it has.
    double asDouble() const;
    std::string asString() const;
    std::string asCanFrameString() const;
    bool asCanFrame(can_frame& cf) const;
    timespec asTimeStamp() const;
    // Destinations of full capacity: 2048 bytes, 1024 floats.
    bool getOpaqueBufferCopy(char* dest) const;
    bool getFloatArrayCopy(float* dest) const;
    bool getFloatTableCopy(float* dest) const;
    std::string asFloatArrayString() const;
    std::string asFloatTableString() const;

    // Raw accessors, without check or lock: the caller knows the value is
    // not written meanwhile.
    const ValueUnion& getValueUnion() const { return v; }
    const char* stringData() const { return v.s; }
    const can_frame& canFrameData() const { return v.cf; }
    const timespec& timeStampData() const { return v.ts; }
    const char* opaqueData() const { return v.opaque; }
    uint16_t opaqueSize() const { return m_arrayMainLen.load(std::memory_order_relaxed); }
    const float* floatArrayData() const { return v.floatArray; }
    uint16_t nbFloatArrayItems() const { return m_arrayMainLen.load(std::memory_order_relaxed); }
    const float* floatTableData() const { return v.floatTable; }
    uint16_t nbFloatTableMainItems() const { return m_arrayMainLen.load(std::memory_order_relaxed); }
    uint16_t nbFloatTableSecondItems() const { return m_arraySecondLen.load(std::memory_order_relaxed); }

    // ---- Identity ----
    VarId getVarId() const { return m_varId.load(std::memory_order_relaxed); }
    void setVarId(VarId id) { m_varId.store(id, std::memory_order_relaxed); }
    NodeData* getParent() const { return m_pParent; }
    void setParent(NodeData* parent) { m_pParent = parent; }
    GroupId getGroupId() const;
    ID getId() const { return ID(getGroupId(), getVarId()); }
    // "<group>.<variable>"; "" without parent.
    std::string getName() const;
    NodeDataValueAdd* getAdd() const { return m_add; }
    // Gives the value its extras (owned); the value stays not live.
    void attachAdd(NodeDataValueAdd* add);
    // The one process-wide UnknownDt value that look-ups give for absent names.
    static const NodeDataValue& NullNodeDataValue();

    // ---- Comparison ----
    bool operator==(const NodeDataValue& other) const;
    bool operator!=(const NodeDataValue& other) const { return !(*this == other); }
    bool operator<(const NodeDataValue& other) const;
    bool operator<=(const NodeDataValue& other) const { return *this < other || *this == other; }
    bool operator>(const NodeDataValue& other) const { return !(*this <= other); }
    bool operator>=(const NodeDataValue& other) const { return !(*this < other); }

    // ---- Arithmetic ----
    NodeDataValue& operator+=(const NodeDataValue& other);
    NodeDataValue& operator-=(const NodeDataValue& other);
    NodeDataValue& operator*=(const NodeDataValue& other);
    NodeDataValue& operator/=(const NodeDataValue& other);
    NodeDataValue& operator++();
    NodeDataValue& operator--();
    NodeDataValue operator++(int);
    NodeDataValue operator--(int);

    // ---- Text and JSON forms ----
    // Writes at most `len` bytes with the NUL; returns the text length.
    unsigned toCString(char* buf, unsigned len, char decSep, FLOAT_FORMAT floatFormat, uint8_t nbDec) const;
    // The stream text; `withUnit` appends a blank and the unit symbol.
    std::string toString(bool withUnit = false) const;
    // {"id", "value"}; null without parent.
    Json::Value valueToJson() const;
    // Full description; null without parent.
    Json::Value toJson(bool summary) const;

    // The contents of a value (or of a setter's argument) read at one instant.
    struct Snapshot;

private:
    enum class Change { None, Value, Description };

    void initMutex();
    void setTypeLocked(DataType type);
    void ensureBuffer(DataType type);
    Change storeSnapshotLocked(const Snapshot& s, bool compare);
    // Writes under the lock (marks compared only with extras), then afterWrite.
    void store(const Snapshot& s, bool extremum, bool alarms);
    // Extremum update, alarm check and change mark after a write.
    void afterWrite(Change change, bool extremum, bool alarms);
    void writeTextLocked(std::ostream& os, int decimals) const;
    int displayDecimals() const;
    double scalarLocked() const;
    void logWrongType(const char* suffix) const;
    bool copyBufferOut(DataType t, void* dest, const char* suffix) const;
    std::string arrayText(DataType t, const char* suffix) const;
    template <typename Op>
    NodeDataValue& arithmetic(const NodeDataValue& other, char op, Op apply);

    // Message pictures: a plain copy of `other` (type, contents, unit,
    // identifier) into a value that no other thread sees yet, with no
    // change marks and no allocation once the value has held that type.
    void copyPlainFrom(const NodeDataValue& other);
    friend class NodeData;
    friend void takeSnapshot(const NodeDataValue& src, Snapshot& out);
    friend std::ostream& operator<<(std::ostream& os, const NodeDataValue& value);

    NodeDataValueAdd* m_add = nullptr;
    std::atomic<VarId> m_varId{unsetVarId};
    NodeData* m_pParent = nullptr;
    ValueUnion v;
    std::atomic<uint16_t> m_arrayMainLen{0};
    std::atomic<uint16_t> m_arraySecondLen{0};
    std::atomic<PhysicalUnit::UNIT> m_unit{PhysicalUnit::UNSET};
    mutable pthread_mutex_t m_NdvMutex;
};

// Text without unit (floats with the value's display decimals).
std::ostream& operator<<(std::ostream& os, const NodeDataValue& value);
// Text with a blank and the unit symbol when the unit is set.
ApplicationLogger& operator<<(ApplicationLogger& log, const NodeDataValue& value);

// Two-operand arithmetic on a copy of the left operand.
NodeDataValue operator+(NodeDataValue left, const NodeDataValue& right);
NodeDataValue operator-(NodeDataValue left, const NodeDataValue& right);
NodeDataValue operator*(NodeDataValue left, const NodeDataValue& right);
NodeDataValue operator/(NodeDataValue left, const NodeDataValue& right);
