#pragma once
// The optional API key of the web server: member "ApiKey" of the
// configuration section "WebServer". When it is set, every request that
// changes state (POST, PUT, DELETE, and the websocket requests that do) must
// carry it in the "x-api-key" header. The key is never logged.

struct mg_connection;

namespace WebApiKey {

constexpr const char* CONF_MEMBER = "ApiKey";
constexpr const char* HEADER = "x-api-key";

// True when no key is configured, or when `presented` equals the configured
// key (compared in constant time). A configured "ApiKey" that is not a text
// refuses every presented key.
bool isAuthorized(const char* presented);

// isAuthorized() on the "x-api-key" header of the request.
bool isAuthorized(const mg_connection* conn);

// True when a key is configured.
bool isSet();

} // namespace WebApiKey
