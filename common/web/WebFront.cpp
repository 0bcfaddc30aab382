#include "web/WebFront.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/BurstLog.h"
#include "web/WSClient.h"
#include "web/WSServer.h"
#include "web/WebRequest.h"
#include "web/WsFrames.h"

#include <civetweb.h>
#include <http_parser.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <linux/sockios.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <queue>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr int PRIORITY = 1;
constexpr size_t READ_CHUNK = 16384;
// The longest body a route reads: a longer one is refused here, as the
// route would, without waiting for it.
constexpr uint64_t MAX_BODY = Web::JSON_BODY_SIZE - 1;
// Requests handed on at once: every worker busy and as many again queued
// behind them, well within what the server accepts without the kernel
// dropping a connection (its queue of 20 and its listen queue of 200), so a
// hand-over never waits for a retried connection.
constexpr size_t MAX_IN_FLIGHT = 2 * size_t(Web::WORKER_THREADS);
// Descriptors left to the rest of the process (files, devices, the nodes'
// sockets) however many clients come: a quarter of the process's limit, and
// at least this many.
constexpr size_t MIN_RESERVED_DESCRIPTORS = 64;
// After running out of descriptors, new connections are taken again once
// one of the front's own closes, or after this long.
constexpr uint64_t ACCEPT_RETRY_MS = 100;
const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";

enum Kind : uint64_t { CLIENT = 0, UPSTREAM = 1, LISTENER = 2, WAKE = 3 };

uint64_t nowMs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The clients relayed now, by the local port of the front's connection to
// the server (the server's view of its peer): the client's address, and
// whether it has ended its side of the connection.
struct Peer {
    std::string address;
    bool ended = false;
};
std::mutex s_peersMutex;
std::unordered_map<uint16_t, Peer> s_peers;

// The client the front relays on the connection of the server that `ri`
// describes, copied into `peer`; false when the connection did not come
// through the front.
bool relayedPeer(const mg_request_info& ri, Peer& peer)
{
    if (strcmp(ri.remote_addr, "127.0.0.1") != 0)
        return false;
    std::lock_guard<std::mutex> lock(s_peersMutex);
    auto it = s_peers.find(uint16_t(ri.remote_port));
    if (it == s_peers.end())
        return false;
    peer = it->second;
    return true;
}

std::atomic<size_t> s_waiting{0};
std::atomic<size_t> s_ready{0};
std::atomic<size_t> s_inFlight{0};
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

// How many connections and descriptors the clients may take, from the
// process's limit on open descriptors.
struct Limits {
    uint64_t descriptors = 0; // the process's limit
    size_t clients = 0;       // client connections held at once
    size_t waiting = 0;       // of them, still sending their request
    size_t inFlight = 0;      // requests handed on at once
};

Limits limitsFromDescriptors()
{
    constexpr uint64_t CEILING = 1u << 20;
    rlimit r{};
    uint64_t n = 1024;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0)
        n = r.rlim_cur == RLIM_INFINITY ? CEILING : std::min<uint64_t>(r.rlim_cur, CEILING);
    Limits l;
    l.descriptors = n;
    const uint64_t reserved = std::max<uint64_t>(MIN_RESERVED_DESCRIPTORS, n / 4);
    const uint64_t budget = n > reserved ? n - reserved : 0;
    // A request handed on takes two descriptors more: the front's side of
    // the loopback connection and the server's.
    l.inFlight = size_t(std::clamp<uint64_t>(budget / 8, 1, MAX_IN_FLIGHT));
    l.clients = size_t(std::max<uint64_t>(budget > 2 * l.inFlight ? budget - 2 * l.inFlight : 0, 2));
    // Clients that stall inside their request never take more than half:
    // the other half is for whole requests and the replies being sent.
    l.waiting = l.clients / 2;
    return l;
}

// Where a request ends, as the parser finds it while the request arrives:
// its header block, and the body that the server reads (Content-Length).
struct Framing {
    enum class Last { NONE, FIELD, VALUE };

    http_parser parser{};
    const char* text = nullptr; // the request text while the parser runs
    size_t textSize = 0;
    size_t fed = 0; // bytes given to the parser
    Last last = Last::NONE;
    size_t fieldStart = 0; // the header being read: where its name starts,
    size_t fieldEnd = 0;   // where the name read so far ends,
    size_t valueEnd = 0;   // and where its value read so far ends
    std::string name;      // its name in lower case (the first bytes)
    std::string value;     // an Expect header's value (the first bytes)
    bool hasUrl = false;   // the request target: where it starts and ends
    size_t urlStart = 0;
    size_t urlEnd = 0;
    bool lineChecked = false;
    // What the request line says from its target on when the server must
    // get it otherwise (the origin form of an absolute target, HTTP/1.1 for
    // a later 1.x), up to where the line ends (its CR or LF); empty: as sent.
    std::string lineRest;
    size_t lineEnd = 0;
    bool preflight = false; // OPTIONS *
    // The "Expect: 100-continue" lines, answered here and so taken out of
    // the request the server gets.
    std::vector<std::pair<size_t, size_t>> continueLines;
    int refusal = 0; // a status the front answers the request with itself
    std::string reason;
    bool headersDone = false;
    bool complete = false;
};

constexpr size_t NAME_KEPT = 32;

Framing& framingOf(http_parser* p) { return *static_cast<Framing*>(p->data); }

