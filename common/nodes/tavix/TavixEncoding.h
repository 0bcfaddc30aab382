#pragma once
// The frames of the Tavix CAN bridge built from a message's values: the
// interrogator frames (strains and fibre temperatures in 16-bit codes), the
// Doppler log frames (scaled fields of 8, 16 and 32 bits) and the frames a
// datagram is cut into. Every field is big-endian; a value that is missing,
// NaN, out of range (interrogator) or not a number gives the field's invalid
// code. All arithmetic is in single precision, as the bridge's receivers
// expect the codes bit for bit.

#include "nodes/tavix/TavixTables.h"

#include <linux/can.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class NodeData;

namespace TavixEncoding {

constexpr uint16_t ERROR_2S_COMP = 0x7FFF;
constexpr uint8_t ERROR_UNSIGNED_8 = 0xFF;
constexpr uint16_t ERROR_UNSIGNED_16 = 0xFFFF;
constexpr uint32_t ERROR_UNSIGNED_32 = 0xFFFFFFFF;
constexpr float THRESHOLD_STRAIN = 5000.0f;
constexpr float THRESHOLD_TEMP = 100.0f;
constexpr float STRAIGTH_MULT = 6.5535f;
constexpr float TEMP_MULT = 327.675f;
constexpr canid_t INTERROGATOR_FIRST_ID = 0x500;
constexpr canid_t DVL_PORT_FIRST_ID = 0x600;
constexpr canid_t DVL_STARBOARD_FIRST_ID = 0x620;

// Receives the full name of a value that is not a number.
using NotScalar = std::function<void(const std::string& name)>;

// Toward zero into an unsigned 32-bit integer: negative gives 0, 2^32 or
// more gives 4294967295.
uint32_t truncated(float v);

// The value `key` of `message` as a float: Float as is, Integer converted;
// false for a missing key, NaN, or another type (then told to `notScalar`).
bool read(const NodeData& message, const std::string& key, float& v, const NotScalar& notScalar);

// The 16-bit code of a strain (-5000 to 5000) or a fibre temperature
// (-100 to 100); 0x7FFF outside the range or for NaN.
uint16_t strainCode(float v);
uint16_t temperatureCode(float v);

// Frame `row` of an interrogator layout (RB1 or RB2 key rows); a slot without
// key, like one without value, carries 0x7FFF.
can_frame interrogatorFrame(const char* const (&keys)[TavixTables::COLUMNS], size_t row, const NodeData& message,
                            const NotScalar& notScalar);

// Doppler log frame `row` (0 to 16) of the port or starboard side.
can_frame dvlFrame(size_t row, bool starboard, const NodeData& message, const NotScalar& notScalar);

// The frames a datagram is cut into: 4-byte groups, two a frame, identifiers
// firstId + k (k modulo 256); a last half frame padded with 0xFF; 1 to 3
// bytes after the last group are not sent.
std::vector<can_frame> datagramFrames(const uint8_t* bytes, size_t n, canid_t firstId);

} // namespace TavixEncoding
