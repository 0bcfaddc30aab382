#pragma once
// The frame layouts of the Tavix CAN bridge: for every frame, the names of
// the values that fill its slots in order, and for the Doppler log frames the
// offset and slope of each field. Interrogator frames (0x500 + row) have four
// 16-bit slots in layout RB1 or RB2; Doppler log frames (port 0x600 + row,
// starboard 0x620 + row) have the field layout of their row's kind. Empty
// cells hold "" (and 0 in the scale tables).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace TavixTables {

constexpr size_t COLUMNS = 8;
constexpr size_t RB1_ROWS = 41;
constexpr size_t RB2_ROWS = 45;
constexpr size_t DVL_ROWS = 17;
constexpr size_t INTERROGATOR_SLOTS = 4;

// How the fields of a Doppler log frame are packed.
enum class DvlKind : uint8_t { Fields16, CellConfiguration, Status, Fields32, Fields8 };

extern const char* const keys_hyp_rb1[RB1_ROWS][COLUMNS];
extern const char* const keys_hyp_rb2[RB2_ROWS][COLUMNS];
extern const char* const keys_dvlP[DVL_ROWS][COLUMNS];
extern const float offset_dvl[DVL_ROWS][COLUMNS];
extern const float slope_dvl[DVL_ROWS][COLUMNS];
extern const DvlKind kind_dvl[DVL_ROWS];

// keys_dvlP with "DVLP" replaced by "DVLS", built on first use.
const std::array<std::array<std::string, COLUMNS>, DVL_ROWS>& keys_dvlS();

// An interrogator key naming a fibre temperature (every other one is a strain).
bool isTemperature(const char* key);

} // namespace TavixTables
