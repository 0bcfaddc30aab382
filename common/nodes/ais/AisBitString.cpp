/*
 * Unpacks an AIS payload and reads numbers and text from any bit position. The constructor stores
 * one six-bit value per character, GetInt() picks single bits out of them, and GetStr() and
 * GetText() read their characters through GetInt().
 */
#include "nodes/ais/AisBitString.h"

#include <cstring>

AisBitString::AisBitString(const char* text) : AisBitString(text, text ? strlen(text) : 0) {}

AisBitString::AisBitString(const char* text, size_t len)
{
    if (len > size_t(AIS_MAX_MESSAGE_LEN))
        len = AIS_MAX_MESSAGE_LEN;
    for (size_t i = 0; i < len && text[i] != '\0'; ++i) {
        m_bitbytes[i] = to_6bit(text[i]);
        m_byte_length = int(i) + 1;
    }
}

uint8_t AisBitString::to_6bit(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 48 && u <= 87)
        return uint8_t(u - 48);
    if (u >= 96 && u <= 119)
        return uint8_t(u - 56);
    return 255;
}

int AisBitString::GetInt(int sp, int len, bool signed_flag) const
{
    if (len <= 0 || len > 32 || sp < 1)
        return 0;
    uint32_t v = 0;
    for (int p = sp; p < sp + len; ++p) {
        // Bit 39 lies in byte 6, (39 - 1) / 6, at shift 5 - 38 % 6 = 3.
        const int byte = (p - 1) / 6;
        unsigned bit = 0;
        if (byte < m_byte_length)
            bit = (m_bitbytes[byte] >> (5 - (p - 1) % 6)) & 1u;
        v = (v << 1) | bit;
    }
    // Fills the bits above the field with ones: 1110 in 4 bits becomes -2. A 32-bit field needs
    // none, and shifting by 32 would be undefined.
    if (signed_flag && len < 32 && (v >> (len - 1)) & 1u)
        v |= ~uint32_t(0) << len;
    int32_t out;
    memcpy(&out, &v, sizeof out);
    return out;
}

int AisBitString::GetStr(int sp, int bit_len, char* dest, int max_len) const
{
    if (bit_len < 1 || max_len < 1) {
        if (dest && max_len >= 0)
            dest[0] = '\0';
        return 0;
    }
    int n = 0;
    for (int read = 0; read + 6 <= bit_len && n < max_len; read += 6) {
        const int v = GetInt(sp + read, 6);
        if (v == 0)
            break;
        const char c = char(v < 32 ? 64 + v : v);
        // The first space is already in `dest`, so it is taken back; a single trailing space
        // stays.
        if (c == ' ' && n > 0 && dest[n - 1] == ' ') {
            --n;
            break;
        }
        dest[n++] = c;
    }
    dest[n] = '\0';
    return n;
}

std::string AisBitString::GetText(int sp, int bit_len, int max_len) const
{
    char buf[AIS_MAX_MESSAGE_LEN + 1];
    if (max_len > AIS_MAX_MESSAGE_LEN)
        max_len = AIS_MAX_MESSAGE_LEN;
    const int n = GetStr(sp, bit_len, buf, max_len);
    return std::string(buf, size_t(n));
}
