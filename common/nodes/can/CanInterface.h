#pragma once
// Where the raw CAN nodes meet a CAN interface: the socket they read and
// write, and the set-up of the interface's bit rate. Two backends behind the
// same calls, chosen like the NMEA 2000 stack's drivers: with
// CORVANE_N2K_CAN=testbus an interface name (can0) stands for the test bus
// hub socket of that name in CORVANE_N2K_TESTBUS_DIR (one can_frame per
// datagram); otherwise a SocketCAN raw socket and libsocketcan.

#include <cstdint>
#include <string>

namespace CanInterface {

enum class OpenResult { OK, NO_SOCKET, NO_INTERFACE, NO_BIND };

// A non-blocking socket bound to the interface, in `fd`; on failure no socket
// is left open and `err` holds the errno of the failing step.
OpenResult openSocket(const std::string& itf, int& fd, int& err);

// One step of the interface's set-up. Empty on success, else the reason
// (the system's error text).
std::string stop(const std::string& itf);
std::string setBitrate(const std::string& itf, uint32_t bitrate);
// Loopback off, bus-error reporting on.
std::string setControlMode(const std::string& itf);
std::string start(const std::string& itf);

// Whether DISABLE_CAN0 / DISABLE_CAN1 (by `variable`) disables the interface
// for the NMEA 2000 and CAN nodes: only when it reads as the integer 1.
bool disabledByEnvironment(const char* variable);

} // namespace CanInterface
