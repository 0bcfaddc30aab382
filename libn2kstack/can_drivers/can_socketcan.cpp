/*
 * Exchanges frames with a Linux CAN interface over a raw socket bound to it. Opening allocates the
 * state that holds the socket and the interface name and hangs it on dev->priv; closing releases
 * both. Reads and writes convert between the stack's message and the kernel's can_frame, while
 * configuration addresses the interface by name and does not touch the socket. Without that state
 * reads and writes fail, but closing and configuring return 0.
 */
#include "libn2kstack/can_drivers/can_socketcan.h"

#include <libsocketcan.h>
#include <linux/can.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

socket_can_dev_t* priv(can_dev_t* dev) { return dev ? static_cast<socket_can_dev_t*>(dev->priv) : nullptr; }

int socketcan_open(can_dev_t* dev, const char* port, uint8_t /*flags*/)
{
    if (!dev || !port)
        return -1;
    auto* p = static_cast<socket_can_dev_t*>(calloc(1, sizeof(socket_can_dev_t)));
    if (!p)
        return -1;
    // calloc zeroed the buffer and the copy stops one byte short, so the name is terminated.
    strncpy(p->portName, port, sizeof(p->portName) - 1);
    p->fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (p->fd < 0) {
        fprintf(stderr, "ERROR, n2kstack: CAN socket for %s: %s\n", p->portName, strerror(errno));
        free(p);
        return -1;
    }
    unsigned int index = if_nametoindex(p->portName);
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    // Index 0 must be refused before bind: a raw CAN socket bound to it would receive from every
    // CAN interface.
    if (index == 0 || bind(p->fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        fprintf(stderr, "ERROR, n2kstack: cannot bind CAN interface %s: %s\n", p->portName,
                index == 0 ? "no such interface" : strerror(errno));
        close(p->fd);
        free(p);
        return -1;
    }
    dev->priv = p;
    return 0;
}

int socketcan_close(can_dev_t* dev)
{
    socket_can_dev_t* p = priv(dev);
    if (p) {
        close(p->fd);
        free(p);
        dev->priv = nullptr;
    }
    return 0;
}

// The stack does not look at the outcome: the socket works at whatever rate the
// interface has. Failures are still logged so a misconfigured unit is visible.
int socketcan_set_configuration(can_dev_t* dev, uint32_t baudrate)
{
    socket_can_dev_t* p = priv(dev);
    if (!p)
        return 0;
    const char* name = p->portName;
    int failures = 0;
    // The interface has to be down while its bit rate and mode change, hence the stop first and
    // the start last.
    failures += can_do_stop(name) != 0;
    failures += can_set_bitrate(name, baudrate) != 0;
    struct can_ctrlmode mode;
    // mask names the modes to change and flags gives their new values: loopback goes off, bus
    // error reporting on.
    mode.mask = CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_BERR_REPORTING;
    mode.flags = CAN_CTRLMODE_BERR_REPORTING;
    failures += can_set_ctrlmode(name, &mode) != 0;
    failures += can_set_restart_ms(name, 100) != 0;
    failures += can_do_start(name) != 0;
    if (failures)
        fprintf(stderr, "ERROR, n2kstack: %d settings of CAN interface %s refused\n", failures, name);
    return 0;
}

int socketcan_read(can_dev_t* dev, klvRawCanMsg* frame)
{
    socket_can_dev_t* p = priv(dev);
    if (!p || !frame)
        return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(p->fd, &set);
    // Waits at most 10 ms, so a reading loop regains control on a quiet bus; a timeout returns -1
    // just as an error does.
    struct timeval tv = {0, 10000};
    if (select(p->fd + 1, &set, nullptr, nullptr, &tv) <= 0)
        return -1;
    struct can_frame cf;
    if (read(p->fd, &cf, sizeof(cf)) != static_cast<ssize_t>(sizeof(cf)))
        return -1;
    frame->msgID = cf.can_id;
    frame->dlc = cf.can_dlc > 8 ? 8 : cf.can_dlc;
    memcpy(frame->data, cf.data, 8);
    return 0;
}

int socketcan_write(can_dev_t* dev, klvRawCanMsg* frame)
{
    socket_can_dev_t* p = priv(dev);
    if (!p || !frame)
        return -1;
    struct can_frame cf;
    memset(&cf, 0, sizeof(cf));
    // Every frame leaves with a 29-bit identifier. The mask drops flag bits, which a read leaves
    // in msgID, and CAN_EFF_FLAG marks the extended format: 0x09F80102 becomes 0x89F80102.
    cf.can_id = (frame->msgID & CAN_EFF_MASK) | CAN_EFF_FLAG;
    cf.can_dlc = frame->dlc > 8 ? 8 : frame->dlc;
    memcpy(cf.data, frame->data, 8);
    return write(p->fd, &cf, sizeof(cf)) == static_cast<ssize_t>(sizeof(cf)) ? 0 : -1;
}

} // namespace

extern "C" const can_driver_t socketcan_driver = {"socketcan", socketcan_open, socketcan_close, socketcan_read,
                                                  socketcan_write, socketcan_set_configuration};
