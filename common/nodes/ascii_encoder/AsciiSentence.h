#pragma once
// The sentence layout of the ASCII encoder: an ordered list of fields
// (constant texts, formatted input values, checksums over earlier bytes) read
// from the node's settings, and the building of one sentence from a message.
// Start character, separators, '*' and CR LF are fields like the others.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Json { class Value; }
class NodeData;

namespace AsciiSentence {

constexpr size_t MAX_FIELDS = 250;
constexpr size_t BUFFER_SIZE = 2048;
constexpr size_t MAX_HEX_BYTES = 32;

enum FieldNature : uint8_t { CONSTANT = 0, VARIABLE = 1, CHECKSUM = 2, NO_NATURE = 255 };
enum ChkType : uint8_t { LRC8 = 0, CRC8 = 1, CRC16 = 2, NO_CHECKSUM = 255 };

struct FieldInfo {
    FieldNature nature = NO_NATURE;
    std::string cstValue;
    bool hexa = false;
    std::string varName;
    // Integer digits, zero-padded (0: as many as needed), and fraction digits.
    uint8_t digits = 0;
    uint8_t decimals = 0;
    ChkType type = NO_CHECKSUM;
    // First byte covered, and the end relative to the sentence length when
    // the checksum is written (0: up to the checksum, -1: all but the last
    // byte before it).
    uint16_t begin = 0;
    int16_t end = 0;
};

struct Layout {
    char decsep = '\0';
    std::vector<FieldInfo> fields;
    // More than MAX_FIELDS were configured; the first MAX_FIELDS are kept.
    bool tooManyFields = false;
    // The first number that is no whole number its field holds ("digits"
    // 256, "chkend" 2.5), naming its key; empty when none.
    std::string refused;
};

// Per checksum field that could not be computed.
enum class Problem { NotEnoughCharacters, BeginAfterEnd };

// Reads "decsep" and "fields" of the node's settings. Fields of an unknown
// nature or checksum kind are kept and write nothing; each is logged.
Layout parse(const Json::Value& node);

// A hexadecimal constant ("0x" or "0X" prefix allowed): pairs of hex digits
// to bytes, at most 32, up to the first zero byte; an odd last digit is
// ignored and decoding stops at the first pair that is not hexadecimal.
std::string decodeHex(const std::string& text);

// Builds the sentence into buf (BUFFER_SIZE bytes) and returns its length.
// Fields that do not fit are left out; problems of checksum fields are
// appended to `problems` in field order.
size_t build(const Layout& layout, const NodeData& msg, char* buf, std::vector<Problem>& problems);

} // namespace AsciiSentence
