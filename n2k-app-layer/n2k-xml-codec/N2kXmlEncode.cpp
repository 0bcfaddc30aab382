// Encoding of named values into NMEA 2000 payloads.
#include <QDate>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "N2kBits.h"
#include "N2kXmlCodec.h"

using namespace PhysicalUnit;

namespace {

const double kDegToRad = 0.017453292;
const double kKnotsToMs = 0.5144445;
const double kNmToM = 1852;
const double kTwoPi = 6.2831854820251465;
const int64_t kUnixEpochJulianDay = 2440588;

const QString kBeyond = QStringLiteral("Try to encode beyond reserved memory");
// The largest fast-packet payload.
const uint32_t kLargestFastPacket = 223;

sEncSigMuxStatus failure(const QString& text)
{
    sEncSigMuxStatus r;
    r.valid = false;
    r.errorText = text;
    return r;
}

bool fits(uint32_t s, uint32_t n, uint32_t sizeMax) { return uint64_t(s) + n <= uint64_t(sizeMax) * 8; }

bool isDegrees(UNIT u) { return u >= ANGULAR_DEGREES && u <= ANGULAR_TRUE_DEGREES; }

bool countedInPreviousBytes(uint32_t pgn) { return pgn == 129792 || pgn == 129795 || pgn == 129797; }

// Whether the decoder reads the two highest raw values of this field as "no
// value": then they are no data value when encoding either.
bool reservesCodes(const sSignal* sig)
{
    if (sig->scale != 1 || sig->offset != 0)
        return true;
    if (sig->unit.startsWith(QLatin1String("rad")) || sig->unit == QLatin1String("m/s"))
        return true;
    if (sig->length == 1)
        return false;
    return sig->sourceType == ST_TowsComplement || !sig->unit.isEmpty();
}

uint64_t nanCode(const sSignal* sig)
{
    const uint32_t n = sig->length;
    return sig->sourceType == ST_TowsComplement ? n2kbits::ones(n - 1) - 1 : n2kbits::ones(n) - 1;
}

// A numeric value of any item type; false for texts that are no number.
bool numberOf(const sDispValue& item, double* x)
{
    switch (item.type) {
    case N2kType::Double:
        *x = item.value.d;
        return true;
    case N2kType::Integer:
        *x = item.value.i;
        return true;
    case N2kType::UnsignedInt:
        *x = item.value.ui;
        return true;
    case N2kType::UnsignedLongLongInt:
        *x = double(item.value.ulli);
        return true;
    case N2kType::Boolean:
        *x = item.value.b ? 1 : 0;
        return true;
    case N2kType::String: {
        bool ok = false;
        *x = item.valueStr.trimmed().toDouble(&ok);
        return ok;
    }
    default:
        return false;
    }
}

// Raw value of a scaled field; out of range (and NaN) gives the code of NaN.
uint64_t scaledRaw(const sSignal* sig, double x, double f)
{
    const uint32_t n = sig->length;
    if (std::isnan(x))
        return nanCode(sig);
    double v = f * x;
    const QString& unit = sig->unit;
    if (sig->minValue < sig->maxValue &&
        (unit == QLatin1String("rad") || unit == QLatin1String("radPI") || unit == QLatin1String("rad2PI") ||
         unit == QLatin1String("radM") || unit == QLatin1String("radT"))) {
        if (v < sig->minValue)
            v += kTwoPi;
        else if (v > sig->maxValue)
            v -= kTwoPi;
    }
    const double raw = std::round((v - sig->offset) / sig->scale);
    if (std::isnan(raw))
        return nanCode(sig);
    const bool reserved = reservesCodes(sig);
    if (sig->sourceType == ST_TowsComplement) {
        const double lo = -std::ldexp(1.0, int(n) - 1);
        const double hi = std::ldexp(1.0, int(n) - 1) - (reserved ? 3 : 1);
        if (raw < lo || raw > hi)
            return nanCode(sig);
        return uint64_t(n2kbits::toInt64(raw));
    }
    const double hi = std::ldexp(1.0, int(n)) - (reserved ? 3 : 1);
    if (raw < 0 || raw > hi)
        return nanCode(sig);
    return n2kbits::toUint64(raw);
}

// Raw value of an integer item in an unscaled field: its low bits are kept.
uint64_t unscaledRaw(const sDispValue& item)
{
    switch (item.type) {
    case N2kType::Integer:
        return uint64_t(int64_t(item.value.i));
    case N2kType::UnsignedInt:
        return item.value.ui;
    case N2kType::Boolean:
        return item.value.b ? 1 : 0;
    default:
        return item.value.ulli;
    }
}

// Digits of text[pos .. pos+n), false when any is no digit.
bool digits(const QString& text, int pos, int n, int* value)
{
    if (pos + n > text.size())
        return false;
    int v = 0;
    for (int i = pos; i < pos + n; ++i) {
        const ushort c = text[i].unicode();
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// "hh:mm:ss.zzz" or "hh:mm:ss" (parsed by hand: the Qt format parser costs
// microseconds per field, more than the rest of a message).
bool parseTime(const QString& raw, int* ms)
{
    const QString text = raw.trimmed();
    int h, m, sec, z = 0;
    if (!digits(text, 0, 2, &h) || text.size() < 8 || text[2] != QLatin1Char(':') || !digits(text, 3, 2, &m) ||
        text[5] != QLatin1Char(':') || !digits(text, 6, 2, &sec))
        return false;
    if (text.size() != 8 && (text.size() != 12 || text[8] != QLatin1Char('.') || !digits(text, 9, 3, &z)))
        return false;
    if (h > 23 || m > 59 || sec > 59)
        return false;
    *ms = ((h * 60 + m) * 60 + sec) * 1000 + z;
    return true;
}

// "yyyy-MM-dd" as days since 1970-01-01; false for no valid date.
bool parseDate(const QString& raw, int64_t* days)
{
    const QString text = raw.trimmed();
    int y, mo, d;
    if (text.size() != 10 || !digits(text, 0, 4, &y) || text[4] != QLatin1Char('-') || !digits(text, 5, 2, &mo) ||
        text[7] != QLatin1Char('-') || !digits(text, 8, 2, &d))
        return false;
    const QDate date(y, mo, d);
    if (!date.isValid())
        return false;
    *days = date.toJulianDay() - kUnixEpochJulianDay;
    return true;
}

// The UTF-8 bytes of a text cut to at most `max` bytes, never inside a character.
QByteArray utf8Prefix(const QByteArray& utf8, int max)
{
    if (utf8.size() <= max)
        return utf8;
    int end = max;
    while (end > 0 && (uint8_t(utf8[end]) & 0xC0) == 0x80)
        --end;
    return utf8.left(end);
}

QByteArray bytesOf(const sDispValue& item, bool* ok)
{
    *ok = true;
    if (item.type == N2kType::String)
        return item.valueStr.toUtf8();
    if (item.type == N2kType::Opaque)
        return item.valueAr;
    *ok = false;
    return QByteArray();
}

void putBytes(uint8_t* data, uint32_t s, const QByteArray& bytes)
{
    for (int i = 0; i < bytes.size(); ++i)
        n2kbits::clear(data, s + 8 * uint32_t(i), 8, uint8_t(bytes[i]));
}

// A base-128 number, least significant group first, the continuation bit on
// every group but the last.
uint64_t base128(uint32_t u)
{
    uint64_t raw = 0;
    int i = 0;
    do {
        uint64_t g = u & 0x7F;
        u >>= 7;
        if (u)
            g |= 0x80;
        raw |= g << (8 * i++);
    } while (u);
    return raw;
}

bool isFlexUnsigned(const QString& name)
{
    return name == QLatin1String("FlexMsgValUint") || name == QLatin1String("FlexMsgTimeoutBool") ||
           name == QLatin1String("FlexMsgTimeout") || name == QLatin1String("FlexMsgTimeoutInv");
}

// The digits of an item for a decimal field: a text of digits, or a whole
// number that is not negative; empty when it holds none.
QString digitsOf(const sDispValue& item)
{
    switch (item.type) {
    case N2kType::String: {
        const QString text = item.valueStr.trimmed();
        for (const QChar c : text)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return QString();
        return text;
    }
    case N2kType::Integer:
        return item.value.i < 0 ? QString() : QString::number(item.value.i);
    case N2kType::UnsignedInt:
        return QString::number(item.value.ui);
    case N2kType::UnsignedLongLongInt:
        return QString::number(item.value.ulli);
    case N2kType::Double: {
        const double x = item.value.d;
        if (!(x >= 0 && x < 1e18) || x != std::floor(x))
            return QString();
        return QString::number(qulonglong(x));
    }
    default:
        return QString();
    }
}

// Two decimal digits per byte (a binary 0..99), the most significant first,
// padded with leading zeros; digits that do not fit leave the field not
// available.
void putDecimal(uint8_t* data, uint32_t s, uint32_t n, const QString& digits)
{
    const int bytes = int(n / 8);
    if (digits.isEmpty() || digits.size() > 2 * bytes)
        return;
    const QString all = digits.rightJustified(2 * bytes, QLatin1Char('0'));
    for (int i = 0; i < bytes; ++i) {
        const uint32_t pair = uint32_t(all[2 * i].unicode() - '0') * 10 + uint32_t(all[2 * i + 1].unicode() - '0');
        n2kbits::clear(data, s + 8 * uint32_t(i), 8, pair);
    }
}

int findItem(const QList<sDispValue>& list, const QString& name, int from = 0)
{
    for (int i = from; i < list.size(); ++i)
        if (list[i].name == name)
            return i;
    return -1;
}

const char* const kRud2RateRatio[] = {"Set_Autopilot_Rud2RateRatio1", "Autopilot_Rud2RateRatio1",
                                      "Set_Autopilot_Rud2RateRatio2", "Autopilot_Rud2RateRatio2"};

bool hasMux(const sMuxMask& m) { return !m.name.isEmpty() && m.length != 0; }

// Whether an item holds a value: valid and, for a number, not NaN.
bool holdsValue(const sDispValue& item)
{
    return item.valid && !(item.type == N2kType::Double && std::isnan(item.value.d));
}

} // namespace

sEncSigMuxStatus N2kXmlCodec::encodeMissing(const sSignal* sig, uint8_t* data, uint32_t sizeMax, sVarSizeInfo* vs)
{
    const uint32_t s = vs->bVariableSize ? vs->nextStartbit : sig->startbit;
    const uint32_t n = sig->length;
    const uint32_t pgn = vs->pThisMessage ? vs->pThisMessage->identifier : 0;
    switch (sig->sourceType) {
    case ST_TowsComplement:
        if (n > 64)
            return failure(QStringLiteral("!!! int or uint type > 64 bits"));
        if (!fits(s, n, sizeMax))
            return failure(kBeyond);
        n2kbits::clear(data, s, n, n2kbits::ones(n - 1));
        vs->nextStartbit = s + n;
        break;
    case ST_String:
        if (!fits(s, n, sizeMax))
            return failure(kBeyond);
        for (uint32_t i = 0; i < n / 8; ++i)
            n2kbits::clear(data, s + 8 * i, 8, 0);
        vs->nextStartbit = s + n;
        break;
    case ST_ASCII_UNICODE:
        if (!fits(s, 16, sizeMax))
            return failure(kBeyond);
        n2kbits::clear(data, s, 8, 2);
        n2kbits::clear(data, s + 8, 8, 1);
        vs->bVariableSize = true;
        vs->nextStartbit = s + 16;
        break;
    case ST_Binary:
        if (countedInPreviousBytes(pgn) && s >= 16) {
            if (!fits(s - 16, 16, sizeMax))
                return failure(kBeyond);
            n2kbits::clear(data, s - 16, 16, 0);
            vs->nextStartbit = s;
        } else {
            if (!fits(s, 8, sizeMax))
                return failure(kBeyond);
            n2kbits::clear(data, s, 8, 0);
            vs->nextStartbit = s + 8;
        }
        vs->bVariableSize = true;
        break;
    default:
        vs->nextStartbit = s + n;
        break;
    }
    return sEncSigMuxStatus();
}

sEncSigMuxStatus N2kXmlCodec::encodeItem(const sSignal* sig, uint8_t* data, uint32_t sizeMax, sDispValue& item,
                                         sVarSizeInfo* vs)
{
    const uint32_t s = vs->bVariableSize ? vs->nextStartbit : sig->startbit;
    const uint32_t n = sig->length;
    const uint32_t pgn = vs->pThisMessage ? vs->pThisMessage->identifier : 0;
    const QString& unit = sig->unit;
    item.ignore = false;

    switch (sig->sourceType) {
    case ST_SignedDirect:
    case ST_UnsignedDirect:
    case ST_TowsComplement: {
        if (n > 64)
            return failure(QStringLiteral("!!! int or uint type > 64 bits"));
        if (n == 0 || !fits(s, n, sizeMax))
            return failure(kBeyond);
        vs->nextStartbit = s + n;
        const bool twos = sig->sourceType == ST_TowsComplement;
        if (!item.valid) {
            if (twos)
                n2kbits::clear(data, s, n, n2kbits::ones(n - 1));
            return sEncSigMuxStatus();
        }
        if (unit == QLatin1String("@decimal")) {
            putDecimal(data, s, n, digitsOf(item));
            return sEncSigMuxStatus();
        }
        if (!sig->stateHash.isEmpty() && item.type == N2kType::String) {
            const QString text = item.valueStr;
            for (StateHash::const_iterator it = sig->stateHash.constBegin(); it != sig->stateHash.constEnd(); ++it) {
                if (it.value() != text)
                    continue;
                item.type = N2kType::UnsignedInt;
                item.value.ulli = 0;
                item.value.ui = it.key();
                // Device functions are keyed with their class (class x 1000 + function).
                const uint32_t raw = unit == QLatin1String("DeviceFunction") ? it.key() % 1000 : it.key();
                n2kbits::clear(data, s, n, raw);
                return sEncSigMuxStatus();
            }
            // The decoder gives a value that names no state in decimal: such a
            // text is that raw value, so a decoded message can be sent again.
            bool number = false;
            const qulonglong raw = text.trimmed().toULongLong(&number);
            if (!number || (n < 64 && raw > n2kbits::ones(n)))
                return failure(QStringLiteral("Unknow State of variable '") + sig->name + QLatin1Char('\''));
            item.type = N2kType::UnsignedInt;
            item.value.ulli = 0;
            item.value.ui = uint32_t(raw);
            n2kbits::clear(data, s, n, raw);
            return sEncSigMuxStatus();
        }
        double f = 1;
        if (!unit.isEmpty()) {
            const UNIT u = item.unitType;
            if (unit.startsWith(QLatin1String("rad")) && (u == UNSET || isDegrees(u))) {
                f = kDegToRad;
            } else if (unit == QLatin1String("m/s") && (u == UNSET || u == NAUTICAL_KNOTS)) {
                f = kKnotsToMs;
            } else if (unit == QLatin1String("m") && u == NAUTICAL_MILES) {
                f = kNmToM;
            } else if (item.type == N2kType::String) {
                if (unit == QLatin1String("@day")) {
                    int64_t days = -1;
                    if (parseDate(item.valueStr, &days) && days >= 0 && uint64_t(days) < n2kbits::ones(n) - 1)
                        n2kbits::clear(data, s, n, uint64_t(days));
                    return sEncSigMuxStatus();
                }
                const bool tenths = unit == QLatin1String("@100us");
                if (tenths || unit == QLatin1String("@ms")) {
                    int ms = 0;
                    if (parseTime(item.valueStr, &ms)) {
                        const uint64_t raw = uint64_t(ms) * (tenths ? 10 : 1);
                        if (raw < n2kbits::ones(n) - 1)
                            n2kbits::clear(data, s, n, raw);
                    }
                    return sEncSigMuxStatus();
                }
                if (unit == QLatin1String("s")) {
                    int ms = 0;
                    if (!parseTime(item.valueStr, &ms))
                        return sEncSigMuxStatus();
                    item.type = N2kType::Double;
                    item.value.d = ms / 1000.0;
                }
            }
        }
        if (pgn == 126720 && (isFlexUnsigned(sig->name) || sig->name == QLatin1String("FlexMsgValSint"))) {
            double x = 0;
            numberOf(item, &x);
            uint32_t u;
            if (isFlexUnsigned(sig->name)) {
                u = n2kbits::toUint32(x);
            } else {
                const int64_t v = n2kbits::toInt32(x);
                u = uint32_t(v >= 0 ? 2 * v : 2 * -v - 1);
            }
            n2kbits::clear(data, s, n, base128(u));
            return sEncSigMuxStatus();
        }
        double x = 0;
        if (f != 1 || sig->scale != 1 || sig->offset != 0 || item.type == N2kType::Double ||
            item.type == N2kType::String) {
            if (!numberOf(item, &x))
                return sEncSigMuxStatus(); // a text that is no number: not available
            n2kbits::clear(data, s, n, scaledRaw(sig, x, f));
            return sEncSigMuxStatus();
        }
        n2kbits::clear(data, s, n, unscaledRaw(item));
        return sEncSigMuxStatus();
    }
    case ST_IEEE: {
        if (!fits(s, n, sizeMax))
            return failure(kBeyond);
        vs->nextStartbit = s + n;
        double x = std::numeric_limits<double>::quiet_NaN();
        const bool number = numberOf(item, &x);
        if (n == 32) {
            uint32_t bits;
            if (!item.valid || !number) {
                bits = 0x7FFFFFFFu;
            } else if (std::isnan(x)) {
                bits = 0x7FFFFFFEu;
            } else {
                const float v = float((double(float(x)) - sig->offset) / sig->scale);
                memcpy(&bits, &v, sizeof bits);
            }
            n2kbits::clear(data, s, 32, bits);
        } else if (n == 64) {
            uint64_t bits;
            if (!item.valid || !number) {
                bits = 0x7FFFFFFFFFFFFFFFull;
            } else if (std::isnan(x)) {
                bits = 0x7FFFFFFFFFFFFFFEull;
            } else {
                const double v = (x - sig->offset) / sig->scale;
                memcpy(&bits, &v, sizeof bits);
            }
            n2kbits::clear(data, s, 64, bits);
        } else {
            return failure(QStringLiteral("Unable to manage float") + QString::number(n) +
                           QStringLiteral(" type in variable '") + sig->name + QLatin1Char('\''));
        }
        return sEncSigMuxStatus();
    }
    case ST_ASCII_UNICODE: {
        bool ok = false;
        const QByteArray bytes = item.valid ? bytesOf(item, &ok) : QByteArray();
        // The size byte counts bytes (UTF-8), never characters, and never wraps.
        const uint32_t t = uint32_t(bytes.size()) + 2;
        if (t > 255 || t * 8 > n || !fits(s, 8 * t, sizeMax))
            return failure(kBeyond);
        vs->bVariableSize = true;
        vs->nextStartbit = s + 8 * t;
        n2kbits::clear(data, s, 8, t);
        n2kbits::clear(data, s + 8, 8, 1);
        putBytes(data, s + 16, bytes);
        return sEncSigMuxStatus();
    }
    case ST_Binary: {
        bool ok = false;
        const QByteArray bytes = item.valid ? bytesOf(item, &ok) : QByteArray();
        const uint32_t c = uint32_t(bytes.size());
        const bool previous = countedInPreviousBytes(pgn) && s >= 16;
        if (c > 255 || (c + 1) * 8 > n || !fits(previous ? s - 16 : s, 8 * (c + (previous ? 2 : 1)), sizeMax))
            return failure(kBeyond);
        vs->bVariableSize = true;
        if (previous) {
            n2kbits::clear(data, s - 16, 16, 8 * c);
            putBytes(data, s, bytes);
            vs->nextStartbit = s + 8 * c;
        } else {
            n2kbits::clear(data, s, 8, c);
            putBytes(data, s + 8, bytes);
            vs->nextStartbit = s + 8 * (c + 1);
        }
        return sEncSigMuxStatus();
    }
    case ST_String: {
        if (!fits(s, n, sizeMax))
            return failure(kBeyond);
        vs->nextStartbit = s + n;
        if (!item.valid || (item.type != N2kType::String && item.type != N2kType::Opaque))
            return sEncSigMuxStatus();
        const int room = int(n / 8);
        const QByteArray bytes =
            item.type == N2kType::String ? utf8Prefix(item.valueStr.toUtf8(), room) : item.valueAr.left(room);
        putBytes(data, s, bytes);
        for (int i = bytes.size(); i < room; ++i)
            n2kbits::clear(data, s + 8 * uint32_t(i), 8, 0);
        return sEncSigMuxStatus();
    }
    default:
        return failure(QStringLiteral("!!! Unknow Type ") + QString::number(uint32_t(sig->sourceType)));
    }
}

int N2kXmlCodec::itemOf(const QList<sDispValue>& valueList, const QString& name, const sVarSizeInfo* vs) const
{
    if (!vs->itemIndex)
        return findItem(valueList, name);
    QHash<QString, int>::const_iterator it = vs->itemIndex->constFind(name);
    return it == vs->itemIndex->constEnd() ? -1 : it.value();
}

sEncSigMuxStatus N2kXmlCodec::encodeSignals(const sSignal* pSignal, uint8_t* data, uint8_t& sizeMax,
                                            QList<sDispValue>& valueList, sVarSizeInfo* VarSizeInfo)
{
    int idx = itemOf(valueList, pSignal->name, VarSizeInfo);
    if (idx < 0 && m_registry && pSignal->unit == QLatin1String("USER")) {
        QString shortCaption, longCaption;
        if (m_registry->userVariableCaptions(pSignal->name, VarSizeInfo->canName, &shortCaption, &longCaption)) {
            idx = shortCaption.isEmpty() ? -1 : findItem(valueList, shortCaption);
            if (idx < 0 && !longCaption.isEmpty())
                idx = findItem(valueList, longCaption);
        }
    }
    if (idx >= 0) {
        if (idx < VarSizeInfo->valueListSize && idx > VarSizeInfo->lastItem)
            VarSizeInfo->lastItem = idx;
        return encodeItem(pSignal, data, sizeMax, valueList[idx], VarSizeInfo);
    }
    // A field left out that has a fixed value of its own (the industry code
    // of a proprietary PGN, say) is sent with it: all ones there would name
    // another industry, not "no value".
    if (pSignal->name.startsWith(QLatin1Char('_')) || pSignal->defaultValue != 0) {
        sDispValue def;
        def.name = pSignal->name;
        def.type = N2kType::Double;
        def.value.d = pSignal->defaultValue;
        return encodeItem(pSignal, data, sizeMax, def, VarSizeInfo);
    }
    return encodeMissing(pSignal, data, sizeMax, VarSizeInfo);
}

sEncSigMuxStatus N2kXmlCodec::encodeCount(const SignalVector& fields, size_t at, uint8_t* data, uint8_t& sizeMax,
                                          QList<sDispValue>& valueList, sVarSizeInfo* vs, uint32_t* sent)
{
    const sSignal& sig = fields[at];
    const size_t first = at + 1 + sig.repeatGap;
    const uint32_t copies = sig.repeatCopies;
    const int idx = itemOf(valueList, sig.name, vs);
    double x = 0;
    if (idx >= 0 && holdsValue(valueList[idx]) && numberOf(valueList[idx], &x) && !std::isnan(x)) {
        // The count given, at most the copies the message can hold.
        const double c = std::round(x);
        *sent = c <= 0 ? 0 : c >= copies ? copies : uint32_t(c);
        if (double(*sent) == x)
            return encodeSignals(&sig, data, sizeMax, valueList, vs);
    } else {
        // No count: up to the last copy given a value.
        *sent = 0;
        for (uint32_t k = copies; k > 0 && *sent == 0; --k)
            for (size_t f = first + size_t(k - 1) * sig.repeatSize;
                 f < first + size_t(k) * sig.repeatSize && f < fields.size(); ++f) {
                const int j = fields[f].name.startsWith(QLatin1Char('_')) ? -1 : itemOf(valueList, fields[f].name, vs);
                if (j >= 0 && holdsValue(valueList[j])) {
                    *sent = k;
                    break;
                }
            }
    }
    if (idx >= 0)
        valueList[idx].ignore = false;
    sDispValue count;
    count.name = sig.name;
    count.type = N2kType::UnsignedInt;
    count.value.ui = *sent;
    return encodeItem(&sig, data, sizeMax, count, vs);
}

sEncSigMuxStatus N2kXmlCodec::encodeFields(const SignalVector& fields, bool skipMessageLevel, uint8_t* data,
                                           uint8_t& sizeMax, QList<sDispValue>& valueList, sVarSizeInfo* vs)
{
    // Copies of a counted set that are not sent: fields [skipFrom, skipTo).
    size_t skipFrom = SIZE_MAX, skipTo = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i == skipFrom) {
            // Values of those copies are not left over: the count leaves them out.
            for (size_t f = i; f < skipTo; ++f) {
                const int j = itemOf(valueList, fields[f].name, vs);
                if (j >= 0)
                    valueList[j].ignore = false;
            }
            // What follows the set follows the copies sent.
            if (skipTo < fields.size())
                vs->bVariableSize = true;
            i = skipTo - 1;
            skipFrom = SIZE_MAX;
            continue;
        }
        const sSignal& sig = fields[i];
        if (skipMessageLevel && sig.dispName.startsWith(QLatin1Char('@')))
            continue;
        sEncSigMuxStatus r;
        if (sig.repeatSize && i + 1 + sig.repeatGap < fields.size()) {
            vs->lengthVaries = true;
            uint32_t sent = 0;
            r = encodeCount(fields, i, data, sizeMax, valueList, vs, &sent);
            const size_t first = i + 1 + sig.repeatGap;
            skipFrom = first + size_t(sent) * sig.repeatSize;
            skipTo = std::min(fields.size(), first + size_t(sig.repeatCopies) * sig.repeatSize);
            if (skipFrom >= skipTo)
                skipFrom = SIZE_MAX;
        } else {
            r = encodeSignals(&sig, data, sizeMax, valueList, vs);
        }
        if (!r.valid)
            return r;
        vs->usedEnd = std::max(vs->usedEnd, vs->nextStartbit);
    }
    return sEncSigMuxStatus();
}

