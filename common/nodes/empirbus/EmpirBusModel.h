#pragma once
// The data models of EmpirBus switching modules: how the five data bytes of
// their NMEA 2000 message ("EmpirBusByte3" to "EmpirBusByte7") are read.
// Both "empirbus" (bytes to named values) and "empirbus_out" (named values
// to bytes) use them; an entry names one field number of its node's model.
//
//   1: Byte1..Byte4 (1-4, unsigned bytes 3 to 6), Bit5_1..Bit5_8 (5-12)
//   2: Word1 (1, bytes 3 and 4, low byte first), Word2 (2, bytes 5 and 6),
//      Bit5_1..Bit5_8 (3-10)
//   3: as 1 with signed bytes;  4: as 2 with signed words
//   5: ChannelStatus_1..10 (1-10): channel n in byte 3 + (n - 1) / 2, odd
//      channels in the low nibble; bit 0 on, bit 1 fuse tripped, bit 2
//      undercurrent.
// The bits are those of byte 7, bit 0 first. Field 0 is "undefined".

#include "nodes/Node.h"

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace EmpirBus {

constexpr uint8_t MAX_FIELDS = 12;
constexpr uint8_t FIRST_BYTE = 3;
constexpr uint8_t LAST_BYTE = 7;

enum DataModel : uint8_t {
    DataModel_1 = 1,
    DataModel_2 = 2,
    DataModel_3 = 3,
    DataModel_4 = 4,
    DataModel_5 = 5,
};

// What a field number means in a model.
struct Field {
    enum Kind { None, Byte, Word, Bit, Channel } kind = None;
    bool isSigned = false;
    // Byte: 3 to 6; Word: 3 or 5 (its low byte); Bit: 0 to 7; Channel: 1 to 10.
    uint8_t index = 0;
};

bool validModel(long model);
Field field(uint8_t model, long number);

// "EmpirBusByte3" .. "EmpirBusByte7".
std::string byteName(uint8_t byte);

// The model's settings key of an entry's field number ("fieldm1"...).
std::string fieldKey(uint8_t model);

// A whole decimal number in text (or a JSON integer); false for anything else.
bool decimal(const Json::Value& v, long& out);

struct Entry {
    long field = 0; // the field number of the node's model
    Json::Value settings;
};

// The settings both kinds share: "instance", "datamodel" and the first
// MAX_FIELDS entries of "all_data".
struct Settings {
    uint8_t instance = 0;
    uint8_t model = 0;
    std::vector<Entry> entries;
    bool tooMany = false;
};

// Reads them into `out`; a configuration error's text, empty when none
// (more than MAX_FIELDS entries is told by `tooMany`).
std::string readSettings(const Json::Value& object, Settings& out);
// readSettings for `node`, whose permanent ERROR its configuration errors
// become; false when the node cannot handle anything.
bool configure(Node& node, const Json::Value& object, Settings& out);

} // namespace EmpirBus
