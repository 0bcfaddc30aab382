/*
 * Runs a client session of OPC UA over a non-blocking TCP socket, without message security and
 * with an anonymous login. A link is built in a fixed order: socket, hello, secure channel,
 * session, activation; the other requests are refused until all of it has succeeded. Requests go
 * out as single chunks, and a synchronous call reads messages until the one with its request id
 * arrives, setting publish replies aside. runIterate must be called regularly: it handles those
 * replies and new ones, renews the channel, keeps publish requests outstanding and runs the data
 * callbacks on the caller's thread. Errors of the link itself end in lose(), which clears the
 * connection's state before it reports the closure.
 */
#include "protocols/opcua/UaClient.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace opcua {

namespace {

// Binary encoding ids of the services used.
enum : uint32_t {
    ANONYMOUS_IDENTITY_TOKEN = 321,
    SERVICE_FAULT = 397,
    OPEN_CHANNEL_REQUEST = 446,
    OPEN_CHANNEL_RESPONSE = 449,
    CLOSE_CHANNEL_REQUEST = 452,
    CREATE_SESSION_REQUEST = 461,
    CREATE_SESSION_RESPONSE = 464,
    ACTIVATE_SESSION_REQUEST = 467,
    ACTIVATE_SESSION_RESPONSE = 470,
    CLOSE_SESSION_REQUEST = 473,
    CLOSE_SESSION_RESPONSE = 476,
    READ_REQUEST = 631,
    READ_RESPONSE = 634,
    CREATE_MONITORED_ITEMS_REQUEST = 751,
    CREATE_MONITORED_ITEMS_RESPONSE = 754,
    CREATE_SUBSCRIPTION_REQUEST = 787,
    CREATE_SUBSCRIPTION_RESPONSE = 790,
    DATA_CHANGE_NOTIFICATION = 811,
    STATUS_CHANGE_NOTIFICATION = 820,
    PUBLISH_REQUEST = 826,
    PUBLISH_RESPONSE = 829,
};

// Each value has the top bit set, so isBad() holds for it and lose() stores it unchanged.
enum : StatusCode {
    BAD_DECODING_ERROR = 0x80070000,
    BAD_UNKNOWN_RESPONSE = 0x80090000,
    BAD_TIMEOUT = 0x800A0000,
    BAD_IDENTITY_TOKEN_INVALID = 0x80200000,
    BAD_SUBSCRIPTION_ID_INVALID = 0x80280000,
    BAD_TOO_MANY_PUBLISH_REQUESTS = 0x80780000,
    BAD_NO_SUBSCRIPTION = 0x80790000,
    BAD_TCP_MESSAGE_TYPE_INVALID = 0x807E0000,
    BAD_TCP_MESSAGE_TOO_LARGE = 0x80800000,
    BAD_TCP_INTERNAL_ERROR = 0x80820000,
    BAD_TCP_ENDPOINT_URL_INVALID = 0x80830000,
    BAD_REQUEST_TIMEOUT = 0x80850000,
    BAD_SECURE_CHANNEL_ID_INVALID = 0x80220000,
    BAD_NOT_CONNECTED = 0x808A0000,
    BAD_CONNECTION_REJECTED = 0x80AC0000,
    BAD_CONNECTION_CLOSED = 0x80AE0000,
    BAD_REQUEST_TOO_LARGE = 0x80B80000,
    BAD_NO_DATA = 0x809B0000,
};

constexpr const char* POLICY_NONE = "http://opcfoundation.org/UA/SecurityPolicy#None";
// Three type letters, one chunk letter and a 32-bit size that counts these eight bytes too.
constexpr size_t HEADER_SIZE = 8;
constexpr size_t MAX_URL_LENGTH = 4096;
// Caps how many unfinished messages a server can make the client hold at once; receive() gives up
// the link's stream beyond it.
constexpr size_t MAX_PARTIAL_MESSAGES = 8;
constexpr size_t MAX_KEPT_REPLIES = 64;
constexpr uint32_t ATTRIBUTE_DISPLAY_NAME = 4;
constexpr uint32_t ATTRIBUTE_VALUE = 13;

// Gives poll() its time-out. A passed deadline gives 0, which polls without waiting, where a
// negative number would wait forever. The upper bound of one hour keeps the cast to int in range.
int msLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : int(std::min<long long>(left.count(), 3600000));
}

// Compares exactly three bytes, since the type in a chunk or a Message is not read as a terminated
// string.
bool isType(const char* t, const char* want) { return std::memcmp(t, want, 3) == 0; }

} // namespace

Client::Client() = default;

Client::~Client()
{
    // The owner is letting go: nothing is reported to it any more.
    m_config.stateCallback = nullptr;
    disconnect();
    closeSocket();
}

// The callback runs synchronously inside the method that changed the state, so callers update the
// members first and must expect the callback to call back into the client.
void Client::notify(SessionState state, StatusCode status)
{
    if (m_config.stateCallback)
        m_config.stateCallback(this, state, status);
}

// Drops everything that belongs to one connection along with the socket: unread bytes, half-built
// messages, replies set aside and the ids of open publish requests. Left behind, they would be
// mixed into the stream of the next connection. Calling it with no socket open only clears the
// containers.
void Client::closeSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_rx.clear();
    m_partial.clear();
    m_later.clear();
    m_publishIds.clear();
}

