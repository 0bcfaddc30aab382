// Decoding of NMEA 2000 payloads into named values.
#include <QDate>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>

#include "N2kBits.h"
#include "N2kXmlCodec.h"

using namespace PhysicalUnit;

namespace {

// Radians to degrees as the unit has always computed it (single precision).
const double kRadToDeg = double(57.29578f);
const double kMsToKnots = 1.9438444;
const int64_t kUnixEpochJulianDay = 2440588;

bool isAllVarField(const QString& name) { return name.startsWith(QLatin1Char('_')); }

void setNotAvailable(sDispValue& e)
{
    e.type = N2kType::Double;
    e.value.d = std::numeric_limits<double>::quiet_NaN();
}

void setInvalid(sDispValue& e, const QString& why)
{
    e.valid = false;
    e.valueStr = why;
}

// Two's complement of an n-bit raw value.
int64_t signExtend(uint64_t r, uint32_t n)
{
    if (n >= 64)
        return int64_t(r);
    if (r & (uint64_t(1) << (n - 1)))
        return int64_t(r | ~n2kbits::ones(n));
    return int64_t(r);
}

// Whether a raw value is one of the two codes of "no value".
bool notAvailableCode(uint64_t r, uint32_t n, bool twos)
{
    if (twos) {
        const uint64_t max = n2kbits::ones(n - 1);
        return r == max || r == max - 1;
    }
    const uint64_t max = n2kbits::ones(n);
    return r == max || r == max - 1;
}

// Scaled value: scale first, then offset, then the unit factor.
void scaled(sDispValue& e, const sSignal* sig, uint64_t r, double f)
{
    const bool twos = sig->sourceType == ST_TowsComplement;
    if (notAvailableCode(r, sig->length, twos)) {
        setNotAvailable(e);
        return;
    }
    const double v = twos ? double(signExtend(r, sig->length)) : double(r);
    e.type = N2kType::Double;
    e.value.d = (sig->offset + v * sig->scale) * f;
}

// Texts of fields up to 31 bits are simplified strings, longer ones opaque bytes.
void deliverText(sDispValue& e, const sSignal* sig, const QByteArray& bytes)
{
    if (sig->length > 31) {
        e.type = N2kType::Opaque;
        e.valueAr = bytes;
    } else {
        e.type = N2kType::String;
        e.valueStr = QString::fromUtf8(bytes).simplified();
    }
}

QByteArray readBytes(const uint8_t* d, uint32_t size, uint32_t s, uint32_t count)
{
    QByteArray out;
    out.resize(int(count));
    if ((s & 7) == 0 && (s >> 3) + count <= size) {
        if (count)
            memcpy(out.data(), d + (s >> 3), count);
        return out;
    }
    for (uint32_t i = 0; i < count; ++i)
        out[int(i)] = char(n2kbits::read(d, size, s + 8 * i, 8));
    return out;
}

QString timeText(uint64_t ms)
{
    ms %= 86400000u;
    char buf[16];
    snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", unsigned(ms / 3600000), unsigned(ms / 60000 % 60),
             unsigned(ms / 1000 % 60), unsigned(ms % 1000));
    return QString::fromLatin1(buf);
}

QString dateText(uint64_t days)
{
    const QDate date = QDate::fromJulianDay(qint64(kUnixEpochJulianDay + int64_t(days)));
    char buf[24];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", date.year(), date.month(), date.day());
    return QString::fromLatin1(buf);
}

// Two decimal digits per byte, each byte a binary 0..99, the first byte the
// most significant; a byte above 99 (all ones: not available) gives none.
QString decimalDigits(const uint8_t* data, uint32_t size, uint32_t s, uint32_t n)
{
    QString text;
    for (uint32_t i = 0; i < n / 8; ++i) {
        const uint32_t b = uint32_t(n2kbits::read(data, size, s + 8 * i, 8));
        if (b < 100) {
            text.append(QLatin1Char(char('0' + b / 10)));
            text.append(QLatin1Char(char('0' + b % 10)));
        }
    }
    return text;
}

// A base-128 number, least significant group first, the continuation bit
// set on every group but the last; every group of the field is read.
uint32_t base128(uint64_t r, uint32_t n)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < n / 8 && i < 5; ++i) {
        const uint64_t g = (r >> (8 * i)) & 0xFF;
        v |= (g & 0x7F) << (7 * i);
        if (!(g & 0x80))
            break;
    }
    return uint32_t(v);
}

