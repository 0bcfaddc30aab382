// Decoding of NMEA 2000 payloads into named values.
//
// Every decode writes into entries the caller keeps (N2kDecoded): names
// are the database's own texts, shared; numbers go into the entries'
// unions; dates, times, numbers as text and fixed texts are written into
// the entries' own buffers. Once a PGN has been decoded into them, a steady
// stream of it allocates nothing. The field's treatment comes from the unit
// rule the reader decided once (sSignal::unitRule): no text is compared per
// field, but for the names of a few special fields of a few PGNs.
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "N2kBits.h"
#include "N2kText.h"
#include "N2kXmlCodec.h"

using namespace PhysicalUnit;
using n2ktext::setLatin1;

namespace {

// Radians to degrees as the unit has always computed it (single precision).
const double kRadToDeg = double(57.29578f);
// One metre per second is 3600/1852 knots, so 10 m/s comes out as 19.438444.
const double kMsToKnots = 1.9438444;

// The entry stays valid: decodeFields keeps it, and a consumer sees the field present with a NaN
// value. That differs from setInvalid and from the ignore flag, which both make decodeFields drop
// the entry.
void setNotAvailable(sDispValue& e)
{
    e.type = N2kType::Double;
    e.value.d = std::numeric_limits<double>::quiet_NaN();
}

// The reason goes into valueStr. decodeFields drops such an entry, so the text reaches a caller
// through decodeSignals, which returns its entry whatever its state.
void setInvalid(sDispValue& e, const QString& why)
{
    e.valid = false;
    e.valueStr = why;
}

// A text entry holding a text of the database (shared, nothing copied).
void setShared(sDispValue& e, const QString& text)
{
    e.type = N2kType::String;
    if (!e.valueStr.isSharedWith(text))
        e.valueStr = text;
}

// Two's complement of an n-bit raw value.
int64_t signExtend(uint64_t r, uint32_t n)
{
    // At 64 bits the raw value already fills the result, and shifts by the full width are avoided.
    // n must be at least 1 because of the n - 1 below; decodeInteger rejects 0 beforehand. With n
    // = 8, 0xFE has bit 7 set, gains ones above it and becomes -2, while 0x7E stays 126.
    if (n >= 64)
        return int64_t(r);
    if (r & (uint64_t(1) << (n - 1)))
        return int64_t(r | ~n2kbits::ones(n));
    return int64_t(r);
}

// Whether a raw value is one of the two codes of "no value".
bool notAvailableCode(uint64_t r, uint32_t n, bool twos)
{
    // The two codes are the top two of the value range. For 8 bits that is 0x7F and 0x7E in two's
    // complement, 0xFF and 0xFE otherwise. A 2-bit unsigned field therefore has just 0 and 1 left
    // as real values.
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
    // Only ST_TowsComplement is sign-extended. ST_SignedDirect is read as unsigned, so its
    // negative results come from the signal's offset or scale.
    const bool twos = sig->sourceType == ST_TowsComplement;
    // The codes must be tested on the raw value; after scaling they would look like ordinary large
    // readings.
    if (notAvailableCode(r, sig->length, twos)) {
        setNotAvailable(e);
        return;
    }
    const double v = twos ? double(signExtend(r, sig->length)) : double(r);
    e.type = N2kType::Double;
    e.value.d = (sig->offset + v * sig->scale) * f;
}

// Byte i of `count` bytes from bit s.
struct ByteReader {
    const uint8_t* d;
    uint32_t size, s;
    uint8_t operator[](uint32_t i) const
    {
        // A byte-aligned position is read directly, and a byte beyond the payload reads as 0xFF.
        // decodeFixedText takes 0xFF as the end of a text, so an aligned text cut off by the
        // payload's end stops there.
        const uint32_t bit = s + 8 * i;
        if ((bit & 7) == 0)
            return (bit >> 3) < size ? d[bit >> 3] : 0xFF;
        return uint8_t(n2kbits::read(d, size, bit, 8));
    }
};

// A text of a field up to 31 bits: its UTF-8 bytes with surrounding white
// space removed and inner runs of it reduced to one blank.
void setSimplified(QString& t, const ByteReader& bytes, uint32_t count)
{
    // Fields up to 31 bits hold at most three whole bytes, so eight characters leave room for the
    // blanks put between them.
    char buf[8];
    int n = 0;
    bool blank = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t c = bytes[i];
        // Whatever was gathered in buf is abandoned here, and all the bytes are read again from
        // the first, since a multi-byte character may not be treated byte by byte.
        if (c >= 0x80) {
            // not plain ASCII: Qt decodes and simplifies it
            QByteArray raw(int(count), '\0');
            for (uint32_t k = 0; k < count; ++k)
                raw[int(k)] = char(bytes[k]);
            t = QString::fromUtf8(raw).simplified();
            return;
        }
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            // A blank is only remembered here, and written when another character follows. Leading
            // white space finds n at 0 and is forgotten, trailing white space is never written:
            // the bytes "A", tab, "B" give "A B", and " A " gives "A".
            blank = n > 0;
            continue;
        }
        if (blank && n < int(sizeof buf))
            buf[n++] = ' ';
        blank = false;
        if (n < int(sizeof buf))
            buf[n++] = char(c);
    }
    setLatin1(t, buf, n);
}