// The one way a working link ends on an error. Subscriptions and items are forgotten, so an owner
// has to create them again after the next connect(). A status that is not bad is replaced, so
// m_lostStatus is a bad code after this.
void Client::lose(StatusCode status)
{
    // Taken before closeSocket() resets m_fd. It makes a second lose() on a link already closed
    // silent, as happens when waitReply() has dropped the link and its caller then does so too.
    bool was = m_connected || m_fd >= 0;
    closeSocket();
    m_connected = false;
    m_lostStatus = isBad(status) ? status : BAD_CONNECTION_CLOSED;
    m_subscriptions.clear();
    m_items.clear();
    // Comes last so that the callback finds a client that is already closed and empty.
    if (was)
        notify(SessionState::Closed, m_lostStatus);
}

// Each step runs only if the one before it gave GOOD, since it uses what that step obtained: the
// buffer size, the channel and token ids, the authentication token, the policy id. A link still
// open is dropped first, without close messages.
StatusCode Client::connect(const std::string& url)
{
    closeSocket();
    m_connected = false;
    // Channel id 0 asks for a new channel in the first open request, and the sequence restarts so
    // that the first chunk carries 1. The request id is not reset and goes on counting.
    m_channelId = m_tokenId = m_sequence = 0;
    m_authToken = NodeId();
    m_subscriptions.clear();
    m_items.clear();
    m_acks.clear();
    StatusCode st = openSocket(url);
    if (st == GOOD)
        st = hello(url);
    if (st == GOOD)
        st = openChannel(false);
    std::string policyId;
    if (st == GOOD)
        st = createSession(url, policyId);
    if (st == GOOD)
        st = activateSession(policyId);
    if (st != GOOD) {
        closeSocket();
        m_lostStatus = st;
        notify(SessionState::Closed, st);
        return st;
    }
    // Set before the report, so that the callback can already read or subscribe.
    m_connected = true;
    m_lostStatus = GOOD;
    notify(SessionState::Activated, GOOD);
    return GOOD;
}

StatusCode Client::openSocket(const std::string& url)
{
    static const std::string scheme = "opc.tcp://";
    if (url.size() > MAX_URL_LENGTH || url.compare(0, scheme.size(), scheme) != 0)
        return BAD_TCP_ENDPOINT_URL_INVALID;
    std::string rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find('/'));
    std::string host;
    std::string port = "4840";
    // An IPv6 address needs its brackets, because its own colons would otherwise be taken for the
    // port separator: "[::1]:4841" gives "::1" and "4841".
    if (!rest.empty() && rest[0] == '[') {
        size_t end = rest.find(']');
        if (end == std::string::npos)
            return BAD_TCP_ENDPOINT_URL_INVALID;
        host = rest.substr(1, end - 1);
        if (end + 1 < rest.size() && rest[end + 1] == ':')
            port = rest.substr(end + 2);
    } else {
        size_t colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    // Only digits pass, so a service name is refused here and never reaches the resolver. "plc:"
    // is refused as well, for its empty port.
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        return BAD_TCP_ENDPOINT_URL_INVALID;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
        return BAD_TCP_ENDPOINT_URL_INVALID;
    StatusCode st = BAD_CONNECTION_REJECTED;
    // One deadline is shared by all addresses; an address that uses it up leaves the later ones
    // only an immediate check.
    auto deadline = Clock::now() + std::chrono::milliseconds(m_config.timeoutMs);
    for (addrinfo* a = res; a && m_fd < 0; a = a->ai_next) {
        // Non-blocking from the start: the connect below is timed by poll(), and sendAll() and
        // readChunk() rely on EAGAIN instead of blocking.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            r = poll(&p, 1, msLeft(deadline));
            if (r == 0) {
                st = BAD_TIMEOUT;
                ::close(fd);
                continue;
            }
            // The socket also turns writable when the attempt has failed, so only SO_ERROR tells
            // whether the connection stands.
            int err = 0;
            socklen_t len = sizeof err;
            r = (r > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
        }
        if (r == 0)
            m_fd = fd;
        else
            ::close(fd);
    }
    freeaddrinfo(res);
    return m_fd >= 0 ? GOOD : st;
}

// Exchanges buffer limits before any channel exists. The message has no channel id, sequence or
// request id, which is why it is built here and not by sendChunk().
StatusCode Client::hello(const std::string& url)
{
    Writer w;
    // The three type letters and the final-chunk letter. The std::string makes the loop see four
    // characters; a bare literal would add its terminating zero.
    for (char c : std::string("HELF"))
        w.u8(uint8_t(c));
    // Holds the place of the total size, which is written at offset 4 once the length is known.
    w.u32(0);
    w.u32(0); // protocol version
    w.u32(RECEIVE_BUFFER_SIZE);
    w.u32(RECEIVE_BUFFER_SIZE);
    w.u32(MAX_MESSAGE_SIZE);
    w.u32(MAX_CHUNK_COUNT);
    w.bytes(url);
    w.put32At(4, uint32_t(w.size()));
    StatusCode st = sendAll(w.buf());
    if (st != GOOD)
        return st;
    Message msg;
    st = receive(msg, int(m_config.timeoutMs));
    if (st != GOOD)
        return st;
    if (!isType(msg.type, "ACK"))
        return BAD_TCP_MESSAGE_TYPE_INVALID;
    Reader r(msg.body.data(), msg.body.size());
    r.u32(); // protocol version
    uint32_t serverReceive = r.u32();
    uint32_t serverSend = r.u32();
    // A server that may send chunks larger than RECEIVE_BUFFER_SIZE is refused now, since
    // readChunk() would reject such a chunk later and end the link.
    if (!r.ok() || serverReceive < MIN_SEND_BUFFER_SIZE || serverSend > RECEIVE_BUFFER_SIZE)
        return BAD_TCP_INTERNAL_ERROR;
    // From here on sendChunk() refuses any chunk larger than this.
    m_sendBufferSize = std::min(serverReceive, RECEIVE_BUFFER_SIZE);
    return GOOD;
}