void decodeInteger(sDispValue& e, const sSignal* sig, const uint8_t* data, sVarSizeInfo* vs, uint32_t s,
                   bool match)
{
    const uint32_t n = sig->length;
    vs->nextStartbit = s + n;
    if (!match) {
        e.ignore = true;
        return;
    }
    e.unitType = sig->unitType;
    if (n > 64) {
        setInvalid(e, QStringLiteral("int or uint type > 64 bits"));
        return;
    }
    if (n == 64 && (s & 7)) {
        setInvalid(e, QStringLiteral("int or uint type with 64 bits not aligned"));
        return;
    }
    if (n == 0) {
        setInvalid(e, QStringLiteral("int or uint type of 0 bits"));
        return;
    }
    const uint64_t r = n2kbits::read(data, vs->dataSize, s, n);
    const QString& unit = sig->unit;
    const bool deviceFunction = unit == QLatin1String("DeviceFunction");
    if (!sig->stateHash.isEmpty()) {
        StateHash::const_iterator it = sig->stateHash.constFind(uint32_t(r));
        if (it != sig->stateHash.constEnd()) {
            e.type = N2kType::String;
            e.valueStr = it.value();
            return;
        }
        if (!deviceFunction) {
            e.type = N2kType::String;
            e.valueStr = QString::number(r);
            return;
        }
    }
    const uint32_t pgn = vs->pThisMessage ? vs->pThisMessage->identifier : 0;
    if (!unit.isEmpty()) {
        if (pgn == 65341 && (r & 0xFFFF) == 0x7FFF && sig->name == QLatin1String("Autopilot_WindReference")) {
            e.ignore = true;
            return;
        }
        if (unit.startsWith(QLatin1String("rad"))) {
            if (unit == QLatin1String("rad"))
                e.unitType = ANGULAR_DEGREES;
            else if (unit == QLatin1String("radPI"))
                e.unitType = ANGULAR_DEGREES_180;
            else if (unit == QLatin1String("rad2PI"))
                e.unitType = ANGULAR_DEGREES_360;
            else if (unit == QLatin1String("rad/s"))
                e.unitType = ANGULAR_DEGREES_PER_SECOND;
            else if (unit == QLatin1String("radM"))
                e.unitType = ANGULAR_MAGNETIC_DEGREES;
            else if (unit == QLatin1String("radT"))
                e.unitType = ANGULAR_TRUE_DEGREES;
            scaled(e, sig, r, kRadToDeg);
            return;
        }
        if (unit == QLatin1String("degGeo")) {
            e.unitType = ANGULAR_DEGREES_180;
            e.forcedDecimals = 7;
            e.position = true;
        } else if (unit == QLatin1String("m/s")) {
            e.unitType = NAUTICAL_KNOTS;
            scaled(e, sig, r, kMsToKnots);
            return;
        } else if (unit.startsWith(QLatin1Char('@'))) {
            const bool none = r >= n2kbits::ones(n) - 1;
            e.type = N2kType::String;
            if (unit == QLatin1String("@day")) {
                e.unitType = DATE;
                if (!none)
                    e.valueStr = dateText(r);
                return;
            }
            if (unit == QLatin1String("@100us")) {
                e.unitType = TIME;
                if (!none)
                    e.valueStr = timeText(r / 10);
                return;
            }
            if (unit == QLatin1String("@ms")) {
                e.unitType = TIME;
                if (!none)
                    e.valueStr = timeText(r);
                return;
            }
            if (unit == QLatin1String("@decimal")) {
                e.unitType = UNSET;
                e.valueStr = decimalDigits(data, vs->dataSize, s, n);
                return;
            }
            e.type = N2kType::Unknown; // any other "@" unit: an ordinary field
        } else if (deviceFunction) {
            // Device functions are named per device class (7 bits, one
            // reserved bit after the function).
            e.unitType = UNSET;
            const uint64_t cls = n2kbits::read(data, vs->dataSize, s + 9, 7);
            const uint32_t key = uint32_t(r + 1000 * cls);
            StateHash::const_iterator it = sig->stateHash.constFind(key);
            e.type = N2kType::String;
            e.valueStr = it != sig->stateHash.constEnd() ? it.value() : QString::number(r);
            return;
        }
    }
    if (sig->scale != 1 || sig->offset != 0) {
        scaled(e, sig, r, 1);
        return;
    }
    if (pgn == 126720 && sig->name == QLatin1String("FlexMsgValUint")) {
        e.type = N2kType::UnsignedInt;
        e.value.ui = base128(r, n);
        return;
    }
    if (pgn == 126720 && sig->name == QLatin1String("FlexMsgValSint")) {
        const uint32_t v = base128(r, n);
        const uint32_t z = (v >> 1) ^ (0u - (v & 1u));
        e.type = N2kType::Integer;
        e.value.i = int32_t(z);
        return;
    }
    if (n == 1) {
        e.type = N2kType::Boolean;
        e.value.b = r != 0;
        return;
    }
    if (sig->sourceType == ST_TowsComplement) {
        if (notAvailableCode(r, n, true)) {
            setNotAvailable(e);
            return;
        }
        const int64_t v = signExtend(r, n);
        if (n <= 32) {
            e.type = N2kType::Integer;
            e.value.i = int32_t(v);
        } else {
            e.type = N2kType::String;
            e.valueStr = QString::number(v);
        }
        return;
    }
    if (!unit.isEmpty() && notAvailableCode(r, n, false)) {
        setNotAvailable(e);
        return;
    }
    if (n <= 32) {
        e.type = N2kType::UnsignedInt;
        e.value.ui = uint32_t(r);
    } else {
        e.type = N2kType::UnsignedLongLongInt;
        e.value.ulli = r;
    }
}

