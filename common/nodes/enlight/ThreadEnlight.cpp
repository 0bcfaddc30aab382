/*
 * Runs the client side of the Enlight link as a state machine: exec() repeats step(), and each
 * step does the work of the present m_state and picks the next one. The setup commands go through
 * command(), then sendRequest(), readResponse() and readFully(); once RUNNING, readData() takes
 * records from the same socket and hands them to the owner. The calls share m_sockFd, m_buffer,
 * m_bodySize and m_mute without a lock, so one thread at a time may use them. Only m_state is
 * atomic, for readers on other threads. The destructor talks on the socket as well, so exec() must
 * have ended before it runs.
 */
#include "nodes/enlight/ThreadEnlight.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/ThreadedNode.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

const char* const STREAMING_OFF_REASON = "Failed to set streaming sensors ON";

// Copied into a string at once, because a later strerror call may overwrite the text it returned.
std::string errorText(int err) { return std::string(strerror(err)); }

// Strips blanks and line ends from both ends, so that a reply can be compared with a plain word.
// "\t1\r\n" has its first and last kept character at index 1, which gives a length of 1 - 1 + 1 =
// 1 and the text "1".
std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    // A blank or empty text has no character to keep; it must leave here, as the subtraction below
    // would work on npos.
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

} // namespace

ThreadEnlight::ThreadEnlight(const std::string& name, ThreadedNode* owner, const std::string& ip)
    : Companion(owner), Thread(name, true, PRIORITY), m_ip(ip)
{
}

ThreadEnlight::~ThreadEnlight()
{
    // The request needs the link, so the socket is closed last. Without a link sendRequest fails
    // at once with EBADF, and the destructor does not wait for a reply.
    std::string reply;
    if (!sendRequest("#SET_STREAMING_SENSOR_ENABLED 0", reply)) {
        Log << getName() << ": " << STREAMING_OFF_REASON << std::endl;
        setState(NodeBase::ERROR, STREAMING_OFF_REASON, false);
    }
    closeSocket();
}

void ThreadEnlight::stop()
{
    // The stop comes before the wake-up: a pause cut short returns to a loop that tests running(),
    // which would otherwise still be true and start another step.
    Thread::stop();
    m_sleeper.stopSleep();
}

const char* ThreadEnlight::stateName(State s)
{
    // There is no default case, so a compiler that checks enum switches can point out a state
    // added without a name. The return after the switch serves values outside the enum.
    switch (s) {
    case DISCONNECTED: return "DISCONNECTED";
    case CONNECTED: return "CONNECTED";
    case MODULE_CONNECTED: return "MODULE_CONNECTED";
    case MODULE_DISCONNECTED: return "MODULE_DISCONNECTED";
    case VERSIONED: return "VERSIONED";
    case STREAMING_ENABLED: return "STREAMING_ENABLED";
    case DIVIDER_SET: return "DIVIDER_SET";
    case STREAMING_SENSORS_ID_SET: return "STREAMING_SENSORS_ID_SET";
    case STREAMING_SENSORS_ID_LISTED: return "STREAMING_SENSORS_ID_LISTED";
    case SENSORS_ID_LISTED: return "SENSORS_ID_LISTED";
    case SENSORS_PROPERTIES_LISTED: return "SENSORS_PROPERTIES_LISTED";
    case RUNNING: return "RUNNING";
    case NO_STREAM: return "NO_STREAM";
    case ERROR: return "ERROR";
    }
    return "Unknown";
}

// Tested by the main loop, before a pause and between the slices of the connection wait, so each
// of these ends on a stop of the thread or of the whole application.
bool ThreadEnlight::running() const { return !Application::theEnd() && !isStopped(); }

void ThreadEnlight::pause(uint32_t ms)
{
    // Once a stop is requested no new sleep begins, and step() returns straight to the loop test
    // in exec().
    if (running())
        m_sleeper.sleepMs(ms);
}