// Texts of fields up to 31 bits are simplified strings, longer ones opaque
// bytes: the `count` bytes from bit s.
void deliverText(sDispValue& e, const sSignal* sig, const ByteReader& bytes, uint32_t count)
{
    // The field's declared length decides the type, not the text received, so a given field has
    // the same type on every message, even when its text is empty.
    if (sig->length > 31) {
        e.type = N2kType::Opaque;
        if (!e.valueStr.isEmpty())
            e.valueStr.clear(); // a text only UTF-16 gives
        char* out = n2ktext::setSize(e.valueAr, int(count));
        const uint32_t first = bytes.s >> 3;
        // The block copy needs a byte-aligned start and all bytes inside the payload. Otherwise
        // ByteReader assembles shifted bytes and supplies the filler beyond the end.
        if ((bytes.s & 7) == 0 && first + count <= bytes.size) {
            if (count)
                memcpy(out, bytes.d + first, count);
        } else {
            for (uint32_t i = 0; i < count; ++i)
                out[i] = char(bytes[i]);
        }
    } else {
        e.type = N2kType::String;
        setSimplified(e.valueStr, bytes, count);
    }
}

// "yyyy-MM-dd" of a day number counted from 1970-01-01.
void setDate(QString& t, uint64_t days)
{
    // Day 0 gives 1970-01-01 and day 19723 gives 2024-01-01. The caller has to sort out the "no
    // value" codes first, as they would be turned into a date here.
    int64_t y;
    unsigned m, d;
    n2ktext::civilFromDays(int64_t(days), &y, &m, &d);
    char buf[32];
    char digits[24];
    const int yn = n2ktext::unsignedDigits(uint64_t(y), digits);
    int n = 0;
    for (int pad = yn; pad < 4; ++pad)
        buf[n++] = '0';
    memcpy(buf + n, digits, size_t(yn));
    n += yn;
    buf[n++] = '-';
    n2ktext::twoDigits(buf + n, m);
    n += 2;
    buf[n++] = '-';
    n2ktext::twoDigits(buf + n, d);
    n += 2;
    setLatin1(t, buf, n);
}

// Two decimal digits per byte, each byte a binary 0..99, the first byte the
// most significant; a byte above 99 (all ones: not available) gives none.
void setDecimalDigits(QString& t, const uint8_t* data, uint32_t size, uint32_t s, uint32_t n)
{
    // The bytes 12, 5, 0xFF give "1205": a skipped byte leaves no gap or mark. The digits are
    // taken from the payload rather than from the raw integer, because the first byte sent is to
    // come first in the text.
    char buf[64];
    int len = 0;
    for (uint32_t i = 0; i < n / 8 && len + 2 <= int(sizeof buf); ++i) {
        const uint32_t b = uint32_t(n2kbits::read(data, size, s + 8 * i, 8));
        if (b < 100) {
            n2ktext::twoDigits(buf + len, b);
            len += 2;
        }
    }
    setLatin1(t, buf, len);
}

// A base-128 number, least significant group first, the continuation bit
// set on every group but the last; every group of the field is read.
uint32_t base128(uint64_t r, uint32_t n)
{
    // Seven bits are taken from each byte, the lowest group first. The bytes 0xAC 0x02 give 0x2C,
    // then 2 << 7 = 256 on top, together 300. Five groups make 35 bits, of which the result keeps
    // the low 32.
    uint64_t v = 0;
    for (uint32_t i = 0; i < n / 8 && i < 5; ++i) {
        const uint64_t g = (r >> (8 * i)) & 0xFF;
        v |= (g & 0x7F) << (7 * i);
        if (!(g & 0x80))
            break;
    }
    return uint32_t(v);
}

