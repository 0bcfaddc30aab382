/* Raw CAN frame exchanged between the stack and its CAN drivers. */
#ifndef KLVN2KCANHW_H
#define KLVN2KCANHW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct klvRawCanMsg {
    uint8_t msgType;    /* 4 on every frame the stack writes; not interpreted */
    uint32_t msgID;     /* 29-bit identifier; received ids keep the driver's flag bits 29-31 */
    uint8_t dlc;
    uint8_t data[8];
    uint16_t timeStamp; /* not filled */
} klvRawCanMsg;

#define KLV_RAW_MSG_TYPE 4

#ifdef __cplusplus
}
#endif

#endif