// ---- State ----------------------------------------------------------------------

void ThreadEnlight::setEnlightState(State state, const std::string& reason)
{
    // Entering the present state again does nothing, so a second ERROR does not replace the reason
    // that was reported with the first.
    if (m_state.load(std::memory_order_acquire) == state)
        return;
    if (!m_mute)
        Log << getName() << ": Enlight goes to state " << stateName(state) << std::endl;
    // The reason is used for ERROR alone. The node's state is set before the release store below,
    // so a thread that reads ERROR through getEnlightState() comes after that report.
    if (state == ERROR)
        setState(NodeBase::ERROR, reason, false);
    m_state.store(state, std::memory_order_release);
}

void ThreadEnlight::setMute(bool mute)
{
    // Only a change is logged, so callers may repeat the same value on each retry or record
    // without filling the log.
    if (m_mute == mute)
        return;
    Log << getName() << (mute ? ": Enlight muting" : ": Enlight unmuting") << std::endl;
    m_mute = mute;
}

void ThreadEnlight::sendOwner()
{
    if (m_pOwner)
        m_pOwner->onCompanionSend(getData());
}

// ---- Connection -----------------------------------------------------------------

void ThreadEnlight::closeSocket()
{
    // May be called at any time, also twice: -1 stands for "no link", and sendRequest,
    // readResponse and the NO_STREAM step test for it.
    if (m_sockFd >= 0)
        close(m_sockFd);
    m_sockFd = -1;
}

// Common end of the failed connection attempts. Callers log their details first, because muting
// here silences the same messages on the following retries; a connection that succeeds unmutes
// again.
void ThreadEnlight::failConnection()
{
    closeSocket();
    setMute(true);
    setState(NodeBase::ERROR, "Unable to open the communication link with Enlight", false);
}