// The unit of a field's entries, and its decimals and position flag.
void describe(sDispValue& e, const sSignal& sig)
{
    // Sets the unit without touching the value, so that copiesNotAvailable can give a missing
    // field the same unit as a decoded one. A change to the units set in decodeInteger has to be
    // repeated here.
    e.unitType = sig.unitType;
    // Floats, texts and binary data keep the signal's own unit, because their decoders apply no
    // unit factor.
    if (sig.sourceType != ST_SignedDirect && sig.sourceType != ST_UnsignedDirect &&
        sig.sourceType != ST_TowsComplement)
        return;
    switch (sig.unitRule) {
    case UnitRule::Rad: e.unitType = ANGULAR_DEGREES; break;
    case UnitRule::RadPI: e.unitType = ANGULAR_DEGREES_180; break;
    case UnitRule::Rad2PI: e.unitType = ANGULAR_DEGREES_360; break;
    case UnitRule::RadPerSecond: e.unitType = ANGULAR_DEGREES_PER_SECOND; break;
    case UnitRule::RadMagnetic: e.unitType = ANGULAR_MAGNETIC_DEGREES; break;
    case UnitRule::RadTrue: e.unitType = ANGULAR_TRUE_DEGREES; break;
    case UnitRule::DegGeo:
        e.unitType = ANGULAR_DEGREES_180;
        e.forcedDecimals = 7;
        e.position = true;
        break;
    case UnitRule::MetresPerSecond: e.unitType = NAUTICAL_KNOTS; break;
    case UnitRule::Day: e.unitType = DATE; break;
    case UnitRule::Time100us:
    case UnitRule::TimeMs: e.unitType = TIME; break;
    case UnitRule::Decimal:
    case UnitRule::DeviceFunction: e.unitType = UNSET; break;
    default: break;
    }
}

