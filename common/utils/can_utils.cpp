#include "utils/can_utils.h"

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
