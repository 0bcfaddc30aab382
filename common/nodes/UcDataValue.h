#pragma once
// Dashboard (user-controlled) values: settings a node publishes so that an
// operator can read and change them while the graph runs. A value is a
// switch, a number with bounds and a step or a pick list, a short text or a
// small float table; the four kinds only choose the constructor, the
// behaviour sits in UcDataValue and follows the type.
//
// Every value gets a process-wide identifier below 2000 through which the web
// server reads and edits it. A value declared with the save flag is written
// to its node's "UserControlledData" section of the configuration on every
// change once the graph is deployed (settings applied while it is being
// deployed are never written back) and read back when it is declared.
//
// Locks: the value's mutex guards its contents, its pick list and its table
// dimensions; it is released before the change set is marked and before the
// configuration is touched.

#include "nodes/DataValue.h"
#include "nodes/NodeDataValue.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <json/value.h>
#include <pthread.h>
#include <string>

class Bitfield;
class UcDataValueHolder;

typedef uint16_t UcDataValueId;

// One entry of a pick list.
struct PredefValue {
    static constexpr size_t MAX_LABEL_LEN = 63;
    char label[MAX_LABEL_LEN + 1];
    ValueUnion v; // i for integer values, f for float values
};

// A pick list: entries in display order.
struct PredefValues {
    static constexpr uint8_t MAX_PREDEF_VALUES = 50;
    PredefValue pv[MAX_PREDEF_VALUES];
    DataValue::DataType type;
    uint8_t nbPv;
    // The index of the entry that a request equal to no entry's value takes;
    // -1: the nearest entry.
    int8_t fallback = -1;

    PredefValues();
    // Appends an entry (label cut to 63 characters) and sets the list's type;
    // false when the list is full.
    bool add(const std::string& label, int32_t value);
    bool add(const std::string& label, float value);
};

class UcDataValue : public DataValue
{
public:
    static constexpr UcDataValueId MAX_UC_VALUES = 2000;
    // Identifier of a value made after the 2000 identifiers were given out;
    // such a value is never entered in the index.
    static constexpr UcDataValueId INVALID_ID = 0xFFFF;
    static constexpr uint8_t MAX_STRING_LEN = 31;
    // A table holds at most 1024 cells, and at most 64 rows and 64 columns.
    static constexpr uint8_t MAX_TABLE_DIM = 64;
    static constexpr size_t MAX_TABLE_CELLS = 1024;

    UcDataValue(const UcDataValue&) = delete;
    UcDataValue& operator=(const UcDataValue&) = delete;
    ~UcDataValue();

    // ---- Writes: false for the wrong kind or a refused request ----
    bool setVal(bool b);
    bool setVal(int i);
    bool setVal(float f);
    // String kind: the text (at most 31 characters kept); FloatTable kind: a
    // table text "[[a,b],[c,d]]".
    bool setVal(const std::string& s);
    bool setVal(const char* s) { return setVal(std::string(s ? s : "")); }
    bool canStepPlus() const;
    bool canStepMinus() const;
    bool stepPlus();
    bool stepMinus();
    // Scalar kinds: replaces the pick list.
    bool updatePredefValues(const PredefValues& list);

    // ---- Reads: the wrong kind logs "<name> is not ..." and gives a neutral value ----
    bool asBoolean() const;
    int asInteger() const;
    float asFloat() const;
    std::string asString() const;
    // Copies rows x columns floats into `dest` (room for 1024 floats).
    void asFloatTable(float* dest) const;
    // The same with the dimensions, read together.
    void asFloatTable(float* dest, uint8_t& rows, uint8_t& columns) const;
    std::string asFloatTableString() const;
    uint8_t getMainLen() const;
    uint8_t getSecondLen() const;
    bool usesPredefValues() const;

    UcDataValueHolder* getParent() const { return m_pParent; }
    UcDataValueId getId() const { return m_id; }
    const std::string& getName() const { return m_name; }
    bool saved() const { return m_save; }
    uint8_t getDecimals() const { return m_decimals; }

