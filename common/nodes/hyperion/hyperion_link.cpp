/*
 * Speaks a line-based request and reply protocol to an instrument over non-blocking TCP sockets.
 * Requests go through ask, which writes one line and reads until the answer comes, setting aside
 * peak sets that arrive in between; stream_peaks hands those out before it reads new ones. Two
 * connections, each with its own mutex, keep spectrum reads independent of the peak stream. Socket
 * failures and time-outs close the connection concerned: the main one is opened only by the
 * constructor, the spectrum one again on demand. Failures are reported as HyperionException.
 */
#include "nodes/hyperion/hyperion_link.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Waits are cut in slices this long so that a cancel flag is seen soon.
constexpr int SLICE_MS = 50;

// Empty pieces are dropped, so doubled, leading or trailing separators do no harm: "a,,b," gives
// "a" and "b", and an empty text gives no fields.
std::vector<std::string> fields(const std::string& text, char separator)
{
    std::vector<std::string> out;
    size_t start = 0;
    // At the last piece end becomes text.size(), so start moves one past it and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The quoted text is cut to 80 characters, since a reply line can run to megabytes.
HyperionException malformed(const std::string& what)
{
    return HyperionException(Hyperion::ERR_PROTOCOL, "malformed reply: " + what.substr(0, 80));
}

// The whole text must be a number: "12" passes, "12x" throws. An empty text needs its own test,
// because strtol stops at its terminator as if all had been read.
long integerOf(const std::string& text)
{
    // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw malformed(text);
    return v;
}

// No errno test is needed for overflow: strtod then returns infinity, which the isfinite test
// rejects together with "nan" and "inf".
double doubleOf(const std::string& text)
{
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v))
        throw malformed(text);
    return v;
}

} // namespace

std::vector<double> hACQPeaks::get_channel(unsigned port) const
{
    auto it = ports.find(port);
    return it == ports.end() ? std::vector<double>() : it->second;
}

// Blocks until the main connection stands or throws. When open throws, the destructor does not
// run, so open itself closes the socket on each failure. Both flags are kept as pointers and must
// outlive this object.
Hyperion::Hyperion(const std::string& address, uint16_t port, int timeoutMs, const std::atomic<bool>* cancel,
                   const std::atomic<bool>* pause)
    : m_address(address)
    , m_port(port)
    , m_timeoutMs(timeoutMs)
    , m_streamTimeoutMs(timeoutMs)
    , m_cancel(cancel)
    , m_pause(pause)
{
    open(m_main);
}

// Takes neither mutex, so no other thread may still be inside a call when the object is destroyed.
Hyperion::~Hyperion()
{
    close(m_main);
    close(m_spectrum);
}

// Starts a non-blocking connect and polls for its outcome in short slices, so that the cancel
// flag, the abort flag and the deadline are all looked at while the peer has not answered.
void Hyperion::open(Connection& c)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_port);
    if (inet_pton(AF_INET, m_address.c_str(), &to.sin_addr) != 1)
        throw HyperionException(ERR_CONNECTION, "not an IPv4 address: " + m_address);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.fd < 0)
        throw HyperionException(ERR_CONNECTION, std::string("socket: ") + strerror(errno));
    // Bytes left from an earlier connection must not be read as the start of a reply on this one.
    c.pending.clear();
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        // errno is saved first, because closing the socket may overwrite it before the message is
        // built.
        const int e = errno;
        close(c);
        throw HyperionException(ERR_CONNECTION, "connect to " + m_address + ": " + strerror(e));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
    for (;;) {
        if ((m_cancel && m_cancel->load()) || c.aborted.load()) {
            close(c);
            throw HyperionException(ERR_CANCELLED, "cancelled");
        }
        pollfd p{c.fd, POLLOUT, 0};
        const int r = poll(&p, 1, SLICE_MS);
        if (r > 0)
            break;
        if (r < 0 && errno != EINTR) {
            const int e = errno;
            close(c);
            throw HyperionException(ERR_CONNECTION, std::string("poll: ") + strerror(e));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            close(c);
            throw HyperionException(ERR_TIMEOUT, "connect to " + m_address + ": timed out");
        }
    }
    // A writable socket only means that the connect has finished; SO_ERROR tells whether it
    // succeeded, for instance when the peer refused.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        close(c);
        throw HyperionException(ERR_CONNECTION, "connect to " + m_address + ": " + strerror(error ? error : errno));
    }
    // Requests are short single lines, and without this Nagle's algorithm could hold one back
    // while earlier data is unacknowledged.
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// May be called repeatedly, as fd -1 marks a closed connection. Held sets go with the socket, but
// the aborted flag stays set, so an abort also outlasts the connection.
void Hyperion::close(Connection& c)
{
    if (c.fd >= 0)
        ::close(c.fd);
    c.fd = -1;
    c.pending.clear();
    c.heldSets.clear();
}

