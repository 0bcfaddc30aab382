#pragma once
// The front of the HTTP server: one thread that accepts the connections of
// the web port and reads each request (its header block and the body a
// route reads) without holding one of the server's workers. Whole requests
// wait here in the order they became whole and go on, over loopback, no
// faster than the server takes them; the connection then relays bytes both
// ways until either side ends. Idle connections, a browser's speculative
// ones, clients that stall inside their request and bursts of requests thus
// wait here, at the cost of a few bytes each, while the workers serve the
// requests that have arrived. A request whose framing the front cannot hold
// (a chunked body, conflicting lengths, a body longer than any route reads)
// or whose HTTP version is not 1.x is refused here; an absolute request
// target goes on in its origin form.

#include "utils/system/Thread.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct mg_connection;

class WebFront : public Thread
{
public:
    // A header block longer than this is handed on as it is, for the server
    // to refuse.
    static constexpr size_t MAX_HEADER_BLOCK = 16384;
    // Bytes of a reply read ahead of a client that does not take them.
    static constexpr size_t MAX_REPLY_AHEAD = 262144;

    // Binds and listens on the ports of `ports`, the server's port text: a
    // comma-separated list of "port", "+port" (IPv4 and IPv6), "a.b.c.d:port"
    // or "[v6]:port". Null, with `why` said, when it cannot.
    // `requestTimeoutMs`: the time a header block may take from the
    // connection, and a body from the end of its header block; past it the
    // connection is closed, or its request handed on with the body cut short
    // (the route then refuses it). `lingerMs`: how long a client's last bytes
    // are drained after the reply, before the close.
    static std::unique_ptr<WebFront> open(const std::string& ports, uint32_t requestTimeoutMs, uint32_t lingerMs,
                                          std::string& why);
    ~WebFront() override;

    // The server's port on 127.0.0.1 that whole requests go to; set before
    // start().
    void setUpstream(uint16_t port) { m_upstream = port; }
    // The ports listened on (in `ports` order; an "+port" counts once).
    const std::vector<uint16_t>& ports() const { return m_ports; }

    // Ends the loop at once.
    void stop() override;

    // The client behind a connection of the server: "address:port" of the
    // peer the front relays for it, or the server's own view of the peer
    // when the connection did not come through the front.
    static std::string clientOf(const mg_connection* conn);
    // Whether a connection of the server came through the front.
    static bool relayed(const mg_connection* conn);
    // Whether the client of a connection the front relays is still there:
    // it has neither ended its side nor gone. False for a connection that
    // did not come through the front.
    static bool clientConnected(const mg_connection* conn);

    // Connections still sending their request, held now; whole requests
    // waiting for their turn to be handed on; requests handed on and not
    // ended; and connections handed on to the server since the front
    // started.
    static size_t waitingCount();
    static size_t readyCount();
    static size_t inFlightCount();
    static uint64_t handedCount();

protected:
    void exec() override;

private:
    struct Impl;
    WebFront(std::vector<int> listeners, uint32_t requestTimeoutMs, uint32_t lingerMs);

    std::unique_ptr<Impl> m_impl;
    std::vector<uint16_t> m_ports;
    uint16_t m_upstream = 0;
};
