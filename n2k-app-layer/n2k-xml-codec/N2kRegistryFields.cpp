/*
 * Converts decoded entries and file texts to the fields of a device record and back, through one
 * constant table. An entry is looked up by name with findDecodedField; store then reduces it to a
 * number or a text, compares it with the record and reports whether anything changed, while
 * fileText and fromFileText make the round trip to the file. A row's kind decides which of its
 * pointers may be used, so code working on a row tests kind first. The functions keep no state of
 * their own: everything is in the record passed in.
 */
#include "N2kRegistryFields.h"

#include <cmath>

namespace n2kregistry {

namespace {

// The member's own name becomes the lookup name and the file key, so renaming a member in
// sDeviceInfo also changes which entries and file members match it. The setter casts to the
// member's type.
#define N2K_NUMBER_FIELD(f, g, b)                                                                                    \
    {                                                                                                                \
        #f, g, Kind::Number, b, [](const sDeviceInfo& d) { return uint32_t(d.f); },                                  \
            [](sDeviceInfo& d, uint32_t v) { d.f = decltype(d.f)(v); }, nullptr                                      \
    }
// Both number accessors are null here; the member pointer is the only way to the value.
#define N2K_TEXT_FIELD(f, g, k)                                                                                      \
    {                                                                                                                \
        #f, g, k, 0, nullptr, nullptr, &sDeviceInfo::f                                                               \
    }

// The order matters: "Instance" must stay last, because kDecodedCount cuts off exactly the last
// row.
const DeviceField kFields[] = {
    N2K_NUMBER_FIELD(UniqueNumber, AC, 32),
    N2K_TEXT_FIELD(ManufacturerCode, AC, Kind::Text),
    N2K_NUMBER_FIELD(IsoECUinstance, AC, 8),
    N2K_NUMBER_FIELD(IsoFunctionInstance, AC, 8),
    N2K_TEXT_FIELD(DeviceFunction, AC, Kind::Text),
    N2K_TEXT_FIELD(DeviceClass, AC, Kind::Text),
    N2K_NUMBER_FIELD(SystemInstance, AC, 8),
    N2K_TEXT_FIELD(IndustryGroup, AC, Kind::Text),
    N2K_NUMBER_FIELD(DatabaseVersion, PI, 16),
    N2K_NUMBER_FIELD(ProductCode, PI, 16),
    N2K_TEXT_FIELD(ModelID, PI, Kind::Bytes),
    N2K_TEXT_FIELD(SoftwareVersion, PI, Kind::Bytes),
    N2K_TEXT_FIELD(ModelVersion, PI, Kind::Bytes),
    N2K_TEXT_FIELD(ModelSerial, PI, Kind::Bytes),
    N2K_TEXT_FIELD(CertificationLevel, PI, Kind::Text),
    N2K_NUMBER_FIELD(LoadEquivalency, PI, 32),
    N2K_TEXT_FIELD(InstallationDescription1, CI, Kind::Bytes),
    N2K_TEXT_FIELD(InstallationDescription2, CI, Kind::Bytes),
    N2K_TEXT_FIELD(ManufacturerInformation, CI, Kind::Bytes),
    N2K_NUMBER_FIELD(Instance, COMPUTED, 8),
};
constexpr size_t kDecodedCount = sizeof kFields / sizeof kFields[0] - 1;

#undef N2K_NUMBER_FIELD
#undef N2K_TEXT_FIELD

// Shifting a 32-bit value by 32 is undefined in C++, hence the separate case for full width. With
// 8 bits, 300 becomes 300 & 255 = 44.
uint32_t lowBits(uint32_t v, uint8_t bits)
{
    return bits >= 32 ? v : v & ((1u << bits) - 1u);
}

} // namespace

const DeviceField* fields(size_t* count)
{
    *count = sizeof kFields / sizeof kFields[0];
    return kFields;
}

const DeviceField* findDecodedField(const QString& name)
{
    for (size_t i = 0; i < kDecodedCount; ++i)
        if (name == QLatin1String(kFields[i].name))
            return &kFields[i];
    return nullptr;
}

// COMPUTED has no flag in the record and counts as defined.
bool groupDefined(const sDeviceInfo& d, Group g)
{
    switch (g) {
    case AC: return d.bAddClaimDefined;
    case PI: return d.bProductInfoDefined;
    case CI: return d.bConfigInfoDefined;
    default: return true;
    }
}

// The group's defined flag is left as it is; only the values are reset.
void clearGroup(sDeviceInfo& d, Group g)
{
    for (const DeviceField& f : kFields) {
        if (f.group != g)
            continue;
        if (f.kind == Kind::Number)
            f.setNumber(d, 0);
        else
            (d.*f.text).clear();
    }
}

uint32_t entryNumber(const sDispValue& e)
{
    switch (e.type) {
    case N2kType::Boolean: return e.value.b ? 1u : 0u;
    case N2kType::Integer: return uint32_t(e.value.i);
    case N2kType::UnsignedInt: return e.value.ui;
    case N2kType::UnsignedLongLongInt: return uint32_t(e.value.ulli);
    // Going through int64_t keeps negative numbers well defined: -1.0 ends as 4294967295, the same
    // bits an Integer entry of -1 gives.
    case N2kType::Double:
        // Not available, or out of any field's range: nothing to keep.
        return std::isfinite(e.value.d) && e.value.d > -2147483649.0 && e.value.d < 4294967296.0
                   ? uint32_t(int64_t(std::llround(e.value.d)))
                   : 0u;
    case N2kType::String: return e.valueStr.trimmed().toUInt();
    default: return 0;
    }
}

QString entryText(const sDispValue& e)
{
    switch (e.type) {
    case N2kType::String: return e.valueStr;
    case N2kType::Opaque: return QString::fromUtf8(e.valueAr);
    case N2kType::Boolean:
    case N2kType::Integer:
    case N2kType::UnsignedInt:
    case N2kType::UnsignedLongLongInt:
    // Integer and 64-bit entries are printed directly to keep the sign and the upper bits. A
    // Double goes through entryNumber and is rounded, so 2.6 gives "3".
    case N2kType::Double: return e.type == N2kType::Integer ? QString::number(e.value.i)
                                 : e.type == N2kType::UnsignedLongLongInt ? QString::number(e.value.ulli)
                                                                          : QString::number(entryNumber(e));
    default: return QString();
    }
}

bool DeviceField::store(sDeviceInfo& d, const sDispValue& e, bool defined) const
{
    if (kind == Kind::Number) {
        // The value is cut before the comparison. Otherwise 300 sent to an 8-bit field, kept as
        // 44, would look like a change on every message.
        const uint32_t v = lowBits(entryNumber(e), bits);
        const bool changed = !defined || getNumber(d) != v;
        if (changed)
            setNumber(d, v);
        return changed;
    }
    QString v = entryText(e);
    if (kind == Kind::Bytes)
        v = v.simplified();
    // With the group not yet defined, a value equal to the record's initial one still counts as a
    // change.
    const bool changed = !defined || d.*text != v;
    if (changed)
        d.*text = v;
    return changed;
}

QString DeviceField::fileText(const sDeviceInfo& d) const
{
    return kind == Kind::Number ? QString::number(getNumber(d)) : d.*text;
}

// The width is applied again, since the file's text may hold a number larger than the field.
void DeviceField::fromFileText(sDeviceInfo& d, const QString& t) const
{
    if (kind == Kind::Number)
        setNumber(d, lowBits(t.trimmed().toUInt(), bits));
    else
        d.*text = t;
}

} // namespace n2kregistry