// Frames one request as a single final chunk: header, channel id, security header, sequence
// number, request id, body. For "MSG" the security header is the 4-byte token id, so the body
// starts at 8 + 4 + 4 + 4 + 4 = 24. A request is never split, so one that exceeds the server's
// buffer is refused before a byte is sent.
StatusCode Client::sendChunk(const char* type, uint32_t channelId, const std::vector<uint8_t>& securityHeader,
                             uint32_t requestId, const std::vector<uint8_t>& body)
{
    if (m_fd < 0)
        return BAD_NOT_CONNECTED;
    Writer w;
    w.u8(uint8_t(type[0]));
    w.u8(uint8_t(type[1]));
    w.u8(uint8_t(type[2]));
    w.u8('F');
    w.u32(0);
    w.u32(channelId);
    w.raw(securityHeader);
    w.u32(++m_sequence);
    w.u32(requestId);
    w.raw(body);
    if (w.size() > m_sendBufferSize)
        return BAD_REQUEST_TOO_LARGE;
    w.put32At(4, uint32_t(w.size()));
    return sendAll(w.buf());
}

// Sends the whole buffer or fails; the deadline covers all of it, not each piece. After a failure
// part of a chunk may already be on the wire, so the connection cannot be used for another
// message.
StatusCode Client::sendAll(const std::vector<uint8_t>& bytes)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(m_config.timeoutMs);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, msLeft(deadline)) <= 0)
                return BAD_TIMEOUT;
            continue;
        }
        if (n <= 0)
            return BAD_CONNECTION_CLOSED;
        sent += size_t(n);
    }
    return GOOD;
}

// Wraps an encoded body for the current channel and token. The id it hands back is what ties the
// reply to the request, in waitReply() or through m_publishIds.
StatusCode Client::sendRequest(Writer& body, uint32_t& requestId)
{
    requestId = ++m_requestId;
    Writer token;
    token.u32(m_tokenId);
    return sendChunk("MSG", m_channelId, token.buf(), requestId, body.buf());
}

// Issues the channel or renews it. Both use the same request, but a renewal must come back with
// the same channel id and only replaces the token, so the session goes on undisturbed.
StatusCode Client::openChannel(bool renew)
{
    Writer body;
    body.typeId(OPEN_CHANNEL_REQUEST);
    body.requestHeader(NodeId(), ++m_requestHandle, m_config.timeoutMs);
    body.u32(0);              // protocol version
    body.u32(renew ? 1 : 0);  // issue or renew
    body.u32(1);              // security mode None
    body.bytes(std::string());
    body.u32(m_config.secureChannelLifetimeMs);
    Writer sec;
    sec.bytes(POLICY_NONE);
    sec.nullBytes();
    sec.nullBytes();
    uint32_t requestId = ++m_requestId;
    StatusCode st = sendChunk("OPN", m_channelId, sec.buf(), requestId, body.buf());
    if (st != GOOD)
        return st;
    std::vector<uint8_t> reply;
    st = waitReply(requestId, OPEN_CHANNEL_RESPONSE, reply);
    if (st != GOOD)
        return st;
    // waitReply() has already checked the type and the service result; both are read again only to
    // step over them.
    Reader r(reply.data(), reply.size());
    r.nodeId();
    r.responseHeader();
    r.u32(); // server protocol version
    uint32_t channelId = r.u32();
    uint32_t tokenId = r.u32();
    r.u64();
    uint32_t lifetime = r.u32();
    r.skipBytes();
    if (!r.ok())
        return BAD_DECODING_ERROR;
    if (renew && channelId != m_channelId)
        return BAD_SECURE_CHANNEL_ID_INVALID;
    m_channelId = channelId;
    m_tokenId = tokenId;
    // A server that grants 0 is taken to have accepted the requested lifetime; otherwise the
    // renewal would fall due almost at once. With 3600000 granted, the renewal is due after
    // 2700000 ms; the product is formed in 64 bits because three times a large lifetime does not
    // fit in 32.
    if (lifetime == 0)
        lifetime = m_config.secureChannelLifetimeMs;
    // Renewed at three quarters of the granted lifetime (never more often
    // than every 100 ms, whatever a server grants).
    m_renewAt = Clock::now() + std::chrono::milliseconds(std::max<uint64_t>(uint64_t(lifetime) * 3 / 4, 100));
    return GOOD;
}

