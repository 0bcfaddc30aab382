#pragma once
// The physical units of every value in the system, with their symbols and
// names. Pure functions over constant tables: safe from any thread.

#include <array>

namespace PhysicalUnit {

// A fixed underlying type: a unit number read from a file or a peer may lie
// outside the list, and must still be a value the lookups can refuse.
enum UNIT : unsigned {
    UNSET = 0,
    NAUTICAL_KNOTS = 1,
    NAUTICAL_MILES = 2,
    METERS = 3,
    MILLIMETERS = 4,
    NANOMETERS = 5,
    FEET = 6,
    CUBIC_METERS = 7,
    METERS_PER_SECOND = 8,
    METERS_PER_SQUARE_SECOND = 9,
    GRAVITY_ACCELERATION = 10,
    LITERS_PER_SECOND = 11,
    RADIANS = 12,
    RADIANS_PER_SECOND = 13,
    ANGULAR_DEGREES = 14,
    ANGULAR_DEGREES_180 = 15,
    ANGULAR_DEGREES_360 = 16,
    ANGULAR_DEGREES_PER_SECOND = 17,
    ANGULAR_MAGNETIC_DEGREES = 18,
    ANGULAR_TRUE_DEGREES = 19,
    BAR = 20,
    PASCAL = 21,
    RPM = 22,
    HUMIDITY = 23,
    SALINITY = 24,
    CELSIUS = 25,
    FARENHEIT = 26,
    HERTZ = 27,
    VOLTS = 28,
    AMPERES = 29,
    WATT = 30,
    HOURS = 31,
    MINUTES = 32,
    SECONDS = 33,
    TIME = 34,
    DATE = 35,
    MICROSTRAIN = 36,
    NEWTON = 37,
    JOULE = 38,
    KELVIN = 39,
    MOLE = 40,
    CANDELA = 41,
    KILOMETERS_PER_HOUR = 42,
    KILOBYTES = 43,
    KILOBYTES_PER_SECOND = 44,
    MEGABYTES = 45,
    MEGABYTES_PER_SECOND = 46,
    KILOGRAMS = 47,
    KILOGRAMS_PER_CUBIC_METER = 48,
    PERCENT = 49,
    PPM = 50,
    BOOLEAN = 51,
    CUSTOM = 52,
    HPA = 53,
    AMPEREHOURS = 54,
    MAGNETICFIELD = 55,
    MILLIAMPERES = 56,
    DECIBELS = 57,
    TONNES = 58,
    MILLIVOLTS = 59,
    MILLIVOLTS_PER_VOLT = 60,
    NEWTONMETERS = 61,
    MILLIWATTS = 62,
    KILOWATTS = 63,
    MILLISECONDS = 64,
    MILLIBAR = 65,
    TESLA = 66,
    LITERS = 67,
    BITFIELD = 68,
    LAST = 69,
};
typedef UNIT PHYSICAL_UNIT;

// Number of units, LAST included.
constexpr unsigned UNIT_COUNT = LAST + 1;

// Symbol indexed by unit value; never null, "" for units without a symbol.
extern const std::array<const char*, UNIT_COUNT> unitSymTable;

// Symbol of `unit`; "" for UNSET and for any value outside the table.
const char* _unitSym(UNIT unit);
// Enumerator name of `unit` ("UNSET".."LAST"); "Unknown" outside the table.
const char* _unitName(UNIT unit);
// Unit whose enumerator name is exactly `unitName` (case-sensitive); UNSET
// when none matches. `unitName` must not be null.
UNIT _unitFromName(const char* unitName);

} // namespace PhysicalUnit

using PhysicalUnit::_unitFromName;
using PhysicalUnit::_unitName;
using PhysicalUnit::_unitSym;
