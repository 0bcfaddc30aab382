#pragma once
// The dashboard-value side of a node: the node's list of user-controlled
// values in declaration order, its saved "UserControlledData" settings, the
// declaration operations, and the process-wide index of values by
// identifier that the web server reads. NodeBase derives from it.
//
// Declarations are refused (null result, an "ERROR, ..." log line and
// onUcDeclarationRefused) when the node already has 64 values, when the 2000
// identifiers are given out, and for a scalar without pick list whose step
// is not above 0.
//
// Lock order: the node's list mutex, then a value's mutex. The index mutex is
// taken alone or before a value's mutex.

#include "nodes/UcDataValue.h"

#include <cstdint>
#include <json/value.h>
#include <pthread.h>
#include <string>

class UcDataValueHolder
{
public:
    static constexpr uint8_t MAX_UC_DATA_VALUES = 64;
    static constexpr uint16_t MAX_UC_DATA_VALUES_TOTAL = UcDataValue::MAX_UC_VALUES;

    UcDataValueHolder();
    virtual ~UcDataValueHolder();
    UcDataValueHolder(const UcDataValueHolder&) = delete;
    UcDataValueHolder& operator=(const UcDataValueHolder&) = delete;

    // The node's name: key of its configuration section and "node" of the
    // values' JSON.
    virtual std::string getName() const = 0;
    // "nodeId" of the values' JSON.
    virtual std::string getUcOwnerId() const { return std::string(); }
    // A declaration was refused (the reason is already logged); a node puts
    // itself in ERROR here.
    virtual void onUcDeclarationRefused(const std::string& reason);

    // ---- Declarations: the value, owned by the caller, or null when refused ----
    BooleanUcDataValue* declareBooleanUcDataValue(const std::string& name, bool initial, bool save);
    StringUcDataValue* declareStringUcDataValue(const std::string& name, const std::string& initial, bool save);
    ScalarUcDataValue* declareScalarUcDataValue(const std::string& name, bool save, int32_t initial, int32_t min,
                                                int32_t max, int32_t step, const PredefValues& list);
    ScalarUcDataValue* declareScalarUcDataValue(const std::string& name, bool save, uint8_t decimals, float initial,
                                                float min, float max, float step, const PredefValues& list);
    TableUcDataValue* declareTableUcDataValue(const std::string& name, bool save, const float* initial, uint8_t rows,
                                              uint8_t columns);

    // ---- Saved settings ----
    // Reads the node's configuration section; when it has "UserControlledData"
    // keeps that array for the declarations and gives true.
    bool getUcValueFromConf();
    void setUcDataPersistentJson(const Json::Value& saved);
    // The node's "UserControlledData" array: {name: {"value": text}} per value
    // in declaration order.
    Json::Value getUcNodeDatJsonForConf() const;
    // Parses the saved setting of `name` into `out` (for a table, into the
    // floats `out->floatTable` points to, with its rows and columns); true
    // when found.
    bool getUcValue(const std::string& name, DataValue::DataType type, ValueUnion* out, uint8_t* rows,
                    uint8_t* columns) const;

    uint8_t getNbUcDataValue() const;
    // The node's value of that name (the first declared), or null.
    UcDataValue* findUcDataValue(const std::string& name) const;

    // ---- Index ----
    static UcDataValue* getUcDataValue(UcDataValueId id);
    static Json::Value getUcDataValueJson(bool summary);
    static Json::Value getUcDataValueJson(UcDataValueId id, bool summary);

protected:
    mutable pthread_mutex_t m_ucDataValueMutex;
    UcDataValue* m_pUcDataValue[MAX_UC_DATA_VALUES] = {};
    uint8_t m_nbUcDataValue = 0;
    Json::Value m_UcDataPersistentJson;

    static UcDataValue* m_ucDataValueMap[MAX_UC_DATA_VALUES_TOTAL];
    static pthread_mutex_t m_ucDataValueMapMutex;
    static bool m_ucDataValueMapMutex_initialized;

private:
    friend class UcDataValue;
    // Checks the room before a value is made; logs and reports a refusal.
    bool roomForValue(const std::string& name);
    // Enters a made value in the list and the index, or deletes it.
    template <typename T>
    T* enlist(T* value);
    void refuse(const std::string& reason);
    // Called by a value's destructor: out of the node's list, out of the index.
    void forget(const UcDataValue* value);
    static void unindex(const UcDataValue* value);
    static void initIndexMutex();
};