int refuseFraming(Framing& f, int code, const std::string& reason)
{
    if (f.refusal == 0) {
        f.refusal = code;
        f.reason = reason;
    }
    return -1; // ends the parse
}

std::string lowerTrimmed(const std::string& text)
{
    std::string out = trimmed(text);
    for (char& ch : out)
        ch = char(tolower(static_cast<unsigned char>(ch)));
    return out;
}

// The header just read is whole: an "Expect: 100-continue" line is noted.
void endHeader(Framing& f)
{
    if (f.last != Framing::Last::VALUE || f.name != "expect" || lowerTrimmed(f.value) != "100-continue")
        return;
    // The parser has passed the line's end.
    const void* lf = memchr(f.text + f.valueEnd, '\n', f.textSize - f.valueEnd);
    if (lf)
        f.continueLines.emplace_back(f.fieldStart, size_t(static_cast<const char*>(lf) - f.text) + 1);
}

int onUrl(http_parser* p, const char* at, size_t n)
{
    Framing& f = framingOf(p);
    const size_t off = size_t(at - f.text);
    if (!f.hasUrl)
        f.urlStart = off;
    f.hasUrl = true;
    f.urlEnd = off + n;
    return 0;
}

int onHeaderField(http_parser* p, const char* at, size_t n)
{
    Framing& f = framingOf(p);
    const size_t off = size_t(at - f.text);
    if (f.last != Framing::Last::FIELD) {
        endHeader(f);
        f.fieldStart = off;
        f.name.clear();
        f.value.clear();
    }
    // Servers differ on a blank before the colon ("Content-Length : 5"):
    // such a header is no framing to guess at.
    if (memchr(at, ' ', n) || memchr(at, '\t', n))
        return refuseFraming(f, 400, "Bad request: white space in a header name");
    for (size_t i = 0; i < n && f.name.size() < NAME_KEPT; ++i)
        f.name += char(tolower(static_cast<unsigned char>(at[i])));
    f.fieldEnd = off + n;
    f.last = Framing::Last::FIELD;
    return 0;
}

int onHeaderValue(http_parser* p, const char* at, size_t n)
{
    Framing& f = framingOf(p);
    const size_t off = size_t(at - f.text);
    // A value goes on over another line only as an obsolete fold, which
    // servers read differently.
    const bool folded = f.last == Framing::Last::VALUE
                            ? off != f.valueEnd
                            : memchr(f.text + f.fieldEnd, '\n', off - f.fieldEnd) != nullptr;
    if (folded)
        return refuseFraming(f, 400, "Bad request: folded header line");
    if (f.name == "expect")
        f.value.append(at, std::min(n, NAME_KEPT - std::min(NAME_KEPT, f.value.size())));
    f.valueEnd = off + n;
    f.last = Framing::Last::VALUE;
    return 0;
}

int onHeadersComplete(http_parser* p)
{
    Framing& f = framingOf(p);
    endHeader(f);
    f.last = Framing::Last::NONE;
    f.headersDone = true;
    // The routes read a body by its Content-Length only: a chunked one
    // would reach them as no body at all. Any other transfer coding the
    // parser refuses itself.
    if (p->uses_transfer_encoding && (p->flags & F_CHUNKED))
        return refuseFraming(f, 411, "Length Required: a chunked body is not read, send its Content-Length");
    if ((p->flags & F_CONTENTLENGTH) && p->content_length > MAX_BODY)
        return refuseFraming(f, 400, "Too big body");
    return 0;
}

int onMessageComplete(http_parser* p)
{
    Framing& f = framingOf(p);
    f.complete = true;
    // What follows is the server's business (it ends the connection after
    // its reply, or speaks the upgraded protocol).
    http_parser_pause(p, 1);
    return 0;
}

http_parser_settings parserSettings()
{
    http_parser_settings s{};
    s.on_url = onUrl;
    s.on_header_field = onHeaderField;
    s.on_header_value = onHeaderValue;
    s.on_headers_complete = onHeadersComplete;
    s.on_message_complete = onMessageComplete;
    return s;
}

const http_parser_settings PARSER_SETTINGS = parserSettings();

// The parser's refusals whose own text says too little to a client.
struct ParserRefusal {
    http_errno error;
    const char* reason;
};
const ParserRefusal PARSER_REFUSALS[] = {
    {HPE_UNEXPECTED_CONTENT_LENGTH, "Bad request: more than one body length"},
    {HPE_INVALID_CONTENT_LENGTH, "Bad request: Content-Length is not a decimal number"},
    {HPE_INVALID_TRANSFER_ENCODING, "Bad request: chunked is not the last transfer coding"},
};

std::string parserRefusal(http_errno error)
{
    for (const ParserRefusal& r : PARSER_REFUSALS)
        if (r.error == error)
            return r.reason;
    return std::string("Bad request: ") + http_errno_description(error);
}

