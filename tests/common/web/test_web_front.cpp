// The front of the web port through the real server: requests held until
// their body is in whatever their framing, framings it cannot hold refused
// by the front itself, "Expect: 100-continue" answered, bursts of requests
// all answered, and the limits that follow the process's descriptors.

#include "WebTestEnv.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/utils/network/NetTestSupport.h"

#include "web/WebFront.h"
#include "web/WebRequest.h"

#include <gmock/gmock.h>

#include <sys/resource.h>

using namespace webtest;
using testing::HasSubstr;

namespace {

int sendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        sent += size_t(n);
    }
    return 0;
}

// Exactly `size` bytes, or what came before the connection ended.
std::string readExactly(int fd, size_t size)
{
    std::string out;
    char buf[256];
    while (out.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            break;
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    return out;
}

// Whether `fd` has something to read (or was closed) right now.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Raises this process's descriptor limit to at least `want` where its hard
// limit allows; the limit it has afterwards.
rlim_t descriptorsUpTo(rlim_t want)
{
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < want) {
        r.rlim_cur = std::min(want, r.rlim_max);
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return r.rlim_cur;
}

// The process's descriptor limit set to `soft` for the life of the object.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit r = m_saved;
        r.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

bool countersAtZero()
{
    return WebFront::waitingCount() == 0 && WebFront::readyCount() == 0 && WebFront::inFlightCount() == 0;
}

// The number after `before` in the first line of `log` that holds it; -1
// when none does.
long numberAfter(const std::string& log, const std::string& before)
{
    const size_t at = log.find(before);
    return at == std::string::npos ? -1 : std::stol(log.substr(at + before.size()));
}

} // namespace

// Bodies that trickle in, a byte at a time, under the framings the front
// holds: a plain Content-Length, and one beside an Upgrade header. More of
// them than the server has workers: while their bodies arrive none reaches
// the server, other clients' GETs are answered all along, and each is
// answered by its route once its body is whole.
TEST_F(WebTest, HeldBodiesArriveByteByByteWhileOtherClientsAreAnswered)
{
    startServer();
    const std::string body = "{ }";
    const std::string heads[] = {
        "PUT /api/v1/decimals HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n",
        "PUT /api/v1/decimals HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
        "Content-Length: 3\r\n\r\n",
        "PUT /api/v1/decimals HTTP/1.1\r\nHost: x\r\ncontent-length:    3   \r\n\r\n",
    };
    std::vector<int> slow;
    for (int i = 0; i < Web::WORKER_THREADS + 5; ++i) {
        slow.push_back(connectTo(uint16_t(m_port)));
        ASSERT_GE(slow.back(), 0);
        ASSERT_EQ(sendAll(slow.back(), heads[size_t(i) % 3]), 0);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return WebFront::waitingCount() == slow.size(); }));
    const uint64_t handed = WebFront::handedCount();
    for (size_t at = 0; at + 1 < body.size(); ++at) {
        for (int fd : slow)
            ASSERT_EQ(sendAll(fd, body.substr(at, 1)), 0);
        EXPECT_EQ(get("/api/v1/version").status, "HTTP/1.1 200 OK ");
    }
    // One GET a byte: none of the trickling requests went on.
    EXPECT_EQ(WebFront::handedCount() - handed, body.size() - 1);
    for (int fd : slow)
        EXPECT_FALSE(readable(fd));
    for (int fd : slow)
        ASSERT_EQ(sendAll(fd, body.substr(body.size() - 1)), 0);
    for (int fd : slow)
        EXPECT_EQ(readToClose(fd), OK_HEADER);
    EXPECT_TRUE(testsupport::waitFor(countersAtZero));
}