// Treatments are tried in a fixed order, and the first that fits ends the decoding: named states,
// the unit rule, scale and offset, the base-128 values of PGN 126720, single bits, then plain
// signed and unsigned numbers. Moving one changes the type that consumers get.
void decodeInteger(sDispValue& e, const sSignal* sig, const uint8_t* data, sVarSizeInfo* vs, uint32_t s,
                   bool match)
{
    const uint32_t n = sig->length;
    // The end is recorded before any return, so that a field after this one is still found when
    // this one is filtered out or invalid.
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
    // An unaligned 64-bit value would be spread over nine bytes.
    if (n == 64 && (s & 7)) {
        setInvalid(e, QStringLiteral("int or uint type with 64 bits not aligned"));
        return;
    }
    if (n == 0) {
        setInvalid(e, QStringLiteral("int or uint type of 0 bits"));
        return;
    }
    const uint64_t r = n2kbits::read(data, vs->dataSize, s, n);
    const UnitRule rule = sig->unitRule;
    // Names come before the "no value" test, so a named top code shows its name. A code without a
    // name becomes its number as text, which keeps the field a string: 9 gives "9". Device
    // functions go on instead, as their table also has keys that include the class.
    if (!sig->stateHash.isEmpty()) {
        StateHash::const_iterator it = sig->stateHash.constFind(uint32_t(r));
        if (it != sig->stateHash.constEnd()) {
            setShared(e, it.value());
            return;
        }
        if (rule != UnitRule::DeviceFunction) {
            e.type = N2kType::String;
            n2ktext::setNumber(e.valueStr, r);
            return;
        }
    }
    // Without a message the PGN is 0, and none of the special cases below applies.
    const uint32_t pgn = vs->pThisMessage ? vs->pThisMessage->identifier : 0;
    if (rule != UnitRule::None) {
        // This code makes the entry ignored instead of not available, so decodeFields removes it
        // from the result.
        if (pgn == 65341 && (r & 0xFFFF) == 0x7FFF && sig->name == QLatin1String("Autopilot_WindReference")) {
            e.ignore = true;
            return;
        }
        // The unsigned top two codes, 0xFFFE and 0xFFFF for 16 bits. The date and time cases use
        // this flag and answer with an empty string, since their entries are texts and cannot hold
        // NaN.
        const bool none = r >= n2kbits::ones(n) - 1;
        switch (rule) {
        case UnitRule::Rad:
        case UnitRule::RadPI:
        case UnitRule::Rad2PI:
        case UnitRule::RadPerSecond:
        case UnitRule::RadMagnetic:
        case UnitRule::RadTrue:
        case UnitRule::RadOther:
            describe(e, *sig);
            scaled(e, sig, r, kRadToDeg);
            return;
        // The value is already in degrees, so just the unit, the decimals and the position flag
        // are set; the scale and offset step after the switch finishes the work.
        case UnitRule::DegGeo:
            describe(e, *sig);
            break;
        case UnitRule::MetresPerSecond:
            e.unitType = NAUTICAL_KNOTS;
            scaled(e, sig, r, kMsToKnots);
            return;
        case UnitRule::Day:
            e.unitType = DATE;
            e.type = N2kType::String;
            if (none)
                setLatin1(e.valueStr, "", 0);
            else
                setDate(e.valueStr, r);
            return;
        // setTimeOfDay is given milliseconds, hence the division by 10: 432000000 steps of 100
        // microseconds become 43200000 ms, which is noon.
        case UnitRule::Time100us:
        case UnitRule::TimeMs:
            e.unitType = TIME;
            e.type = N2kType::String;
            if (none)
                setLatin1(e.valueStr, "", 0);
            else
                n2ktext::setTimeOfDay(e.valueStr, rule == UnitRule::Time100us ? r / 10 : r);
            return;
        case UnitRule::Decimal:
            e.unitType = UNSET;
            e.type = N2kType::String;
            setDecimalDigits(e.valueStr, data, vs->dataSize, s, n);
            return;
        case UnitRule::DeviceFunction: {
            // Device functions are named per device class (7 bits, one
            // reserved bit after the function).
            e.unitType = UNSET;
            // The class lies behind the 8 function bits and the reserved bit, hence s + 9. It is
            // read ahead here, before its own field is decoded. Function 130 of class 25 is looked
            // up as 25130; if that key is missing, the bare number is shown.
            const uint64_t cls = n2kbits::read(data, vs->dataSize, s + 9, 7);
            StateHash::const_iterator it = sig->stateHash.constFind(uint32_t(r + 1000 * cls));
            if (it != sig->stateHash.constEnd()) {
                setShared(e, it.value());
            } else {
                e.type = N2kType::String;
                n2ktext::setNumber(e.valueStr, r);
            }
            return;
        }
        default: // any other unit: an ordinary field
            break;
        }
    }
    // A scaled field becomes a Double, with NaN for its "no value" codes. Fields with scale 1 and
    // offset 0 go on and keep an integer type.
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
        // Undoes the zigzag coding, in which the lowest bit carries the sign: 0, 1, 2, 3 stand for
        // 0, -1, 1, -2. For v = 3, v >> 1 is 1, and the exclusive or with all ones gives -2.
        const uint32_t z = (v >> 1) ^ (0u - (v & 1u));
        e.type = N2kType::Integer;
        e.value.i = int32_t(z);
        return;
    }
    // This must come before the "no value" tests: for a single unsigned bit the two codes would be
    // 1 and 0, and no value would be left.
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
        // Signed values wider than 32 bits are delivered as decimal text, so a consumer must
        // expect a String from such a field.
        if (n <= 32) {
            e.type = N2kType::Integer;
            e.value.i = int32_t(v);
        } else {
            e.type = N2kType::String;
            n2ktext::setNumber(e.valueStr, v);
        }
        return;
    }
    // A field whose rule is UnitRule::None keeps its top codes as numbers: 255 in an 8-bit field
    // stays 255. decodeFields relies on this for counts, where such a number is limited to the
    // copies the database has.
    if (rule != UnitRule::None && notAvailableCode(r, n, false)) {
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
        // The codes are compared as bits because both patterns are NaNs, which compare unequal to
        // everything as floats. They are replaced by the common NaN of setNotAvailable.
        if (bits == 0x7FFFFFFEu || bits == 0x7FFFFFFFu) {
            setNotAvailable(e);
            return;
        }
        float f;
        // Copying the bytes is the well-defined way to reinterpret the bits; a pointer cast would
        // break the aliasing rules.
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
    // Counts whole bytes: 8 bytes of payload seen from bit 20 leave (64 - 20) / 8 = 5. The test
    // for s at or past the end keeps the unsigned subtraction from wrapping to a huge number.
    const uint32_t end = vs->dataSize * 8;
    return s >= end ? 0 : (end - s) / 8;
}