// The request line, once whole (`lf`: its line feed). A version other than
// 1.x, or a target the server cannot take, gets a status answered here
// (with `reason`; 0 when the request goes on). An absolute target
// ("http://host:port/path?query") goes on as the origin form of its path,
// whatever host it names (this server serves one site), and a later 1.x as
// HTTP/1.1, which is what the server speaks.
int checkRequestLine(Framing& f, size_t lf, std::string& reason)
{
    const http_parser& p = f.parser;
    size_t end = lf;
    if (end > f.urlEnd && f.text[end - 1] == '\r')
        --end;
    if (std::string(f.text + f.urlEnd, end - f.urlEnd).find("HTTP/") == std::string::npos) {
        reason = "Bad request: no HTTP version";
        return 400;
    }
    if (p.http_major != 1) {
        reason = "HTTP Version Not Supported";
        return 505;
    }
    const std::string url(f.text + f.urlStart, f.urlEnd - f.urlStart);
    std::string target = url;
    if (url == "*") {
        if (p.method != HTTP_OPTIONS) {
            reason = "Bad request: * is a request target of OPTIONS only";
            return 400;
        }
        // OPTIONS for the server as a whole: the routes' own answer.
        f.preflight = true;
        return 0;
    }
    if (url[0] != '/' && p.method != HTTP_CONNECT) {
        http_parser_url u;
        http_parser_url_init(&u);
        const bool parsed = http_parser_parse_url(url.data(), url.size(), 0, &u) == 0 &&
                            (u.field_set & (1 << UF_SCHEMA)) && (u.field_set & (1 << UF_HOST));
        const auto field = [&](int which) {
            return std::string(url, u.field_data[which].off, u.field_data[which].len);
        };
        const std::string scheme = parsed ? field(UF_SCHEMA) : "";
        if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
            reason = "Bad request: not an http request target";
            return 400;
        }
        // A user name (and password) before the host is no part of an http
        // target: a client that sends one leaks it or means another site.
        if (u.field_set & (1 << UF_USERINFO)) {
            reason = "Bad request: user information in the request target";
            return 400;
        }
        target = (u.field_set & (1 << UF_PATH)) ? field(UF_PATH) : "/";
        if (u.field_set & (1 << UF_QUERY))
            target += "?" + field(UF_QUERY);
    }
    if (target != url || p.http_minor > 1) {
        f.lineRest = target + (p.http_minor == 0 ? " HTTP/1.0" : " HTTP/1.1");
        f.lineEnd = end;
    }
    return 0;
}

bool wantsContinue(const Framing& f)
{
    const http_parser& p = f.parser;
    return !f.continueLines.empty() && (p.http_major > 1 || (p.http_major == 1 && p.http_minor >= 1)) &&
           (p.flags & F_CONTENTLENGTH) && p.content_length > 0;
}

std::string counts(size_t waiting, size_t ready, size_t inFlight)
{
    return std::to_string(waiting) + " still sending their request, " + std::to_string(ready) +
           " whole and waiting for the server, " + std::to_string(inFlight) + " handed on, the others answered";
}

// The connection of a whole GET request, which may become a websocket: what
// the client sends after its request waits for the server's reply. A switch
// to the websocket protocol makes it a websocket, whose frames are read as
// they pass both ways; any other reply ends the exchange (the server closes
// after it).
struct Websocket {
    enum class Phase {
        HANDSHAKE, // the server's reply is awaited
        OPEN,
        FAILING, // the client's frames failed it; the server's frame in progress goes on to its end
        FAILED,  // the front's close frame went after the server's last one
    };
    Phase phase = Phase::HANDSHAKE;
    std::string head; // the server's reply head, until it is whole
    std::string held; // what the client sent after its request, meanwhile
    WsFrames::ClientFrames fromClient{WSServer::MAX_MESSAGE_BYTES};
    WsFrames::ServerFrames fromServer;
    std::string close; // the front's close frame, while failing
    uint64_t lastWordMs = 0; // the client's last byte came then
    // What the server sent the client, by when the front read it: where it
    // ends among the bytes sent to the client since the connection began,
    // and the server's frames ended by then. One record covers what came in
    // a publishing turn at most; it is dropped once the client has taken
    // its bytes (its side of the connection acknowledged them).
    struct Sent {
        uint64_t end;
        uint64_t frames;
        uint64_t firstMs;
        uint64_t lastMs;
    };
    std::deque<Sent> sent;
    uint64_t framesTaken = 0;
};

constexpr uint64_t SENT_RECORD_MS = 250;

const char SWITCHING[] = "HTTP/1.1 101 ";

} // namespace

struct WebFront::Impl {
    enum class State { Waiting, Ready, Connecting, Relaying, Lingering };

    struct Conn {
        uint64_t id = 0;
        int client = -1;
        int upstream = -1;
        State state = State::Waiting;
        std::string toUp; // bytes for the server, from toUpAt on
        size_t toUpAt = 0;
        std::string toClient; // bytes for the client, from toClientAt on
        size_t toClientAt = 0;
        uint64_t clientWritten = 0; // bytes the client's socket took in all
        std::unique_ptr<Framing> framing; // while the request arrives
        std::unique_ptr<Websocket> ws;    // after a whole GET request
        std::list<uint64_t>::iterator queued; // its place in the line of its state (lineOf)
        uint64_t since = 0;       // accepted at (ms)
        bool clientEnded = false; // nothing more from the client goes to the server
        bool discard = false;     // the client's further bytes are dropped
        bool upEnded = false;     // the server has closed its side (or the front answered)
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
    }

