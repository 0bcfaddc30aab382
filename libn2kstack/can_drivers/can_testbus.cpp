/*
 * Attaches a device to a test bus hub through a connected Unix socket that takes the place of a
 * CAN interface. Opening turns the port into a socket path, connects, and keeps the descriptor in
 * dev->priv. Reads and writes then convert between the stack's message and one can_frame per
 * datagram, until closing releases the descriptor and the state.
 */
#include "libn2kstack/can_drivers/can_testbus.h"

#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" bool testbus_socket_path(const char* port, char* path, size_t size)
{
    if (!port || !*port || !path)
        return false;
    int n;
    if (strchr(port, '/')) {
        n = snprintf(path, size, "%s", port);
    } else {
        const char* dir = getenv("CORVANE_N2K_TESTBUS_DIR");
        n = snprintf(path, size, "%s/%s.sock", dir && *dir ? dir : "/tmp", port);
    }
    // snprintf returns the length the full path needs, so a result of size or more means it was
    // cut off. "can0" with no directory set gives "/tmp/can0.sock", 14 characters. The sun_path
    // limit applies even when the caller's buffer is larger.
    return n > 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) < sizeof(sockaddr_un::sun_path);
}

namespace {

struct testbus_dev {
    int fd;
};

int fdOf(can_dev_t* dev)
{
    // -1 stands for a device that is not open, which read and write refuse.
    return dev && dev->priv ? static_cast<testbus_dev*>(dev->priv)->fd : -1;
}

int testbus_open(can_dev_t* dev, const char* port, uint8_t /*flags*/)
{
    if (!dev)
        return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (!testbus_socket_path(port, addr.sun_path, sizeof(addr.sun_path))) {
        fprintf(stderr, "ERROR, n2kstack: bad test bus port \"%s\"\n", port ? port : "");
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        fprintf(stderr, "ERROR, n2kstack: cannot join test bus %s: %s\n", addr.sun_path, strerror(errno));
        close(fd);
        return -1;
    }
    auto* p = static_cast<testbus_dev*>(malloc(sizeof(testbus_dev)));
    if (!p) {
        close(fd);
        return -1;
    }
    p->fd = fd;
    dev->priv = p;
    return 0;
}

int testbus_close(can_dev_t* dev)
{
    if (dev && dev->priv) {
        // The descriptor is stored inside priv, so it must be closed before priv is freed.
        close(fdOf(dev));
        free(dev->priv);
        dev->priv = nullptr;
    }
    return 0;
}

int testbus_read(can_dev_t* dev, klvRawCanMsg* frame)
{
    int fd = fdOf(dev);
    if (fd < 0 || !frame)
        return -1;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 10) <= 0 || !(pfd.revents & POLLIN))
        return -1;
    struct can_frame cf;
    // Only a whole can_frame is accepted; the 0 that recv returns once the hub has closed the
    // connection also ends in -1.
    if (recv(fd, &cf, sizeof(cf), MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(cf)))
        return -1;
    frame->msgID = cf.can_id;
    frame->dlc = cf.can_dlc > 8 ? 8 : cf.can_dlc;
    memcpy(frame->data, cf.data, 8);
    return 0;
}

int testbus_write(can_dev_t* dev, klvRawCanMsg* frame)
{
    int fd = fdOf(dev);
    if (fd < 0 || !frame)
        return -1;
    struct can_frame cf;
    memset(&cf, 0, sizeof(cf));
    cf.can_id = (frame->msgID & CAN_EFF_MASK) | CAN_EFF_FLAG;
    cf.can_dlc = frame->dlc > 8 ? 8 : frame->dlc;
    memcpy(cf.data, frame->data, 8);
    // With MSG_NOSIGNAL a closed hub gives a -1 result; a SIGPIPE would by default end the
    // process.
    return send(fd, &cf, sizeof(cf), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(cf)) ? 0 : -1;
}

int testbus_set_configuration(can_dev_t*, uint32_t) { return 0; }

} // namespace

extern "C" const can_driver_t testbus_driver = {"testbus", testbus_open, testbus_close, testbus_read, testbus_write,
                                                testbus_set_configuration};
