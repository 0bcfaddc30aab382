/*
 * Routes CAN device calls to one of three drivers through their function tables. Opening a device
 * resolves its port name to a driver, lets that driver set up the device and records the driver in
 * drv; later read, write, configure and close calls follow that pointer. Ports without a known
 * driver prefix share one global default, which can_driver_init binds from the environment.
 */
#include "libn2kstack/can_driver.h"

#include <cstdlib>
#include <cstring>

#include "libn2kstack/can_drivers/can_memory.h"
#include "libn2kstack/can_drivers/can_socketcan.h"
#include "libn2kstack/can_drivers/can_testbus.h"

namespace {
const can_driver_t* const kCanDrivers[] = {&socketcan_driver, &testbus_driver, &memory_driver};
}

extern "C" {

const can_driver_t* can_driver = nullptr;

const can_driver_t* can_driver_find(const char* name)
{
    if (!name)
        return nullptr;
    for (const can_driver_t* d : kCanDrivers)
        if (strcmp(d->name, name) == 0)
            return d;
    return nullptr;
}

int can_driver_init(void)
{
    const char* wanted = getenv("CORVANE_N2K_CAN");
    const can_driver_t* d = wanted && *wanted ? can_driver_find(wanted) : nullptr;
    can_driver = d ? d : &socketcan_driver;
    // An unknown name returns -1, yet socketcan is bound as the default all the same.
    return d || !wanted || !*wanted ? 0 : -1;
}

const can_driver_t* can_driver_for_port(const char* port, const char** driverPort)
{
    if (!port)
        return nullptr;
    const char* colon = strchr(port, ':');
    // The prefix must leave room for the terminator in name, so 15 characters at most. For
    // "testbus:can1" it is 7 long and driverPort becomes "can1"; with an unknown prefix the whole
    // string goes to the default driver.
    if (colon && colon != port && static_cast<size_t>(colon - port) < 16) {
        char name[16];
        memcpy(name, port, static_cast<size_t>(colon - port));
        name[colon - port] = '\0';
        if (const can_driver_t* d = can_driver_find(name)) {
            if (driverPort)
                *driverPort = colon + 1;
            return d;
        }
    }
    if (driverPort)
        *driverPort = port;
    return can_driver ? can_driver : &socketcan_driver;
}

int can_dev_open(can_dev_t* dev, const char* port, uint8_t flags)
{
    if (!dev)
        return -1;
    const char* driverPort = nullptr;
    const can_driver_t* d = can_driver_for_port(port, &driverPort);
    if (!d)
        return -1;
    int rc = d->open(dev, driverPort, flags);
    // A failed open leaves drv null, so later reads and writes return -1 and a close returns 0.
    dev->drv = rc == 0 ? d : nullptr;
    return rc;
}

int can_dev_close(can_dev_t* dev)
{
    if (!dev || !dev->drv)
        return 0;
    int rc = dev->drv->close(dev);
    dev->drv = nullptr;
    return rc;
}

int can_dev_read(can_dev_t* dev, klvRawCanMsg* frame)
{
    return dev && dev->drv ? dev->drv->read(dev, frame) : -1;
}

int can_dev_write(can_dev_t* dev, klvRawCanMsg* frame)
{
    return dev && dev->drv ? dev->drv->write(dev, frame) : -1;
}

int can_dev_set_configuration(can_dev_t* dev, uint32_t baudrate)
{
    return dev && dev->drv ? dev->drv->set_configuration(dev, baudrate) : -1;
}

} // extern "C"