void decodeFloat(sDispValue& e, const sSignal* sig, const uint8_t* data, sVarSizeInfo* vs, uint32_t s, bool match)
{
    const uint32_t n = sig->length;
    vs->nextStartbit = s + n;
    if (!match) {
        e.ignore = true;
        return;
    }
    e.unitType = sig->unitType;
    e.type = N2kType::Double;
    if (n == 32) {
        const uint32_t bits = uint32_t(n2kbits::read(data, vs->dataSize, s, 32));
        if (bits == 0x7FFFFFFEu || bits == 0x7FFFFFFFu) {
            setNotAvailable(e);
            return;
        }
        float f;
        memcpy(&f, &bits, sizeof f);
        e.value.d = sig->offset + double(f) * sig->scale;
    } else if (n == 64) {
        const uint64_t bits = n2kbits::read(data, vs->dataSize, s, 64);
        if (bits == 0x7FFFFFFFFFFFFFFEull || bits == 0x7FFFFFFFFFFFFFFFull) {
            setNotAvailable(e);
            return;
        }
        double f;
        memcpy(&f, &bits, sizeof f);
        e.value.d = sig->offset + f * sig->scale;
    } else {
        e.type = N2kType::Unknown;
        setInvalid(e, QStringLiteral("Incorrect float size: ") + QString::number(n));
    }
}

// Bytes left in the payload from bit s.
uint32_t bytesLeft(const sVarSizeInfo* vs, uint32_t s)
{
    const uint32_t end = vs->dataSize * 8;
    return s >= end ? 0 : (end - s) / 8;
}

void decodeCountedText(sDispValue& e, const sSignal* sig, const uint8_t* data, sVarSizeInfo* vs, uint32_t s,
                       bool match)
{
    uint32_t t = uint32_t(n2kbits::read(data, vs->dataSize, s, 8));
    if (t * 8 > sig->length) {
        setInvalid(e, QStringLiteral("Incorrect text size, found=%1, max=%2").arg(t).arg(sig->length / 8));
        t = (sig->length / 8) & 0xFF;
    }
    vs->nextStartbit = s + t * 8;
    vs->bVariableSize = true;
    if (!match) {
        e.ignore = true;
        return;
    }
    e.unitType = sig->unitType;
    if (t <= 2) {
        deliverText(e, sig, QByteArray());
        return;
    }
    if (!e.valid)
        return;
    // A size running past the bytes received is no text.
    if (t > bytesLeft(vs, s)) {
        setInvalid(e, QStringLiteral("Incorrect text size, found=%1, received=%2").arg(t).arg(bytesLeft(vs, s)));
        return;
    }
    const uint32_t encoding = uint32_t(n2kbits::read(data, vs->dataSize, s + 8, 8));
    const QByteArray raw = readBytes(data, vs->dataSize, s + 16, t - 2);
    if (encoding == 1) {
        const int nul = raw.indexOf('\0');
        deliverText(e, sig, nul < 0 ? raw : raw.left(nul));
    } else if (encoding == 0) {
        if (t & 1) {
            setInvalid(e, QStringLiteral("Incorrect UTF-16, text size=%1").arg(t));
            return;
        }
        QString text;
        for (int i = 0; i + 1 < raw.size(); i += 2) {
            const ushort unit = ushort(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8));
            if (unit == 0)
                break;
            text.append(QChar(unit));
        }
        if (sig->length > 31) {
            e.type = N2kType::Opaque;
            e.valueAr = text.toUtf8();
            e.valueStr = text;
        } else {
            e.type = N2kType::String;
            e.valueStr = text.simplified();
        }
    } else {
        setInvalid(e, QStringLiteral("Unknown encode protocol, Type=%1").arg(encoding));
    }
}