sEncSigMuxStatus N2kXmlCodec::encodeMux(const sMuxMask* pMuxMask, uint8_t* data, uint8_t& sizeMax,
                                        QList<sDispValue>& valueList, sVarSizeInfo* VarSizeInfo)
{
    const bool repeating = pMuxMask->dispName.startsWith(QLatin1Char('#'));
    const sMessage* msg = VarSizeInfo->pThisMessage;
    int i = 0;
    do {
        if (pMuxMask->length > 64)
            return failure(QStringLiteral("!!! MuxMask > 64 bits in mux '") + pMuxMask->name + QLatin1Char('\''));
        if (repeating)
            VarSizeInfo->bVariableSize = true;
        const uint32_t s = VarSizeInfo->bVariableSize ? VarSizeInfo->nextStartbit : pMuxMask->startbit;
        if (!fits(s, pMuxMask->length, sizeMax))
            return failure(kBeyond);

        int sel = findItem(valueList, pMuxMask->name, i);
        int next = sel + 1;
        if (sel < 0 && msg) {
            // No selector given: the first field from i on that only one
            // branch holds tells which.
            for (int j = i; j < valueList.size() && sel < 0; ++j) {
                QHash<QString, sSignalInfo>::const_iterator info = msg->SignalInfoHash.constFind(valueList[j].name);
                if (info == msg->SignalInfoHash.constEnd())
                    continue;
                bool needsThis = false;
                for (const sMuxRequired& req : info->MuxReqList)
                    needsThis |= req.name == pMuxMask->name;
                if (!needsThis)
                    continue;
                for (const sMuxRequired& req : info->MuxReqList) {
                    sDispValue add;
                    add.name = req.name;
                    add.type = N2kType::UnsignedInt;
                    add.value.ui = req.value;
                    add.ignore = req.name != pMuxMask->name;
                    valueList.append(add);
                }
                sel = findItem(valueList, pMuxMask->name);
                next = j + 1;
            }
        }
        if (sel < 0)
            return sEncSigMuxStatus();
        // Only a selector that is written moves the cursor: no stray
        // all-ones selector after the last group.
        VarSizeInfo->nextStartbit = s + pMuxMask->length;
        VarSizeInfo->lastItem = next - 1;

        const sMuxValue* branch = nullptr;
        const sDispValue& item = valueList[sel];
        if (item.type == N2kType::String) {
            for (const sMuxValue& b : pMuxMask->muxValueVector)
                if (b.name == item.valueStr) {
                    branch = &b;
                    break;
                }
            if (!branch)
                return failure(QStringLiteral("!!! Mux Value '") + item.valueStr + QStringLiteral("' not defined in ") +
                               pMuxMask->name);
        } else {
            double x = 0;
            uint64_t key = item.type == N2kType::Double ? n2kbits::toUint64(item.value.d + 0.5)
                                                          : (numberOf(item, &x) ? n2kbits::toUint64(x) : 0);
            for (const sMuxValue& b : pMuxMask->muxValueVector)
                if (uint64_t(b.value) == key) {
                    branch = &b;
                    break;
                }
            if (!branch)
                return failure(QStringLiteral("!!! UInt Mux Value '") + QString::number(key) +
                               QStringLiteral("' not defined in ") + pMuxMask->name);
        }
        n2kbits::clear(data, s, pMuxMask->length, branch->value);
        VarSizeInfo->usedEnd = std::max(VarSizeInfo->usedEnd, s + pMuxMask->length);
        VarSizeInfo->lengthVaries = true;
        valueList[sel].ignore = false;
        {
            sEncSigMuxStatus r = encodeFields(branch->signalVector, false, data, sizeMax, valueList, VarSizeInfo);
            if (!r.valid)
                return r;
        }
        if (hasMux(branch->muxMask)) {
            sEncSigMuxStatus r = encodeMux(&branch->muxMask, data, sizeMax, valueList, VarSizeInfo);
            if (!r.valid)
                return r;
        }
        // The next group starts after every item this one took.
        i = std::max(next, VarSizeInfo->lastItem + 1);
        while (valueList.size() > VarSizeInfo->valueListSize)
            valueList.removeLast();
    } while (repeating && VarSizeInfo->nextStartbit < uint32_t(sizeMax) * 8 && i < VarSizeInfo->valueListSize);
    return sEncSigMuxStatus();
}