// Framings whose body the front cannot hold as the server would read it, or
// that two readers could read differently, are answered by the front at
// once (before any body byte) and never reach the server.
TEST_F(WebTest, FramingsTheFrontDoesNotHoldAreRefusedAtOnce)
{
    testsupport::StderrCapture capture;
    startServer();
    const std::string post = "POST /api/v1/data HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        std::string headers;
        int code;
        std::string reason;
    };
    const Case cases[] = {
        {"Content-Length: 5\r\nContent-Length: 6\r\n", 400, "Bad request: more than one body length"},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", 400, "Bad request: more than one body length"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, "Bad request: more than one body length"},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400, "Bad request: more than one body length"},
        {"Content-Length: +100\r\n", 400, "Bad request: Content-Length is not a decimal number"},
        {"Content-Length: -1\r\n", 400, "Bad request: Content-Length is not a decimal number"},
        {"Content-Length: 0x10\r\n", 400, "Bad request: Content-Length is not a decimal number"},
        {"Content-Length: 5, 5\r\n", 400, "Bad request: Content-Length is not a decimal number"},
        {"Content-Length : 5\r\n", 400, "Bad request: white space in a header name"},
        {"Content-Length:\r\n 5\r\n", 400, "Bad request: folded header line"},
        {"X-A: 1\r\n Content-Length: 5\r\n", 400, "Bad request: folded header line"},
        {"Transfer-Encoding: gzip\r\n", 400, "Bad request: chunked is not the last transfer coding"},
        {"Transfer-Encoding: chunked, gzip\r\n", 400, "Bad request: chunked is not the last transfer coding"},
        {"Transfer-Encoding: chunked\r\n", 411, "Length Required: a chunked body is not read, send its Content-Length"},
        {"Transfer-Encoding: gzip, chunked\r\n", 411,
         "Length Required: a chunked body is not read, send its Content-Length"},
        {"Upgrade: h2c\r\nConnection: Upgrade\r\nTransfer-Encoding: chunked\r\n", 411,
         "Length Required: a chunked body is not read, send its Content-Length"},
        {"Content-Length: 20480\r\n", 400, "Too big body"},
        {"Expect: 100-continue\r\nContent-Length: 1000000\r\n", 400, "Too big body"},
    };
    const uint64_t handed = WebFront::handedCount();
    for (const Case& c : cases) {
        const int fd = connectTo(uint16_t(m_port));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(sendAll(fd, post + c.headers + "\r\n"), 0);
        EXPECT_EQ(readToClose(fd), refusal(c.code, c.reason)) << c.headers;
    }
    EXPECT_EQ(WebFront::handedCount(), handed);
    // A request line the parser cannot read is no request either.
    EXPECT_EQ(request("BREW", "/api/v1/version").raw, refusal(400, "Bad request: invalid HTTP method"));
    EXPECT_EQ(get("/api/v1/version").status, "HTTP/1.1 200 OK ");
    EXPECT_TRUE(testsupport::waitFor(countersAtZero));
    capture.restore();
    EXPECT_THAT(capture.text(), HasSubstr("WebServer: request from 127.0.0.1:"));
    EXPECT_THAT(capture.text(), HasSubstr(" refused: 400 Bad request: more than one body length"));
}

// A client that waits for leave before it sends its body gets
// "100 Continue" once, from the front, then the route's answer; one whose
// body is too big for any route gets the refusal instead, at once.
TEST_F(WebTest, ContinueIsAnsweredOnceAndThenTheRoute)
{
    startServer();
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    const int fd = connectTo(uint16_t(m_port));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sendAll(fd, "PUT /api/v1/decimals HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: 2\r\n\r\n"),
              0);
    EXPECT_EQ(readExactly(fd, cont.size()), cont);
    EXPECT_EQ(WebFront::waitingCount(), 1u);
    ASSERT_EQ(sendAll(fd, "{}"), 0);
    EXPECT_EQ(readToClose(fd), OK_HEADER);

    // HTTP/1.0 knows no 100: the body is simply waited for.
    const int old = connectTo(uint16_t(m_port));
    ASSERT_GE(old, 0);
    ASSERT_EQ(sendAll(old, "PUT /api/v1/decimals HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"), 0);
    ASSERT_TRUE(testsupport::waitFor([] { return WebFront::waitingCount() == 1; }));
    ASSERT_EQ(sendAll(old, "{}"), 0);
    EXPECT_EQ(readToClose(old), OK_HEADER);

    // The expectation goes with a body only.
    EXPECT_EQ(request("GET", "/api/v1/version", "", "Expect: 100-continue\r\n").status, "HTTP/1.1 200 OK ");
    EXPECT_TRUE(testsupport::waitFor(countersAtZero));
}