// Sends the line with its newline, going on after partial sends and waiting whenever the socket
// buffer is full.
void Hyperion::writeLine(Connection& c, const std::string& line)
{
    if (c.fd < 0)
        throw HyperionException(ERR_CONNECTION, "not connected");
    const std::string text = line + "\n";
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a write to a connection closed by the peer into an EPIPE error
        // instead of a SIGPIPE that would end the process.
        const ssize_t n = send(c.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int e = errno;
            close(c);
            throw HyperionException(ERR_CONNECTION, std::string("send: ") + strerror(e));
        }
        pollfd p{c.fd, POLLOUT, 0};
        poll(&p, 1, SLICE_MS);
        if (std::chrono::steady_clock::now() >= deadline) {
            // Part of the request may already be out, and a further request would be glued to it,
            // so the connection cannot be kept.
            close(c);
            throw HyperionException(ERR_TIMEOUT, "send timed out");
        }
    }
}

// Returns the next line without its "\n" or "\r\n". Bytes past it stay in pending for the next
// call, so one recv may serve several lines. A complete line already buffered is returned before
// any flag is looked at.
std::string Hyperion::readLine(Connection& c, bool pausable, int timeoutMs)
{
    if (c.fd < 0)
        throw HyperionException(ERR_CONNECTION, "not connected");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : m_timeoutMs);
    size_t searched = 0;
    for (;;) {
        const size_t eol = c.pending.find('\n', searched);
        if (eol != std::string::npos) {
            std::string line = c.pending.substr(0, eol);
            c.pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        // The bytes so far hold no newline, so the next search starts at the newly received ones
        // instead of rescanning a long line each time.
        searched = c.pending.size();
        if (c.pending.size() > MAX_LINE) {
            close(c);
            throw HyperionException(ERR_PROTOCOL, "reply line too long");
        }
        // Unlike the error paths, this one leaves the socket open and pending untouched: after a
        // pause, a half-received peak set is completed by the next read.
        if ((m_cancel && m_cancel->load()) || c.aborted.load() || (pausable && m_pause && m_pause->load()))
            throw HyperionException(ERR_CANCELLED, "cancelled");
        pollfd p{c.fd, POLLIN, 0};
        const int r = poll(&p, 1, SLICE_MS);
        if (r < 0 && errno != EINTR) {
            const int e = errno;
            close(c);
            throw HyperionException(ERR_CONNECTION, std::string("poll: ") + strerror(e));
        }
        if (r > 0) {
            char buffer[65536];
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            // Zero bytes from recv means that the peer has ended the stream; a line cut short by
            // this is discarded.
            if (n == 0) {
                close(c);
                throw HyperionException(ERR_CONNECTION, "connection closed by the interrogator");
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                const int e = errno;
                close(c);
                throw HyperionException(ERR_CONNECTION, std::string("recv: ") + strerror(e));
            }
            if (n > 0)
                c.pending.append(buffer, size_t(n));
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            close(c);
            throw HyperionException(ERR_TIMEOUT, "no reply from the interrogator");
        }
    }
}

// Replies carry no identifier and are matched by order alone, so the caller must hold the
// connection's mutex from the request to its reply.
std::string Hyperion::ask(Connection& c, const std::string& request)
{
    writeLine(c, request);
    for (;;) {
        const std::string line = readLine(c);
        if (line.compare(0, 6, "PEAKS ") == 0 || line == "PEAKS") {
            // The stream may start before the last request of the handshake
            // is answered: its sets are kept for stream_peaks.
            if (c.heldSets.size() == MAX_HELD_SETS)
                c.heldSets.pop_front();
            c.heldSets.push_back(line);
            continue;
        }
        if (line == "OK")
            return "";
        if (line.compare(0, 3, "OK ") == 0)
            return line.substr(3);
        if (line.compare(0, 4, "ERR ") == 0) {
            // "ERR 12 busy" throws number 12 with message "busy"; "ERR 12" throws 12 with an empty
            // message. A number that does not parse counts as a malformed reply.
            const std::string rest = line.substr(4);
            const size_t blank = rest.find(' ');
            const std::string number = rest.substr(0, blank);
            char* end = nullptr;
            const long n = strtol(number.c_str(), &end, 10);
            if (number.empty() || *end != '\0')
                throw malformed(line);
            throw HyperionException(int(n), blank == std::string::npos ? "" : rest.substr(blank + 1));
        }
        throw malformed(line);
    }
}

std::string Hyperion::get_serial_number()
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    return ask(m_main, "SERIAL");
}

void Hyperion::get_version(std::string& fw, std::string& fpga, std::string& library)
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    const std::string payload = ask(m_main, "VERSION");
    // Without a tab the whole payload becomes fw and fpga is left empty.
    const size_t tab = payload.find('\t');
    fw = payload.substr(0, tab);
    fpga = tab == std::string::npos ? "" : payload.substr(tab + 1);
    library = LIBRARY_VERSION;
}

std::vector<int> Hyperion::get_available_laser_scan_speeds()
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    std::vector<int> speeds;
    for (const std::string& f : fields(ask(m_main, "SPEEDS"), ' '))
        speeds.push_back(int(integerOf(f)));
    return speeds;
}