void decodeFixedText(sDispValue& e, const sSignal* sig, const uint8_t* data, sVarSizeInfo* vs, uint32_t s,
                     bool match)
{
    vs->nextStartbit = s + sig->length;
    if (!match) {
        e.ignore = true;
        return;
    }
    e.unitType = sig->unitType;
    const QByteArray raw = readBytes(data, vs->dataSize, s, sig->length / 8);
    int end = 0;
    if (!raw.isEmpty() && raw[0] != '\0' && raw[0] != char(0xFF)) {
        end = 1;
        while (end < raw.size() && raw[end] != '\0' && raw[end] != char(0xFF))
            ++end;
    }
    deliverText(e, sig, raw.left(end));
}

bool countedInPreviousBytes(uint32_t pgn) { return pgn == 129792 || pgn == 129795 || pgn == 129797; }

void decodeBinary(sDispValue& e, const sSignal* sig, const uint8_t* data, sVarSizeInfo* vs, uint32_t s, bool match)
{
    const uint32_t pgn = vs->pThisMessage ? vs->pThisMessage->identifier : 0;
    uint32_t count;
    uint32_t first;
    if (countedInPreviousBytes(pgn) && s >= 16) {
        count = uint32_t(n2kbits::read(data, vs->dataSize, s - 16, 16) & 0x7FF) / 8;
        first = s;
        vs->nextStartbit = s + 8 * count;
    } else {
        count = uint32_t(n2kbits::read(data, vs->dataSize, s, 8));
        first = s + 8;
        vs->nextStartbit = s + 8 * (count + 1);
    }
    vs->bVariableSize = true;
    if (!match) {
        e.ignore = true;
        return;
    }
    e.unitType = sig->unitType;
    if ((count + 1) * 8 > sig->length) {
        setInvalid(e, QStringLiteral("Incorrect data size, found=%1, max=%2").arg(count).arg(sig->length / 8));
        return;
    }
    if (count > bytesLeft(vs, first)) {
        setInvalid(e,
                   QStringLiteral("Incorrect data size, found=%1, received=%2").arg(count).arg(bytesLeft(vs, first)));
        return;
    }
    e.type = N2kType::Opaque;
    e.valueAr = readBytes(data, vs->dataSize, first, count);
}

} // namespace

sDispValue N2kXmlCodec::decodeSignals(const sSignal* pSignal, const uint8_t* data, sVarSizeInfo* VarSizeInfo)
{
    sDispValue e;
    e.name = pSignal->name;
    const uint32_t s = VarSizeInfo->bVariableSize ? VarSizeInfo->nextStartbit : pSignal->startbit;
    const bool match = VarSizeInfo->bAllVar ||
                       (!isAllVarField(pSignal->name) &&
                        (VarSizeInfo->bDecodeFollow || pSignal->sourceList.contains(VarSizeInfo->source)));
    switch (pSignal->sourceType) {
    case ST_SignedDirect:
    case ST_UnsignedDirect:
    case ST_TowsComplement:
        decodeInteger(e, pSignal, data, VarSizeInfo, s, match);
        break;
    case ST_IEEE:
        decodeFloat(e, pSignal, data, VarSizeInfo, s, match);
        break;
    case ST_ASCII_UNICODE:
        decodeCountedText(e, pSignal, data, VarSizeInfo, s, match);
        break;
    case ST_String:
        decodeFixedText(e, pSignal, data, VarSizeInfo, s, match);
        break;
    case ST_Binary:
        decodeBinary(e, pSignal, data, VarSizeInfo, s, match);
        break;
    default:
        setInvalid(e, QStringLiteral("Unknow type ") + QString::number(uint32_t(pSignal->sourceType)));
        break;
    }
    return e;
}

