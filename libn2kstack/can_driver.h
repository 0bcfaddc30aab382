/* CAN driver table. A driver is chosen by name; the port name given to
 * nmea2000_init can name it ("testbus:<hub socket>", "mem:<name>"), and the
 * environment variable CORVANE_N2K_CAN ("socketcan", "testbus") sets the driver
 * of plain port names, so a program runs on the test hub without rebuilding. */
#ifndef CAN_DRIVER_H
#define CAN_DRIVER_H

#include <stdint.h>

#include "libn2kstack/klvN2kCanHw.h"

#ifdef __cplusplus
extern "C" {
#endif

struct can_driver;

typedef struct can_dev {
    void* priv;
    const struct can_driver* drv; /* driver this device was opened with */
} can_dev_t;

typedef struct can_driver {
    const char* name;
    int (*open)(can_dev_t* dev, const char* port, uint8_t flags);
    int (*close)(can_dev_t* dev);
    int (*read)(can_dev_t* dev, klvRawCanMsg* frame);
    int (*write)(can_dev_t* dev, klvRawCanMsg* frame);
    int (*set_configuration)(can_dev_t* dev, uint32_t baudrate);
} can_driver_t;

enum {
    CanBaudRate_1M = 1000000,
    CanBaudRate_500K = 500000,
    CanBaudRate_250K = 250000,
    CanBaudRate_125K = 125000,
    CanBaudRate_100K = 100000,
    CanBaudRate_62K = 62000,
    CanBaudRate_50K = 50000
};

/* The default driver, bound by can_driver_init. */
extern const can_driver_t* can_driver;

/* Binds the default driver: the one named by CORVANE_N2K_CAN, else "socketcan". */
int can_driver_init(void);
/* The driver of that name, or null. */
const can_driver_t* can_driver_find(const char* name);
/* The driver for a port name and the port name to hand to its open: a prefix
 * "name:" selects a driver by name, otherwise the default driver. */
const can_driver_t* can_driver_for_port(const char* port, const char** driverPort);

/* Opens a device on a port (driver chosen as above); 0 or the driver's failure. */
int can_dev_open(can_dev_t* dev, const char* port, uint8_t flags);
int can_dev_close(can_dev_t* dev);
int can_dev_read(can_dev_t* dev, klvRawCanMsg* frame);
int can_dev_write(can_dev_t* dev, klvRawCanMsg* frame);
int can_dev_set_configuration(can_dev_t* dev, uint32_t baudrate);

#ifdef __cplusplus
}
#endif

#endif