    Json::Value toJson(bool summary) const;
    // {"value": text form}
    Json::Value toConfJson() const;
    void notifyChanged() const;

    static void getAndResetUCVarsBF(Bitfield& out);
    static UcDataValueId getNbUcVariables();
    // Identifiers from 0 again and no change marks: the state of a process
    // before its first declaration. Only while no value holds an identifier.
    static void resetIds();
    // `text` into a text field: at most 31 bytes, cut at a whole UTF-8
    // character (a lone lead byte would make every JSON form invalid), the
    // rest of the field zeros.
    static void copyText(char (&field)[MAX_STRING_LEN + 1], const std::string& text);


    // Table text parsing into `dest` (1024 floats). With `sameRowLength` every
    // row must have as many values as the first. An empty table gives 0 rows
    // and 0 columns. False for a text that is not a table.
    static bool parseTableText(const std::string& text, float* dest, uint8_t& rows, uint8_t& columns,
                               bool sameRowLength);
    // "[[a,b],[c,d]]"; "[[]]" for a table without columns.
    static std::string tableText(const float* values, uint8_t rows, uint8_t columns);
    // A float as the stream writes it (6 significant digits), with more
    // digits (up to 9) only when 6 would not read back as the same float.
    static std::string floatText(float x);

protected:
    UcDataValue(const std::string& name, UcDataValueHolder* parent, DataType type, bool save);
    void initBoolean(bool initial);
    void initScalar(int32_t initial, int32_t min, int32_t max, int32_t step, const PredefValues& list);
    void initScalar(uint8_t decimals, float initial, float min, float max, float step, const PredefValues& list);
    void initString(const std::string& initial);
    void initTable(const float* initial, uint8_t rows, uint8_t columns);
    // Reads the saved setting back (save flag only) and marks the value changed.
    void finishConstruction();

private:
    friend class UcDataValueHolder;
    friend std::ostream& operator<<(std::ostream& os, const UcDataValue& value);

    void copyPredefLocked(const PredefValues& list);
    int nearestPredefLocked(float request) const;
    bool isCurrentPredefLocked(int* index) const;
    bool equalsLocked(float a, float b) const;
    bool canStepLocked(bool up) const;
    bool step(bool up);
    void persist(const char* sender);
    void logWrongKind(const char* suffix) const;
    void writeTextLocked(std::ostream& os) const;
    void detachFromParent() { m_pParent = nullptr; }

    UcDataValueHolder* m_pParent;
    UcDataValueId m_id;
    std::string m_name;
    bool m_save;
    ValueUnion m_min, m_max, m_step;
    ValueUnion m_initial;
    uint8_t m_decimals = 0;
    bool m_usePdv = false;
    PredefValues m_pdv;
    uint8_t m_arrayMainLen = 0;
    uint8_t m_arraySecondLen = 0;
    ValueUnion v;
    bool m_constructing = true;
    mutable pthread_mutex_t m_ucDataMutex;

    static std::atomic<UcDataValueId> UcDataValueIdIndex;
};

std::ostream& operator<<(std::ostream& os, const UcDataValue& value);

class BooleanUcDataValue : public UcDataValue
{
public:
    BooleanUcDataValue(const std::string& name, UcDataValueHolder* parent, bool initial, bool save);
};

class ScalarUcDataValue : public UcDataValue
{
public:
    ScalarUcDataValue(const std::string& name, UcDataValueHolder* parent, bool save, int32_t initial, int32_t min,
                      int32_t max, int32_t step, const PredefValues& list);
    ScalarUcDataValue(const std::string& name, UcDataValueHolder* parent, bool save, uint8_t decimals, float initial,
                      float min, float max, float step, const PredefValues& list);
};

class StringUcDataValue : public UcDataValue
{
public:
    StringUcDataValue(const std::string& name, UcDataValueHolder* parent, const std::string& initial, bool save);
};

class TableUcDataValue : public UcDataValue
{
public:
    // `initial` holds rows x columns floats, row after row.
    TableUcDataValue(const std::string& name, UcDataValueHolder* parent, bool save, const float* initial,
                     uint8_t rows, uint8_t columns);
};