// Creates the session and searches the endpoints in the reply for the first anonymous token policy
// offered without security. Its id goes to activateSession(). Without such a policy the login
// cannot work, so connecting stops here.
StatusCode Client::createSession(const std::string& url, std::string& policyId)
{
    Writer body;
    body.typeId(CREATE_SESSION_REQUEST);
    body.requestHeader(NodeId(), ++m_requestHandle, m_config.timeoutMs);
    body.bytes("urn:corvane:opcua:client");
    body.bytes("urn:corvane");
    body.u8(0x02);
    body.bytes("Corvane");
    body.u32(1); // client application
    body.nullBytes();
    body.nullBytes();
    body.i32(-1);
    body.nullBytes(); // server URI
    body.bytes(url);
    body.bytes("Corvane session");
    std::string nonce(32, '\0');
    std::random_device rd;
    for (char& c : nonce)
        c = char(rd());
    body.bytes(nonce);
    body.nullBytes(); // certificate
    body.f64(SESSION_TIMEOUT_MS);
    body.u32(MAX_MESSAGE_SIZE);
    std::vector<uint8_t> reply;
    StatusCode st = call(body, CREATE_SESSION_RESPONSE, reply);
    if (st != GOOD)
        return st;
    Reader r(reply.data(), reply.size());
    r.nodeId();
    r.responseHeader();
    r.nodeId(); // session id
    // Sent in the header of each later session request; the server recognises the session by it.
    m_authToken = r.nodeId();
    r.f64();
    r.skipBytes(); // nonce
    r.skipBytes(); // certificate
    bool found = false;
    // Every endpoint must be walked field by field, even after a match, because the fields have
    // variable length and the final ok() covers the whole list. The argument is a lower bound on
    // an element's size, so an absurd count fails before the loop starts.
    uint32_t endpoints = r.arrayCount(16);
    for (uint32_t e = 0; e < endpoints && r.ok(); ++e) {
        r.skipBytes(); // endpoint URL
        r.skipBytes(); // application URI
        r.skipBytes(); // product URI
        r.localizedText();
        r.u32();
        r.skipBytes();
        r.skipBytes();
        uint32_t urls = r.arrayCount(4);
        for (uint32_t k = 0; k < urls && r.ok(); ++k)
            r.skipBytes();
        r.skipBytes(); // certificate
        uint32_t mode = r.u32();
        std::string policy = r.bytes();
        uint32_t tokens = r.arrayCount(20);
        for (uint32_t k = 0; k < tokens && r.ok(); ++k) {
            std::string id = r.bytes();
            uint32_t tokenType = r.u32();
            r.skipBytes();
            r.skipBytes();
            r.skipBytes();
            // The flag is kept apart from policyId because an empty id is a legal match. Mode 1 is
            // the same "None" that openChannel() asks for.
            if (!found && mode == 1 && policy == POLICY_NONE && tokenType == 0) {
                policyId = id;
                found = true;
            }
        }
        r.skipBytes(); // transport profile
        r.u8();
    }
    if (!r.ok())
        return BAD_DECODING_ERROR;
    return found ? GOOD : BAD_IDENTITY_TOKEN_INVALID;
}

// Logs in with the policy id found by createSession(); until this succeeds connect() does not mark
// the client connected.
StatusCode Client::activateSession(const std::string& policyId)
{
    Writer body;
    body.typeId(ACTIVATE_SESSION_REQUEST);
    body.requestHeader(m_authToken, ++m_requestHandle, m_config.timeoutMs);
    body.nullBytes(); // signature algorithm
    body.nullBytes(); // signature
    body.i32(-1);     // software certificates
    body.i32(-1);     // locales
    // The identity is an extension object: type id, a byte saying that a binary body follows, then
    // the body with its length. The body is itself a length-prefixed string, hence the two layers:
    // "anon" gives an inner body of 8 bytes and 12 bytes with the outer length.
    body.typeId(ANONYMOUS_IDENTITY_TOKEN);
    body.u8(1);
    Writer token;
    token.bytes(policyId);
    body.bytes(std::string(token.buf().begin(), token.buf().end()));
    body.nullBytes();
    body.nullBytes();
    std::vector<uint8_t> reply;
    return call(body, ACTIVATE_SESSION_RESPONSE, reply);
}

// One synchronous request and its reply. A failed send drops the link, since a chunk may be half
// written; a reply that does not come in time leaves it up, and the caller may try again.
StatusCode Client::call(Writer& body, uint32_t responseType, std::vector<uint8_t>& response)
{
    if (m_fd < 0)
        return m_lostStatus != GOOD ? m_lostStatus : BAD_NOT_CONNECTED;
    uint32_t requestId;
    StatusCode st = sendRequest(body, requestId);
    if (st != GOOD) {
        lose(st);
        return st;
    }
    return waitReply(requestId, responseType, response);
}

// Reads messages until the wanted one arrives or the time-out passes. Only errors of the stream
// drop the link; a fault or a bad service result concerns this request alone and is just returned.
// On GOOD, `response` holds the entire body, type id and response header included.
StatusCode Client::waitReply(uint32_t requestId, uint32_t responseType, std::vector<uint8_t>& response)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(m_config.timeoutMs);
    for (;;) {
        Message msg;
        StatusCode st = receive(msg, msLeft(deadline));
        if (st == BAD_TIMEOUT)
            return st;
        if (st != GOOD) {
            lose(st);
            return st;
        }
        // Publish replies are kept and not handled here, so no data callback runs in the middle of
        // a synchronous call.
        if (msg.requestId != requestId) {
            // A publish reply (or the late reply of a request given up on):
            // runIterate handles the former.
            if (m_publishIds.count(msg.requestId) && m_later.size() < MAX_KEPT_REPLIES)
                m_later.push_back(std::move(msg));
            continue;
        }
        if (isType(msg.type, "ABT")) {
            Reader r(msg.body.data(), msg.body.size());
            StatusCode err = r.u32();
            return isBad(err) ? err : BAD_UNKNOWN_RESPONSE;
        }
        Reader r(msg.body.data(), msg.body.size());
        NodeId type = r.nodeId();
        StatusCode result = r.responseHeader();
        if (!r.ok() || type.isString)
            return BAD_DECODING_ERROR;
        // A fault is a failure even when its header claims a good result.
        if (type.num == SERVICE_FAULT || isBad(result))
            return isBad(result) ? result : BAD_UNKNOWN_RESPONSE;
        if (type.num != responseType)
            return BAD_UNKNOWN_RESPONSE;
        response = std::move(msg.body);
        return GOOD;
    }
}

