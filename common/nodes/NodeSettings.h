#pragma once
// Reading number settings of node kinds without trusting their types: the
// editor writes them as text, hand-written files sometimes as JSON numbers.

#include <json/value.h>
#include <string>

namespace NodeSettings {

// A number setting written as text (or as a JSON number). Absent or empty
// text gives `def`; true when `out` holds a finite number, false (with
// `error` naming the key: "Configuration error: ...") for anything else,
// strtod's words for infinity and NaN and trailing junk included.
bool number(const Json::Value& object, const char* key, double def, double& out, std::string& error);
// The same, the number also finite in single precision.
bool number(const Json::Value& object, const char* key, float def, float& out, std::string& error);

// The lenient reading of a number setting held in single precision, for the
// kinds that take their numbers as strtod takes a text: the text form of the
// setting (a JSON number's too), absent or no number reading 0 and text after
// the number ignored. False (with `error` naming the key) when the number is
// not finite once in single precision: beyond its range (1e39, "-1e300") or
// spelt as infinity or NaN.
bool lenientNumber(const Json::Value& object, const char* key, float& out, std::string& error);
// The same for a setting held in double precision: only the spellings of
// infinity and NaN, and numbers beyond the double range ("1e999"), are refused.
bool lenientNumber(const Json::Value& object, const char* key, double& out, std::string& error);
// The same for kinds that read many numbers in a row and check once: the
// number, or `refusedValue` with the error in `refused` (the first one kept).
float lenientNumber(const Json::Value& object, const char* key, std::string& refused, float refusedValue = 0);

// A whole-number setting written as decimal text (or as a JSON number),
// before any narrowing, so the caller range-checks the number it spells: a
// magnitude beyond 64 bits reads as the nearest end of the long long range
// (still too large, never wrapped). Absent, null or empty text gives 0, and
// text with a fraction of zeros its whole number ("100.0" is 100, as the
// JSON number 100.0 is). False (with `error` naming the key) for text that
// is not wholly one decimal whole number ("12x", "1e20", "2.5"), a JSON
// number with a fraction, NaN, or another type (Boolean, array, object).
bool integer(const Json::Value& object, const char* key, long long& out, std::string& error);
// The same for kinds that read many settings in a row and check once: the
// number, or 0 with the error in `refused` (the first one kept).
long long integer(const Json::Value& object, const char* key, std::string& refused);

// A whole number setting within [min, max]: a JSON integer, a JSON number
// whose value is whole, or decimal text whose value is whole ("100.0").
// Absent or blank gives `def`; a fraction, an exponent in text, a value out
// of range, a list, an object or a Boolean is a configuration error naming
// the key.
bool integer(const Json::Value& object, const char* key, long long min, long long max, long long def,
             long long& out, std::string& error);
// The same for kinds that read many settings in a row and check once: the
// number, or `def` with the error in `refused` (the first one kept).
long long integer(const Json::Value& object, const char* key, long long min, long long max, long long def,
                  std::string& refused);
// The same for an item of a list setting, `key` naming the list.
long long integerItem(const Json::Value& item, const char* key, long long min, long long max, long long def,
                      std::string& refused);

// A whole number written as hexadecimal text, with or without "0x" (a JSON
// number is read as the text it is written as: 300 is 0x300), within
// [0, max]. Absent or blank gives `def`; text that is not wholly one
// hexadecimal number (a sign, "12g", "2.5"), or a number beyond `max`, is a
// configuration error naming the key.
bool hexadecimal(const Json::Value& object, const char* key, unsigned long long max, unsigned long long def,
                 unsigned long long& out, std::string& error);
// The same for kinds that read many settings in a row and check once: the
// number, or `def` with the error in `refused` (the first one kept).
unsigned long long hexadecimal(const Json::Value& object, const char* key, unsigned long long max,
                               unsigned long long def, std::string& refused);

// A yes/no setting: a JSON Boolean, or the text "true" or "false" (editors
// write check boxes either way). Absent, null or blank text gives `def`;
// anything else is a configuration error naming the key.
bool flag(const Json::Value& object, const char* key, bool def, bool& out, std::string& error);

// A text setting: a JSON string as it is, a number or a Boolean in its text
// form. Absent or null gives `def`; a list or an object is a configuration
// error naming the key.
bool text(const Json::Value& object, const char* key, const std::string& def, std::string& out,
          std::string& error);

// The setting's value for an error text: strings and numbers as written, at
// most 40 characters of them, a list or an object by its kind.
std::string shown(const Json::Value& value);

} // namespace NodeSettings
