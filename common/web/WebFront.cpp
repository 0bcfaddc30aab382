#include "web/WebFront.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/BurstLog.h"

#include <civetweb.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <queue>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr int PRIORITY = 1;
constexpr size_t READ_CHUNK = 16384;
// A body up to this size is read here before its request is handed on: the
// largest a route reads is 20,479 bytes. A longer one goes on at once, and
// its route refuses it without reading it.
constexpr size_t MAX_BODY_AHEAD = 20480;

enum Kind : uint64_t { CLIENT = 0, UPSTREAM = 1, LISTENER = 2, WAKE = 3 };

uint64_t nowMs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The clients relayed now, by the local port of the front's connection to
// the server (the server's view of its peer).
std::mutex s_peersMutex;
std::unordered_map<uint16_t, std::string> s_peers;
std::atomic<size_t> s_waiting{0};
std::atomic<uint64_t> s_handed{0};

std::string addressText(const sockaddr_storage& a)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in.sin6_port));
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

uint16_t localPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

void noDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Listen {
    int family;
    std::string host; // empty: any address
    uint16_t port;
    bool v6only;
};

bool parsePortNumber(const std::string& text, uint16_t& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(text);
    if (v > 65535)
        return false;
    port = uint16_t(v);
    return true;
}

std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// One entry of the port text; false when it names no port this server
// listens on (the server speaks plain HTTP only: no "s" or "r" suffix).
bool parseEntry(const std::string& entry, std::vector<Listen>& out)
{
    uint16_t port = 0;
    if (!entry.empty() && entry[0] == '+') {
        if (!parsePortNumber(entry.substr(1), port))
            return false;
        out.push_back({AF_INET6, "", port, false});
        return true;
    }
    if (!entry.empty() && entry[0] == '[') {
        const size_t close = entry.find("]:");
        in6_addr probe{};
        if (close == std::string::npos || !parsePortNumber(entry.substr(close + 2), port))
            return false;
        const std::string host = entry.substr(1, close - 1);
        if (inet_pton(AF_INET6, host.c_str(), &probe) != 1)
            return false;
        out.push_back({AF_INET6, host, port, true});
        return true;
    }
    const size_t colon = entry.rfind(':');
    if (colon != std::string::npos) {
        const std::string host = entry.substr(0, colon);
        in_addr probe{};
        if (inet_pton(AF_INET, host.c_str(), &probe) != 1 || !parsePortNumber(entry.substr(colon + 1), port))
            return false;
        out.push_back({AF_INET, host, port, false});
        return true;
    }
    if (!parsePortNumber(entry, port))
        return false;
    out.push_back({AF_INET, "", port, false});
    return true;
}