// Cuts one chunk off the byte stream. Bytes stay in m_rx between calls: a time-out in the middle
// of a chunk loses nothing, and if 100 bytes arrive with a first chunk of 60, the other 40 wait
// for the next call.
StatusCode Client::readChunk(std::vector<uint8_t>& chunk, Clock::time_point deadline)
{
    auto fill = [&]() -> StatusCode {
        if (m_fd < 0)
            return BAD_NOT_CONNECTED;
        pollfd p{m_fd, POLLIN, 0};
        int r = poll(&p, 1, msLeft(deadline));
        if (r == 0)
            return BAD_TIMEOUT;
        // An interrupted wait counts as a time-out, not as a broken connection.
        if (r < 0)
            return errno == EINTR ? BAD_TIMEOUT : BAD_CONNECTION_CLOSED;
        uint8_t buf[16384];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return GOOD;
        // A return of 0 means that the server closed its side.
        if (n <= 0)
            return BAD_CONNECTION_CLOSED;
        m_rx.insert(m_rx.end(), buf, buf + n);
        return GOOD;
    };
    while (m_rx.size() < HEADER_SIZE) {
        StatusCode st = fill();
        if (st != GOOD)
            return st;
    }
    Reader h(m_rx.data(), HEADER_SIZE);
    h.skip(4);
    uint32_t size = h.u32();
    // Checked before waiting for the rest. A size below the header's own would make the later
    // subtraction of HEADER_SIZE wrap, and a huge one would let m_rx grow without limit.
    if (size < HEADER_SIZE || size > RECEIVE_BUFFER_SIZE)
        return BAD_TCP_MESSAGE_TOO_LARGE;
    while (m_rx.size() < size) {
        StatusCode st = fill();
        if (st != GOOD)
            return st;
    }
    chunk.assign(m_rx.begin(), m_rx.begin() + size);
    m_rx.erase(m_rx.begin(), m_rx.begin() + size);
    return GOOD;
}

// Returns one whole message, joining its chunks by request id, since chunks of different replies
// may be interleaved. On a time-out the chunks gathered so far stay in m_partial and a later call
// continues them. Any other error means that the stream can no longer be followed, and callers
// drop the link.
StatusCode Client::receive(Message& out, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::vector<uint8_t> chunk;
        StatusCode st = readChunk(chunk, deadline);
        if (st != GOOD)
            return st;
        const char* type = reinterpret_cast<const char*>(chunk.data());
        char chunkType = type[3];
        Reader r(chunk.data() + HEADER_SIZE, chunk.size() - HEADER_SIZE);
        std::memcpy(out.type, type, 3);
        if (isType(type, "ACK")) {
            if (chunkType != 'F')
                return BAD_TCP_MESSAGE_TYPE_INVALID;
            out.body.assign(chunk.begin() + HEADER_SIZE, chunk.end());
            return GOOD;
        }
        if (isType(type, "ERR")) {
            StatusCode err = r.u32();
            return isBad(err) ? err : BAD_TCP_INTERNAL_ERROR;
        }
        bool open = isType(type, "OPN");
        if (!open && !isType(type, "MSG") && !isType(type, "CLO"))
            return BAD_TCP_MESSAGE_TYPE_INVALID;
        uint32_t channelId = r.u32();
        // An open reply carries the policy and two byte strings where other messages carry a token
        // id. Its channel id is not compared here, because the first reply is what assigns it;
        // openChannel() compares it on a renewal.
        if (open) {
            std::string policy = r.bytes();
            r.skipBytes();
            r.skipBytes();
            if (r.ok() && policy != POLICY_NONE)
                return BAD_TCP_MESSAGE_TYPE_INVALID;
        } else {
            r.u32(); // token
            if (channelId != m_channelId)
                return BAD_SECURE_CHANNEL_ID_INVALID;
        }
        r.u32(); // sequence number
        uint32_t requestId = r.u32();
        if (!r.ok())
            return BAD_DECODING_ERROR;
        if (isType(type, "CLO"))
            return BAD_CONNECTION_CLOSED;
        // pos() counts from behind the header. For "MSG" the four 32-bit fields make it 16, so the
        // payload starts at byte 24.
        const uint8_t* payload = chunk.data() + HEADER_SIZE + r.pos();
        size_t payloadSize = r.left();
        if (chunkType == 'A') {
            // The server gave up this reply: its error stands for it.
            m_partial.erase(requestId);
            out.requestId = requestId;
            // A type of the client's own, by which waitReply() and handleAsync() recognise an
            // aborted reply.
            std::memcpy(out.type, "ABT", 3);
            out.body.assign(payload, payload + payloadSize);
            return GOOD;
        }
        if (chunkType != 'F' && chunkType != 'C')
            return BAD_TCP_MESSAGE_TYPE_INVALID;
        auto it = m_partial.find(requestId);
        if (it == m_partial.end()) {
            // The common case, a message in one chunk, bypasses m_partial.
            if (chunkType == 'F') {
                out.requestId = requestId;
                out.body.assign(payload, payload + payloadSize);
                return GOOD;
            }
            if (m_partial.size() >= MAX_PARTIAL_MESSAGES)
                return BAD_TCP_MESSAGE_TOO_LARGE;
            it = m_partial.emplace(requestId, std::make_pair(0u, std::vector<uint8_t>())).first;
        }
        std::vector<uint8_t>& whole = it->second.second;
        // Both limits apply to the joined message: many small chunks are stopped by the count,
        // large ones by the total size, before the payload is copied.
        if (whole.size() + payloadSize > MAX_MESSAGE_SIZE || ++it->second.first > MAX_CHUNK_COUNT)
            return BAD_TCP_MESSAGE_TOO_LARGE;
        whole.insert(whole.end(), payload, payload + payloadSize);
        if (chunkType == 'F') {
            out.requestId = requestId;
            out.body = std::move(whole);
            m_partial.erase(it);
            return GOOD;
        }
    }
}