sEncodeStatus N2kXmlCodec::encode(N2kXmlParser* parser, uint8_t source, uint32_t pgn, uint8_t* data,
                                  uint8_t& sizeMax, QList<sDispValue>& valueList, const QString& canName)
{
    Q_UNUSED(source);
    sEncodeStatus st;
    const sMessage* msg = parser ? parser->findMessage(pgn == 65411 ? 65410 : pgn) : nullptr;
    if (msg)
        st.priority = uint8_t(msg->priority);
    if (!data) {
        st.valid = false;
        st.errorText = kBeyond;
        return st;
    }
    memset(data, 0xFF, sizeMax);

    const uint32_t id = msg ? msg->identifier : pgn;
    if (id == 130833 && m_registry) {
        m_registry->configUserVar(valueList, canName);
    } else if (id == 127250 && findItem(valueList, QStringLiteral("HeadingSensorReference")) < 0) {
        const int n = valueList.size();
        for (int k = 0; k < n; ++k) {
            if (valueList[k].name != QLatin1String("Heading"))
                continue;
            sDispValue ref;
            ref.name = QStringLiteral("HeadingSensorReference");
            ref.ignore = true;
            ref.type = N2kType::UnsignedInt;
            const UNIT u = valueList[k].unitType;
            ref.value.ui = u == ANGULAR_MAGNETIC_DEGREES ? 1 : u == ANGULAR_TRUE_DEGREES ? 0 : 3;
            valueList.append(ref);
        }
    } else if (id == 130845) {
        for (sDispValue& item : valueList) {
            bool named = false;
            for (const char* n : kRud2RateRatio)
                named |= item.name == QLatin1String(n);
            if (!named)
                continue;
            const double v = item.type == N2kType::Integer ? double(item.value.i) : item.value.d;
            if (!(v > 0)) {
                item.valid = false; // no logarithm: the field goes out not available
            } else {
                const double raw = 1065173734.8 + std::log(v) * 11933315.9 + 0.5;
                item.type = N2kType::Integer;
                item.value.ulli = 0;
                item.value.i = raw < 0 ? 0 : n2kbits::toInt32(raw);
            }
            break;
        }
    }

    sVarSizeInfo vs;
    vs.pThisMessage = msg;
    vs.canName = canName;
    vs.source = source;
    // Items added above for the message itself stay in the caller's list.
    vs.valueListSize = valueList.size();
    // Long lists are indexed by name once (fields x items comparisons
    // otherwise); selector items added while encoding are never fields.
    QHash<QString, int> index;
    if (valueList.size() > 8) {
        index.reserve(valueList.size());
        for (int k = valueList.size() - 1; k >= 0; --k)
            index.insert(valueList.at(k).name, k);
        vs.itemIndex = &index;
    }

    sEncSigMuxStatus r;
    if (msg) {
        r = encodeFields(msg->signalVector, true, data, sizeMax, valueList, &vs);
        if (r.valid && hasMux(msg->muxMask))
            r = encodeMux(&msg->muxMask, data, sizeMax, valueList, &vs);
        // Selector items inferred for a layout that then failed go too.
        while (valueList.size() > vs.valueListSize)
            valueList.removeLast();
    }
    if (!r.valid) {
        st.valid = false;
        st.errorText = r.errorText;
        st.size = 0;
        return st;
    }
    // A fast packet whose length varies goes out at the length its fields
    // take, never at its largest; the database gives a message without a
    // fixed length the largest fast-packet length. A fixed-length message
    // keeps its length, a single frame its eight bytes unless a variable
    // field ends it earlier.
    const bool fastPacket = msg && msg->payload > 8;
    const bool varies = vs.bVariableSize || vs.lengthVaries || (msg && msg->payload == kLargestFastPacket);
    if ((fastPacket && varies) || vs.bVariableSize) {
        const uint32_t end = fastPacket ? vs.usedEnd : vs.nextStartbit;
        const uint32_t bytes = end / 8 + ((end & 7) ? 1 : 0);
        st.size = uint8_t(bytes > sizeMax ? sizeMax : bytes);
    } else {
        st.size = sizeMax;
    }
    return st;
}