void decodeCountedText(sDispValue& e, const sSignal* sig, const uint8_t* data, sVarSizeInfo* vs, uint32_t s,
                       bool match)
{
    // The field starts with a size byte that counts itself and the encoding byte after it, and the
    // text begins at s + 16. A size of 7 thus means 5 bytes of text, and 2 or less means an empty
    // text.
    uint32_t t = uint32_t(n2kbits::read(data, vs->dataSize, s, 8));
    if (t * 8 > sig->length) {
        setInvalid(e, QStringLiteral("Incorrect text size, found=%1, max=%2").arg(t).arg(sig->length / 8));
        // An oversized count is cut to the field's maximum so that the next field's position stays
        // within bounds; the entry itself remains invalid.
        t = (sig->length / 8) & 0xFF;
    }
    vs->nextStartbit = s + t * 8;
    // From now on decodeFields and decodeMuxInto take positions from nextStartbit instead of the
    // database's start bits, which hold only for a text of full size. No code here switches it
    // back within a message.
    vs->bVariableSize = true;
    if (!match) {
        e.ignore = true;
        return;
    }
    e.unitType = sig->unitType;
    const ByteReader text{data, vs->dataSize, s + 16};
    if (t <= 2) {
        deliverText(e, sig, text, 0);
        return;
    }
    if (!e.valid)
        return;
    // A size running past the bytes received is no text.
    if (t > bytesLeft(vs, s)) {
        setInvalid(e, QStringLiteral("Incorrect text size, found=%1, received=%2").arg(t).arg(bytesLeft(vs, s)));
        return;
    }
    // 1 stands for single-byte text, handed on as UTF-8 bytes, and 0 for UTF-16 with the low byte
    // first. In both, a zero character ends the text early.
    const uint32_t encoding = uint32_t(n2kbits::read(data, vs->dataSize, s + 8, 8));
    if (encoding == 1) {
        uint32_t end = 0;
        while (end < t - 2 && text[end] != 0)
            ++end;
        deliverText(e, sig, text, end);
    } else if (encoding == 0) {
        // The two leading bytes are part of t, so an odd t leaves half a UTF-16 unit over.
        if (t & 1) {
            setInvalid(e, QStringLiteral("Incorrect UTF-16, text size=%1").arg(t));
            return;
        }
        QString utf16;
        for (uint32_t i = 0; i + 1 < t - 2; i += 2) {
            const ushort unit = ushort(text[i] | (text[i + 1] << 8));
            if (unit == 0)
                break;
            utf16.append(QChar(unit));
        }
        // A long text is given twice, as UTF-8 bytes in valueAr and as text in valueStr. This is
        // the case for which deliverText clears valueStr when the entry is used again.
        if (sig->length > 31) {
            e.type = N2kType::Opaque;
            e.valueAr = utf16.toUtf8();
            e.valueStr = utf16;
        } else {
            e.type = N2kType::String;
            e.valueStr = utf16.simplified();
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
    const ByteReader text{data, vs->dataSize, s};
    const uint32_t room = sig->length / 8;
    uint32_t end = 0;
    // A first byte of 0x00 or 0xFF means an empty text, and later either value ends it. Trailing
    // blanks are removed for fields up to 31 bits, but kept in the bytes of longer ones.
    if (room && text[0] != 0x00 && text[0] != 0xFF) {
        end = 1;
        while (end < room && text[end] != 0x00 && text[end] != 0xFF)
            ++end;
    }
    deliverText(e, sig, text, end);
}

bool countedInPreviousBytes(uint32_t pgn) { return pgn == 129792 || pgn == 129795 || pgn == 129797; }

void decodeBinary(sDispValue& e, const sSignal* sig, const uint8_t* data, sVarSizeInfo* vs, uint32_t s, bool match)
{
    const uint32_t pgn = vs->pThisMessage ? vs->pThisMessage->identifier : 0;
    uint32_t count;
    uint32_t first;
    // In these messages the 16 bits before the data hold its length in bits, in the low 11: 72
    // gives 9 bytes, and a remainder is dropped. Testing s >= 16 keeps s - 16 from wrapping.
    if (countedInPreviousBytes(pgn) && s >= 16) {
        count = uint32_t(n2kbits::read(data, vs->dataSize, s - 16, 16) & 0x7FF) / 8;
        first = s;
        vs->nextStartbit = s + 8 * count;
    } else {
        // Otherwise the first byte counts the data bytes without itself: a count of 4 puts the
        // data at s + 8 and the next field at s + 40.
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
    // Checked before the copy, since ByteReader would fill missing bytes with 0xFF and pass them
    // off as data.
    if (count > bytesLeft(vs, first)) {
        setInvalid(e,
                   QStringLiteral("Incorrect data size, found=%1, received=%2").arg(count).arg(bytesLeft(vs, first)));
        return;
    }
    e.type = N2kType::Opaque;
    char* out = n2ktext::setSize(e.valueAr, int(count));
    const ByteReader bytes{data, vs->dataSize, first};
    for (uint32_t i = 0; i < count; ++i)
        out[i] = char(bytes[i]);
}

bool matches(const sSignal& sig, const sVarSizeInfo* vs)
{
    // bAllVar lets everything through, hidden fields included. Otherwise a hidden field is
    // refused, and a visible one passes if the whole message is followed or its own list names the
    // source.
    return vs->bAllVar || (!sig.hidden && (vs->bDecodeFollow || sig.sourceList.contains(vs->source)));
}

// One field at bit s into entry e (named already).
void decodeInto(sDispValue& e, const sSignal* sig, const uint8_t* data, sVarSizeInfo* vs, uint32_t s)
{
    // The result is passed down rather than acted on here, because an unwanted field of variable
    // size must still be measured to find where the next one starts.
    const bool match = matches(*sig, vs);
    switch (sig->sourceType) {
    case ST_SignedDirect:
    case ST_UnsignedDirect:
    case ST_TowsComplement:
        decodeInteger(e, sig, data, vs, s, match);
        break;
    case ST_IEEE:
        decodeFloat(e, sig, data, vs, s, match);
        break;
    case ST_ASCII_UNICODE:
        decodeCountedText(e, sig, data, vs, s, match);
        break;
    case ST_String:
        decodeFixedText(e, sig, data, vs, s, match);
        break;
    case ST_Binary:
        decodeBinary(e, sig, data, vs, s, match);
        break;
    default:
        setInvalid(e, QStringLiteral("Unknow type ") + QString::number(uint32_t(sig->sourceType)));
        break;
    }
}

// The numbered copies of a counted set in one field list: fields
// [first, first + size x copies), of which the message carries `carried`.
struct Copies {
    size_t first = 0;
    uint32_t size = 0, copies = 0, carried = 0;
    // A size of 0 means that no counted set is open, which is the state of a fresh Copies.
    bool active() const { return size != 0; }
    size_t end() const { return first + size_t(size) * copies; }
};

// The copy fields from `from` on are not available on this message: a
// consumer keeps nothing of an earlier message that carried more copies.
void copiesNotAvailable(const SignalVector& fields, const Copies& c, size_t from, const sVarSizeInfo* vs,
                        N2kDecoded& out)
{
    // The payload can end in the gap before the set, so from may lie below c.first; the fields of
    // the gap are not part of the set and get no entry.
    for (size_t i = std::max(from, c.first); i < c.end() && i < fields.size(); ++i) {
        if (!matches(fields[i], vs))
            continue;
        sDispValue& e = out.add(fields[i].name);
        describe(e, fields[i]);
        setNotAvailable(e);
    }
}

// The fields of one level in order, stopping at the first that starts
// beyond the payload.
void decodeFields(const SignalVector& fields, const uint8_t* data, uint8_t size, sVarSizeInfo* vs,
                  bool skipMessageLevel, N2kDecoded& out)
{
    Copies copies;
    for (size_t i = 0; i < fields.size(); ++i) {
        const sSignal& sig = fields[i];
        // With first = 5, size = 2, copies = 3 and carried = 1, fields 5 and 6 are decoded as
        // usual. At i = 7 the fields 7 to 10 are marked not available, and decoding resumes at
        // field 11.
        if (copies.active() && i == copies.first + size_t(copies.size) * copies.carried) {
            copiesNotAvailable(fields, copies, i, vs, out);
            // One less than the end, as the loop's own increment follows the continue.
            i = copies.end() - 1;
            // What follows the set follows the copies carried.
            if (copies.end() < fields.size())
                vs->bVariableSize = true;
            copies = Copies();
            continue;
        }
        const uint32_t start = vs->bVariableSize ? vs->nextStartbit : sig.startbit;
        // The payload is used up. Copies still open are marked not available, while other
        // remaining fields get no entry at all.
        if (start >= uint32_t(size) * 8) {
            if (copies.active())
                copiesNotAvailable(fields, copies, i, vs, out);
            break;
        }
        if (skipMessageLevel && sig.messageLevel)
            continue;
        sDispValue& e = out.add(sig.name);
        decodeInto(e, &sig, data, vs, start);
        // This field counts the copies of a set that starts repeatGap fields further on. Unless a
        // usable number was decoded, all copies are assumed and the end of the payload closes the
        // set; a count above the database's copies is limited to them.
        if (sig.repeatSize && i + 1 + sig.repeatGap < fields.size()) {
            copies.first = i + 1 + sig.repeatGap;
            copies.size = sig.repeatSize;
            copies.copies = sig.repeatCopies;
            copies.carried = copies.copies;
            // A count not available leaves the copies the payload holds.
            if (e.valid && !e.ignore && e.type == N2kType::UnsignedInt)
                copies.carried = std::min(e.value.ui, copies.copies);
            else if (e.valid && !e.ignore && e.type == N2kType::UnsignedLongLongInt)
                copies.carried = uint32_t(std::min<uint64_t>(e.value.ulli, copies.copies));
        }
        // The slot is given back for the next add. This comes last because the count above is
        // still read from e.
        if (!e.valid || e.ignore)
            out.dropLast();
    }
}

bool hasMux(const sMuxMask& m) { return !m.name.isEmpty() && m.length != 0; }

// Reads a key, finds the branch for it, decodes the branch's fields and then descends into the
// branch's own mux. A display name starting with '#' marks a group that repeats until the payload
// is used up.
void decodeMuxInto(const sMuxMask* pMuxMask, const uint8_t* data, uint8_t size, sVarSizeInfo* vs, N2kDecoded& out)
{
    const bool repeating = pMuxMask->dispName.startsWith(QLatin1Char('#'));
    // A leading '_' hides the key's own entry unless all variables are asked for; the fields of
    // the branch are decoded either way.
    const bool listed = vs->bAllVar || !pMuxMask->name.startsWith(QLatin1Char('_'));
    do {
        if (pMuxMask->length > 64)
            break;
        // A repeated group starts where the previous one ended, so the fixed start bit would read
        // the same key again on every round.
        if (repeating)
            vs->bVariableSize = true;
        const uint32_t s = vs->bVariableSize ? vs->nextStartbit : pMuxMask->startbit;
        const uint64_t key = n2kbits::read(data, vs->dataSize, s, pMuxMask->length);
        vs->nextStartbit = s + pMuxMask->length;
        // Branch keys have 32 bits. Without this test the cast would drop the upper bits and could
        // select a wrong branch.
        if (key >> 32)
            continue;
        const sMuxValue* branch = pMuxMask->branchOf(uint32_t(key));
        // The continue jumps to the loop's condition: an unknown key ends a single mux, while a
        // repeating one tries the next key right behind it. The loop moves forward because hasMux
        // lets through only masks with a length above 0.
        if (!branch)
            continue;
        if (listed)
            setShared(out.add(pMuxMask->name), branch->name);
        decodeFields(branch->signalVector, data, size, vs, false, out);
        if (hasMux(branch->muxMask))
            decodeMuxInto(&branch->muxMask, data, size, vs, out);
    } while (repeating && vs->nextStartbit < uint32_t(size) * 8);
}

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

sDispValue& N2kDecoded::add(const QString& name)
{
    // Entries beyond m_count are left over from earlier messages and are used again, so storage
    // grows only when a message needs more entries than there are.
    if (size_t(m_count) == m_entries.size())
        m_entries.emplace_back();
    sDispValue& e = m_entries[size_t(m_count++)];
    if (!e.name.isSharedWith(name))
        e.name = name;
    // valueStr and valueAr are deliberately left alone to keep their buffers. They may hold data
    // of an earlier message, so a reader must go by the type; toList clears the leftovers in its
    // copies.
    e.valid = true;
    e.ignore = false;
    e.unitType = UNSET;
    e.forcedDecimals = 255;
    e.position = false;
    e.type = N2kType::Unknown;
    e.value.ulli = 0;
    return e;
}

QList<sDispValue> N2kDecoded::toList() const
{
    QList<sDispValue> list;
    list.reserve(m_count);
    for (const sDispValue& e : *this) {
        list.append(e);
        // only the member the type names holds anything
        sDispValue& copy = list.last();
        // Invalid entries keep valueStr, which holds the reason, and Opaque ones keep it for the
        // text that UTF-16 fields add to their bytes.
        if (copy.type != N2kType::String && copy.type != N2kType::Opaque && copy.valid)
            copy.valueStr.clear();
        if (copy.type != N2kType::Opaque)
            copy.valueAr.clear();
    }
    return list;
}

// Decodes a single field and returns its entry even if it is invalid or filtered out, so the
// caller has to look at valid and ignore. The caller fills VarSizeInfo beforehand; nextStartbit is
// updated in it, so the same object must be passed on from field to field.
sDispValue N2kXmlCodec::decodeSignals(const sSignal* pSignal, const uint8_t* data, sVarSizeInfo* VarSizeInfo)
{
    sDispValue e;
    e.name = pSignal->name;
    decodeInto(e, pSignal, data, VarSizeInfo,
               VarSizeInfo->bVariableSize ? VarSizeInfo->nextStartbit : pSignal->startbit);
    return e;
}

QList<sDispValue> N2kXmlCodec::decodeMux(const sMuxMask* pMuxMask, const uint8_t* data, uint8_t size,
                                         sVarSizeInfo* VarSizeInfo)
{
    N2kDecoded out;
    decodeMuxInto(pMuxMask, data, size, VarSizeInfo, out);
    return out.toList();
}

// Builds a new set of entries on each call and copies it to a list. For a steady stream, the
// overload that takes a kept N2kDecoded avoids these allocations.
QList<sDispValue> N2kXmlCodec::decode(N2kXmlParser* parser, uint8_t source, uint32_t pgn, const uint8_t* data,
                                      uint8_t size, bool bAllVar, uint8_t n2kSrc, const QString& canName)
{
    N2kDecoded out;
    decode(parser, source, pgn, data, size, bAllVar, n2kSrc, canName, out);
    return out.toList();
}

void N2kXmlCodec::decode(N2kXmlParser* parser, uint8_t source, uint32_t pgn, const uint8_t* data, uint8_t size,
                         bool bAllVar, uint8_t n2kSrc, const QString& canName, N2kDecoded& out)
{
    // Cleared before any early return, so a missing parser or an unknown PGN leaves an empty
    // result and not the previous message.
    out.clear();
    if (!parser)
        return;
    // PGN 65411 is decoded with the definition of 65410. Later tests on the identifier see the
    // definition found, not the PGN passed in.
    const sMessage* msg = parser->findMessage(pgn == 65411 ? 65410 : pgn);
    if (!msg)
        return;
    // With a size of 0, decodeFields stops before its first field, and the null pointer is not
    // read there.
    if (!data)
        size = 0;
    sVarSizeInfo vs;
    vs.pThisMessage = msg;
    vs.bAllVar = bAllVar;
    vs.source = source;
    vs.canName = canName;
    vs.dataSize = size;
    // Source 255 follows every message. For any other source not listed by the message, matches
    // falls back to the lists of the single fields.
    vs.bDecodeFollow = source == 255 || msg->sourceList.contains(source);

    // The plain fields must go first: once one of them has a variable size, the mux key is read
    // from where they ended.
    decodeFields(msg->signalVector, data, size, &vs, true, out);
    if (hasMux(msg->muxMask))
        decodeMuxInto(&msg->muxMask, data, size, &vs, out);

    switch (msg->identifier) {
    case 60928:
    case 126996:
    case 126998:
    case 130833:
        // These messages also feed the registry, if there is one. The list is built just for them,
        // so other messages are spared the copy.
        if (m_registry) {
            QList<sDispValue> list = out.toList();
            if (msg->identifier == 130833)
                m_registry->configUserVar(list, canName);
            else
                m_registry->configDeviceInfo(list, n2kSrc, canName);
        }
        break;
    case 130845:
        for (int i = 0; i < out.size(); ++i) {
            sDispValue& e = out.at(i);
            if (!isRud2RateRatio(e.name))
                continue;
            // The ratio travels as the bits of a scaled logarithm.
            const double x = std::exp((double(e.value.ui) - 1065173734.8) / 11933315.9);
            e.type = N2kType::UnsignedInt;
            // Clears the whole union first, so no bits of the earlier value remain beside the
            // 32-bit member written next.
            e.value.ulli = 0;
            // A raw value of 1065173735 makes the exponent almost 0 and x almost 1. Adding 0.5
            // turns a cut to whole numbers into rounding. The loop ends after the first ratio
            // found.
            e.value.ui = n2kbits::toUint32(x + 0.5);
            break;
        }
        break;
    default:
        break;
    }
}

QString GetSignalValueString(QVariant value, bool DisplayType)
{
    QString text;
    // Byte-sized types go through int or uint so that they are written as numbers and not as
    // characters.
    const int t = value.userType();
    if (t == QMetaType::Char || t == QMetaType::SChar)
        text = QString::number(int(value.value<signed char>()));
    else if (t == QMetaType::UChar)
        text = QString::number(uint(value.value<unsigned char>()));
    else
        text = value.toString();
    // Appends the type's name, so an unsigned char of 12 reads "12   (uchar)".
    if (DisplayType)
        text += QStringLiteral("   (") + QString::fromLatin1(value.typeName()) + QLatin1Char(')');
    return text;
}
