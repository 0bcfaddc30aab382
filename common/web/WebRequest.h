#pragma once
// The reply texts, body reading and parameter rules shared by every REST
// route. Replies are written by hand: a fixed 200 header block followed by
// the body, or a refusal whose error text is the reason phrase.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct mg_connection;

namespace Web {

// Buffer sizes (the text and its final zero byte) of the bodies routes read.
constexpr size_t JSON_BODY_SIZE = 20480;
constexpr size_t NOTE_BODY_SIZE = 1280;
// How long a request's header block may take to arrive from the
// connection, and its body from the end of the header block.
constexpr uint32_t REQUEST_TIMEOUT_MS = 2000;
// The server's workers: each takes a request once it has arrived (the web
// front holds the connection until then) and keeps it to its reply; an open
// websocket holds one for its whole life.
constexpr int WORKER_THREADS = 25;

extern const char* const OK_HEADER;
extern const char* const PREFLIGHT_REPLY;

void replyOk(mg_connection* conn);
void replyOk(mg_connection* conn, const std::string& body);
// The body is the JSON library's default stream writer text (tab indents).
void replyJson(mg_connection* conn, const Json::Value& json);
// 400, 405, 409 (and 401, 500 for the key check and a failed save; 403, 404
// and 426 for what no route serves). `headers`: further header lines, each ended
// by CR LF.
void replyError(mg_connection* conn, int code, const std::string& text, const std::string& headers = "");
// The whole text of such a refusal (status line and header block).
std::string refusal(int code, const std::string& text, const std::string& headers = "");
void replyPreflight(mg_connection* conn);

// The error text as a reason phrase: control characters (CR, LF...) removed,
// so nothing from a request can end the status line early.
std::string reasonPhrase(const std::string& text);

// True when something was already written for the request on this thread.
bool replied();
void resetReplied();

// Reads the body into `body` (at most size - 1 bytes). Refuses with 400
// "Too big body" or "Failed to read all body data" and returns false; a body
// still incomplete REQUEST_TIMEOUT_MS after the first read is given up.
bool readHttpBody(mg_connection* conn, std::string& body, size_t size);

// Parses a JSON body that must be an object (or an array when `allowArray`).
// Refuses with 400 "<prefix>: Failed to parse Json data: ..." and false.
bool parseJsonBody(mg_connection* conn, const std::string& body, const char* prefix, Json::Value& out,
                   bool allowArray = false);

// Named parameter: url-encoded form fields of `body` first, then the query
// string.
bool getParam(mg_connection* conn, const std::string& body, const char* name, std::string& out);

// A decimal integer read whole, as the settings are (Utils::readDecimal:
// blanks around it, a sign and a fraction of zeros accepted, nothing else):
// "0x10", "1.5" or "2abc" are no number instead of 0, 1 or 2. False as well
// outside the signed 32-bit range.
bool parseInt(const std::string& text, int32_t& out);
// An identifier: parseInt() within 0..65534 (65535 is the unset identifier);
// false otherwise instead of wrapping to another identifier.
bool parseId(const std::string& text, uint16_t& out);

// Group name "node" or "node#output". False when the output index is not a
// whole number (parseInt()) within 0..255.
bool splitGroupName(const std::string& groupName, std::string& nodeName, uint8_t& output);

// Compact JSON text with a final line feed.
std::string compactJson(const Json::Value& json);

} // namespace Web