// Does the work that is due by time or by count: channel renewal, the keep-alive check and the
// refill of publish requests. The renewal comes first, so that the publish requests go out under
// the new token.
StatusCode Client::maintain()
{
    if (!m_connected)
        return m_lostStatus;
    if (Clock::now() >= m_renewAt) {
        StatusCode st = openChannel(true);
        if (st != GOOD) {
            lose(st);
            return st;
        }
    }
    // Without a subscription there is nothing to publish and no keep-alive to expect.
    if (!m_subscriptions.empty()) {
        if (Clock::now() - m_lastPublishReply > m_keepAliveLimit) {
            // The server owed a keep-alive long ago.
            lose(BAD_TIMEOUT);
            return BAD_TIMEOUT;
        }
        while (m_connected && m_publishIds.size() < OUTSTANDING_PUBLISH) {
            StatusCode st = sendPublish();
            if (st != GOOD)
                return st;
        }
    }
    return m_connected ? GOOD : m_lostStatus;
}

// Queues one publish request for the server to answer when it has data or a keep-alive. It also
// carries the acknowledgements gathered since the last one.
StatusCode Client::sendPublish()
{
    Writer body;
    body.typeId(PUBLISH_REQUEST);
    // No time-out hint: the server holds the request until it has something.
    body.requestHeader(m_authToken, ++m_requestHandle, 0);
    body.i32(int32_t(m_acks.size()));
    for (const auto& a : m_acks) {
        body.u32(a.first);
        body.u32(a.second);
    }
    uint32_t requestId;
    StatusCode st = sendRequest(body, requestId);
    if (st != GOOD) {
        lose(st);
        return st;
    }
    // Cleared only after the send, and the id is recorded so that the reply is recognised
    // whichever method happens to receive it.
    m_acks.clear();
    m_publishIds[requestId] = 1;
    return GOOD;
}

// One turn of the client's loop: upkeep, then replies set aside by synchronous calls, then what
// the socket brings. It returns early once messages have been handled, and a quiet period is GOOD,
// not an error.
StatusCode Client::runIterate(uint32_t timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    StatusCode st = maintain();
    while (st == GOOD && !m_later.empty()) {
        // Moved out and removed before it is handled, because a callback or an error can close the
        // link and clear m_later.
        Message msg = std::move(m_later.front());
        m_later.pop_front();
        handleAsync(msg);
        st = m_connected ? GOOD : m_lostStatus;
    }
    bool first = true;
    while (st == GOOD) {
        Message msg;
        // Only the first receive waits; the later ones take what is already there, so a steady
        // flow of messages is not waited for again.
        StatusCode r = receive(msg, first ? msLeft(deadline) : 0);
        first = false;
        if (r == BAD_TIMEOUT)
            break;
        if (r != GOOD) {
            lose(r);
            return m_lostStatus;
        }
        handleAsync(msg);
        st = m_connected ? GOOD : m_lostStatus;
    }
    // Replaces the publish requests just answered and sends their acknowledgements now, not at the
    // next turn.
    if (st == GOOD)
        st = maintain();
    return st;
}

void Client::handleAsync(const Message& msg)
{
    auto it = m_publishIds.find(msg.requestId);
    if (it == m_publishIds.end())
        return; // the late reply of a request given up on
    // Erased whatever the reply holds, since maintain() counts the remaining ids to decide how
    // many requests to send.
    m_publishIds.erase(it);
    // An aborted reply does not count as a sign of life: m_lastPublishReply stays, and the
    // keep-alive limit keeps running.
    if (isType(msg.type, "ABT"))
        return;
    handlePublish(msg.body);
}

// Decodes the whole reply before it acts on any of it, so a malformed one runs no callback. A
// reply that cannot be understood, or a fault outside the few tolerated ones, costs the link.
void Client::handlePublish(const std::vector<uint8_t>& body)
{
    Reader r(body.data(), body.size());
    NodeId type = r.nodeId();
    StatusCode result = r.responseHeader();
    if (!r.ok() || type.isString) {
        lose(BAD_DECODING_ERROR);
        return;
    }
    if (type.num == SERVICE_FAULT || isBad(result)) {
        // These faults answer one request only and show that the server is alive, so the
        // keep-alive clock restarts and maintain() sends a new request.
        if (result == BAD_TOO_MANY_PUBLISH_REQUESTS || result == BAD_TIMEOUT || result == BAD_REQUEST_TIMEOUT) {
            m_lastPublishReply = Clock::now();
            return;
        }
        // Expected when no subscription is held, for instance from a request still open at the
        // server.
        if (m_subscriptions.empty() && result == BAD_NO_SUBSCRIPTION)
            return;
        lose(isBad(result) ? result : BAD_UNKNOWN_RESPONSE);
        return;
    }
    if (type.num != PUBLISH_RESPONSE) {
        lose(BAD_UNKNOWN_RESPONSE);
        return;
    }
    uint32_t subId = r.u32();
    uint32_t available = r.arrayCount(4);
    // The sequence numbers still available for resending are not used. arrayCount(4) has made sure
    // that this many 4-byte entries fit.
    r.skip(size_t(available) * 4);
    r.boolean();
    uint32_t sequence = r.u32();
    r.u64();
    uint32_t count = r.arrayCount(3);
    std::vector<std::string> dataChanges;
    StatusCode closed = GOOD;
    for (uint32_t k = 0; k < count && r.ok(); ++k) {
        std::string data;
        // Notifications of other kinds are stepped over, yet they count for the acknowledgement
        // below.
        uint32_t dataType = r.extensionObject(data);
        if (dataType == DATA_CHANGE_NOTIFICATION) {
            dataChanges.push_back(std::move(data));
        } else if (dataType == STATUS_CHANGE_NOTIFICATION) {
            Reader s(reinterpret_cast<const uint8_t*>(data.data()), data.size());
            StatusCode status = s.u32();
            closed = isBad(status) ? status : BAD_NO_SUBSCRIPTION;
        }
    }
    if (!r.ok()) {
        lose(BAD_DECODING_ERROR);
        return;
    }
    // Any well-formed reply restarts the clock, including a keep-alive with no notifications.
    m_lastPublishReply = Clock::now();
    if (closed != GOOD) {
        // The subscription is gone: the values stop, so the link counts as lost.
        lose(closed);
        return;
    }
    if (!m_subscriptions.count(subId))
        return;
    // A keep-alive brings no notification, so there is nothing to acknowledge. Queued before the
    // callbacks run, the acknowledgement leaves with the next publish request.
    if (count > 0)
        m_acks.emplace_back(subId, sequence);
    for (const std::string& data : dataChanges) {
        handleDataChange(data);
        // The callback may have disconnected the client; the remaining values then belong to a
        // link that is gone.
        if (!m_connected)
            return;
    }
}

