/*
 * Turns raw connections into checked input and hand-written replies for the route handlers. Each
 * reply goes through write(), which marks the thread as having replied. readHttpBody() and
 * parseJsonBody() send their own 400 when they fail, so a handler that gets false from them must
 * return without replying again. getParam(), parseInt(), parseId() and splitGroupName() send
 * nothing and leave the refusal to the caller. A handler reads the body first, then passes that
 * text on for JSON parsing or parameter lookup.
 */
#include "web/WebRequest.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/BurstLog.h"
#include "utils/JsonInput.h"
#include "utils/Utils.h"
#include "web/WebFront.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <json/writer.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Web {

const char* const OK_HEADER =
    "HTTP/1.1 200 OK \r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

const char* const PREFLIGHT_REPLY =
    "HTTP/1.1 204 \r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: DELETE, POST, GET, PUT, OPTIONS \r\n"
    "Access-Control-Allow-Headers: "
    "content-type,x-requested-with,x-api-key,X-ACCOUNT-API-KEY,X-USER-API-KEY,account_api_key,user_api_key \r\n"
    "Content-Type: text/plain\r\n\r\n";

namespace {

// One flag per thread, with no link to a connection: it stays true until resetReplied(), which
// therefore has to run before the thread's next request.
thread_local bool t_replied = false;

void write(mg_connection* conn, const char* data, size_t len)
{
    // Set before writing and whatever mg_write() returns, so it records that a reply was
    // attempted, not that it reached the client.
    t_replied = true;
    if (len)
        mg_write(conn, data, len);
}

// One line per burst: many stalled or refused clients must not flood the
// log. `subject` from <peer> to <route>, then `what`.
void logBurst(BurstLog& burst, mg_connection* conn, const char* subject, const std::string& what)
{
    uint64_t unlogged = 0;
    if (!burst.event(unlogged))
        return;
    const mg_request_info* ri = mg_get_request_info(conn);
    std::string client = WebFront::clientOf(conn);
    client = client.substr(0, client.rfind(':')); // the address
    Log << "WebServer: " << subject << " from " << client << " to "
        << (ri && ri->local_uri ? ri->local_uri : "?") << " " << what;
    if (unlogged)
        Log << ", " << unlogged << " more before";
    Log << std::endl;
}

void logStalledBody(mg_connection* conn, size_t got, size_t announced, bool readFailed)
{
    // Static, so stalled bodies on every route and thread share one burst count.
    static BurstLog burst(10000);
    logBurst(burst, conn, "request body",
             "given up after " + std::to_string(got) + " of " + std::to_string(announced) + " bytes (" +
                 (readFailed ? "closed or timed out" : "too slow") + ")");
}

} // namespace

bool replied() { return t_replied; }
void resetReplied() { t_replied = false; }

void replyOk(mg_connection* conn) { write(conn, OK_HEADER, strlen(OK_HEADER)); }

void replyOk(mg_connection* conn, const std::string& body)
{
    // Header block and body are joined so that they go out in a single write.
    std::string text(OK_HEADER);
    text += body;
    write(conn, text.data(), text.size());
}

void replyJson(mg_connection* conn, const Json::Value& json)
{
    Json::StreamWriterBuilder builder;
    replyOk(conn, Json::writeString(builder, json));
}

std::string reasonPhrase(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The unsigned value matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a
        // signed char and be dropped. "a\r\nb" becomes "ab".
        if (u >= 0x20 && u != 0x7f)
            out += c;
    }
    return out;
}

std::string refusal(int code, const std::string& text, const std::string& headers)
{
    // The extra headers sit between complete lines; one without its own CR LF would merge with
    // Access-Control-Allow-Origin.
    return "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(text) + " \r\n" + headers +
           "Access-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
}

void replyError(mg_connection* conn, int code, const std::string& text, const std::string& headers)
{
    const std::string reply = refusal(code, text, headers);
    write(conn, reply.data(), reply.size());
}

void replyPreflight(mg_connection* conn) { write(conn, PREFLIGHT_REPLY, strlen(PREFLIGHT_REPLY)); }