// Many clients that connect at once and each send one GET are all
// answered: whole requests wait in the front for their turn instead of
// overflowing the server's listen queue or being closed to make room.
TEST_F(WebTest, ABurstOfRequestsIsAllAnswered)
{
    // The burst's clients and the front's connections share this process.
    const rlim_t limit = descriptorsUpTo(4096);
    const size_t clients = std::min<size_t>(1000, (size_t(limit) - 200) / 3);
    startServer();
    std::vector<int> fds;
    for (size_t i = 0; i < clients; ++i) {
        fds.push_back(connectTo(uint16_t(m_port)));
        ASSERT_GE(fds.back(), 0) << i;
    }
    for (int fd : fds)
        ASSERT_EQ(sendAll(fd, "GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
    size_t answered = 0;
    for (int fd : fds)
        answered += splitReply(readToClose(fd)).status == "HTTP/1.1 200 OK ";
    EXPECT_EQ(answered, clients);
    EXPECT_TRUE(testsupport::waitFor(countersAtZero));
}

// The limits follow the descriptors the process may open. Clients beyond
// what the front holds wait in the listen queue and are served in turn;
// clients still sending their request never take more than their share: the
// one waiting longest makes room, and the log tells the true counts.
TEST_F(WebTest, LimitsFollowTheDescriptorLimitAndAreLogged)
{
    testsupport::StderrCapture capture;
    const DescriptorLimit lowered(160);
    startServer();
    const std::string start = capture.text();
    const long held = numberAfter(start, "the front holds up to ");
    const long waiting = numberAfter(start, held > 0 ? std::to_string(held) + " connections, " : "?");
    ASSERT_GT(waiting, 0) << start;
    ASSERT_LT(held, 160) << start;

    // A burst of more GETs than the front holds, from a process of its own.
    nettest::PeerProcess burst(R"(
import resource, socket, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard if 0 <= hard < 4096 else 4096, hard))
port, n = int(sys.argv[1]), int(sys.argv[2])
socks = [socket.create_connection(('127.0.0.1', port)) for _ in range(n)]
for s in socks:
    s.sendall(b'GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n')
ok = 0
for s in socks:
    s.settimeout(60)
    data = b''
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    ok += data.startswith(b'HTTP/1.1 200 OK ')
print('ANSWERED', ok, flush=True)
)",
                               {std::to_string(m_port), std::to_string(2 * held)});
    EXPECT_EQ(burst.waitFor("ANSWERED ", 120000), std::to_string(2 * held));
    ASSERT_TRUE(testsupport::waitFor(countersAtZero));

    // As many clients stalled inside their header block as the front lets
    // wait, and one more: the first one is closed, the others still wait.
    std::vector<int> stalled;
    for (long i = 0; i <= waiting; ++i) {
        stalled.push_back(connectTo(uint16_t(m_port)));
        ASSERT_GE(stalled.back(), 0) << i;
        ASSERT_EQ(sendAll(stalled.back(), "GET /api/v1/version HTTP/1.1\r\n"), 0);
        if (i + 1 == waiting)
            ASSERT_TRUE(testsupport::waitFor([&] { return long(WebFront::waitingCount()) == waiting; }));
    }
    const uint16_t firstPort = testsupport::portOf(stalled.front());
    EXPECT_EQ(readToClose(stalled.front()), "");
    EXPECT_EQ(get("/api/v1/version").status, "HTTP/1.1 200 OK ");
    for (size_t i = 1; i < stalled.size(); ++i)
        close(stalled[i]);
    EXPECT_TRUE(testsupport::waitFor(countersAtZero));

    capture.restore();
    const std::string log = capture.text();
    // The burst filled either the room for waiting clients or all of it;
    // the line tells which, with the counts of that moment.
    const size_t pause = log.find(" connections held (");
    ASSERT_NE(pause, std::string::npos) << log;
    const size_t from = log.rfind("WebServer: ", pause);
    const std::string line = log.substr(from, log.find('\n', pause) - from);
    long all = 0, sending = 0, whole = 0, handed = 0;
    ASSERT_EQ(sscanf(line.c_str(),
                     "WebServer: %ld connections held (%ld still sending their request, %ld whole and waiting for "
                     "the server, %ld handed on, the others answered)",
                     &all, &sending, &whole, &handed),
              4)
        << line;
    EXPECT_GE(all, sending + whole + handed) << line;
    if (line.find(", the most the front holds; new connections wait in the listen queue") != std::string::npos)
        EXPECT_EQ(all, held) << line;
    else
        EXPECT_THAT(line, testing::StartsWith("WebServer: " + std::to_string(all) + " connections held (" +
                                               std::to_string(waiting) + " still sending their request, ")) << line;
    EXPECT_THAT(line, testing::EndsWith("; new connections wait in the listen queue"));
    EXPECT_THAT(log, HasSubstr("WebServer: " + std::to_string(waiting + 1) +
                               " connections still send their request, more than the " + std::to_string(waiting) +
                               " held; the one from 127.0.0.1:" + std::to_string(firstPort) +
                               " waiting longest closed"));
}
