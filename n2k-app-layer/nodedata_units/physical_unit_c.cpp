/*
 * Translates unit numbers into symbols and names, and names back into numbers, from one constant
 * table. The lookups by number use the value as the row index, so row i must hold unit i; a
 * compile-time check enforces this. The exported symbol array is generated from the same rows and
 * cannot disagree with them. A new unit therefore needs an enumerator and a row at the same
 * position. The strings are literals, so callers may keep the pointers and must not free them.
 */
#include "physical_unit_c.h"

#include <cstring>
#include <utility>

namespace PhysicalUnit {

namespace {

// Symbols are not unique, "ppm" stands for both SALINITY and PPM, so only the name can lead back
// to a unit.
struct UnitRecord {
    UNIT unit;
    const char* name;
    const char* symbol;
};

// One line per unit, in enumeration order.
constexpr UnitRecord UNITS[UNIT_COUNT] = {
    {UNSET, "UNSET", ""},
    {NAUTICAL_KNOTS, "NAUTICAL_KNOTS", "kn"},
    {NAUTICAL_MILES, "NAUTICAL_MILES", "NM"},
    {METERS, "METERS", "m"},
    {MILLIMETERS, "MILLIMETERS", "mm"},
    {NANOMETERS, "NANOMETERS", "nm"},
    {FEET, "FEET", "ft"},
    {CUBIC_METERS, "CUBIC_METERS", "m\u00b3"},
    {METERS_PER_SECOND, "METERS_PER_SECOND", "m/s"},
    {METERS_PER_SQUARE_SECOND, "METERS_PER_SQUARE_SECOND", "m/s\u00b2"},
    {GRAVITY_ACCELERATION, "GRAVITY_ACCELERATION", "g"},
    {LITERS_PER_SECOND, "LITERS_PER_SECOND", "l/s"},
    {RADIANS, "RADIANS", "rad"},
    {RADIANS_PER_SECOND, "RADIANS_PER_SECOND", "rad/s"},
    {ANGULAR_DEGREES, "ANGULAR_DEGREES", "\u00b0"},
    {ANGULAR_DEGREES_180, "ANGULAR_DEGREES_180", "\u00b0"},
    {ANGULAR_DEGREES_360, "ANGULAR_DEGREES_360", "\u00b0"},
    {ANGULAR_DEGREES_PER_SECOND, "ANGULAR_DEGREES_PER_SECOND", "\u00b0/s"},
    {ANGULAR_MAGNETIC_DEGREES, "ANGULAR_MAGNETIC_DEGREES", "\u00b0M"},
    {ANGULAR_TRUE_DEGREES, "ANGULAR_TRUE_DEGREES", "\u00b0T"},
    {BAR, "BAR", "bar"},
    {PASCAL, "PASCAL", "Pa"},
    {RPM, "RPM", "rpm"},
    {HUMIDITY, "HUMIDITY", "%RH"},
    {SALINITY, "SALINITY", "ppm"},
    {CELSIUS, "CELSIUS", "\u00b0C"},
    {FARENHEIT, "FARENHEIT", "\u00b0F"},
    {HERTZ, "HERTZ", "Hz"},
    {VOLTS, "VOLTS", "V"},
    {AMPERES, "AMPERES", "A"},
    {WATT, "WATT", "W"},
    {HOURS, "HOURS", "h"},
    {MINUTES, "MINUTES", "min"},
    {SECONDS, "SECONDS", "s"},
    {TIME, "TIME", ""},
    {DATE, "DATE", ""},
    {MICROSTRAIN, "MICROSTRAIN", "\u00b5\u03b5"},
    {NEWTON, "NEWTON", "N"},
    {JOULE, "JOULE", "J"},
    {KELVIN, "KELVIN", "K"},
    {MOLE, "MOLE", "mol"},
    {CANDELA, "CANDELA", "cd"},
    {KILOMETERS_PER_HOUR, "KILOMETERS_PER_HOUR", "km/h"},
    {KILOBYTES, "KILOBYTES", "kB"},
    {KILOBYTES_PER_SECOND, "KILOBYTES_PER_SECOND", "kB/s"},
    {MEGABYTES, "MEGABYTES", "MB"},
    {MEGABYTES_PER_SECOND, "MEGABYTES_PER_SECOND", "MB/s"},
    {KILOGRAMS, "KILOGRAMS", "kg"},
    {KILOGRAMS_PER_CUBIC_METER, "KILOGRAMS_PER_CUBIC_METER", "kg/m\u00b3"},
    {PERCENT, "PERCENT", "%"},
    {PPM, "PPM", "ppm"},
    {BOOLEAN, "BOOLEAN", ""},
    {CUSTOM, "CUSTOM", ""},
    {HPA, "HPA", "hPa"},
    {AMPEREHOURS, "AMPEREHOURS", "Ah"},
    {MAGNETICFIELD, "MAGNETICFIELD", "A.U."},
    {MILLIAMPERES, "MILLIAMPERES", "mA"},
    {DECIBELS, "DECIBELS", "dB"},
    {TONNES, "TONNES", "t"},
    {MILLIVOLTS, "MILLIVOLTS", "mV"},
    {MILLIVOLTS_PER_VOLT, "MILLIVOLTS_PER_VOLT", "mV/V"},
    {NEWTONMETERS, "NEWTONMETERS", "Nm"},
    {MILLIWATTS, "MILLIWATTS", "mW"},
    {KILOWATTS, "KILOWATTS", "kW"},
    {MILLISECONDS, "MILLISECONDS", "ms"},
    {MILLIBAR, "MILLIBAR", "mbar"},
    {TESLA, "TESLA", "T"},
    {LITERS, "LITERS", "l"},
    {BITFIELD, "BITFIELD", ""},
    {LAST, "LAST", ""},
};

// The table must stay dense and in enumeration order.
constexpr bool tableIsDense()
{
    // A row left out at the end is filled with zeros and caught here too: with 69 rows given,
    // index 69 would hold unit 0.
    for (unsigned i = 0; i < UNIT_COUNT; ++i)
        if (unsigned(UNITS[i].unit) != i)
            return false;
    return true;
}
static_assert(tableIsDense(), "unit table out of order");

} // namespace

namespace {
// Expands to UNITS[0].symbol up to UNITS[69].symbol. The outer braces belong to std::array, the
// inner ones to the array it wraps.
template <std::size_t... I>
constexpr std::array<const char*, UNIT_COUNT> symbolsOf(std::index_sequence<I...>)
{
    return {{UNITS[I].symbol...}};
}
} // namespace

// The initializer is a constant expression, so the array is filled before any constructor of a
// static object runs and may be used there.
const std::array<const char*, UNIT_COUNT> unitSymTable = symbolsOf(std::make_index_sequence<UNIT_COUNT>{});

const char* _unitSym(UNIT unit)
{
    // A number such as 200 can arrive here, since the enumeration has a fixed underlying type; it
    // must be refused before it serves as an index.
    unsigned u = static_cast<unsigned>(unit);
    if (u == UNSET || u >= UNIT_COUNT)
        return "";
    return unitSymTable[u];
}

const char* _unitName(UNIT unit)
{
    // UNSET is no special case here: 0 gives "UNSET", while 70, the first value past the table,
    // gives "Unknown".
    unsigned u = static_cast<unsigned>(unit);
    if (u >= UNIT_COUNT)
        return "Unknown";
    return UNITS[u].name;
}

// UNSET is the answer both for "UNSET" itself and for a name not found, so a caller cannot tell
// the two apart. Symbols are not searched: "kn" gives UNSET.
UNIT _unitFromName(const char* unitName)
{
    for (const UnitRecord& r : UNITS)
        if (strcmp(r.name, unitName) == 0)
            return r.unit;
    return UNSET;
}

} // namespace PhysicalUnit
