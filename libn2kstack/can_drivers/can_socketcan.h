/* CAN driver over Linux SocketCAN raw sockets; bit rate and mode through libsocketcan. */
#ifndef CAN_SOCKETCAN_H
#define CAN_SOCKETCAN_H

#include "libn2kstack/can_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct socket_can_dev {
    char portName[16];
    int fd;
} socket_can_dev_t;

extern const can_driver_t socketcan_driver;

#ifdef __cplusplus
}
#endif

#endif
