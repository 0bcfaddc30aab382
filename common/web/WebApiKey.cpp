/*
 * Decides whether a request may change state. Each check looks the key up anew through
 * configuredKey(), whose result settles it: with no key everyone passes, with an invalid one
 * nobody does, and with a set one sameText() compares.
 */
#include "web/WebApiKey.h"

#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"

#include <civetweb.h>

#include <cstring>
#include <string>

namespace WebApiKey {
namespace {

enum class KeyState { NotSet, Set, Invalid };

KeyState configuredKey(std::string& key)
{
    const Json::Value section = Configuration::getConfOf(Configuration::WEBSERVER_FIELD_NAME);
    if (!section.isObject() || !section.isMember(CONF_MEMBER))
        return KeyState::NotSet;
    const Json::Value& value = section[CONF_MEMBER];
    if (value.isNull())
        return KeyState::NotSet;
    // An unquoted 1234 ends here: taken as not set, it would open the API to everyone.
    if (!value.isString()) {
        Log << "ERROR, WebServer: " << CONF_MEMBER << " must be a text; changes through the API are refused"
            << std::endl;
        return KeyState::Invalid;
    }
    key = value.asString();
    return key.empty() ? KeyState::NotSet : KeyState::Set;
}

// Runs over the whole presented text whatever matches, so the time taken
// tells nothing about how much of the key was right.
bool sameText(const std::string& expected, const char* presented)
{
    const size_t presentedLen = strlen(presented);
    // The loop only ORs into diff, so a length mismatch noted here stays. Without it the wrapping
    // index would let "abab" pass for the key "ab".
    unsigned char diff = expected.size() == presentedLen ? 0 : 1;
    const size_t n = expected.size();
    for (size_t i = 0; i < presentedLen; ++i) {
        const unsigned char e = n ? static_cast<unsigned char>(expected[i % n]) : 0;
        diff |= static_cast<unsigned char>(e ^ static_cast<unsigned char>(presented[i]));
    }
    return diff == 0 && n != 0;
}

} // namespace

bool isSet()
{
    std::string key;
    // A key that is not a text counts as set too.
    return configuredKey(key) != KeyState::NotSet;
}

bool isAuthorized(const char* presented)
{
    std::string key;
    switch (configuredKey(key)) {
    case KeyState::NotSet:
        return true;
    case KeyState::Invalid:
        return false;
    case KeyState::Set:
        break;
    }
    // A missing header arrives as null and is refused before strlen() could read it.
    return presented && sameText(key, presented);
}

bool isAuthorized(const mg_connection* conn)
{
    return isAuthorized(conn ? mg_get_header(conn, HEADER) : nullptr);
}

} // namespace WebApiKey
