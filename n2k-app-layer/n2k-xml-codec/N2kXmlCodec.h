#pragma once
// NMEA 2000 payloads turned into named values and back, driven entirely by the
// message database (N2kXmlParser). Decoding gives one sDispValue per field in
// database order; encoding fills a transmit buffer from such values.
//
// The codec keeps no state between calls and only reads the database, so any
// number of bus threads may decode at once; what it learns about the devices
// of a bus goes to the device registry plugged in (N2kXmlRegistry.h).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <vector>

#include "N2kXmlParser.h"
#include "physical_unit_c.h"

// Which member of sDispValue::value is meaningful.
enum class N2kType : uint8_t {
    Unknown = 0,
    Boolean = 1,
    Integer = 2,
    Double = 3,
    String = 4,
    UnsignedInt = 5,
    UnsignedLongLongInt = 6,
    Opaque = 7,
};

// One decoded (or to-be-encoded) field value.
struct sDispValue {
    QString name;        // field name, or the multiplexer's name for a selector entry
    bool valid = true;   // false: the field could not be decoded, valueStr holds why
    bool ignore = false; // decoding: skipped field; encoding: item not used (yet)
    // Encoding: the value needs more room than its field has and went out as
    // not available.
    bool tooLarge = false;
    PhysicalUnit::UNIT unitType = PhysicalUnit::UNSET;
    uint8_t forcedDecimals = 255; // 255: none forced
    // A latitude or longitude: consumers keep it in double precision (a
    // float is 2 m off at 71 degrees).
    bool position = false;
    N2kType type = N2kType::Unknown;
    QString valueStr;   // String value, or the error text
    QByteArray valueAr; // Opaque value
    union {
        uint64_t ulli;
        bool b;
        uint32_t ui;
        int32_t i;
        double d;
    } value{};
};

// The entries of decoded messages, kept by the caller from one message to
// the next: once a PGN has been decoded into it, decoding that PGN again
// allocates nothing (entries, their names and their texts are reused in
// place). Entry i holds a text only when its type says so.
class N2kDecoded
{
public:
    int size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    const sDispValue& operator[](int i) const { return m_entries[size_t(i)]; }
    const sDispValue* begin() const { return m_entries.data(); }
    const sDispValue* end() const { return m_entries.data() + m_count; }
    QList<sDispValue> toList() const;

    // Decoding side: a fresh entry named `name` at the end, and dropping it again.
    sDispValue& add(const QString& name);
    void dropLast() { --m_count; }
    void clear() { m_count = 0; }
    sDispValue& at(int i) { return m_entries[size_t(i)]; }

private:
    std::vector<sDispValue> m_entries;
    int m_count = 0;
};

// The cursor one decode or encode call carries through all fields of a
// message, nested multiplexers included.
struct sVarSizeInfo {
    uint32_t nextStartbit = 0; // start of the next field once the layout is variable
    int valueListSize = 0;     // encoding: number of items the caller supplied
    bool bVariableSize = false;
    const sMessage* pThisMessage = nullptr;
    bool bAllVar = false;      // decode every field, whatever its source and name
    bool bDecodeFollow = true; // the message as a whole matches the requested source
    uint8_t source = 255;      // 255: any
    QString canName;           // "can0" or "can1"
    // Decoding: bytes actually received. Bits beyond them read as ones, so a
    // field cut off by a short payload is never taken from stale memory.
    uint32_t dataSize = 0;
    // Encoding: the last list position a field of the current group took;
    // the next group of a repeating multiplexer looks after it.
    int lastItem = -1;
    // Encoding: per field slot (sSignal::slot), the first list position of
    // an item of its name, -1 for none (the caller's items never move while
    // a message is encoded); null to search the list.
    const int16_t* itemOfSlot = nullptr;
    uint16_t slotCount = 0;
    // Encoding: the end of the last field or selector written, and whether
    // the message's length varies (a layout chosen by a selector, a count of
    // copies): such a fast packet goes out at its used length.
    uint32_t usedEnd = 0;
    bool lengthVaries = false;
    // Encoding: why the first failure failed.
    QString errorText;
    // Encoding: selectors inferred from the fields given (mask name and
    // value), which stand after the caller's items until their layout is
    // encoded.
    struct InferredSelector {
        const QString* name;
        uint32_t value;
    };
    static constexpr int MAX_INFERRED = 32;
    InferredSelector inferred[MAX_INFERRED];
    int inferredCount = 0;
};

enum packetType_e : uint8_t {
    _klvNMEA_2K_SF = 1,
    _klvNMEA_2K_FP = 2,
    _klvNMEA_2K_TP = 3,
};

struct sEncodeStatus {
    bool valid = true;
    bool broadcast = false;
    QString errorText;
    packetType_e type = _klvNMEA_2K_SF;
    uint8_t size = 0; // payload bytes to send; 0 on failure
    uint8_t priority = 0;
};

struct sEncSigMuxStatus {
    bool valid = true;
    QString errorText;
};