// Also stores the speed for enable_peak_streaming, which derives its wait from it, so call this
// first when the divider is large.
int Hyperion::get_laser_scan_speed()
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    m_scanSpeed = int(integerOf(ask(m_main, "SPEED")));
    return m_scanSpeed;
}

void Hyperion::enable_peak_streaming(uint16_t divider, void*)
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    ask(m_main, "STREAM " + std::to_string(divider));
    // One set every divider / scan speed seconds: a slow stream (a large
    // divider) may leave far more than the time-out between two sets.
    if (m_scanSpeed > 0) {
        // With a time-out of 5000 ms, divider 1000 and speed 100, three intervals are 3 * 1000 *
        // 1000 / 100 = 30000 ms, so the wait is 35000 ms. The 64-bit sum is capped before it is
        // narrowed to int.
        const int64_t wait = int64_t(m_timeoutMs) + 3 * int64_t(divider) * 1000 / m_scanSpeed;
        m_streamTimeoutMs = int(std::min<int64_t>(wait, INT_MAX));
    }
}

int Hyperion::get_dut_channel_count()
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    return int(integerOf(ask(m_main, "CHANNELS")));
}

std::string Hyperion::get_hardware_information()
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    return ask(m_main, "HARDWARE");
}

// Ports 1 and 3 give "ACTIVE 1 3"; an empty list sends the bare word.
void Hyperion::set_active_channels(const std::vector<unsigned>& ports)
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    std::string request = "ACTIVE";
    for (unsigned p : ports)
        request += " " + std::to_string(p);
    ask(m_main, request);
}

hACQPeaks Hyperion::parsePeaks(const std::string& payload)
{
    hACQPeaks set;
    for (const std::string& group : fields(payload, ';')) {
        const size_t eq = group.find('=');
        if (eq == std::string::npos)
            throw malformed(group);
        const long port = integerOf(group.substr(0, eq));
        if (port < 0 || port > 255)
            throw malformed(group);
        // The entry is made before its peaks are read, so a port without peaks is still present; a
        // port named twice collects the peaks of both groups.
        std::vector<double>& peaks = set.ports[unsigned(port)];
        for (const std::string& v : fields(group.substr(eq + 1), ',')) {
            // A peak the instrument could not measure ("nan", "inf") is
            // left out; the rest of the set stands.
            char* end = nullptr;
            const double x = strtod(v.c_str(), &end);
            if (*end == '\0' && !std::isfinite(x))
                continue;
            peaks.push_back(doubleOf(v));
        }
    }
    return set;
}

// Holds the main mutex while it waits, so other requests on that connection block until a set
// arrives, the wait fails or the pause flag ends it.
hACQPeaks Hyperion::stream_peaks()
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    for (;;) {
        std::string line;
        if (!m_main.heldSets.empty()) {
            line = m_main.heldSets.front();
            m_main.heldSets.pop_front();
        } else {
            // Each line skipped below starts a fresh wait of the full stream time-out.
            line = readLine(m_main, true, m_streamTimeoutMs);
        }
        if (line == "PEAKS")
            return hACQPeaks();
        if (line.compare(0, 6, "PEAKS ") == 0)
            return parsePeaks(line.substr(6));
        if (line.compare(0, 4, "ERR ") == 0)
            throw HyperionException(ERR_CONNECTION, "interrogator error while streaming: " + line.substr(4));
        // A late reply to an earlier request: not a peak set.
    }
}

// Has its own mutex and socket, so it does not wait for stream_peaks. A reply "1500 0.01 100 200"
// gives start 1500, increment 0.01 and two samples.
hACQSpectrum Hyperion::get_raw_spectrum(unsigned port)
{
    std::lock_guard<std::mutex> lock(m_spectrumMutex);
    if (m_spectrum.aborted.load())
        throw HyperionException(ERR_CANCELLED, "cancelled");
    // True at the first call and after a failure that closed the socket, so a later call
    // reconnects by itself.
    if (m_spectrum.fd < 0)
        open(m_spectrum);
    const std::vector<std::string> f = fields(ask(m_spectrum, "SPECTRUM " + std::to_string(port)), ' ');
    if (f.size() < 2)
        throw malformed("spectrum header");
    hACQSpectrum spectrum;
    spectrum.header.startWavelength = doubleOf(f[0]);
    spectrum.header.wavelengthIncrement = doubleOf(f[1]);
    spectrum.data.reserve(f.size() - 2);
    for (size_t i = 2; i < f.size(); ++i) {
        const long sample = integerOf(f[i]);
        // Samples are stored in 16 bits; a value out of range is refused rather than wrapped.
        if (sample < 0 || sample > 65535)
            throw malformed(f[i]);
        spectrum.data.push_back(uint16_t(sample));
    }
    return spectrum;
}

// Sets that arrive ahead of the "OK" are held by ask, so a later stream_peaks still returns them.
void Hyperion::disable_peak_streaming()
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    ask(m_main, "STOP");
}
