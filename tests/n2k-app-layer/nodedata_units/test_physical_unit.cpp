/*
 * Holds the unit library's C functions and its symbol table to an expected list written out by
 * hand. One test walks that list through the conversions from value to symbol, value to name and
 * name to value. The others cover what lies outside it: values past either end, names that nearly
 * match, and the byte length of symbols that are not ASCII. The tests share no changing state and
 * can run in any order.
 */
#include "physical_unit_c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace PhysicalUnit;

namespace {

// The value is kept as a plain number so that it can index the symbol table directly and be cast
// to UNIT, which also pins the numbering.
struct Expected {
    unsigned value;
    const char* name;
    const char* symbol;
};

// Written independently of the implementation's table: value, name, symbol
// with its UTF-8 bytes spelled out for the non-ASCII ones.
const Expected EXPECTED[] = {
    {0, "UNSET", ""},
    {1, "NAUTICAL_KNOTS", "kn"},
    {2, "NAUTICAL_MILES", "NM"},
    {3, "METERS", "m"},
    {4, "MILLIMETERS", "mm"},
    {5, "NANOMETERS", "nm"},
    {6, "FEET", "ft"},
    {7, "CUBIC_METERS", "m\xc2\xb3"},
    {8, "METERS_PER_SECOND", "m/s"},
    {9, "METERS_PER_SQUARE_SECOND", "m/s\xc2\xb2"},
    {10, "GRAVITY_ACCELERATION", "g"},
    {11, "LITERS_PER_SECOND", "l/s"},
    {12, "RADIANS", "rad"},
    {13, "RADIANS_PER_SECOND", "rad/s"},
    {14, "ANGULAR_DEGREES", "\xc2\xb0"},
    {15, "ANGULAR_DEGREES_180", "\xc2\xb0"},
    {16, "ANGULAR_DEGREES_360", "\xc2\xb0"},
    {17, "ANGULAR_DEGREES_PER_SECOND", "\xc2\xb0/s"},
    {18, "ANGULAR_MAGNETIC_DEGREES", "\xc2\xb0M"},
    {19, "ANGULAR_TRUE_DEGREES", "\xc2\xb0T"},
    {20, "BAR", "bar"},
    {21, "PASCAL", "Pa"},
    {22, "RPM", "rpm"},
    {23, "HUMIDITY", "%RH"},
    {24, "SALINITY", "ppm"},
    {25, "CELSIUS", "\xc2\xb0""C"},
    {26, "FARENHEIT", "\xc2\xb0""F"},
    {27, "HERTZ", "Hz"},
    {28, "VOLTS", "V"},
    {29, "AMPERES", "A"},
    {30, "WATT", "W"},
    {31, "HOURS", "h"},
    {32, "MINUTES", "min"},
    {33, "SECONDS", "s"},
    {34, "TIME", ""},
    {35, "DATE", ""},
    {36, "MICROSTRAIN", "\xc2\xb5\xce\xb5"},
    {37, "NEWTON", "N"},
    {38, "JOULE", "J"},
    {39, "KELVIN", "K"},
    {40, "MOLE", "mol"},
    {41, "CANDELA", "cd"},
    {42, "KILOMETERS_PER_HOUR", "km/h"},
    {43, "KILOBYTES", "kB"},
    {44, "KILOBYTES_PER_SECOND", "kB/s"},
    {45, "MEGABYTES", "MB"},
    {46, "MEGABYTES_PER_SECOND", "MB/s"},
    {47, "KILOGRAMS", "kg"},
    {48, "KILOGRAMS_PER_CUBIC_METER", "kg/m\xc2\xb3"},
    {49, "PERCENT", "%"},
    {50, "PPM", "ppm"},
    {51, "BOOLEAN", ""},
    {52, "CUSTOM", ""},
    {53, "HPA", "hPa"},
    {54, "AMPEREHOURS", "Ah"},
    {55, "MAGNETICFIELD", "A.U."},
    {56, "MILLIAMPERES", "mA"},
    {57, "DECIBELS", "dB"},
    {58, "TONNES", "t"},
    {59, "MILLIVOLTS", "mV"},
    {60, "MILLIVOLTS_PER_VOLT", "mV/V"},
    {61, "NEWTONMETERS", "Nm"},
    {62, "MILLIWATTS", "mW"},
    {63, "KILOWATTS", "kW"},
    {64, "MILLISECONDS", "ms"},
    {65, "MILLIBAR", "mbar"},
    {66, "TESLA", "T"},
    {67, "LITERS", "l"},
    {68, "BITFIELD", ""},
    {69, "LAST", ""},
};

} // namespace

TEST(PhysicalUnit, EveryUnitHasItsSymbolAndName)
{
    // Values 0 to 69 make 70 rows, LAST included. A unit added before LAST moves it to 70, so the
    // next check fails until the list and both counts are updated.
    ASSERT_EQ(sizeof EXPECTED / sizeof EXPECTED[0], 70u);
    ASSERT_EQ(unsigned(LAST), 69u);
    for (const Expected& e : EXPECTED) {
        SCOPED_TRACE(e.name);
        UNIT u = static_cast<UNIT>(e.value);
        ASSERT_NE(unitSymTable[e.value], nullptr);
        EXPECT_STREQ(unitSymTable[e.value], e.symbol);
        EXPECT_STREQ(_unitSym(u), e.symbol);
        EXPECT_STREQ(_unitName(u), e.name);
        EXPECT_EQ(unsigned(_unitFromName(e.name)), e.value);
    }
}

TEST(PhysicalUnit, OutOfRangeValuesGiveEmptySymbolAndUnknownName)
{
    // 70 is the first value after LAST, and -1 tests the lower end, which a check against the
    // upper bound alone could miss.
    for (int v : {70, 71, 1000, -1}) {
        SCOPED_TRACE(v);
        UNIT u = static_cast<UNIT>(v);
        ASSERT_NE(_unitSym(u), nullptr);
        EXPECT_STREQ(_unitSym(u), "");
        EXPECT_STREQ(_unitName(u), "Unknown");
    }
}

TEST(PhysicalUnit, NamesMatchExactlyOrGiveUnset)
{
    // Near misses: wrong case, a symbol in place of a name, a trailing space or newline, a
    // shortened name, and the "Unknown" text that _unitName gives for bad values.
    const char* notNames[] = {"meters", "", "kn", "FAHRENHEIT", "METERS ", "METER", "Unknown", "LAST\n"};
    for (const char* n : notNames) {
        SCOPED_TRACE(n);
        EXPECT_EQ(_unitFromName(n), UNSET);
    }
    // The name must be spelled as the enumerator is; the usual spelling is among the rejected
    // names above.
    EXPECT_EQ(_unitFromName("FARENHEIT"), FARENHEIT);
}

TEST(PhysicalUnit, SymbolsAreUtf8)
{
    // strlen counts bytes, not characters: "m" takes one and the superscript three takes two,
    // giving 3. The microstrain symbol is two characters of two bytes each, giving 4.
    EXPECT_EQ(strlen(_unitSym(CUBIC_METERS)), 3u);
    EXPECT_EQ(strlen(_unitSym(MICROSTRAIN)), 4u);
    // Shared symbols: a reverse scan upward finds the first unit.
    EXPECT_STREQ(_unitSym(ANGULAR_DEGREES_360), _unitSym(ANGULAR_DEGREES));
    EXPECT_STREQ(_unitSym(PPM), _unitSym(SALINITY));
}