// What the codec asks of the device registry for a few PGNs. Without a
// registry those PGNs are decoded and encoded like any other.
class N2kCodecRegistry
{
public:
    virtual ~N2kCodecRegistry() = default;
    // Address claim, product and configuration information of device n2kSrc.
    virtual void configDeviceInfo(QList<sDispValue>& values, uint8_t n2kSrc, const QString& canName) = 0;
    // User-variable captions seen on (or sent to) the bus.
    virtual void configUserVar(QList<sDispValue>& values, const QString& canName) = 0;
    // Short and long caption of the user variable sent in field `fieldName`.
    virtual bool userVariableCaptions(const QString& fieldName, const QString& canName, QString* shortCaption,
                                      QString* longCaption) = 0;
    // The stack of bus `canName` runs (or no longer does).
    virtual void setConnectState(uint8_t handle, const QString& canName, bool bConnected) = 0;
    // Current address of a named device; 254 when unknown.
    virtual uint8_t getN2kAddByName(const QString& deviceName, const QString& canName) = 0;
    // Name of the device at an address; empty when unknown.
    virtual QString getNameByN2kAdd(uint8_t n2kAdd, const QString& canName) = 0;
};

class N2kXmlCodec
{
public:
    N2kXmlCodec() = default;
    virtual ~N2kXmlCodec() = default;

    void setRegistry(N2kCodecRegistry* registry) { m_registry = registry; }
    N2kCodecRegistry* registry() const { return m_registry; }

    // The device registry's bus state and look-ups; without a registry the
    // look-ups find nothing.
    void setConnectState(uint8_t handle, const QString& canName, bool bConnected)
    {
        if (m_registry)
            m_registry->setConnectState(handle, canName, bConnected);
    }
    uint8_t getN2kAddByName(const QString& deviceName, const QString& canName)
    {
        return m_registry ? m_registry->getN2kAddByName(deviceName, canName) : 254;
    }
    QString getNameByN2kAdd(uint8_t n2kAdd, const QString& canName)
    {
        return m_registry ? m_registry->getNameByN2kAdd(n2kAdd, canName) : QString();
    }

    // The valid, non-ignored fields of `size` payload bytes of `pgn`, plus the
    // selector entries of multiplexers. An unknown PGN gives an empty list.
    QList<sDispValue> decode(N2kXmlParser* parser, uint8_t source, uint32_t pgn, const uint8_t* data, uint8_t size,
                             bool bAllVar, uint8_t n2kSrc, const QString& canName);
    // The same into entries the caller keeps: a steady stream allocates nothing.
    void decode(N2kXmlParser* parser, uint8_t source, uint32_t pgn, const uint8_t* data, uint8_t size, bool bAllVar,
                uint8_t n2kSrc, const QString& canName, N2kDecoded& out);
    sDispValue decodeSignals(const sSignal* pSignal, const uint8_t* data, sVarSizeInfo* VarSizeInfo);
    QList<sDispValue> decodeMux(const sMuxMask* pMuxMask, const uint8_t* data, uint8_t size,
                                sVarSizeInfo* VarSizeInfo);

    // Fills the first sizeMax bytes of `data` from `valueList` (items matched
    // by name; used items get ignore = false). Fields without an item go out
    // as not available.
    sEncodeStatus encode(N2kXmlParser* parser, uint8_t source, uint32_t pgn, uint8_t* data, uint8_t& sizeMax,
                         QList<sDispValue>& valueList, const QString& canName);
    sEncSigMuxStatus encodeSignals(const sSignal* pSignal, uint8_t* data, uint8_t& sizeMax,
                                   QList<sDispValue>& valueList, sVarSizeInfo* VarSizeInfo);
    sEncSigMuxStatus encodeMux(const sMuxMask* pMuxMask, uint8_t* data, uint8_t& sizeMax,
                               QList<sDispValue>& valueList, sVarSizeInfo* VarSizeInfo);

private:
    // The steps of encoding: false on a failure, whose text goes to the
    // cursor's errorText. The fields of one level in order, each count
    // field sending only the copies it counts.
    bool encodeFields(const SignalVector& fields, bool skipMessageLevel, uint8_t* data, uint8_t& sizeMax,
                      QList<sDispValue>& valueList, sVarSizeInfo* vs);
    bool encodeCount(const SignalVector& fields, size_t at, uint8_t* data, uint8_t& sizeMax,
                     QList<sDispValue>& valueList, sVarSizeInfo* vs, uint32_t* sent);
    bool encodeField(const sSignal* pSignal, uint8_t* data, uint8_t& sizeMax, QList<sDispValue>& valueList,
                     sVarSizeInfo* vs);
    bool encodeMuxTo(const sMuxMask* pMuxMask, uint8_t* data, uint8_t& sizeMax, QList<sDispValue>& valueList,
                     sVarSizeInfo* vs);
    bool encodeItem(const sSignal* sig, uint8_t* data, uint32_t sizeMax, sDispValue& item, sVarSizeInfo* vs);
    bool encodeMissing(const sSignal* sig, uint8_t* data, uint32_t sizeMax, sVarSizeInfo* vs);

    N2kCodecRegistry* m_registry = nullptr;
};

// Decimal number for one-byte integers, the text conversion otherwise; with
// DisplayType, "   (" + type name + ")" appended.
QString GetSignalValueString(QVariant value, bool DisplayType);
