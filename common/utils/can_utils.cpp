#include "utils/can_utils.h"

#include <cstdint>
#include <cstring>

namespace {
const char HEX[] = "0123456789ABCDEF";
}

int sprint_canframe(char* buf, const can_frame* cf, char sep, int maxdlen)
{
    int n = 0;
    canid_t id = cf->can_id;
    int digits = (id & (CAN_EFF_FLAG | CAN_ERR_FLAG)) ? 8 : 3;
    canid_t shown = (id & CAN_ERR_FLAG) ? (id & (CAN_ERR_MASK | CAN_ERR_FLAG))
                  : (id & CAN_EFF_FLAG) ? (id & CAN_EFF_MASK) : (id & CAN_SFF_MASK);
    for (int d = digits - 1; d >= 0; --d)
        buf[n++] = HEX[(shown >> (4 * d)) & 0xF];
    buf[n++] = '#';
    if (id & CAN_RTR_FLAG) {
        buf[n++] = 'R';
        if (cf->can_dlc >= 1 && cf->can_dlc <= 8)
            buf[n++] = char('0' + cf->can_dlc);
    } else {
        int len = cf->can_dlc < maxdlen ? cf->can_dlc : maxdlen;
        if (len > CAN_MAX_DLEN)
            len = CAN_MAX_DLEN;
        for (int i = 0; i < len; ++i) {
            if (i > 0 && sep)
                buf[n++] = sep;
            buf[n++] = HEX[cf->data[i] >> 4];
            buf[n++] = HEX[cf->data[i] & 0xF];
        }
    }
    buf[n] = 0;
    return n;
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a hex number at p as strtoul would (leading blanks, optional "0x"),
// without sign: the low 32 bits in `value` (`big` set once it passes 32 bits)
// and the digit count. Returns the end, or p itself when no digit is there.
const char* readHex(const char* p, uint32_t& value, bool& big, int& digits)
{
    const char* q = p;
    while (isBlank(*q))
        ++q;
    if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && hexDigit(q[2]) >= 0)
        q += 2;
    value = 0;
    big = false;
    digits = 0;
    for (int d; (d = hexDigit(*q)) >= 0; ++q, ++digits) {
        if (value >> 28)
            big = true;
        value = (value << 4) | uint32_t(d);
    }
    return digits ? q : p;
}

} // namespace

can_frame canFrameFromString(const char* text)
{
    can_frame cf;
    memset(&cf, 0, sizeof cf);
    if (!text)
        return cf;
    uint32_t id;
    bool big;
    int digits;
    // strtoul takes a sign: a negative identifier wraps to a huge number.
    const char* sign = text;
    while (isBlank(*sign))
        ++sign;
    bool negative = *sign == '-';
    const char* p = text;
    if (negative || *sign == '+') {
        p = readHex(sign + 1, id, big, digits);
        if (p == sign + 1)
            p = text;
        else if (negative && id != 0)
            big = true;
    }
    if (p == text)
        p = readHex(text, id, big, digits);
    // Bits 0-28 are the identifier and bit 29 the error flag; a larger number
    // would set the format or remote flags by accident.
    if (big || id > (CAN_ERR_MASK | CAN_ERR_FLAG))
        return cf;
    if (!(id & CAN_ERR_FLAG) && (id > CAN_SFF_MASK || digits >= 8))
        id |= CAN_EFF_FLAG;
    cf.can_id = id;
    if (*p == 0)
        return cf;
    ++p; // the "#"
    if (*p == 'R') {
        cf.can_id |= CAN_RTR_FLAG;
        int len = hexDigit(p[1]);
        if (len >= 1 && len <= CAN_MAX_DLEN)
            cf.can_dlc = uint8_t(len);
        return cf;
    }
    while (cf.can_dlc < CAN_MAX_DLEN) {
        uint32_t value;
        const char* end = readHex(p, value, big, digits);
        if (end == p)
            break;
        cf.data[cf.can_dlc++] = uint8_t(value);
        if (*end == 0)
            break;
        p = end + 1;
    }
    return cf;
}