    const uint32_t timeoutMs;
    const uint32_t lingerMs;
    Limits limits;
    int epfd = -1;
    int wakefd = -1;
    std::vector<int> listeners;
    uint16_t upstream = 0;
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns; // the client connections held
    // Deadlines by time, checked lazily against the connection's own.
    using Due = std::pair<uint64_t, uint64_t>;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    // Connections still sending their request, in the order they came;
    // whole requests, in the order they became whole; and answered
    // connections draining the client's last bytes, in the order they were
    // answered.
    std::list<uint64_t> waiting;
    std::list<uint64_t> ready;
    std::list<uint64_t> lingering;
    size_t inFlight = 0; // requests handed on and not ended
    // New connections are left in the listen queue while the front has no
    // room for them (Room), until it has.
    bool acceptPaused = false;
    uint64_t noDescriptorsUntil = 0; // after running out of descriptors
    size_t clientsAtPause = 0;

    static uint64_t tag(uint64_t id, Kind kind) { return (id << 2) | kind; }

    void publish()
    {
        s_waiting.store(waiting.size());
        s_ready.store(ready.size());
        s_inFlight.store(inFlight);
    }

    // The line a connection in `state` stands in, if any.
    std::list<uint64_t>* lineOf(State state)
    {
        switch (state) {
        case State::Waiting:
            return &waiting;
        case State::Ready:
            return &ready;
        case State::Lingering:
            return &lingering;
        default:
            return nullptr;
        }
    }

    void enqueue(Conn& c, State state)
    {
        c.state = state;
        std::list<uint64_t>* line = lineOf(state);
        c.queued = line->insert(line->end(), c.id);
        publish();
    }

    void dequeue(Conn& c)
    {
        std::list<uint64_t>* line = lineOf(c.state);
        if (!line)
            return;
        line->erase(c.queued);
        publish();
    }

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
            cw = EPOLLIN;
            if (toClient)
                cw |= EPOLLOUT;
            break;
        case State::Ready:
            // The rest of what the client sends stays in its socket until
            // the request is handed on: a reset is still seen.
            if (toClient)
                cw |= EPOLLOUT;
            break;
        case State::Lingering:
            cw = EPOLLIN;
            break;
        case State::Connecting:
            uw = EPOLLOUT;
            break;
        case State::Relaying:
            // A cut request's later bytes are still read (and dropped) until
            // the client ends, so that its close does not reset the reply.
            if (c.discard || (!c.clientEnded && !toUp && !holding(c)))
                cw |= EPOLLIN;
            if (toClient)
                cw |= EPOLLOUT;
            // Once the front has failed a websocket, the server's frame in
            // progress is read to its end and the rest dropped, whether the
            // client reads or not, so that the server is never held up
            // writing to a client that is gone for it.
            if (!c.upEnded && (closing(c) || c.toClient.size() - c.toClientAt < MAX_REPLY_AHEAD))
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

    void rewatch(uint64_t id)
    {
        auto it = conns.find(id);
        if (it != conns.end())
            rewatch(*it->second);
    }

    void closeFds(Conn& c)
    {
        dequeue(c);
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
        --inFlight;
        publish();
    }

    void drop(uint64_t id)
    {
        auto it = conns.find(id);
        if (it == conns.end())
            return;
        closeFds(*it->second);
        conns.erase(it);
    }

    // Whether one more connection may be taken now: the front has room for
    // it (an answered connection still draining makes room), and fewer
    // connections still send their request than it lets wait, or the one
    // waiting longest has had its grace and makes room.
    enum class Room { YES, FULL, WAITING, NO_DESCRIPTORS };

    Room room(uint64_t now) const
    {
        if (conns.size() >= limits.clients && lingering.empty())
            return Room::FULL;
        if (noDescriptorsUntil != 0 && now < noDescriptorsUntil && conns.size() >= clientsAtPause)
            return Room::NO_DESCRIPTORS;
        if (waiting.size() >= limits.waiting && now < graceEnd())
            return Room::WAITING;
        return Room::YES;
    }

    // When the connection waiting longest may be closed to make room: once
    // it has had half the request time-out. Clients of a burst that have
    // connected but not yet sent are not closed for those still coming.
    uint64_t graceEnd() const
    {
        return waiting.empty() ? 0 : conns.at(waiting.front())->since + timeoutMs / 2;
    }

