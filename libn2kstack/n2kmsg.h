/* Message definition record shared by the NMEA 2000 stack library and the
 * NMEA 2000 database reader: the database builds an array of these (ended by a
 * record whose pgn is 0) and the stack attaches its state and buffers to it. */
#ifndef N2KMSG_H
#define N2KMSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Per-definition state owned by the stack (opaque to callers). */
struct n2kMessage;
typedef struct n2kMessage n2kMessage;

/* cycleTime values with a meaning of their own. */
#define N2K_CYCLE_ON_DEMAND 0u
#define N2K_CYCLE_RX_ONLY   0xFFFFu

typedef struct n2kMessageDef {
    uint32_t pgn;          /* PGN; 0 ends a table */
    uint8_t priority;      /* priority of periodic sends */
    uint8_t msgLength;     /* payload bytes: up to 8 single frame, 9..223 fast packet */
    uint16_t cycleTime;    /* ms between periodic sends; 0 never; 0xFFFF received only */
    uint8_t* pRxSignals;   /* receive buffer of msgLength bytes, allocated by the stack */
    uint8_t* pTxSignals;   /* transmit buffer of msgLength bytes, allocated by the stack */
    n2kMessage* state;     /* stack state, allocated by the stack */
} n2kMessageDef;

#ifdef __cplusplus
}
#endif

#endif
