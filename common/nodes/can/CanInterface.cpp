/*
 * Gives the raw CAN nodes one set of calls for setting up an interface and opening its socket,
 * carried out either by SocketCAN with libsocketcan or by a test bus hub over Unix sockets. Each
 * public function asks backend() for a table of function pointers and forwards the interface name
 * to the matching entry. Set-up steps return an empty string or an error text, while opening
 * returns a result code with the descriptor and errno. Only the SocketCAN stop step checks that
 * the name belongs to a CAN device, so it has to run before the other set-up steps.
 */
#include "nodes/can/CanInterface.h"

#include "libn2kstack/can_drivers/can_testbus.h"

#include <libsocketcan.h>
#include <linux/can.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using CanInterface::OpenResult;

std::string errorText(int err)
{
    return err ? strerror(err) : "unknown error";
}

// ---- SocketCAN -------------------------------------------------------------

// libsocketcan brings any network interface down and up: refuse one that is
// not CAN (a port set to "eth0" must not cut the unit off its network).
std::string notCan(const char* itf)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return std::string();
    ifreq req;
    memset(&req, 0, sizeof req);
    // The zeroed request keeps its last byte, so the copied name is terminated even when it fills
    // the field.
    strncpy(req.ifr_name, itf, IFNAMSIZ - 1);
    // Only a definite answer of another hardware type refuses the name. If the query itself fails,
    // as for an unknown interface, the result is empty and the following libsocketcan call reports
    // the error.
    bool other = ioctl(s, SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family != ARPHRD_CAN;
    close(s);
    return other ? "not a CAN interface" : std::string();
}

std::string socketcanResult(int rc)
{
    return rc == 0 ? std::string() : errorText(errno);
}

std::string socketcanStop(const char* itf)
{
    std::string refused = notCan(itf);
    if (!refused.empty())
        return refused;
    // Cleared first so that a failure which sets no errno reads "unknown error" instead of the
    // text of some earlier, unrelated failure.
    errno = 0;
    return socketcanResult(can_do_stop(itf));
}

std::string socketcanSetBitrate(const char* itf, uint32_t bitrate)
{
    errno = 0;
    return socketcanResult(can_set_bitrate(itf, bitrate));
}

std::string socketcanSetControlMode(const char* itf)
{
    can_ctrlmode cm;
    memset(&cm, 0, sizeof cm);
    // The mask names the bits to change and the flags give their new values: loopback is in the
    // mask only, so it is switched off, and modes outside the mask keep their setting.
    cm.mask = CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_BERR_REPORTING;
    cm.flags = CAN_CTRLMODE_BERR_REPORTING;
    errno = 0;
    return socketcanResult(can_set_ctrlmode(itf, &cm));
}

std::string socketcanStart(const char* itf)
{
    errno = 0;
    return socketcanResult(can_do_start(itf));
}

OpenResult socketcanOpen(const char* itf, int& fd, int& err)
{
    fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        err = errno;
        return OpenResult::NO_SOCKET;
    }
    unsigned index = if_nametoindex(itf);
    // Index 0 must not reach bind(): for a raw CAN socket it means every CAN interface, not none.
    if (index == 0) {
        err = errno;
        close(fd);
        fd = -1;
        return OpenResult::NO_INTERFACE;
    }
    sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = int(index);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved before close(), which may overwrite errno.
        err = errno;
        close(fd);
        fd = -1;
        return OpenResult::NO_BIND;
    }
    return OpenResult::OK;
}

// ---- Test bus --------------------------------------------------------------

// The hub socket of an interface name; only plain names, so a setting cannot
// point the node at some other socket of the system.
bool hubPath(const char* itf, sockaddr_un& addr)
{
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    return *itf && !strchr(itf, '/') && testbus_socket_path(itf, addr.sun_path, sizeof addr.sun_path);
}

// The interface "exists" while its hub socket does.
std::string testbusCheck(const char* itf)
{
    sockaddr_un addr;
    struct stat st;
    // A bad name, a missing path and a path that is not a socket all give the same "no such
    // device" text.
    if (!hubPath(itf, addr) || stat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return errorText(ENODEV);
    return std::string();
}

// The test bus has no bit rate or mode to set, so each step only confirms that the hub is there.
std::string testbusStop(const char* itf) { return testbusCheck(itf); }
std::string testbusSetBitrate(const char* itf, uint32_t) { return testbusCheck(itf); }
std::string testbusSetControlMode(const char* itf) { return testbusCheck(itf); }
std::string testbusStart(const char* itf) { return testbusCheck(itf); }

OpenResult testbusOpen(const char* itf, int& fd, int& err)
{
    // Left blocking until connected: a non-blocking Unix connect fails with EAGAIN when the
    // listener's backlog is full, where a blocking one waits.
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return OpenResult::NO_SOCKET;
    }
    sockaddr_un addr;
    OpenResult failed = OpenResult::OK;
    if (!testbusCheck(itf).empty()) {
        err = ENODEV;
        failed = OpenResult::NO_INTERFACE;
    } else {
        // testbusCheck() filled an address of its own, so this one is built again; the result
        // needs no test because the same name has just passed.
        hubPath(itf, addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            err = errno;
            failed = OpenResult::NO_BIND;
        }
    }
    if (failed != OpenResult::OK) {
        close(fd);
        fd = -1;
    }
    return failed;
}

// The two tables below fill these members by position. stop, setControlMode and start share one
// signature, so swapping them would still compile and run the steps in the wrong order.
struct Backend {
    OpenResult (*open)(const char* itf, int& fd, int& err);
    std::string (*stop)(const char* itf);
    std::string (*setBitrate)(const char* itf, uint32_t bitrate);
    std::string (*setControlMode)(const char* itf);
    std::string (*start)(const char* itf);
};

const Backend SOCKETCAN = {socketcanOpen, socketcanStop, socketcanSetBitrate, socketcanSetControlMode, socketcanStart};
const Backend TESTBUS = {testbusOpen, testbusStop, testbusSetBitrate, testbusSetControlMode, testbusStart};

const Backend& backend()
{
    // Read at each call, so the variable has to keep its value between setting up an interface and
    // opening it. Any value other than exactly "testbus" selects SocketCAN.
    const char* wanted = getenv("CORVANE_N2K_CAN");
    return wanted && strcmp(wanted, "testbus") == 0 ? TESTBUS : SOCKETCAN;
}

} // namespace

namespace CanInterface {

OpenResult openSocket(const std::string& itf, int& fd, int& err)
{
    fd = -1;
    err = 0;
    return backend().open(itf.c_str(), fd, err);
}

std::string stop(const std::string& itf) { return backend().stop(itf.c_str()); }
std::string setBitrate(const std::string& itf, uint32_t bitrate) { return backend().setBitrate(itf.c_str(), bitrate); }
std::string setControlMode(const std::string& itf) { return backend().setControlMode(itf.c_str()); }
std::string start(const std::string& itf) { return backend().start(itf.c_str()); }

bool disabledByEnvironment(const char* variable)
{
    const char* v = getenv(variable);
    if (!v || !*v)
        return false;
    char* end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    // The whole text must be consumed: "1" and "01" disable the interface, while "1x", "2" and
    // "yes" do not.
    return errno == 0 && *end == 0 && n == 1;
}

} // namespace CanInterface
