#pragma once
// One AIS payload as six-bit values (the armouring of IEC 61162-1). Bit
// positions are numbered from 1, the first character's most significant bit
// first. Bits past the received characters read as 0.

#include <cstdint>
#include <string>

class AisBitString
{
public:
    static constexpr int AIS_MAX_MESSAGE_LEN = 620;

    // The characters up to the terminator, at most AIS_MAX_MESSAGE_LEN (the
    // caller drops longer payloads).
    explicit AisBitString(const char* text);
    AisBitString(const char* text, size_t len);

    // '0'..'W' give c - 48, '`'..'w' give c - 56, anything else 255.
    static uint8_t to_6bit(char c);

    // `len` bits from `sp`; with `signed_flag` a leading 1 gives the
    // two's-complement negative value. A `len` of 0 or less (or above 32)
    // gives 0.
    int GetInt(int sp, int len, bool signed_flag = false) const;
    // Six-bit characters from `sp` into `dest` (max_len + 1 bytes): 0 ends,
    // 1..31 are '@' + v, 32..63 the same code; two spaces in a row end the
    // text and neither is written. Returns the number of characters written.
    int GetStr(int sp, int bit_len, char* dest, int max_len) const;
    std::string GetText(int sp, int bit_len, int max_len) const;
    int GetBitCount() const { return 6 * m_byte_length; }

private:
    uint8_t m_bitbytes[AIS_MAX_MESSAGE_LEN];
    int m_byte_length = 0;
};