int bindListener(const Listen& l, std::string& why)
{
    const int fd = socket(l.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (l.family == AF_INET6) {
        const int v6only = l.v6only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(l.port);
        a.sin6_addr = in6addr_any;
        if (!l.host.empty())
            inet_pton(AF_INET6, l.host.c_str(), &a.sin6_addr);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(l.port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!l.host.empty())
            inet_pton(AF_INET, l.host.c_str(), &a.sin_addr);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || listen(fd, SOMAXCONN) != 0) {
        why = strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool sameNameNoCase(const char* a, size_t alen, const char* b)
{
    const size_t blen = strlen(b);
    if (alen != blen)
        return false;
    for (size_t i = 0; i < alen; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return true;
}

// What the header block [0, end) asks the front to wait for: the length of
// a body worth reading here (0: hand the request on now).
size_t bodyToWaitFor(const std::string& block, size_t end)
{
    size_t length = 0;
    size_t line = block.find('\n');
    while (line != std::string::npos && line + 1 < end) {
        const size_t start = line + 1;
        size_t stop = block.find('\n', start);
        if (stop == std::string::npos || stop > end)
            stop = end;
        const size_t colon = block.find(':', start);
        if (colon != std::string::npos && colon < stop) {
            size_t nameEnd = colon;
            while (nameEnd > start && (block[nameEnd - 1] == ' ' || block[nameEnd - 1] == '\t'))
                --nameEnd;
            const char* name = block.data() + start;
            const std::string v = trimmed(block.substr(colon + 1, stop - colon - 1));
            // A body of another framing, or a connection that changes
            // protocol, is the server's business from the header block on.
            if (sameNameNoCase(name, nameEnd - start, "transfer-encoding") ||
                sameNameNoCase(name, nameEnd - start, "upgrade"))
                return 0;
            if (sameNameNoCase(name, nameEnd - start, "content-length")) {
                if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
                    return 0;
                length = size_t(std::stoul(v));
            }
        }
        line = stop < end ? stop : std::string::npos;
    }
    return length < MAX_BODY_AHEAD ? length : 0;
}

// The end of the header block (past its empty line) in `text`, searching
// from `from`; 0 when it is not all there.
size_t headerBlockEnd(const std::string& text, size_t from)
{
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        if (i + 1 < text.size() && text[i + 1] == '\n')
            return i + 2;
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

} // namespace

struct WebFront::Impl {
    enum class State { Waiting, Connecting, Relaying, Lingering };

    struct Conn {
        uint64_t id = 0;
        int client = -1;
        int upstream = -1;
        State state = State::Waiting;
        std::string toUp; // bytes for the server, from toUpAt on
        size_t toUpAt = 0;
        std::string toClient; // bytes for the client, from toClientAt on
        size_t toClientAt = 0;
        size_t scanFrom = 0;    // where the search for the block's end goes on
        size_t wanted = 0;      // header block and body to wait for; 0: block not all there
        bool clientEnded = false; // nothing more from the client goes to the server
        bool discard = false;     // the client's further bytes are dropped
        bool upEnded = false;     // the server has closed its side
        bool upShut = false;      // the server was told the request ended
        uint64_t deadline = 0;
        uint16_t upPort = 0;
        uint32_t clientMask = 0;
        uint32_t upMask = 0;
        std::string peer;
    };

    Impl(uint32_t timeoutMs, uint32_t lingerMs) : timeoutMs(timeoutMs), lingerMs(lingerMs) {}

    ~Impl()
    {
        for (auto& entry : conns)
            closeFds(*entry.second);
        for (int fd : listeners)
            close(fd);
        if (epfd >= 0)
            close(epfd);
        if (wakefd >= 0)
            close(wakefd);
        if (spare >= 0)
            close(spare);
    }

    const uint32_t timeoutMs;
    const uint32_t lingerMs;
    int epfd = -1;
    int wakefd = -1;
    int spare = -1; // kept to accept and close one connection when out of descriptors
    std::vector<int> listeners;
    uint16_t upstream = 0;
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    // Deadlines by time, checked lazily against the connection's own.
    using Due = std::pair<uint64_t, uint64_t>;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    // Waiting connections in the order they came (lazily cleaned).
    std::deque<uint64_t> waitingOrder;

    static uint64_t tag(uint64_t id, Kind kind) { return (id << 2) | kind; }

    void setDeadline(Conn& c, uint64_t at)
    {
        c.deadline = at;
        due.push({at, c.id});
    }

    void watch(int fd, uint64_t data, uint32_t want, uint32_t& mask, bool added)
    {
        if (added && want == mask)
            return;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = data;
        epoll_ctl(epfd, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
        mask = want;
    }

    void rewatch(Conn& c)
    {
        uint32_t cw = 0, uw = 0;
        const bool toClient = c.toClientAt < c.toClient.size();
        const bool toUp = c.toUpAt < c.toUp.size();
        switch (c.state) {
        case State::Waiting:
        case State::Lingering:
            cw = EPOLLIN;
            break;
        case State::Connecting:
            uw = EPOLLOUT;
            break;
        case State::Relaying:
            // A cut request's later bytes are still read (and dropped) until
            // the client ends, so that its close does not reset the reply.
            if (c.discard || (!c.clientEnded && !toUp))
                cw |= EPOLLIN;
            if (toClient)
                cw |= EPOLLOUT;
            if (!c.upEnded && c.toClient.size() - c.toClientAt < MAX_REPLY_AHEAD)
                uw |= EPOLLIN;
            if (toUp)
                uw |= EPOLLOUT;
            break;
        }
        if (c.client >= 0)
            watch(c.client, tag(c.id, CLIENT), cw, c.clientMask, true);
        if (c.upstream >= 0)
            watch(c.upstream, tag(c.id, UPSTREAM), uw, c.upMask, true);
    }

    void closeFds(Conn& c)
    {
        if (c.state == State::Waiting)
            s_waiting.fetch_sub(1);
        if (c.client >= 0)
            close(c.client);
        closeUpstream(c);
        c.client = -1;
    }

    void closeUpstream(Conn& c)
    {
        if (c.upstream < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(s_peersMutex);
            s_peers.erase(c.upPort);
        }
        close(c.upstream);
        c.upstream = -1;
    }

    void drop(uint64_t id)
    {
        auto it = conns.find(id);
        if (it == conns.end())
            return;
        closeFds(*it->second);
        conns.erase(it);
    }

    void acceptAll(int listener)
    {
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE)
                    shedOneConnection(listener);
                return;
            }
            if (s_waiting.load() >= MAX_WAITING)
                closeLongestWaiting();
            auto c = std::make_unique<Conn>();
            c->id = nextId++;
            c->client = fd;
            c->peer = addressText(a);
            noDelay(fd);
            s_waiting.fetch_add(1);
            setDeadline(*c, nowMs() + timeoutMs);
            waitingOrder.push_back(c->id);
            watch(fd, tag(c->id, CLIENT), EPOLLIN, c->clientMask, false);
            conns.emplace(c->id, std::move(c));
        }
    }

    // Out of file descriptors: the listening socket stays readable until the
    // connection is taken, so it is taken with the spare descriptor and
    // closed, and the longest waiting connection makes room for the next.
    void shedOneConnection(int listener)
    {
        static BurstLog burst(10000);
        uint64_t unlogged = 0;
        if (burst.event(unlogged))
            Log << "WebServer: out of file descriptors, a new connection closed"
                << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : "") << std::endl;
        if (spare >= 0) {
            close(spare);
            spare = -1;
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                close(fd);
            spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        closeLongestWaiting();
    }

    void closeLongestWaiting()
    {
        while (!waitingOrder.empty()) {
            const uint64_t id = waitingOrder.front();
            waitingOrder.pop_front();
            auto it = conns.find(id);
            if (it == conns.end() || it->second->state != State::Waiting)
                continue;
            static BurstLog burst(10000);
            uint64_t unlogged = 0;
            if (burst.event(unlogged))
                Log << "WebServer: " << MAX_WAITING << " connections wait for their request, the one from "
                    << it->second->peer << " waiting longest closed"
                    << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : "") << std::endl;
            drop(id);
            return;
        }
    }

    void onClient(Conn& c, uint32_t events)
    {
        if (c.state == State::Lingering) {
            char scratch[READ_CHUNK];
            const ssize_t n = recv(c.client, scratch, sizeof scratch, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (events & (EPOLLHUP | EPOLLERR)))
                drop(c.id);
            return;
        }
        if (events & (EPOLLHUP | EPOLLERR)) {
            // The client is gone: nothing more can reach it.
            drop(c.id);
            return;
        }
        if ((events & EPOLLOUT) && !flushToClient(c))
            return;
        if (events & EPOLLIN)
            readClient(c);
    }

    // False when the connection was dropped.
    bool flushToClient(Conn& c)
    {
        while (c.toClientAt < c.toClient.size()) {
            const ssize_t n =
                send(c.client, c.toClient.data() + c.toClientAt, c.toClient.size() - c.toClientAt, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return true;
                drop(c.id);
                return false;
            }
            c.toClientAt += size_t(n);
        }
        c.toClient.clear();
        c.toClientAt = 0;
        if (c.upEnded) {
            // The reply is all out: end the client's side and drain what it
            // still sends for a while, so that the close does not reset a
            // reply the client has not read yet.
            shutdown(c.client, SHUT_WR);
            closeUpstream(c);
            c.state = State::Lingering;
            setDeadline(c, nowMs() + lingerMs);
        }
        return true;
    }

    void readClient(Conn& c)
    {
        char chunk[READ_CHUNK];
        const ssize_t n = recv(c.client, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                drop(c.id);
            return;
        }
        if (c.discard) {
            if (n == 0)
                c.discard = false;
            return;
        }
        if (n == 0) {
            c.clientEnded = true;
            if (c.state == State::Waiting) {
                // Gone before its header block was complete: nothing to do.
                // With the block there, the server is told the body was cut.
                if (c.wanted == 0) {
                    drop(c.id);
                    return;
                }
                handOn(c);
            } else if (c.toUpAt >= c.toUp.size()) {
                endRequest(c);
            }
            return;
        }
        c.toUp.append(chunk, size_t(n));
        if (c.state == State::Relaying) {
            flushToUp(c);
            return;
        }
        if (c.state != State::Waiting)
            return;
        if (c.wanted == 0) {
            const size_t from = c.scanFrom > 2 ? c.scanFrom - 2 : 0;
            const size_t end = headerBlockEnd(c.toUp, from);
            c.scanFrom = c.toUp.size();
            if (end == 0) {
                if (c.toUp.size() > MAX_HEADER_BLOCK)
                    handOn(c);
                return;
            }
            c.wanted = end + bodyToWaitFor(c.toUp, end);
            // The body has its own time from the end of the header block.
            setDeadline(c, nowMs() + timeoutMs);
        }
        if (c.toUp.size() >= c.wanted)
            handOn(c);
    }

    void endRequest(Conn& c)
    {
        if (!c.upShut && c.upstream >= 0 && c.state == State::Relaying) {
            shutdown(c.upstream, SHUT_WR);
            c.upShut = true;
        }
    }

    // The request goes to the server: a connection to it is opened and what
    // arrived so far is sent first.
    void handOn(Conn& c)
    {
        s_waiting.fetch_sub(1);
        c.state = State::Connecting;
        c.upstream = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.upstream < 0) {
            c.state = State::Relaying; // counted out of the waiting ones
            drop(c.id);
            return;
        }
        noDelay(c.upstream);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(upstream);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = connect(c.upstream, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (rc != 0 && errno != EINPROGRESS) {
            c.state = State::Relaying;
            drop(c.id);
            return;
        }
        c.upPort = localPort(c.upstream);
        {
            std::lock_guard<std::mutex> lock(s_peersMutex);
            s_peers[c.upPort] = c.peer;
        }
        s_handed.fetch_add(1);
        watch(c.upstream, tag(c.id, UPSTREAM), EPOLLOUT, c.upMask, false);
        if (rc == 0)
            connected(c);
    }

    void connected(Conn& c)
    {
        c.state = State::Relaying;
        flushToUp(c);
    }

    void flushToUp(Conn& c)
    {
        if (c.upstream < 0) {
            // The server has closed: what the client still sends goes nowhere.
            c.toUp.clear();
            c.toUpAt = 0;
            c.clientEnded = true;
            c.discard = true;
            return;
        }
        while (c.toUpAt < c.toUp.size()) {
            const ssize_t n = send(c.upstream, c.toUp.data() + c.toUpAt, c.toUp.size() - c.toUpAt, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return;
                // The server no longer takes the request: its reply, if any,
                // still comes.
                c.toUp.clear();
                c.toUpAt = 0;
                c.clientEnded = true;
                c.discard = true;
                return;
            }
            c.toUpAt += size_t(n);
        }
        c.toUp.clear();
        c.toUpAt = 0;
        if (c.clientEnded)
            endRequest(c);
    }

    void onUpstream(Conn& c, uint32_t events)
    {
        if (c.state == State::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (events & EPOLLERR)) {
                static BurstLog burst(10000);
                uint64_t unlogged = 0;
                if (burst.event(unlogged))
                    Log << "WebServer: request from " << c.peer << " not handed on: " << strerror(err ? err : EIO)
                        << std::endl;
                drop(c.id);
                return;
            }
            connected(c);
            return;
        }
        if ((events & EPOLLOUT) && c.toUpAt < c.toUp.size())
            flushToUp(c);
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            readUpstream(c, (events & (EPOLLHUP | EPOLLERR)) != 0);
    }

    // Reads the server's reply; once the server has closed, all of it (the
    // socket then holds no more than its buffer).
    void readUpstream(Conn& c, bool finished)
    {
        char chunk[READ_CHUNK];
        do {
            const ssize_t n = recv(c.upstream, chunk, sizeof chunk, 0);
            if (n > 0) {
                c.toClient.append(chunk, size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            c.upEnded = true;
            break;
        } while (finished || c.toClient.size() - c.toClientAt < MAX_REPLY_AHEAD);
        if (finished)
            c.upEnded = true;
        if (c.upEnded)
            closeUpstream(c);
        flushToClient(c);
    }

    void expire(uint64_t now)
    {
        std::vector<uint64_t> handed;
        while (!due.empty() && due.top().first <= now) {
            const Due d = due.top();
            due.pop();
            auto it = conns.find(d.second);
            if (it == conns.end() || it->second->deadline != d.first)
                continue;
            Conn& c = *it->second;
            if (c.state == State::Lingering) {
                drop(c.id);
            } else if (c.state == State::Waiting && c.wanted == 0) {
                if (!c.toUp.empty()) {
                    static BurstLog burst(10000);
                    uint64_t unlogged = 0;
                    if (burst.event(unlogged))
                        Log << "WebServer: request from " << c.peer << " given up, its header block incomplete after "
                            << timeoutMs << " ms" << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : "")
                            << std::endl;
                }
                drop(c.id);
            } else if (c.state == State::Waiting) {
                // The body is late: the request goes on with what arrived,
                // and the server, told that nothing more comes, refuses it.
                c.clientEnded = true;
                c.discard = true;
                handed.push_back(c.id);
                handOn(c);
            }
        }
        for (uint64_t id : handed) {
            auto it = conns.find(id);
            if (it != conns.end())
                rewatch(*it->second);
        }
    }

    int waitMs(uint64_t now)
    {
        while (!due.empty()) {
            auto it = conns.find(due.top().second);
            if (it != conns.end() && it->second->deadline == due.top().first)
                break;
            due.pop();
        }
        if (due.empty())
            return -1;
        const uint64_t at = due.top().first;
        return at <= now ? 0 : int(std::min<uint64_t>(at - now, 60000));
    }

    void dispatch(uint64_t data, uint32_t events, bool& stop)
    {
        const Kind kind = Kind(data & 3);
        if (kind == WAKE) {
            uint64_t v;
            (void)!read(wakefd, &v, sizeof v);
            stop = true;
            return;
        }
        if (kind == LISTENER) {
            acceptAll(listeners[size_t(data >> 2)]);
            return;
        }
        auto it = conns.find(data >> 2);
        if (it == conns.end())
            return;
        Conn& c = *it->second;
        const uint64_t id = c.id;
        if (kind == CLIENT)
            onClient(c, events);
        else
            onUpstream(c, events);
        auto again = conns.find(id);
        if (again != conns.end())
            rewatch(*again->second);
    }
};

std::unique_ptr<WebFront> WebFront::open(const std::string& ports, uint32_t requestTimeoutMs, uint32_t lingerMs,
                                         std::string& why)
{
    std::vector<Listen> wanted;
    size_t from = 0;
    while (from <= ports.size()) {
        size_t comma = ports.find(',', from);
        if (comma == std::string::npos)
            comma = ports.size();
        const std::string entry = trimmed(ports.substr(from, comma - from));
        if (!parseEntry(entry, wanted)) {
            why = "cannot listen on \"" + entry + "\": not a port";
            return nullptr;
        }
        from = comma + 1;
    }
    std::vector<int> listeners;
    for (const Listen& l : wanted) {
        const int fd = bindListener(l, why);
        if (fd < 0) {
            why = "cannot listen on port " + std::to_string(l.port) + ": " + why;
            for (int open : listeners)
                close(open);
            return nullptr;
        }
        listeners.push_back(fd);
    }
    std::unique_ptr<WebFront> front(new WebFront(listeners, requestTimeoutMs, lingerMs));
    if (front->m_impl->epfd < 0 || front->m_impl->wakefd < 0) {
        why = std::string("cannot wait for connections: ") + strerror(errno);
        return nullptr;
    }
    return front;
}

WebFront::WebFront(std::vector<int> listeners, uint32_t requestTimeoutMs, uint32_t lingerMs)
    : Thread("WebFront", true, PRIORITY)
    , m_impl(new Impl(requestTimeoutMs, lingerMs))
{
    m_impl->listeners = std::move(listeners);
    for (int fd : m_impl->listeners)
        m_ports.push_back(localPort(fd));
    m_impl->epfd = epoll_create1(EPOLL_CLOEXEC);
    m_impl->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_impl->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (m_impl->epfd < 0 || m_impl->wakefd < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Impl::tag(0, WAKE);
    epoll_ctl(m_impl->epfd, EPOLL_CTL_ADD, m_impl->wakefd, &ev);
    for (size_t i = 0; i < m_impl->listeners.size(); ++i) {
        ev.data.u64 = Impl::tag(i, LISTENER);
        epoll_ctl(m_impl->epfd, EPOLL_CTL_ADD, m_impl->listeners[i], &ev);
    }
}

WebFront::~WebFront()
{
    stop();
    join();
}

void WebFront::stop()
{
    Thread::stop();
    if (m_impl && m_impl->wakefd >= 0) {
        const uint64_t one = 1;
        (void)!write(m_impl->wakefd, &one, sizeof one);
    }
}

void WebFront::exec()
{
    Impl& impl = *m_impl;
    impl.upstream = m_upstream;
    epoll_event events[64];
    bool stopping = false;
    while (!stopping && !isStopped()) {
        const int n = epoll_wait(impl.epfd, events, 64, impl.waitMs(nowMs()));
        if (n < 0 && errno != EINTR) {
            Log << "WebServer: waiting for connections failed: " << strerror(errno) << std::endl;
            break;
        }
        for (int i = 0; i < n; ++i)
            impl.dispatch(events[i].data.u64, events[i].events, stopping);
        impl.expire(nowMs());
    }
}

std::string WebFront::clientOf(const mg_connection* conn)
{
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri)
        return "?";
    {
        std::lock_guard<std::mutex> lock(s_peersMutex);
        auto it = s_peers.find(uint16_t(ri->remote_port));
        if (it != s_peers.end() && strcmp(ri->remote_addr, "127.0.0.1") == 0)
            return it->second;
    }
    return std::string(ri->remote_addr) + ":" + std::to_string(ri->remote_port);
}

size_t WebFront::waitingCount() { return s_waiting.load(); }

uint64_t WebFront::handedCount() { return s_handed.load(); }