    void acceptAll(int listener)
    {
        for (int i = 0; i < 64; ++i) {
            const uint64_t now = nowMs();
            const Room r = room(now);
            if (r != Room::YES) {
                pauseAccepting(r);
                return;
            }
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    noDescriptorsUntil = now + ACCEPT_RETRY_MS;
                    clientsAtPause = conns.size();
                    pauseAccepting(Room::NO_DESCRIPTORS);
                }
                return;
            }
            noDescriptorsUntil = 0;
            // Its client has the whole reply: the drain ends early.
            if (conns.size() >= limits.clients && !lingering.empty())
                drop(lingering.front());
            auto owned = std::make_unique<Conn>();
            Conn& c = *owned;
            c.id = nextId++;
            c.client = fd;
            c.since = now;
            c.peer = addressText(a);
            c.framing = std::make_unique<Framing>();
            http_parser_init(&c.framing->parser, HTTP_REQUEST);
            c.framing->parser.data = c.framing.get();
            noDelay(fd);
            setDeadline(c, now + timeoutMs);
            watch(fd, tag(c.id, CLIENT), EPOLLIN, c.clientMask, false);
            const uint64_t id = c.id;
            conns.emplace(id, std::move(owned));
            enqueue(c, State::Waiting);
            // The request usually came with the connection: read at once,
            // so that a whole one is never counted among the waiting.
            readClient(c);
            rewatch(id);
            if (waiting.size() > limits.waiting)
                closeLongestWaiting();
        }
    }

    // No room for one more: the listening sockets are left alone (their
    // connections wait in the listen queue) until there is.
    void pauseAccepting(Room why)
    {
        static BurstLog burst(10000);
        uint64_t unlogged = 0;
        if (burst.event(unlogged)) {
            Log << "WebServer: " << conns.size() << " connections held ("
                << counts(waiting.size(), ready.size(), inFlight) << ")";
            if (why == Room::FULL)
                Log << ", the most the front holds";
            else if (why == Room::WAITING)
                Log << ", the most still sending that the front lets wait";
            else
                Log << ", and the process is out of file descriptors";
            Log << "; new connections wait in the listen queue"
                << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : "") << std::endl;
        }
        if (acceptPaused)
            return;
        acceptPaused = true;
        watchListeners(0);
    }

    void resumeAccepting(uint64_t now)
    {
        if (!acceptPaused || room(now) != Room::YES)
            return;
        acceptPaused = false;
        watchListeners(EPOLLIN);
    }

    void watchListeners(uint32_t events)
    {
        for (size_t i = 0; i < listeners.size(); ++i) {
            epoll_event ev{};
            ev.events = events;
            ev.data.u64 = tag(i, LISTENER);
            epoll_ctl(epfd, EPOLL_CTL_MOD, listeners[i], &ev);
        }
    }

    // When a pause of the accepting ends with time rather than with a
    // connection closing; 0 for none.
    uint64_t resumeTime(uint64_t now) const
    {
        if (!acceptPaused)
            return 0;
        switch (room(now)) {
        case Room::NO_DESCRIPTORS:
            return noDescriptorsUntil;
        case Room::WAITING:
            return graceEnd();
        default:
            return 0;
        }
    }

    void closeLongestWaiting()
    {
        const uint64_t id = waiting.front();
        static BurstLog burst(10000);
        uint64_t unlogged = 0;
        if (burst.event(unlogged))
            Log << "WebServer: " << waiting.size() << " connections still send their request, more than the "
                << limits.waiting << " held; the one from " << conns.at(id)->peer << " waiting longest closed"
                << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : "") << std::endl;
        drop(id);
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
            c.clientWritten += uint64_t(n);
        }
        c.toClient.clear();
        c.toClientAt = 0;
        if (c.upEnded) {
            // The reply is all out: end the client's side and drain what it
            // still sends for a while, so that the close does not reset a
            // reply the client has not read yet.
            shutdown(c.client, SHUT_WR);
            closeUpstream(c);
            enqueue(c, State::Lingering);
            setDeadline(c, nowMs() + lingerMs);
        }
        return true;
    }

    // Nothing more from the client goes to the server; the server's view of
    // the client says so (a connection it sees end then was not cut by it).
    void endClient(Conn& c)
    {
        c.clientEnded = true;
        if (c.upstream < 0)
            return;
        std::lock_guard<std::mutex> lock(s_peersMutex);
        auto it = s_peers.find(c.upPort);
        if (it != s_peers.end())
            it->second.ended = true;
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
            endClient(c);
            if (c.state == State::Waiting) {
                // Gone before its header block was complete: nothing to do.
                // With the block there, the server is told the body was cut.
                if (!c.framing->headersDone) {
                    drop(c.id);
                    return;
                }
                becomeReady(c);
            } else if (c.toUpAt >= c.toUp.size()) {
                endRequest(c);
            }
            return;
        }
        if (c.ws) {
            fromClient(c, chunk, size_t(n));
            if (c.toClientAt < c.toClient.size())
                flushToClient(c);
            return;
        }
        c.toUp.append(chunk, size_t(n));
        if (c.state == State::Relaying)
            flushToUp(c);
        else if (c.state == State::Waiting)
            frame(c);
    }

    // Follows the request as it arrives: whole (or past the header block's
    // limit), it waits for its turn; a framing the front does not hold is
    // refused.
    void frame(Conn& c)
    {
        Framing& f = *c.framing;
        f.text = c.toUp.data();
        f.textSize = c.toUp.size();
        const bool hadHeaders = f.headersDone;
        f.fed += http_parser_execute(&f.parser, &PARSER_SETTINGS, f.text + f.fed, f.textSize - f.fed);
        const http_errno error = HTTP_PARSER_ERRNO(&f.parser);
        if (f.refusal != 0) {
            const std::string reason = f.reason; // the framing goes with the refusal
            refuse(c, f.refusal, reason);
            return;
        }
        if (error != HPE_OK && error != HPE_PAUSED) {
            refuse(c, 400, parserRefusal(error));
            return;
        }
        if (!f.lineChecked && f.hasUrl) {
            const void* lf = memchr(f.text + f.urlEnd, '\n', f.textSize - f.urlEnd);
            if (lf) {
                f.lineChecked = true;
                std::string reason;
                const int code = checkRequestLine(f, size_t(static_cast<const char*>(lf) - f.text), reason);
                if (code != 0) {
                    refuse(c, code, reason);
                    return;
                }
                if (f.preflight) {
                    answer(c, Web::PREFLIGHT_REPLY);
                    return;
                }
            }
        }
        if (f.complete) {
            becomeReady(c);
            return;
        }
        if (!f.headersDone) {
            if (c.toUp.size() > MAX_HEADER_BLOCK)
                becomeReady(c);
            return;
        }
        if (!hadHeaders) {
            // The body has its own time from the end of the header block.
            setDeadline(c, nowMs() + timeoutMs);
            // A client that waits for leave to send its body gets it now,
            // once (the server never answers it: the line is taken out).
            if (wantsContinue(f)) {
                c.toClient += CONTINUE;
                flushToClient(c);
            }
        }
    }

    // The request is whole, or cut short: it waits for its turn.
    void becomeReady(Conn& c)
    {
        dequeue(c);
        const Framing& f = *c.framing;
        size_t end = f.fed;
        for (auto it = f.continueLines.rbegin(); it != f.continueLines.rend(); ++it) {
            c.toUp.erase(it->first, it->second - it->first);
            end -= it->second - it->first;
        }
        // The request line comes before them: the lines taken out left it
        // where it was.
        if (!f.lineRest.empty()) {
            c.toUp.replace(f.urlStart, f.lineEnd - f.urlStart, f.lineRest);
            end = end - (f.lineEnd - f.urlStart) + f.lineRest.size();
        }
        // A websocket handshake is a GET.
        if (f.complete && f.parser.method == HTTP_GET) {
            c.ws = std::make_unique<Websocket>();
            c.ws->held = c.toUp.substr(end);
            c.toUp.resize(end);
        }
        c.framing.reset();
        c.deadline = 0;
        enqueue(c, State::Ready);
    }

    // Answers the request here, with `code` and `reason` as in the routes'
    // refusals, and ends the connection.
    void refuse(Conn& c, int code, const std::string& reason)
    {
        static BurstLog burst(10000);
        uint64_t unlogged = 0;
        if (burst.event(unlogged))
            Log << "WebServer: request from " << c.peer << " refused: " << code << " " << reason
                << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : "") << std::endl;
        answer(c, Web::refusal(code, reason));
    }

    // Answers the request here with `reply` and ends the connection.
    void answer(Conn& c, const std::string& reply)
    {
        dequeue(c);
        c.framing.reset();
        c.state = State::Relaying;
        c.deadline = 0;
        dropRestOfRequest(c);
        c.upEnded = true;
        c.toClient += reply;
        flushToClient(c);
    }

    // Whole requests go on in their order while the server has room.
    void pump()
    {
        while (inFlight < limits.inFlight && !ready.empty()) {
            const uint64_t id = ready.front();
            handOn(*conns.at(id));
            rewatch(id);
        }
    }

    // Whether what the client sent after its request waits for the
    // server's reply.
    static bool holding(const Conn& c) { return c.ws && !c.ws->held.empty(); }

    static bool closing(const Conn& c)
    {
        return c.ws && (c.ws->phase == Websocket::Phase::FAILING || c.ws->phase == Websocket::Phase::FAILED);
    }

    void endRequest(Conn& c)
    {
        if (holding(c))
            return;
        if (!c.upShut && c.upstream >= 0 && c.state == State::Relaying) {
            shutdown(c.upstream, SHUT_WR);
            c.upShut = true;
        }
    }

    // The request goes to the server: a connection to it is opened and what
    // arrived so far is sent first.
    void handOn(Conn& c)
    {
        dequeue(c);
        c.state = State::Connecting;
        c.upstream = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.upstream < 0) {
            notHandedOn(c, errno);
            return;
        }
        ++inFlight;
        publish();
        noDelay(c.upstream);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(upstream);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = connect(c.upstream, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (rc != 0 && errno != EINPROGRESS) {
            notHandedOn(c, errno);
            return;
        }
        c.upPort = localPort(c.upstream);
        {
            std::lock_guard<std::mutex> lock(s_peersMutex);
            s_peers[c.upPort] = Peer{c.peer, false};
        }
        s_handed.fetch_add(1);
        watch(c.upstream, tag(c.id, UPSTREAM), EPOLLOUT, c.upMask, false);
        if (rc == 0)
            connected(c);
    }

    void notHandedOn(Conn& c, int err)
    {
        static BurstLog burst(10000);
        uint64_t unlogged = 0;
        if (burst.event(unlogged))
            Log << "WebServer: request from " << c.peer << " not handed on: " << strerror(err ? err : EIO)
                << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : "") << std::endl;
        drop(c.id);
    }

    void connected(Conn& c)
    {
        c.state = State::Relaying;
        flushToUp(c);
    }

    // Nothing more of the request goes to the server: what is pending is
    // dropped, and what the client still sends is read and dropped.
    void dropRestOfRequest(Conn& c)
    {
        c.toUp.clear();
        c.toUpAt = 0;
        c.clientEnded = true;
        c.discard = true;
    }

    void flushToUp(Conn& c)
    {
        if (c.upstream < 0) {
            // The server has closed: what the client still sends goes nowhere.
            dropRestOfRequest(c);
            return;
        }
        while (c.toUpAt < c.toUp.size()) {
            const ssize_t n = send(c.upstream, c.toUp.data() + c.toUpAt, c.toUp.size() - c.toUpAt, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return;
                // The server no longer takes the request: its reply, if any,
                // still comes.
                dropRestOfRequest(c);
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
                notHandedOn(c, err);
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
                if (c.ws)
                    fromServer(c, chunk, size_t(n));
                else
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

    // The client's bytes after a whole GET request: held until the
    // server's reply says whether they are websocket frames, then checked as
    // they pass. A frame that fails the connection goes no further.
    void fromClient(Conn& c, const char* data, size_t n)
    {
        Websocket& ws = *c.ws;
        if (ws.phase == Websocket::Phase::HANDSHAKE) {
            ws.held.append(data, n);
            return;
        }
        WsFrames::Fault fault;
        const size_t passed = ws.fromClient.read(reinterpret_cast<const uint8_t*>(data), n, fault);
        c.toUp.append(data, passed);
        if (fault.status != 0) {
            failWebsocket(c, fault);
        } else {
            ws.lastWordMs = nowMs();
            armWebsocket(c);
        }
        flushToUp(c);
    }

    // The client is told why in a close frame, after the server's frame in
    // progress has reached it whole; the server gets the end of the
    // client's side (so it releases its client) and nothing of the frame
    // that failed; the client's further bytes are read and dropped.
    void failWebsocket(Conn& c, const WsFrames::Fault& fault)
    {
        static BurstLog burst(10000);
        uint64_t unlogged = 0;
        if (burst.event(unlogged))
            Log << "WebServer: websocket from " << c.peer << " failed: " << fault.status << " " << fault.reason
                << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : "") << std::endl;
        closeWebsocket(c, fault);
    }

    void closeWebsocket(Conn& c, const WsFrames::Fault& fault)
    {
        Websocket& ws = *c.ws;
        // The checks of checkWebsocket end here.
        c.deadline = 0;
        // For the server the client has ended: it hears no more of it.
        endClient(c);
        c.discard = true;
        ws.close = WsFrames::closeFrame(fault);
        ws.phase = Websocket::Phase::FAILING;
        if (ws.fromServer.atEnd())
            sayClose(c);
    }

    // The rule on clients behind, where the server cannot see it: the
    // server pings a client only between its frames, and counts only what
    // it could not yet write to its connection as waiting. A client that
    // stops inside a frame, or has left what the server sent it untaken for
    // longer than a message may wait, is dropped here as the server drops
    // one that answers no ping or is behind in its queue.
    void checkWebsocket(Conn& c, uint64_t now)
    {
        Websocket& ws = *c.ws;
        // The server has ended the websocket (and judged the client itself
        // when it dropped it): what is left goes out as it can.
        if (c.upEnded || ws.fromServer.closing()) {
            ws.sent.clear();
            return;
        }
        if (ws.fromClient.inPayload() && now - ws.lastWordMs >= WSServer::SILENT_MS) {
            dropBehind(c, "too far behind (stalled inside a frame, nothing for " +
                              std::to_string(now - ws.lastWordMs) + " ms)", now);
            return;
        }
        // Bytes the client's side has not acknowledged yet (sent or not).
        int inSocket = 0;
        if (ioctl(c.client, SIOCOUTQ, &inSocket) != 0 || inSocket < 0)
            inSocket = 0;
        const uint64_t taken = c.clientWritten - std::min<uint64_t>(c.clientWritten, uint64_t(inSocket));
        while (!ws.sent.empty() && ws.sent.front().end <= taken) {
            ws.framesTaken = ws.sent.front().frames;
            ws.sent.pop_front();
        }
        if (!ws.sent.empty() && now - ws.sent.front().lastMs > WSClient::maxLagMs()) {
            const uint64_t bytes = c.clientWritten + (c.toClient.size() - c.toClientAt) - taken;
            dropBehind(c, "too far behind (" + std::to_string(ws.fromServer.ended() - ws.framesTaken) +
                              " messages, " + std::to_string(bytes) + " bytes, " +
                              std::to_string(now - ws.sent.front().lastMs) + " ms)", now);
            return;
        }
        armWebsocket(c);
    }

    // When checkWebsocket has something to look at next.
    void armWebsocket(Conn& c)
    {
        const Websocket& ws = *c.ws;
        uint64_t next = ws.fromClient.inPayload() ? ws.lastWordMs + WSServer::SILENT_MS : 0;
        if (!ws.sent.empty()) {
            const uint64_t lagged = ws.sent.front().lastMs + WSClient::maxLagMs() + 1;
            next = next == 0 ? lagged : std::min(next, lagged);
        }
        // One deadline at a time: a later one is set when the earlier comes.
        if (next != 0 && (c.deadline == 0 || next < c.deadline))
            setDeadline(c, next);
    }

    // What the server sent is on its way to the client.
    void noteSent(Conn& c)
    {
        Websocket& ws = *c.ws;
        const uint64_t now = nowMs();
        const uint64_t end = c.clientWritten + (c.toClient.size() - c.toClientAt);
        if (!ws.sent.empty() && now - ws.sent.back().firstMs < SENT_RECORD_MS) {
            // Its bytes are counted as sent at the record's last: a wait is
            // never judged longer than it was.
            ws.sent.back().end = end;
            ws.sent.back().frames = ws.fromServer.ended();
            ws.sent.back().lastMs = now;
        } else {
            ws.sent.push_back({end, ws.fromServer.ended(), now, now});
        }
        armWebsocket(c);
    }

    // Logged as the server logs its own drops; the client is told why (1008,
    // as the server tells it), after the server's frame in progress, and the
    // server hears the end of the client, which releases it. The connection
    // ends once the close frame has gone, or, when the client does not take
    // it, after as long as a silent client is given.
    void dropBehind(Conn& c, const std::string& why, uint64_t now)
    {
        Log << "WSServer: client " << c.peer << " dropped, " << why << std::endl;
        c.ws->sent.clear();
        closeWebsocket(c, WsFrames::Fault{1008, "too far behind"});
        setDeadline(c, now + WSServer::SILENT_MS);
        flushToUp(c);
        flushToClient(c);
    }

    void sayClose(Conn& c)
    {
        c.toClient += c.ws->close;
        c.ws->phase = Websocket::Phase::FAILED;
    }

    // The server's bytes on a connection that is, or may become, a
    // websocket.
    void fromServer(Conn& c, const char* data, size_t n)
    {
        Websocket& ws = *c.ws;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
        switch (ws.phase) {
        case Websocket::Phase::HANDSHAKE:
            handshakeReply(c, data, n);
            return;
        case Websocket::Phase::OPEN:
            ws.fromServer.read(bytes, n, false);
            c.toClient.append(data, n);
            noteSent(c);
            return;
        case Websocket::Phase::FAILING:
            c.toClient.append(data, ws.fromServer.read(bytes, n, true));
            if (ws.fromServer.atEnd())
                sayClose(c);
            return;
        case Websocket::Phase::FAILED:
            // Nothing follows a close frame.
            return;
        }
    }

    void handshakeReply(Conn& c, const char* data, size_t n)
    {
        Websocket& ws = *c.ws;
        const size_t had = ws.head.size();
        ws.head.append(data, std::min(n, MAX_HEADER_BLOCK - had));
        const size_t end = ws.head.find("\r\n\r\n", had < 3 ? 0 : had - 3);
        if (end == std::string::npos && ws.head.size() < MAX_HEADER_BLOCK) {
            c.toClient.append(data, n);
            return;
        }
        const size_t inHead = end == std::string::npos ? n : end + 4 - had;
        c.toClient.append(data, inHead);
        if (end == std::string::npos || ws.head.compare(0, sizeof SWITCHING - 1, SWITCHING) != 0) {
            c.ws.reset();
            dropRestOfRequest(c);
            c.toClient.append(data + inHead, n - inHead);
            return;
        }
        ws.phase = Websocket::Phase::OPEN;
        std::string().swap(ws.head);
        fromServer(c, data + inHead, n - inHead);
        std::string held;
        held.swap(ws.held);
        if (!held.empty())
            fromClient(c, held.data(), held.size());
    }

    void expire(uint64_t now)
    {
        std::vector<uint64_t> changed;
        while (!due.empty() && due.top().first <= now) {
            const Due d = due.top();
            due.pop();
            auto it = conns.find(d.second);
            if (it == conns.end() || it->second->deadline != d.first)
                continue;
            Conn& c = *it->second;
            if (c.state == State::Lingering) {
                drop(c.id);
            } else if (c.state == State::Waiting && !c.framing->headersDone) {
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
                changed.push_back(c.id);
                becomeReady(c);
            } else if (c.state == State::Relaying && c.ws) {
                c.deadline = 0;
                if (c.ws->phase != Websocket::Phase::OPEN) {
                    // Dropped, and its close frame not taken.
                    drop(c.id);
                    continue;
                }
                changed.push_back(c.id);
                checkWebsocket(c, now);
            }
        }
        for (uint64_t id : changed)
            rewatch(id);
    }

    int waitMs(uint64_t now)
    {
        while (!due.empty()) {
            auto it = conns.find(due.top().second);
            if (it != conns.end() && it->second->deadline == due.top().first)
                break;
            due.pop();
        }
        uint64_t at = due.empty() ? 0 : due.top().first;
        const uint64_t resume = resumeTime(now);
        if (resume != 0 && (at == 0 || resume < at))
            at = resume;
        if (at == 0)
            return -1;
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
        rewatch(id);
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
    impl.limits = limitsFromDescriptors();
    Log << "WebServer: the front holds up to " << impl.limits.clients << " connections, "
        << impl.limits.waiting << " of them still sending their request, and hands up to " << impl.limits.inFlight
        << " requests at once to the server (" << impl.limits.descriptors << " file descriptors allowed)"
        << std::endl;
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
        const uint64_t now = nowMs();
        impl.expire(now);
        impl.pump();
        impl.resumeAccepting(now);
    }
}

std::string WebFront::clientOf(const mg_connection* conn)
{
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri)
        return "?";
    Peer peer;
    if (relayedPeer(*ri, peer))
        return peer.address;
    return std::string(ri->remote_addr) + ":" + std::to_string(ri->remote_port);
}

bool WebFront::relayed(const mg_connection* conn)
{
    const mg_request_info* ri = mg_get_request_info(conn);
    Peer peer;
    return ri && relayedPeer(*ri, peer);
}

bool WebFront::clientConnected(const mg_connection* conn)
{
    const mg_request_info* ri = mg_get_request_info(conn);
    Peer peer;
    return ri && relayedPeer(*ri, peer) && !peer.ended;
}

size_t WebFront::waitingCount() { return s_waiting.load(); }

size_t WebFront::readyCount() { return s_ready.load(); }

size_t WebFront::inFlightCount() { return s_inFlight.load(); }

uint64_t WebFront::handedCount() { return s_handed.load(); }