namespace {

bool matches(const sSignal& sig, const sVarSizeInfo* vs)
{
    return vs->bAllVar ||
           (!isAllVarField(sig.name) && (vs->bDecodeFollow || sig.sourceList.contains(vs->source)));
}

// The unit an entry of the field carries once decoded.
UNIT entryUnit(const sSignal& sig)
{
    const QString& unit = sig.unit;
    if (sig.sourceType != ST_SignedDirect && sig.sourceType != ST_UnsignedDirect &&
        sig.sourceType != ST_TowsComplement)
        return sig.unitType;
    if (unit == QLatin1String("rad"))
        return ANGULAR_DEGREES;
    if (unit == QLatin1String("radPI") || unit == QLatin1String("degGeo"))
        return ANGULAR_DEGREES_180;
    if (unit == QLatin1String("rad2PI"))
        return ANGULAR_DEGREES_360;
    if (unit == QLatin1String("rad/s"))
        return ANGULAR_DEGREES_PER_SECOND;
    if (unit == QLatin1String("radM"))
        return ANGULAR_MAGNETIC_DEGREES;
    if (unit == QLatin1String("radT"))
        return ANGULAR_TRUE_DEGREES;
    if (unit == QLatin1String("m/s"))
        return NAUTICAL_KNOTS;
    if (unit == QLatin1String("@day"))
        return DATE;
    if (unit == QLatin1String("@100us") || unit == QLatin1String("@ms"))
        return TIME;
    if (unit == QLatin1String("@decimal") || unit == QLatin1String("DeviceFunction"))
        return UNSET;
    return sig.unitType;
}

// The numbered copies of a counted set in one field list: fields
// [first, first + size x copies), of which the message carries `carried`.
struct Copies {
    size_t first = 0;
    uint32_t size = 0, copies = 0, carried = 0;
    bool active() const { return size != 0; }
    size_t end() const { return first + size_t(size) * copies; }
};

// The copy fields from `from` on are not available on this message: a
// consumer keeps nothing of an earlier message that carried more copies.
void copiesNotAvailable(const SignalVector& fields, const Copies& c, size_t from, const sVarSizeInfo* vs,
                        QList<sDispValue>& out)
{
    for (size_t i = std::max(from, c.first); i < c.end() && i < fields.size(); ++i) {
        if (!matches(fields[i], vs))
            continue;
        sDispValue e;
        e.name = fields[i].name;
        e.unitType = entryUnit(fields[i]);
        if (fields[i].unit == QLatin1String("degGeo")) {
            e.forcedDecimals = 7;
            e.position = true;
        }
        setNotAvailable(e);
        out.append(std::move(e));
    }
}

// The fields of one level in order, stopping at the first that starts
// beyond the payload.
void decodeFields(N2kXmlCodec* codec, const SignalVector& fields, const uint8_t* data, uint8_t size,
                  sVarSizeInfo* vs, bool skipMessageLevel, QList<sDispValue>& out)
{
    Copies copies;
    for (size_t i = 0; i < fields.size(); ++i) {
        const sSignal& sig = fields[i];
        if (copies.active() && i == copies.first + size_t(copies.size) * copies.carried) {
            copiesNotAvailable(fields, copies, i, vs, out);
            i = copies.end() - 1;
            // What follows the set follows the copies carried.
            if (copies.end() < fields.size())
                vs->bVariableSize = true;
            copies = Copies();
            continue;
        }
        const uint32_t start = vs->bVariableSize ? vs->nextStartbit : sig.startbit;
        if (start >= uint32_t(size) * 8) {
            if (copies.active())
                copiesNotAvailable(fields, copies, i, vs, out);
            break;
        }
        if (skipMessageLevel && sig.dispName.startsWith(QLatin1Char('@')))
            continue;
        sDispValue e = codec->decodeSignals(&sig, data, vs);
        if (sig.repeatSize && i + 1 + sig.repeatGap < fields.size()) {
            copies.first = i + 1 + sig.repeatGap;
            copies.size = sig.repeatSize;
            copies.copies = sig.repeatCopies;
            copies.carried = copies.copies;
            // A count not available leaves the copies the payload holds.
            const bool counted = e.valid && !e.ignore &&
                                 (e.type == N2kType::UnsignedInt || e.type == N2kType::UnsignedLongLongInt);
            if (counted) {
                const uint64_t n = e.type == N2kType::UnsignedInt ? e.value.ui : e.value.ulli;
                copies.carried = uint32_t(std::min<uint64_t>(n, copies.copies));
            }
        }
        if (e.valid && !e.ignore)
            out.append(std::move(e));
    }
}

bool hasMux(const sMuxMask& m) { return !m.name.isEmpty() && m.length != 0; }

const char* const kRud2RateRatio[] = {"Set_Autopilot_Rud2RateRatio1", "Autopilot_Rud2RateRatio1",
                                      "Set_Autopilot_Rud2RateRatio2", "Autopilot_Rud2RateRatio2"};

bool isRud2RateRatio(const QString& name)
{
    for (const char* n : kRud2RateRatio)
        if (name == QLatin1String(n))
            return true;
    return false;
}

} // namespace