// Opens the link in three stages: a non-blocking connect, a wait for its outcome, then a switch to
// blocking mode with time-outs for the requests. Each failure goes through failConnection(), so
// false means that no socket is left open.
bool ThreadEnlight::connectEnlight()
{
    // A socket left from an earlier attempt is released first; overwriting m_sockFd would leak it.
    closeSocket();
    // Non-blocking, so that connect returns at once and the wait below stays in this code's hands.
    m_sockFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_sockFd < 0) {
        if (!m_mute)
            Log << getName() << ": Unable to open TCP socket" << std::endl;
        failConnection();
        return false;
    }
    // Resolved here, on this thread: getaddrinfo is reentrant.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // No service name is given, so the resolved address carries no port; it is filled in further
    // down. An empty host name is refused without asking the resolver.
    if (m_ip.empty() || getaddrinfo(m_ip.c_str(), nullptr, &hints, &res) != 0 || !res) {
        if (res)
            freeaddrinfo(res);
        if (!m_mute)
            Log << getName() << ": Unable to resolve host " << m_ip << std::endl;
        failConnection();
        return false;
    }
    sockaddr_in server{};
    // Only the first address found is tried. The AF_INET hint makes it a sockaddr_in, so the size
    // copied fits. The copy is taken before the list is freed.
    memcpy(&server, res->ai_addr, sizeof server);
    freeaddrinfo(res);
    server.sin_family = AF_INET;
    server.sin_port = htons(Enlight::PORT);
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &server.sin_addr, address, sizeof address);
    if (!m_mute)
        Log << getName() << ": Connecting to Enlight server at " << address << std::endl;

    // A connect that succeeds at once skips the wait. EINPROGRESS is the normal answer of a
    // non-blocking socket, and other errors end the attempt.
    if (::connect(m_sockFd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        if (errno != EINPROGRESS) {
            if (!m_mute)
                Log << getName() << ": Connection Error .. not in progress" << std::endl;
            failConnection();
            return false;
        }
        if (!m_mute)
            Log << getName() << ": Connection in progress" << std::endl;
        // Waited in slices, so that a stop is not held for the whole wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONNECT_WAIT_MS);
        bool writable = false;
        // With slices of 100 ms in a limit of 10000 ms, a stop is noticed after about one slice. A
        // stop, the deadline and a poll error all leave `writable` false and end as a failed
        // connection; a signal (EINTR) just goes round again.
        while (!writable && running() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_sockFd, POLLOUT, 0};
            const int n = poll(&p, 1, 100);
            // poll also returns a positive count for an error or a hang-up, so this says that the
            // attempt is over, not that it succeeded. SO_ERROR below tells which.
            writable = n > 0;
            if (n < 0 && errno != EINTR)
                break;
        }
        if (!writable) {
            if (!m_mute)
                Log << getName() << ": Unable to connect to Enlight at " << m_ip << std::endl;
            failConnection();
            return false;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        // The result of a connect that finished in the background is kept in SO_ERROR: 0 for an
        // open link, otherwise the errno value of the failure.
        if (getsockopt(m_sockFd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
            if (!m_mute)
                Log << getName() << ": Enlight: Unable to read socket error state" << std::endl;
            failConnection();
            return false;
        }
        if (soError != 0) {
            if (!m_mute)
                Log << getName() << ": Enlight: Socket error " << errorText(soError) << std::endl;
            failConnection();
            return false;
        }
    }
    // Unmuted as soon as the link is open, so failures of the socket settings below are logged in
    // full.
    setMute(false);
    Log << getName() << ": Connected to Enlight !" << std::endl;
    // readFully() counts on recv waiting for data. On a non-blocking socket each reply that is not
    // there yet would look like an error.
    const int flags = fcntl(m_sockFd, F_GETFL);
    if (flags < 0 || fcntl(m_sockFd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        Log << getName() << ": Enlight: Unable to set blocking mode: " << errorText(errno) << std::endl;
        failConnection();
        return false;
    }
    // Splits milliseconds into seconds and microseconds: 500 gives 0 s and 500000 µs. The limit
    // holds for a single recv or send, so a reply that comes in pieces may take longer in total.
    timeval tv{IO_TIMEOUT_MS / 1000, (IO_TIMEOUT_MS % 1000) * 1000};
    if (setsockopt(m_sockFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        Log << getName() << ": Enlight: Unable to set socket RCV timeout:" << errorText(errno) << std::endl;
        failConnection();
        return false;
    }
    if (setsockopt(m_sockFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        Log << getName() << ": Enlight: Unable to set socket SND timeout:" << errorText(errno) << std::endl;
        failConnection();
        return false;
    }
    return true;
}

// ---- Replies --------------------------------------------------------------------

bool ThreadEnlight::readFully(size_t size, size_t& got, std::string& error)
{
    // `got` stays valid on failure: the caller uses it to tell a silent server (0) from a reply
    // that broke off. `size` must not exceed m_buffer, which is filled from its start.
    got = 0;
    while (got < size) {
        const ssize_t n = recv(m_sockFd, m_buffer + got, size - got, 0);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        // A signal is no failure, and the bytes read so far are kept.
        if (n < 0 && errno == EINTR)
            continue;
        // recv returns 0 when the peer has closed, and errno says nothing then. readResponse()
        // compares this exact text, so both places must change together.
        error = n == 0 ? std::string("connection closed") : errorText(errno);
        return false;
    }
    return true;
}

bool ThreadEnlight::readResponse(Enlight::ResponseHeader& header)
{
    // Cleared first, so that a failed read does not leave the previous body to be taken for the
    // new one.
    m_bodySize = 0;
    m_buffer[0] = '\0';
    // The header may come in pieces: read until its six bytes are there.
    size_t got = 0;
    std::string error;
    if (m_sockFd < 0 || !readFully(Enlight::HEADER_SIZE, got, error)) {
        if (m_sockFd < 0)
            error = errorText(EBADF);
        if (!m_mute) {
            if (got == 0 && error == "connection closed")
                Log << getName() << ": empty header" << std::endl;
            else
                Log << getName() << ": Unable to read response from socket:" << error << std::endl;
        }
        // Part of a header read: the rest of the stream cannot be framed.
        if (got > 0 || error == "connection closed")
            closeSocket();
        // A time-out before the first byte comes here with the socket still open: nothing was
        // consumed, so the next read again starts at a header.
        return false;
    }
    // Copied out because the body is read into the same buffer and overwrites the header.
    uint8_t raw[Enlight::HEADER_SIZE];
    memcpy(raw, m_buffer, sizeof raw);
    header = Enlight::parseHeader(raw);
    // The body is still read after a bad status; left in the socket, it would be taken for the
    // next header.
    if (header.status != Enlight::Success) {
        Log << getName() << ": reply status " << Enlight::statusName(header.status) << "(" << int(header.status)
            << ")" << std::endl;
        setEnlightState(ERROR);
    }
    // A negative size is refused like a too large one: both would put the
    // body outside the buffer.
    if (header.size < 0 || size_t(header.size) > Enlight::MAX_RESPONSE_LEN) {
        Log << getName() << ": message size to big" << std::endl;
        closeSocket();
        return false;
    }
    // An empty body is a valid reply: sendRequest() then returns an empty text, and readData()
    // drops the record.
    if (header.size == 0) {
        Log << getName() << ": Enlight: header size is empty" << std::endl;
        return true;
    }
    if (!readFully(size_t(header.size), got, error)) {
        Log << getName() << ": Failed to read message body:" << error << std::endl;
        closeSocket();
        return false;
    }
    // The size was checked against MAX_RESPONSE_LEN and the buffer has one byte more, so the NUL
    // fits even after the longest body.
    m_bodySize = got;
    m_buffer[got] = '\0';
    // A streaming record counts only while RUNNING. Arriving in place of a command's answer during
    // the setup, it makes that request fail instead of being read as the answer.
    switch (header.type) {
    case Enlight::StreamingData: return m_state.load(std::memory_order_acquire) == RUNNING;
    case Enlight::CommandResponse: return header.status == Enlight::Success;
    default: return true;
    }
}

// One round trip: a line out, one reply in. Replies are matched to requests by order alone, so a
// request must have its reply read before the next one is sent.
bool ThreadEnlight::sendRequest(const std::string& command, std::string& reply)
{
    reply.clear();
    const std::string line = command + "\n";
    // MSG_NOSIGNAL turns a write to a closed link into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    const ssize_t n = m_sockFd < 0 ? -1 : send(m_sockFd, line.data(), line.size(), MSG_NOSIGNAL);
    // A partly sent line counts as a failure too and is reported as EIO, since errno is not set in
    // that case.
    if (n != ssize_t(line.size())) {
        const int err = m_sockFd < 0 ? EBADF : (n < 0 ? errno : EIO);
        Log << getName() << ": failed to write to socket " << errorText(err) << "=" << err << std::endl;
        return false;
    }
    Enlight::ResponseHeader header;
    if (!readResponse(header))
        return false;
    // Built from the counted length, so a NUL byte inside the body does not cut the reply short.
    reply.assign(m_buffer, m_bodySize);
    return true;
}

bool ThreadEnlight::command(const std::string& text, State next, const char* reason, std::string* reply)
{
    std::string body;
    if (!sendRequest(text, body)) {
        // After a reply status other than Success the state is ERROR already,
        // with an empty reason.
        if (m_state.load(std::memory_order_acquire) != ERROR)
            setEnlightState(ERROR, reason);
        return false;
    }
    // `reply` may be null for commands whose answer carries nothing of use; on failure it is left
    // as it was.
    if (reply)
        *reply = body;
    setEnlightState(next);
    return true;
}

// Two answers in one: the return value says whether the question was answered, `connected` what
// the answer was. Only an unanswered question leads to ERROR; an absent module is a normal result.
bool ThreadEnlight::moduleConnected(bool& connected, const char* reason)
{
    std::string reply;
    connected = false;
    if (!sendRequest("#GET_MODULE_CONNECTED", reply)) {
        if (m_state.load(std::memory_order_acquire) != ERROR)
            setEnlightState(ERROR, reason);
        return false;
    }
    connected = trimmed(reply) == "1";
    return true;
}

// Units are an extra: when the table cannot be parsed the sequence goes on without them, because
// command() has already moved to the next state.
void ThreadEnlight::applyUnits(const std::string& table)
{
    std::vector<std::pair<std::string, PhysicalUnit::UNIT>> units;
    if (!Enlight::parseUnits(table, units)) {
        Log << getName() << ": Have you ever thought about upgrading your Enlight version ?" << std::endl;
        return;
    }
    Log << getName() << ": Found Measurement column" << std::endl;
    NodeData* out = getData();
    if (!out)
        return;
    for (const auto& u : units)
        (*out)[u.first].setUnit(u.second);
}

// Reads one record and publishes it. True also covers an empty record, which sends nothing but
// still shows that the stream is alive.
bool ThreadEnlight::readData()
{
    Enlight::ResponseHeader header;
    if (!readResponse(header)) {
        Log << getName() << ": Failed to get streaming data" << std::endl;
        // Only a stream that just fell silent becomes NO_STREAM. When readResponse() has already
        // set ERROR for a bad status, that state is kept.
        if (m_state.load(std::memory_order_acquire) == RUNNING)
            setEnlightState(NO_STREAM);
        return false;
    }
    if (m_bodySize == 0) {
        Log << getName() << ": Drop dummy stream" << std::endl;
        return true;
    }
    const size_t count = m_streamedSensorsIds.size();
    // Must come before the loop, which reads `count` floats from the buffer without further
    // checks. By the arithmetic of the message, a body of 20 bytes holds (20 - 8) / 4 = 3 values.
    if (!Enlight::streamSizeMatches(header.size, count)) {
        setEnlightState(ERROR, "Wrong number of sensors, got " + std::to_string((header.size - 8) / 4) +
                                   " instead of " + std::to_string(count) + "Buf size is " +
                                   std::to_string(header.size));
        return false;
    }
    NodeData* out = getData();
    if (!out)
        return false;
    // Values carry no names: the float at position i belongs to the id at position i of the list
    // the server gave during the setup. The third value starts 8 bytes after the stamp.
    for (size_t i = 0; i < count; ++i) {
        float f;
        // memcpy avoids an access through a misaligned float pointer. The bytes are taken in the
        // machine's own order.
        memcpy(&f, m_buffer + Enlight::STAMP_SIZE + 4 * i, sizeof f);
        (*out)[m_streamedSensorsIds[i]] = f;
    }
    sendOwner();
    return true;
}

// ---- The sequence ---------------------------------------------------------------

void ThreadEnlight::step()
{
    // Does the work of one state and returns, so a stop is looked at between any two commands. A
    // failed command leaves the state at ERROR, and the next call deals with it.
    std::string reply;
    bool connected = false;
    switch (m_state.load(std::memory_order_acquire)) {
    case DISCONNECTED:
        if (connectEnlight())
            setEnlightState(CONNECTED);
        else
            pause(RETRY_MS);
        return;
    case CONNECTED:
        if (command("#GET_ENLIGHT_VERSION", VERSIONED, "Unable to read Enlight version", &reply)) {
            if (NodeData* out = getData())
                (*out)["Version"] = reply;
            Log << getName() << ": Enlight version:" << reply << std::endl;
        }
        return;
    // The module is assumed absent until the server says otherwise, so the setup passes through
    // the check below.
    case VERSIONED: setEnlightState(MODULE_DISCONNECTED); return;
    case MODULE_DISCONNECTED:
        // Reported on each pass until the module answers "1". The pause follows a successful check
        // as well, so the first streaming command goes out a second later.
        setState(NodeBase::ERROR, "Enlight is disconnected from sensor module", false);
        if (moduleConnected(connected, "Unable get module connection state") && connected)
            setEnlightState(MODULE_CONNECTED);
        pause(RETRY_MS);
        return;
    case MODULE_CONNECTED: command("#SET_STREAMING_ENABLED 1", STREAMING_ENABLED, "Unable to set streaming ON"); return;
    case STREAMING_ENABLED:
        command("#SET_STREAMING_SENSOR_DIVIDER 1", DIVIDER_SET, "Unable to set streaming divider");
        return;
    case DIVIDER_SET:
        command("#SET_STREAMING_SENSOR_ALL", STREAMING_SENSORS_ID_SET, "Failed to activate streaming for all sensors");
        return;
    case STREAMING_SENSORS_ID_SET:
        if (command("#GET_STREAMING_SENSOR_IDS", STREAMING_SENSORS_ID_LISTED, "Failed to retrieve the list of sensors",
                    &reply)) {
            Log << getName() << ": Streamed Sensors:" << reply << std::endl;
            // This list sets both the number and the order of the floats that readData() expects.
            // It has to be stored before streaming starts.
            m_streamedSensorsIds = Enlight::splitNames(reply);
            Log << getName() << ": Deal with " << m_streamedSensorsIds.size() << " sensor(s)" << std::endl;
            if (NodeData* out = getData())
                for (const std::string& id : m_streamedSensorsIds)
                    (*out)[id] = 0.0f;
        }
        return;
    case STREAMING_SENSORS_ID_LISTED:
        if (command("#GET_SENSOR_IDS", SENSORS_ID_LISTED, "Failed to retrieve the list of sensors", &reply))
            Log << getName() << ": Sensors:" << reply << std::endl;
        return;
    case SENSORS_ID_LISTED:
        if (command("#GET_SENSOR_PROPERTIES", SENSORS_PROPERTIES_LISTED, "Failed to retrieve the properties of sensors",
                    &reply))
            applyUnits(reply);
        return;
    case SENSORS_PROPERTIES_LISTED:
        // The last setup command: RUNNING is entered only after its reply, and from then on
        // readResponse() accepts streaming records.
        command("#SET_STREAMING_SENSOR_ENABLED 1", RUNNING, STREAMING_OFF_REASON);
        return;
    case RUNNING:
        // The node becomes operational with the first good record, not with the connection.
        // Unmuting here ends the silence that NO_STREAM began.
        if (readData()) {
            setState(NodeBase::OPERATIONAL, "", false);
            setMute(false);
        }
        return;
    case NO_STREAM:
        setState(NodeBase::ERROR, "Connected, but no streamed data", false);
        // Muted because the state can swing between NO_STREAM and RUNNING once per retry while the
        // server has no data.
        setMute(true);
        // A stream that lost its framing closed the link: nothing can be
        // asked, and the reason stays the stream's.
        if (m_sockFd < 0)
            setEnlightState(ERROR, "Connected, but no streamed data");
        else if (moduleConnected(connected, "Unable get module connection state"))
            setEnlightState(connected ? RUNNING : MODULE_DISCONNECTED);
        // If the module is still there, reading resumes without repeating the setup. If it is
        // gone, MODULE_DISCONNECTED leads through the streaming commands again.
        pause(RETRY_MS);
        return;
    case ERROR:
        // The pause comes first, so ERROR stays visible for the retry time, and a server that
        // keeps failing is contacted about once a second.
        pause(RETRY_MS);
        closeSocket();
        setEnlightState(DISCONNECTED);
        return;
    }
}

void ThreadEnlight::exec()
{
    while (running())
        step();
}