bool readHttpBody(mg_connection* conn, std::string& body, size_t size)
{
    body.clear();
    const char* header = mg_get_header(conn, "Content-Length");
    // A request without Content-Length succeeds with an empty body, so callers must handle empty
    // text.
    if (!header)
        return true;
    char* end = nullptr;
    errno = 0;
    long long len = strtoll(header, &end, 10);
    if (end == header)
        len = 0;
    // With size 1280, a length of 1279 passes and 1280 is refused. The addition is done unsigned,
    // so the largest long long cannot overflow, and errno catches numbers beyond that range.
    if (len < 0 || errno == ERANGE || static_cast<unsigned long long>(len) + 1 > size) {
        replyError(conn, 400, "Too big body");
        return false;
    }
    if (len == 0)
        return true;
    body.resize(static_cast<size_t>(len));
    size_t got = 0;
    // A body that trickles in must still end within the request time-out.
    // The server's read only returns once it has all it was asked for (or
    // after its time-out without any byte), so it is asked for one byte at a
    // time and the deadline checked between bytes. What arrived with the
    // header block is copied from the server's buffer without a system call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_TIMEOUT_MS);
    while (got < body.size()) {
        const int r = mg_read(conn, &body[got], 1);
        if (r > 0)
            got += static_cast<size_t>(r);
        // The deadline counts only while bytes are missing: a body whose last byte arrives late is
        // still accepted. A read that returns nothing ends the wait at once.
        if (got < body.size() && (r <= 0 || std::chrono::steady_clock::now() >= deadline)) {
            logStalledBody(conn, got, body.size(), r <= 0);
            body.clear();
            replyError(conn, 400, "Failed to read all body data");
            return false;
        }
    }
    return true;
}

bool parseJsonBody(mg_connection* conn, const std::string& body, const char* prefix, Json::Value& out,
                   bool allowArray)
{
    const std::string failed = std::string(prefix) + ": Failed to parse Json data: ";
    // Tests the very first byte, so a body starting with a blank is refused before any parsing.
    if (body.empty() || (body[0] != '{' && body[0] != '[')) {
        replyError(conn, 400, failed + "not a Json object");
        return false;
    }
    JsonInput::Options options;
    options.collectComments = true;
    std::string errors;
    Json::Value root;
    if (!JsonInput::parse(body, root, errors, options)) {
        replyError(conn, 400, failed + errors);
        return false;
    }
    // The first byte test lets '[' through; this is where an array is refused unless the caller
    // allows it.
    if (!root.isObject() && !(allowArray && root.isArray())) {
        replyError(conn, 400, failed + "not a Json object");
        return false;
    }
    // `out` changes only here, so a refused body leaves the caller's value as it was.
    out.swap(root);
    return true;
}

bool getParam(mg_connection* conn, const std::string& body, const char* name, std::string& out)
{
    out.clear();
    // A field found in the body hides one of the same name in the query string. The last argument,
    // 0, asks for the first occurrence.
    if (!body.empty() && CivetServer::getParam(body.data(), body.size(), name, out, 0))
        return true;
    const mg_request_info* ri = mg_get_request_info(conn);
    const char* query = ri ? ri->query_string : nullptr;
    out.clear();
    return query && CivetServer::getParam(query, strlen(query), name, out, 0);
}

bool parseInt(const std::string& text, int32_t& out)
{
    long long v = 0;
    // The range is checked on the 64-bit value, before the cast: 2147483648 is refused instead of
    // wrapping to a negative number. `out` is untouched on failure.
    if (Utils::readDecimal(text, v) != Utils::DecimalText::NUMBER || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool parseId(const std::string& text, uint16_t& out)
{
    int32_t v = 0;
    if (!parseInt(text, v) || v < 0 || v >= 0xFFFF)
        return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// "gps#2" gives node "gps" and output 2, and plain "gps" means output 0. The split is at the first
// '#', so "gps#1#2" fails on "1#2". On failure nodeName is already set but output is not.
bool splitGroupName(const std::string& groupName, std::string& nodeName, uint8_t& output)
{
    const size_t hash = groupName.find('#');
    if (hash == std::string::npos) {
        nodeName = groupName;
        output = 0;
        return true;
    }
    nodeName = groupName.substr(0, hash);
    int32_t v = 0;
    if (!parseInt(groupName.substr(hash + 1), v) || v < 0 || v > 255)
        return false;
    output = static_cast<uint8_t>(v);
    return true;
}

std::string compactJson(const Json::Value& json)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation also removes the line breaks between values, so the added line feed is
    // the only one outside the values.
    builder["indentation"] = "";
    return Json::writeString(builder, json) + "\n";
}

} // namespace Web