QList<sDispValue> N2kXmlCodec::decodeMux(const sMuxMask* pMuxMask, const uint8_t* data, uint8_t size,
                                         sVarSizeInfo* VarSizeInfo)
{
    QList<sDispValue> out;
    const bool repeating = pMuxMask->dispName.startsWith(QLatin1Char('#'));
    do {
        if (pMuxMask->length > 64)
            break;
        if (repeating)
            VarSizeInfo->bVariableSize = true;
        const uint32_t s = VarSizeInfo->bVariableSize ? VarSizeInfo->nextStartbit : pMuxMask->startbit;
        const uint64_t key = n2kbits::read(data, VarSizeInfo->dataSize, s, pMuxMask->length);
        VarSizeInfo->nextStartbit = s + pMuxMask->length;
        if (key >> 32)
            continue;
        for (const sMuxValue& branch : pMuxMask->muxValueVector) {
            if (branch.value != uint32_t(key))
                continue;
            if (VarSizeInfo->bAllVar || !isAllVarField(pMuxMask->name)) {
                sDispValue sel;
                sel.name = pMuxMask->name;
                sel.type = N2kType::String;
                sel.valueStr = branch.name;
                out.append(std::move(sel));
            }
            decodeFields(this, branch.signalVector, data, size, VarSizeInfo, false, out);
            if (hasMux(branch.muxMask))
                out.append(decodeMux(&branch.muxMask, data, size, VarSizeInfo));
            break;
        }
    } while (repeating && VarSizeInfo->nextStartbit < uint32_t(size) * 8);
    return out;
}

QList<sDispValue> N2kXmlCodec::decode(N2kXmlParser* parser, uint8_t source, uint32_t pgn, const uint8_t* data,
                                      uint8_t size, bool bAllVar, uint8_t n2kSrc, const QString& canName)
{
    QList<sDispValue> out;
    if (!parser)
        return out;
    const sMessage* msg = parser->findMessage(pgn == 65411 ? 65410 : pgn);
    if (!msg)
        return out;
    if (!data)
        size = 0;
    sVarSizeInfo vs;
    vs.pThisMessage = msg;
    vs.bAllVar = bAllVar;
    vs.source = source;
    vs.canName = canName;
    vs.dataSize = size;
    vs.bDecodeFollow = source == 255 || msg->sourceList.contains(source);

    decodeFields(this, msg->signalVector, data, size, &vs, true, out);
    if (hasMux(msg->muxMask))
        out.append(decodeMux(&msg->muxMask, data, size, &vs));

    switch (msg->identifier) {
    case 60928:
    case 126996:
    case 126998:
        if (m_registry)
            m_registry->configDeviceInfo(out, n2kSrc, canName);
        break;
    case 130833:
        if (m_registry)
            m_registry->configUserVar(out, canName);
        break;
    case 130845:
        for (sDispValue& e : out) {
            if (!isRud2RateRatio(e.name))
                continue;
            // The ratio travels as the bits of a scaled logarithm.
            const double x = std::exp((double(e.value.ui) - 1065173734.8) / 11933315.9);
            e.type = N2kType::UnsignedInt;
            e.value.ulli = 0;
            e.value.ui = n2kbits::toUint32(x + 0.5);
            break;
        }
        break;
    default:
        break;
    }
    return out;
}

QString GetSignalValueString(QVariant value, bool DisplayType)
{
    QString text;
    const int t = value.userType();
    if (t == QMetaType::Char || t == QMetaType::SChar)
        text = QString::number(int(value.value<signed char>()));
    else if (t == QMetaType::UChar)
        text = QString::number(uint(value.value<unsigned char>()));
    else
        text = value.toString();
    if (DisplayType)
        text += QStringLiteral("   (") + QString::fromLatin1(value.typeName()) + QLatin1Char(')');
    return text;
}
