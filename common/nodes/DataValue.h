#pragma once
// Base of every typed value: the node values and the dashboard values.

#include <atomic>
#include <cstdint>

class DataValue
{
public:
    enum DataType : uint32_t {
        UnknownDt = 0,
        Boolean = 1,
        Integer = 2,
        Float = 3,
        String = 4,
        CanFrame = 5,
        Opaque = 6,
        FloatArray = 7,
        FloatTable = 8,
        TimeStamp = 9,
        // A number that needs more than single precision (positions in
        // degrees to 7 decimals); read as a float wherever a Float is.
        Double = 10,
    };

    explicit DataValue(DataType type = UnknownDt) : m_type(type) {}
    DataValue(const DataValue& other) : m_type(other.type()) {}
    DataValue& operator=(const DataValue& other)
    {
        setType(other.type());
        return *this;
    }

    // The type is one word read by any thread without a lock.
    DataType type() const { return m_type.load(std::memory_order_acquire); }
    void setType(DataType type) { m_type.store(type, std::memory_order_release); }

    bool isUnknownType() const { return type() == UnknownDt; }
    bool isBoolean() const { return type() == Boolean; }
    bool isInteger() const { return type() == Integer; }
    bool isFloat() const { return type() == Float; }
    bool isDouble() const { return type() == Double; }
    bool isScalar() const { return isScalarType(type()); }
    bool isString() const { return type() == String; }
    bool isCanFrame() const { return type() == CanFrame; }
    bool isTimeStamp() const { return type() == TimeStamp; }
    bool isOpaque() const { return type() == Opaque; }
    bool isFloatArray() const { return type() == FloatArray; }
    bool isFloatTable() const { return type() == FloatTable; }

    static bool isScalarType(DataType t) { return t == Integer || t == Float || t == Double; }
    // The enumerator's name; "Unknown" for any other number.
    static const char* ValueTypeName(DataType type);

protected:
    std::atomic<DataType> m_type;
};