// Reads all changes and diagnostics first and only then calls back, so a body that fails to decode
// delivers none of its values.
void Client::handleDataChange(const std::string& body)
{
    Reader r(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    // An element takes at least 5 bytes: 4 for the handle and 1 for the start of its value.
    uint32_t count = r.arrayCount(5);
    std::vector<std::pair<uint32_t, DataValue>> changes;
    for (uint32_t k = 0; k < count && r.ok(); ++k) {
        uint32_t handle = r.u32();
        DataValue dv = r.dataValue();
        changes.emplace_back(handle, std::move(dv));
    }
    uint32_t diags = r.arrayCount(1);
    for (uint32_t k = 0; k < diags && r.ok(); ++k)
        r.skipDiagnosticInfo();
    if (!r.ok()) {
        lose(BAD_DECODING_ERROR);
        return;
    }
    // The subscription's id is the one the items were made on.
    for (const auto& c : changes) {
        auto it = m_items.find(c.first);
        if (it == m_items.end() || !it->second.cb)
            continue;
        // A copy, because the callback may disconnect or reconnect, which clears m_items and would
        // leave the iterator dangling.
        MonitoredItem item = it->second;
        uint32_t subId = m_subscriptions.empty() ? 0 : m_subscriptions.begin()->first;
        item.cb(this, subId, nullptr, item.monitoredItemId, item.context, c.second);
        if (!m_connected)
            return;
    }
}

Client::SubscriptionResponse Client::createSubscription()
{
    return createSubscription(SubscriptionRequest());
}

// Creates the subscription and works out how long silence may last. It sends no publish request
// itself: maintain() starts that once m_subscriptions is filled, so values flow only while the
// owner keeps calling runIterate().
Client::SubscriptionResponse Client::createSubscription(const SubscriptionRequest& request)
{
    SubscriptionResponse out;
    if (!m_connected) {
        out.status = m_lostStatus != GOOD ? m_lostStatus : BAD_NOT_CONNECTED;
        return out;
    }
    Writer body;
    body.typeId(CREATE_SUBSCRIPTION_REQUEST);
    body.requestHeader(m_authToken, ++m_requestHandle, m_config.timeoutMs);
    body.f64(request.publishingIntervalMs);
    body.u32(request.lifetimeCount);
    body.u32(request.maxKeepAliveCount);
    body.u32(request.maxNotificationsPerPublish);
    body.boolean(request.publishingEnabled);
    body.u8(request.priority);
    std::vector<uint8_t> reply;
    out.status = call(body, CREATE_SUBSCRIPTION_RESPONSE, reply);
    if (out.status != GOOD)
        return out;
    Reader r(reply.data(), reply.size());
    r.nodeId();
    r.responseHeader();
    out.subscriptionId = r.u32();
    double interval = r.f64();
    r.u32();
    uint32_t keepAlive = r.u32();
    if (!r.ok()) {
        out.status = BAD_DECODING_ERROR;
        return out;
    }
    // Written as a negated range so that a NaN from the server also falls back to the requested
    // interval.
    if (!(interval >= 1.0 && interval <= 3600000.0))
        interval = request.publishingIntervalMs;
    // Kept between 1 and 100000, so that a granted 0 does not cancel the interval from the limit
    // below. With 500 ms, a count of 10 and a 5000 ms time-out, the limit is 500 × 10 × 1.5 + 5000
    // = 12500 ms.
    keepAlive = std::min<uint32_t>(std::max<uint32_t>(keepAlive, 1), 100000);
    // A keep-alive is due every interval × count; half as long again plus
    // the request time-out is left for it before the link counts as lost.
    double limitMs = std::min(interval * keepAlive * 1.5 + m_config.timeoutMs, 24.0 * 3600000.0);
    m_keepAliveLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(limitMs));
    // Starts the clock now; an old time from before the subscription could exceed the limit at
    // once.
    m_lastPublishReply = Clock::now();
    m_subscriptions[out.subscriptionId] = true;
    return out;
}

