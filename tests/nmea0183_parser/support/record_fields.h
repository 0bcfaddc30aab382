// Field-by-field view of NMEA 0183 records, for tests and the record dump tool.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "nmea0183_parser/nmea.h"

namespace nmea_test {

enum class FieldType { Double, Int, Int8, UInt8, Char, Text, Pointer, Bool };

struct FieldValue {
    std::string name;
    FieldType type;
    double number = 0;  // Double, Int, Int8, UInt8, Bool
    std::string text;   // Char, Text, Pointer
    bool isNull = false; // Pointer without text
    bool terminated = true; // Text: a NUL lies within the field, or the field is a full-width id
};

// Every field of `record` in record order, named as in the record type; false for an unknown prefix.
bool recordFields(const nmea_s* record, std::vector<FieldValue>& fields);

// One JSON object {"prefix": ..., "fields": {name: value...}}; NaN is written as null.
std::string recordToJson(const nmea_s* record);

// The ids that have a record layout here.
std::vector<std::string> knownIds();

} // namespace nmea_test
