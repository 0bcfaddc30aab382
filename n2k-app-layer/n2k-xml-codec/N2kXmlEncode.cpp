// Encoding of named values into NMEA 2000 payloads.
//
// Items are matched to fields through their slots (sSignal::slot): one
// look-up per item and call, by the name's shared text when it is the
// database's own (decoded values, names an out node took from the
// database), by its characters otherwise. Units are the reader's rules; no
// text is compared per field and a message allocates nothing but for texts
// that are not plain ASCII.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "N2kBits.h"
#include "N2kText.h"
#include "N2kXmlCodec.h"

using namespace PhysicalUnit;

namespace {

const double kDegToRad = 0.017453292;
const double kKnotsToMs = 0.5144445;
const double kNmToM = 1852;
const double kTwoPi = 6.2831854820251465;

const QString kBeyond = QStringLiteral("Try to encode beyond reserved memory");
// The largest fast-packet payload.
const uint32_t kLargestFastPacket = 223;

// A failure: its text goes to the cursor, false back to the caller.
bool fail(sVarSizeInfo* vs, const QString& text)
{
    vs->errorText = text;
    return false;
}

bool fits(uint32_t s, uint32_t n, uint32_t sizeMax) { return uint64_t(s) + n <= uint64_t(sizeMax) * 8; }

bool isDegrees(UNIT u) { return u >= ANGULAR_DEGREES && u <= ANGULAR_TRUE_DEGREES; }

bool countedInPreviousBytes(uint32_t pgn) { return pgn == 129792 || pgn == 129795 || pgn == 129797; }

bool isRadian(UnitRule rule) { return rule >= UnitRule::Rad && rule <= UnitRule::RadOther; }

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

// round(a / scale) exactly as the division rounds it. The product by the
// reciprocal (a fraction of a division's time, and a message sends one per
// scaled field) is within 2^-50 of the quotient: it rounds the same unless a
// half lies that close, and then the division decides.
inline double roundedQuotient(double a, double scale, double inverse)
{
    if (inverse != 0) {
        const double q = a * inverse;
        if (std::fabs(q) < 4503599627370496.0) { // 2^52
            const double fraction = std::fabs(q - double(int64_t(q)));
            if (std::fabs(fraction - 0.5) > std::fabs(q) * 0x1p-48)
                return n2kbits::roundHalfAway(q);
        }
    }
    return n2kbits::roundHalfAway(a / scale);
}

// Raw value of a scaled field; out of range (and NaN) gives the code of NaN.
uint64_t scaledRaw(const sSignal* sig, double x, double f)
{
    if (std::isnan(x))
        return sig->nanRaw;
    double v = f * x;
    if (sig->wrapsAngles) {
        if (v < sig->minValue)
            v += kTwoPi;
        else if (v > sig->maxValue)
            v -= kTwoPi;
    }
    const double raw = roundedQuotient(v - sig->offset, sig->scale, sig->inverseScale);
    if (!(raw >= sig->rawLow && raw <= sig->rawHigh)) // NaN too
        return sig->nanRaw;
    return sig->sourceType == ST_TowsComplement ? uint64_t(n2kbits::toInt64(raw)) : n2kbits::toUint64(raw);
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

bool isNumber(N2kType t)
{
    return t == N2kType::Double || t == N2kType::Integer || t == N2kType::UnsignedInt ||
           t == N2kType::UnsignedLongLongInt || t == N2kType::Boolean;
}

// The factor from an item's unit to the field's.
double unitFactor(UnitRule rule, UNIT u)
{
    if (isRadian(rule) && (u == UNSET || isDegrees(u)))
        return kDegToRad;
    if (rule == UnitRule::MetresPerSecond && (u == UNSET || u == NAUTICAL_KNOTS))
        return kKnotsToMs;
    if (rule == UnitRule::Metres && u == NAUTICAL_MILES)
        return kNmToM;
    return 1;
}

// A number item into an integer field at bit s: scaled (with the unit
// factor f) or, for an integer into an unscaled field, its low bits.
void putNumber(const sSignal* sig, uint8_t* data, uint32_t s, const sDispValue& item, double f)
{
    if (f != 1 || sig->scale != 1 || sig->offset != 0 || item.type == N2kType::Double) {
        double x = 0;
        numberOf(item, &x);
        n2kbits::clear(data, s, sig->length, scaledRaw(sig, x, f));
    } else {
        n2kbits::clear(data, s, sig->length, unscaledRaw(item));
    }
}

// A text without its surrounding white space, as a range of characters.
struct Trimmed {
    const QChar* p;
    int size;
    explicit Trimmed(const QString& t) : p(t.constData()), size(t.size())
    {
        while (size && p->isSpace()) {
            ++p;
            --size;
        }
        while (size && p[size - 1].isSpace())
            --size;
    }
    ushort at(int i) const { return p[i].unicode(); }
};

// Digits of text[pos .. pos+n), false when any is no digit.
bool digits(const Trimmed& text, int pos, int n, int* value)
{
    if (pos + n > text.size)
        return false;
    int v = 0;
    for (int i = pos; i < pos + n; ++i) {
        const ushort c = text.at(i);
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// "hh:mm:ss.zzz" or "hh:mm:ss".
bool parseTime(const QString& raw, int* ms)
{
    const Trimmed text(raw);
    int h, m, sec, z = 0;
    if (!digits(text, 0, 2, &h) || text.size < 8 || text.at(2) != ':' || !digits(text, 3, 2, &m) ||
        text.at(5) != ':' || !digits(text, 6, 2, &sec))
        return false;
    if (text.size != 8 && (text.size != 12 || text.at(8) != '.' || !digits(text, 9, 3, &z)))
        return false;
    if (h > 23 || m > 59 || sec > 59)
        return false;
    *ms = ((h * 60 + m) * 60 + sec) * 1000 + z;
    return true;
}

// "yyyy-MM-dd" as days since 1970-01-01; false for no valid date.
bool parseDate(const QString& raw, int64_t* days)
{
    const Trimmed text(raw);
    int y, mo, d;
    if (text.size != 10 || !digits(text, 0, 4, &y) || text.at(4) != '-' || !digits(text, 5, 2, &mo) ||
        text.at(7) != '-' || !digits(text, 8, 2, &d))
        return false;
    if (!n2ktext::validDate(y, unsigned(mo), unsigned(d)))
        return false;
    *days = n2ktext::daysFromCivil(y, unsigned(mo), unsigned(d));
    return true;
}

// The bytes of an item's text: an opaque item's own, a plain ASCII text's
// characters read in place, any other text's UTF-8 form.
struct TextBytes {
    const char* bytes = nullptr;
    const QChar* chars = nullptr;
    int size = 0;
    bool utf8 = false; // converted: a cut must not split a character
    QByteArray converted;

    uint8_t at(int i) const { return chars ? uint8_t(chars[i].unicode()) : uint8_t(bytes[i]); }

    // At most `max` bytes, never ending inside a character.
    int prefix(int max) const
    {
        if (size <= max)
            return size;
        int end = max;
        while (utf8 && end > 0 && (at(end) & 0xC0) == 0x80)
            --end;
        return end;
    }
};

// False for an item that holds no text or bytes.
bool textBytesOf(const sDispValue& item, TextBytes* t)
{
    if (item.type == N2kType::Opaque) {
        t->bytes = item.valueAr.constData();
        t->size = item.valueAr.size();
        return true;
    }
    if (item.type != N2kType::String)
        return false;
    const QChar* c = item.valueStr.constData();
    const int n = item.valueStr.size();
    for (int i = 0; i < n; ++i)
        if (c[i].unicode() >= 0x80) {
            t->converted = item.valueStr.toUtf8();
            t->bytes = t->converted.constData();
            t->size = t->converted.size();
            t->utf8 = true;
            return true;
        }
    t->chars = c;
    t->size = n;
    return true;
}

void putBytes(uint8_t* data, uint32_t s, const TextBytes& text, int count)
{
    for (int i = 0; i < count; ++i)
        n2kbits::clear(data, s + 8 * uint32_t(i), 8, text.at(i));
}

// Whether a base-128 number of u fits `bytes` groups of 7 bits.
bool fitsBase128(uint32_t u, uint32_t bytes) { return bytes >= 5 || (uint64_t(u) >> (7 * bytes)) == 0; }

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

// Whether some item may be one of the copies a count field counts.
inline bool anyCopyItem(const sSignal& count, const sVarSizeInfo* vs)
{
    if (!vs->itemOfSlot || count.copySlotEnd > vs->slotCount)
        return true;
    for (uint16_t slot = count.copySlotFirst; slot < count.copySlotEnd; ++slot)
        if (vs->itemOfSlot[slot] >= 0)
            return true;
    return false;
}

// The short way of a number item for a plain number field, false when the
// field is not one of those cases (no item, an item that is no valid
// number, a field beyond the buffer): the item goes the long way.
inline bool putPlainNumber(const sSignal& sig, uint8_t* data, uint32_t sizeMax, QList<sDispValue>& valueList,
                           sVarSizeInfo* vs)
{
    const uint32_t s = vs->bVariableSize ? vs->nextStartbit : sig.startbit;
    const int idx = vs->itemOfSlot && sig.slot < vs->slotCount ? vs->itemOfSlot[sig.slot] : -1;
    if (idx < 0 || !fits(s, sig.length, sizeMax))
        return false;
    sDispValue& item = valueList[idx];
    if (!item.valid || !isNumber(item.type))
        return false;
    item.ignore = false;
    if (idx < vs->valueListSize && idx > vs->lastItem)
        vs->lastItem = idx;
    vs->nextStartbit = s + sig.length;
    putNumber(&sig, data, s, item, sig.unitRule != UnitRule::None ? unitFactor(sig.unitRule, item.unitType) : 1);
    vs->usedEnd = std::max(vs->usedEnd, vs->nextStartbit);
    return true;
}

// The position of the first selector item of a name from `from` on: the
// caller's items, then the inferred ones standing after them.
int findSelector(const QList<sDispValue>& list, const sVarSizeInfo* vs, const QString& name, int from)
{
    const int real = findItem(list, name, from);
    if (real >= 0)
        return real;
    for (int k = std::max(0, from - list.size()); k < vs->inferredCount; ++k)
        if (*vs->inferred[k].name == name)
            return list.size() + k;
    return -1;
}

// The list position of the item of a field, -1 for none.
inline int itemOf(const QList<sDispValue>& valueList, const sSignal& sig, const sVarSizeInfo* vs)
{
    if (vs->itemOfSlot && sig.slot < vs->slotCount)
        return vs->itemOfSlot[sig.slot];
    return findItem(valueList, sig.name);
}

const char* const kRud2RateRatio[] = {"Set_Autopilot_Rud2RateRatio1", "Autopilot_Rud2RateRatio1",
                                      "Set_Autopilot_Rud2RateRatio2", "Autopilot_Rud2RateRatio2"};

bool hasMux(const sMuxMask& m) { return !m.name.isEmpty() && m.length != 0; }

// The state of a field named by a text: the text of the database itself
// (a decoded value) is found without comparing characters.
bool stateOf(const sSignal* sig, const QString& text, uint32_t* key)
{
    const QChar* shared = text.constData();
    for (const auto& state : sig->stateTexts)
        if (state.first == shared) {
            *key = state.second;
            return true;
        }
    QHash<QString, uint32_t>::const_iterator it = sig->stateOfName.constFind(text);
    if (it != sig->stateOfName.constEnd()) {
        *key = it.value();
        return true;
    }
    if (!sig->stateOfName.isEmpty())
        return false;
    // a model the reader did not index
    for (StateHash::const_iterator s = sig->stateHash.constBegin(); s != sig->stateHash.constEnd(); ++s)
        if (s.value() == text) {
            *key = s.key();
            return true;
        }
    return false;
}

// Whether an item holds a value: valid and, for a number, not NaN.
bool holdsValue(const sDispValue& item)
{
    return item.valid && !(item.type == N2kType::Double && std::isnan(item.value.d));
}

} // namespace

bool N2kXmlCodec::encodeMissing(const sSignal* sig, uint8_t* data, uint32_t sizeMax, sVarSizeInfo* vs)
{
    const uint32_t s = vs->bVariableSize ? vs->nextStartbit : sig->startbit;
    const uint32_t n = sig->length;
    const uint32_t pgn = vs->pThisMessage ? vs->pThisMessage->identifier : 0;
    switch (sig->sourceType) {
    case ST_TowsComplement:
        if (n > 64)
            return fail(vs, QStringLiteral("!!! int or uint type > 64 bits"));
        if (!fits(s, n, sizeMax))
            return fail(vs, kBeyond);
        n2kbits::clear(data, s, n, n2kbits::ones(n - 1));
        vs->nextStartbit = s + n;
        break;
    case ST_String:
        if (!fits(s, n, sizeMax))
            return fail(vs, kBeyond);
        for (uint32_t i = 0; i < n / 8; ++i)
            n2kbits::clear(data, s + 8 * i, 8, 0);
        vs->nextStartbit = s + n;
        break;
    case ST_ASCII_UNICODE:
        if (!fits(s, 16, sizeMax))
            return fail(vs, kBeyond);
        n2kbits::clear(data, s, 8, 2);
        n2kbits::clear(data, s + 8, 8, 1);
        vs->bVariableSize = true;
        vs->nextStartbit = s + 16;
        break;
    case ST_Binary:
        if (countedInPreviousBytes(pgn) && s >= 16) {
            if (!fits(s - 16, 16, sizeMax))
                return fail(vs, kBeyond);
            n2kbits::clear(data, s - 16, 16, 0);
            vs->nextStartbit = s;
        } else {
            if (!fits(s, 8, sizeMax))
                return fail(vs, kBeyond);
            n2kbits::clear(data, s, 8, 0);
            vs->nextStartbit = s + 8;
        }
        vs->bVariableSize = true;
        break;
    default:
        vs->nextStartbit = s + n;
        break;
    }
    return true;
}

bool N2kXmlCodec::encodeItem(const sSignal* sig, uint8_t* data, uint32_t sizeMax, sDispValue& item,
                                         sVarSizeInfo* vs)
{
    const uint32_t s = vs->bVariableSize ? vs->nextStartbit : sig->startbit;
    const uint32_t n = sig->length;
    const uint32_t pgn = vs->pThisMessage ? vs->pThisMessage->identifier : 0;
    const UnitRule rule = sig->unitRule;
    item.ignore = false;
    item.tooLarge = false;

    switch (sig->sourceType) {
    case ST_SignedDirect:
    case ST_UnsignedDirect:
    case ST_TowsComplement: {
        if (n > 64)
            return fail(vs, QStringLiteral("!!! int or uint type > 64 bits"));
        if (n == 0 || !fits(s, n, sizeMax))
            return fail(vs, kBeyond);
        vs->nextStartbit = s + n;
        const bool twos = sig->sourceType == ST_TowsComplement;
        if (!item.valid) {
            if (twos)
                n2kbits::clear(data, s, n, n2kbits::ones(n - 1));
            return true;
        }
        if (rule == UnitRule::Decimal) {
            putDecimal(data, s, n, digitsOf(item));
            return true;
        }
        if (!sig->stateHash.isEmpty() && item.type == N2kType::String) {
            uint32_t key = 0;
            if (stateOf(sig, item.valueStr, &key)) {
                item.type = N2kType::UnsignedInt;
                item.value.ulli = 0;
                item.value.ui = key;
                // Device functions are keyed with their class (class x 1000 + function).
                n2kbits::clear(data, s, n, rule == UnitRule::DeviceFunction ? key % 1000 : key);
                return true;
            }
            // The decoder gives a value that names no state in decimal: such a
            // text is that raw value, so a decoded message can be sent again.
            bool number = false;
            const qulonglong raw = item.valueStr.trimmed().toULongLong(&number);
            if (!number || (n < 64 && raw > n2kbits::ones(n)))
                return fail(vs, QStringLiteral("Unknow State of variable '") + sig->name + QLatin1Char('\''));
            item.type = N2kType::UnsignedInt;
            item.value.ulli = 0;
            item.value.ui = uint32_t(raw);
            n2kbits::clear(data, s, n, raw);
            return true;
        }
        const double f = rule != UnitRule::None ? unitFactor(rule, item.unitType) : 1;
        if (rule != UnitRule::None) {
            if (f == 1 && item.type == N2kType::String) {
                if (rule == UnitRule::Day) {
                    int64_t days = -1;
                    if (parseDate(item.valueStr, &days) && days >= 0 && uint64_t(days) < n2kbits::ones(n) - 1)
                        n2kbits::clear(data, s, n, uint64_t(days));
                    return true;
                }
                const bool tenths = rule == UnitRule::Time100us;
                if (tenths || rule == UnitRule::TimeMs) {
                    int ms = 0;
                    if (parseTime(item.valueStr, &ms)) {
                        const uint64_t raw = uint64_t(ms) * (tenths ? 10 : 1);
                        if (raw < n2kbits::ones(n) - 1)
                            n2kbits::clear(data, s, n, raw);
                    }
                    return true;
                }
                if (rule == UnitRule::Seconds) {
                    int ms = 0;
                    if (!parseTime(item.valueStr, &ms))
                        return true;
                    item.type = N2kType::Double;
                    item.value.d = ms / 1000.0;
                }
            }
        }
        if (pgn == 126720 && (isFlexUnsigned(sig->name) || sig->name == QLatin1String("FlexMsgValSint"))) {
            double x = 0;
            numberOf(item, &x);
            // Not a number is not available here as in every other field
            // (never the number 0).
            if (std::isnan(x))
                return true;
            uint32_t u;
            if (isFlexUnsigned(sig->name)) {
                u = n2kbits::toUint32(x);
            } else {
                const int64_t v = n2kbits::toInt32(x);
                u = uint32_t(v >= 0 ? 2 * v : 2 * -v - 1);
            }
            // Cut to the field, the number would read as another one: it
            // goes out not available instead.
            if (!fitsBase128(u, n / 8)) {
                item.tooLarge = true;
                return true;
            }
            n2kbits::clear(data, s, n, base128(u));
            return true;
        }
        if (item.type == N2kType::String) {
            double x = 0;
            if (numberOf(item, &x)) // a text that is no number: not available
                n2kbits::clear(data, s, n, scaledRaw(sig, x, f));
            return true;
        }
        putNumber(sig, data, s, item, f);
        return true;
    }
    case ST_IEEE: {
        if (!fits(s, n, sizeMax))
            return fail(vs, kBeyond);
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
            return fail(vs, QStringLiteral("Unable to manage float") + QString::number(n) +
                           QStringLiteral(" type in variable '") + sig->name + QLatin1Char('\''));
        }
        return true;
    }
    case ST_ASCII_UNICODE: {
        TextBytes bytes;
        if (item.valid)
            textBytesOf(item, &bytes);
        // The size byte counts bytes (UTF-8), never characters, and never wraps.
        const uint32_t t = uint32_t(bytes.size) + 2;
        if (t > 255 || t * 8 > n || !fits(s, 8 * t, sizeMax))
            return fail(vs, kBeyond);
        vs->bVariableSize = true;
        vs->nextStartbit = s + 8 * t;
        n2kbits::clear(data, s, 8, t);
        n2kbits::clear(data, s + 8, 8, 1);
        putBytes(data, s + 16, bytes, bytes.size);
        return true;
    }
    case ST_Binary: {
        TextBytes bytes;
        if (item.valid)
            textBytesOf(item, &bytes);
        const uint32_t c = uint32_t(bytes.size);
        const bool previous = countedInPreviousBytes(pgn) && s >= 16;
        if (c > 255 || (c + 1) * 8 > n || !fits(previous ? s - 16 : s, 8 * (c + (previous ? 2 : 1)), sizeMax))
            return fail(vs, kBeyond);
        vs->bVariableSize = true;
        if (previous) {
            n2kbits::clear(data, s - 16, 16, 8 * c);
            putBytes(data, s, bytes, bytes.size);
            vs->nextStartbit = s + 8 * c;
        } else {
            n2kbits::clear(data, s, 8, c);
            putBytes(data, s + 8, bytes, bytes.size);
            vs->nextStartbit = s + 8 * (c + 1);
        }
        return true;
    }
    case ST_String: {
        if (!fits(s, n, sizeMax))
            return fail(vs, kBeyond);
        vs->nextStartbit = s + n;
        if (!item.valid || (item.type != N2kType::String && item.type != N2kType::Opaque))
            return true;
        const int room = int(n / 8);
        TextBytes bytes;
        textBytesOf(item, &bytes);
        const int used = bytes.prefix(room);
        putBytes(data, s, bytes, used);
        for (int i = used; i < room; ++i)
            n2kbits::clear(data, s + 8 * uint32_t(i), 8, 0);
        return true;
    }
    default:
        return fail(vs, QStringLiteral("!!! Unknow Type ") + QString::number(uint32_t(sig->sourceType)));
    }
}

bool N2kXmlCodec::encodeField(const sSignal* pSignal, uint8_t* data, uint8_t& sizeMax, QList<sDispValue>& valueList,
                              sVarSizeInfo* VarSizeInfo)
{
    int idx = itemOf(valueList, *pSignal, VarSizeInfo);
    if (idx < 0 && m_registry && pSignal->unitRule == UnitRule::User) {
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
    if (pSignal->hidden || pSignal->defaultValue != 0) {
        sDispValue def;
        def.type = N2kType::Double;
        def.value.d = pSignal->defaultValue;
        return encodeItem(pSignal, data, sizeMax, def, VarSizeInfo);
    }
    return encodeMissing(pSignal, data, sizeMax, VarSizeInfo);
}

bool N2kXmlCodec::encodeCount(const SignalVector& fields, size_t at, uint8_t* data, uint8_t& sizeMax,
                                          QList<sDispValue>& valueList, sVarSizeInfo* vs, uint32_t* sent)
{
    const sSignal& sig = fields[at];
    const size_t first = at + 1 + sig.repeatGap;
    const uint32_t copies = sig.repeatCopies;
    const int idx = itemOf(valueList, sig, vs);
    double x = 0;
    if (idx >= 0 && holdsValue(valueList.at(idx)) && numberOf(valueList.at(idx), &x) && !std::isnan(x)) {
        // The count given, at most the copies the message can hold.
        const double c = n2kbits::roundHalfAway(x);
        *sent = c <= 0 ? 0 : c >= copies ? copies : uint32_t(c);
        if (double(*sent) == x)
            return encodeField(&sig, data, sizeMax, valueList, vs);
    } else if (anyCopyItem(sig, vs)) {
        // No count: up to the last copy given a value.
        *sent = 0;
        for (uint32_t k = copies; k > 0 && *sent == 0; --k)
            for (size_t f = first + size_t(k - 1) * sig.repeatSize;
                 f < first + size_t(k) * sig.repeatSize && f < fields.size(); ++f) {
                const int j = fields[f].hidden ? -1 : itemOf(valueList, fields[f], vs);
                if (j >= 0 && holdsValue(valueList.at(j))) {
                    *sent = k;
                    break;
                }
            }
    } else {
        *sent = 0;
    }
    if (idx >= 0)
        valueList[idx].ignore = false;
    sDispValue count;
    count.type = N2kType::UnsignedInt;
    count.value.ui = *sent;
    return encodeItem(&sig, data, sizeMax, count, vs);
}

bool N2kXmlCodec::encodeFields(const SignalVector& fields, bool skipMessageLevel, uint8_t* data,
                                           uint8_t& sizeMax, QList<sDispValue>& valueList, sVarSizeInfo* vs)
{
    // Copies of a counted set that are not sent: fields [skipFrom, skipTo).
    size_t skipFrom = SIZE_MAX, skipTo = 0;
    bool markCopies = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i == skipFrom) {
            // Values of those copies are not left over: the count leaves them out.
            for (size_t f = i; markCopies && f < skipTo; ++f) {
                const int j = itemOf(valueList, fields[f], vs);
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
        if (skipMessageLevel && sig.messageLevel)
            continue;
        if (sig.plainNumber && !sig.repeatSize && putPlainNumber(sig, data, sizeMax, valueList, vs))
            continue;
        bool r;
        if (sig.repeatSize && i + 1 + sig.repeatGap < fields.size()) {
            vs->lengthVaries = true;
            uint32_t sent = 0;
            r = encodeCount(fields, i, data, sizeMax, valueList, vs, &sent);
            const size_t first = i + 1 + sig.repeatGap;
            skipFrom = first + size_t(sent) * sig.repeatSize;
            skipTo = std::min(fields.size(), first + size_t(sig.repeatCopies) * sig.repeatSize);
            if (skipFrom >= skipTo)
                skipFrom = SIZE_MAX;
            markCopies = anyCopyItem(sig, vs);
        } else {
            r = encodeField(&sig, data, sizeMax, valueList, vs);
        }
        if (!r)
            return false;
        vs->usedEnd = std::max(vs->usedEnd, vs->nextStartbit);
    }
    return true;
}

bool N2kXmlCodec::encodeMuxTo(const sMuxMask* pMuxMask, uint8_t* data, uint8_t& sizeMax, QList<sDispValue>& valueList,
                              sVarSizeInfo* VarSizeInfo)
{
    const bool repeating = pMuxMask->dispName.startsWith(QLatin1Char('#'));
    const sMessage* msg = VarSizeInfo->pThisMessage;
    int i = 0;
    do {
        if (pMuxMask->length > 64)
            return fail(VarSizeInfo,
                        QStringLiteral("!!! MuxMask > 64 bits in mux '") + pMuxMask->name + QLatin1Char('\''));
        if (repeating)
            VarSizeInfo->bVariableSize = true;
        const uint32_t s = VarSizeInfo->bVariableSize ? VarSizeInfo->nextStartbit : pMuxMask->startbit;
        if (!fits(s, pMuxMask->length, sizeMax))
            return fail(VarSizeInfo, kBeyond);

        int sel = findSelector(valueList, VarSizeInfo, pMuxMask->name, i);
        // A selector an outer level inferred is no item of the list: this
        // group's items start at i, and a repeating mux goes on after them.
        int next = sel >= valueList.size() ? i : sel + 1;
        if (sel < 0 && msg) {
            // No selector given: the first field from i on that only one
            // branch holds tells which.
            for (int j = i; j < valueList.size() && sel < 0; ++j) {
                QHash<QString, sSignalInfo>::const_iterator info = msg->SignalInfoHash.constFind(valueList.at(j).name);
                if (info == msg->SignalInfoHash.constEnd())
                    continue;
                bool needsThis = false;
                for (const sMuxRequired& req : info->MuxReqList)
                    needsThis |= req.name == pMuxMask->name;
                if (!needsThis)
                    continue;
                for (const sMuxRequired& req : info->MuxReqList) {
                    if (VarSizeInfo->inferredCount == sVarSizeInfo::MAX_INFERRED)
                        return fail(VarSizeInfo, QStringLiteral("!!! MuxMask nested too deep in mux '") +
                                                     pMuxMask->name + QLatin1Char('\''));
                    VarSizeInfo->inferred[VarSizeInfo->inferredCount++] = {&req.name, req.value};
                }
                sel = findSelector(valueList, VarSizeInfo, pMuxMask->name, 0);
                next = j + 1;
            }
        }
        if (sel < 0)
            return true;
        // Only a selector that is written moves the cursor: no stray
        // all-ones selector after the last group.
        VarSizeInfo->nextStartbit = s + pMuxMask->length;
        VarSizeInfo->lastItem = next - 1;

        const sMuxValue* branch = nullptr;
        if (sel >= valueList.size()) {
            const uint32_t value = VarSizeInfo->inferred[sel - valueList.size()].value;
            branch = pMuxMask->branchOf(value);
            if (!branch)
                return fail(VarSizeInfo, QStringLiteral("!!! UInt Mux Value '") + QString::number(value) +
                                             QStringLiteral("' not defined in ") + pMuxMask->name);
        } else if (valueList.at(sel).type == N2kType::String) {
            const sDispValue& item = valueList.at(sel);
            branch = pMuxMask->branchNamed(item.valueStr);
            if (!branch)
                return fail(VarSizeInfo, QStringLiteral("!!! Mux Value '") + item.valueStr +
                                             QStringLiteral("' not defined in ") + pMuxMask->name);
        } else {
            const sDispValue& item = valueList.at(sel);
            double x = 0;
            uint64_t key = item.type == N2kType::Double ? n2kbits::toUint64(item.value.d + 0.5)
                                                          : (numberOf(item, &x) ? n2kbits::toUint64(x) : 0);
            if (key <= 0xFFFFFFFFu)
                branch = pMuxMask->branchOf(uint32_t(key));
            if (!branch)
                return fail(VarSizeInfo, QStringLiteral("!!! UInt Mux Value '") + QString::number(key) +
                                             QStringLiteral("' not defined in ") + pMuxMask->name);
        }
        n2kbits::clear(data, s, pMuxMask->length, branch->value);
        VarSizeInfo->usedEnd = std::max(VarSizeInfo->usedEnd, s + pMuxMask->length);
        VarSizeInfo->lengthVaries = true;
        if (sel < valueList.size())
            valueList[sel].ignore = false;
        if (!encodeFields(branch->signalVector, false, data, sizeMax, valueList, VarSizeInfo))
            return false;
        if (hasMux(branch->muxMask)) {
            if (!encodeMuxTo(&branch->muxMask, data, sizeMax, valueList, VarSizeInfo))
                return false;
        }
        // The next group starts after every item this one took.
        i = std::max(next, VarSizeInfo->lastItem + 1);
        while (valueList.size() > VarSizeInfo->valueListSize)
            valueList.removeLast();
        VarSizeInfo->inferredCount = 0;
    } while (repeating && VarSizeInfo->nextStartbit < uint32_t(sizeMax) * 8 && i < VarSizeInfo->valueListSize);
    return true;
}

namespace {

// The outcome of a step as the public forms give it.
sEncSigMuxStatus statusOf(bool ok, const sVarSizeInfo* vs)
{
    sEncSigMuxStatus r;
    r.valid = ok;
    if (!ok)
        r.errorText = vs->errorText;
    return r;
}

} // namespace

// The public forms of one field and of one multiplexer.
sEncSigMuxStatus N2kXmlCodec::encodeSignals(const sSignal* pSignal, uint8_t* data, uint8_t& sizeMax,
                                            QList<sDispValue>& valueList, sVarSizeInfo* VarSizeInfo)
{
    return statusOf(encodeField(pSignal, data, sizeMax, valueList, VarSizeInfo), VarSizeInfo);
}

sEncSigMuxStatus N2kXmlCodec::encodeMux(const sMuxMask* pMuxMask, uint8_t* data, uint8_t& sizeMax,
                                        QList<sDispValue>& valueList, sVarSizeInfo* VarSizeInfo)
{
    return statusOf(encodeMuxTo(pMuxMask, data, sizeMax, valueList, VarSizeInfo), VarSizeInfo);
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
    // The item of each field slot, found once per item (fields x items name
    // comparisons otherwise); selector items added while encoding are never
    // fields. A message of more fields than the stack table takes has its
    // list searched instead.
    int16_t itemOfSlot[256];
    if (msg && msg->slotCount <= std::size(itemOfSlot) && valueList.size() < 0x7FFF) {
        std::fill(itemOfSlot, itemOfSlot + msg->slotCount, int16_t(-1));
        for (int k = 0; k < valueList.size(); ++k) {
            const int slot = msg->slotOf(valueList.at(k).name);
            if (slot >= 0 && itemOfSlot[slot] < 0)
                itemOfSlot[slot] = int16_t(k);
        }
        vs.itemOfSlot = itemOfSlot;
        vs.slotCount = msg->slotCount;
    }

    bool ok = true;
    if (msg) {
        ok = encodeFields(msg->signalVector, true, data, sizeMax, valueList, &vs);
        if (ok && hasMux(msg->muxMask))
            ok = encodeMuxTo(&msg->muxMask, data, sizeMax, valueList, &vs);
        // Selector items inferred for a layout that then failed go too.
        while (valueList.size() > vs.valueListSize)
            valueList.removeLast();
    }
    if (!ok) {
        st.valid = false;
        st.errorText = vs.errorText;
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