// Asks for one item per request. The client's own handle, not the server's item id, is what comes
// back with each value and leads to the callback. `context` is stored as a plain pointer and
// handed to the callback unchanged.
Client::MonitoredItemResponse Client::createDataChange(uint32_t subscriptionId, const NodeId& node,
                                                       DataChangeCallback cb, void* context)
{
    MonitoredItemResponse out;
    if (!m_connected) {
        out.status = m_lostStatus != GOOD ? m_lostStatus : BAD_NOT_CONNECTED;
        return out;
    }
    uint32_t handle = m_nextHandle++;
    Writer body;
    body.typeId(CREATE_MONITORED_ITEMS_REQUEST);
    body.requestHeader(m_authToken, ++m_requestHandle, m_config.timeoutMs);
    body.u32(subscriptionId);
    body.u32(2); // time stamps of source and server
    body.i32(1);
    body.nodeId(node);
    body.u32(ATTRIBUTE_VALUE);
    body.nullBytes();
    body.u16(0);
    body.nullBytes();
    body.u32(2); // reporting
    body.u32(handle);
    body.f64(250.0);
    body.emptyExtensionObject();
    body.u32(1);
    body.boolean(true);
    std::vector<uint8_t> reply;
    out.status = call(body, CREATE_MONITORED_ITEMS_RESPONSE, reply);
    if (out.status != GOOD)
        return out;
    Reader r(reply.data(), reply.size());
    r.nodeId();
    r.responseHeader();
    uint32_t n = r.arrayCount(4);
    StatusCode st = r.u32();
    out.monitoredItemId = r.u32();
    // Checked after the reads: with a count other than 1 the two values read above mean nothing.
    if (!r.ok() || n != 1) {
        out.status = BAD_DECODING_ERROR;
        return out;
    }
    // The item has a result of its own; the service can succeed while the node is refused.
    out.status = st;
    // An item with an uncertain status is kept too. A first value that arrives before this reply
    // is not lost, because waitReply() sets it aside until the handle is registered here.
    if (!isBad(st))
        m_items[handle] = MonitoredItem{out.monitoredItemId, cb, context};
    return out;
}

// Reads one attribute. Failure can show at three levels: the service, the decoding and the value's
// own status; the first bad one is returned. `out` may already be overwritten when an error comes
// back.
StatusCode Client::readAttribute(const NodeId& node, uint32_t attribute, DataValue& out)
{
    if (!m_connected)
        return m_lostStatus != GOOD ? m_lostStatus : BAD_NOT_CONNECTED;
    // Lets an owner that only reads still renew the channel in time.
    StatusCode st = maintain();
    if (st != GOOD)
        return st;
    Writer body;
    body.typeId(READ_REQUEST);
    body.requestHeader(m_authToken, ++m_requestHandle, m_config.timeoutMs);
    body.f64(0.0);
    body.u32(3); // no time stamps
    body.i32(1);
    body.nodeId(node);
    body.u32(attribute);
    body.nullBytes();
    body.u16(0);
    body.nullBytes();
    std::vector<uint8_t> reply;
    st = call(body, READ_RESPONSE, reply);
    if (st != GOOD)
        return st;
    Reader r(reply.data(), reply.size());
    r.nodeId();
    r.responseHeader();
    uint32_t n = r.arrayCount(1);
    out = r.dataValue();
    if (!r.ok() || n != 1)
        return BAD_DECODING_ERROR;
    if (isBad(out.status))
        return out.status;
    // A good status without a value is reported as an error, so GOOD promises that there is
    // something to use.
    return out.hasValue ? GOOD : BAD_NO_DATA;
}

StatusCode Client::readValue(const NodeId& node, Variant& out)
{
    DataValue dv;
    StatusCode st = readAttribute(node, ATTRIBUTE_VALUE, dv);
    // On failure `out` becomes an empty variant, so no earlier value survives in it.
    out = st == GOOD ? dv.value : Variant();
    return st;
}

StatusCode Client::readDisplayName(const NodeId& node, std::string& out)
{
    DataValue dv;
    StatusCode st = readAttribute(node, ATTRIBUTE_DISPLAY_NAME, dv);
    if (st != GOOD)
        return st;
    // The server chooses the type it sends, so it is checked before the text is used; `out` is
    // left alone on failure.
    if (dv.value.type != T_LOCALIZEDTEXT || dv.value.isArray)
        return BAD_DECODING_ERROR;
    out = dv.value.bytes;
    return GOOD;
}

void Client::disconnect()
{
    // A polite close, but a short one: an owner that stops waits for it.
    uint32_t timeout = m_config.timeoutMs;
    // The shorter time-out goes through m_config because the header, the send and the wait for the
    // reply all read it there; the owner's value is restored at the end.
    m_config.timeoutMs = std::min<uint32_t>(timeout, CLOSE_WAIT_MS);
    if (m_connected) {
        Writer body;
        body.typeId(CLOSE_SESSION_REQUEST);
        body.requestHeader(m_authToken, ++m_requestHandle, m_config.timeoutMs);
        body.boolean(true); // its subscriptions go with it
        std::vector<uint8_t> reply;
        // The result is ignored, as the socket is closed in any case. If the call drops the link
        // itself, m_fd is negative and the channel close below is skipped.
        call(body, CLOSE_SESSION_RESPONSE, reply);
    }
    // Tested apart from the session, since a channel can be open without one. No reply is awaited.
    if (m_fd >= 0 && m_channelId != 0) {
        Writer body;
        body.typeId(CLOSE_CHANNEL_REQUEST);
        body.requestHeader(NodeId(), ++m_requestHandle, m_config.timeoutMs);
        Writer token;
        token.u32(m_tokenId);
        sendChunk("CLO", m_channelId, token.buf(), ++m_requestId, body.buf());
    }
    closeSocket();
    m_connected = false;
    m_subscriptions.clear();
    m_items.clear();
    m_config.timeoutMs = timeout;
}

} // namespace opcua
