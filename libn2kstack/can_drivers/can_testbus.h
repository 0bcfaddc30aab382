/* CAN driver that joins a test bus hub (see testbus_hub.h) over a Unix
 * sequenced-packet socket: one 16-byte Linux can_frame per datagram.
 * The port is the hub's socket path, or a plain interface name that becomes
 * "$CORVANE_N2K_TESTBUS_DIR/<name>.sock" (directory /tmp by default). */
#ifndef CAN_TESTBUS_H
#define CAN_TESTBUS_H

#include <stddef.h>

#include "libn2kstack/can_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const can_driver_t testbus_driver;

/* The socket path a port name stands for; false when it does not fit. */
bool testbus_socket_path(const char* port, char* path, size_t size);

#ifdef __cplusplus
}
#endif

#endif
