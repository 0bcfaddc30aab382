/*
 * Turns one parsed JSON message into typed proposals. read() checks the root and the list, then
 * hands each element to proposal(), which calls one small reader per field; a reader returns false
 * with a reason in error, and the first failure ends the whole read. Absent and null members are
 * no failure but take a default. After a failure the output can already hold some filled
 * proposals, so only the return value tells whether it is usable.
 */
#include "nodes/oscar/OscarDetections.h"

#include <climits>
#include <cmath>

namespace OscarDetections {

namespace {

bool present(const Json::Value& object, const char* key)
{
    // The argument must be a JSON object, since jsoncpp refuses a member lookup on a list or a
    // text; the callers test isObject() first.
    return object.isMember(key) && !object[key].isNull();
}

// A JSON number, booleans excluded (jsoncpp would read them as 0 or 1).
bool isNumber(const Json::Value& v)
{
    return v.isNumeric() && !v.isBool();
}

// "<key>"."value": NaN when `key` is absent, 0 when "value" is absent.
bool measure(const Json::Value& p, const char* key, bool& has, float& out, std::string& error)
{
    has = present(p, key);
    out = NAN;
    if (!has)
        return true;
    const Json::Value& m = p[key];
    if (!m.isObject()) {
        error = std::string("\"") + key + "\" is not an object";
        return false;
    }
    out = 0;
    if (!present(m, "value"))
        return true;
    if (!isNumber(m["value"])) {
        error = std::string("\"") + key + "\".\"value\" is not a number";
        return false;
    }
    out = m["value"].asFloat();
    return true;
}

bool count(const Json::Value& p, const char* key, uint32_t max, uint32_t& out, std::string& error)
{
    out = 0;
    if (!present(p, key))
        return true;
    const Json::Value& v = p[key];
    // isUInt() lets 3.0 through but not -1, 2.5 or 4294967296. The limit INT32_MAX for the
    // detection count keeps its later cast to int32_t from turning negative.
    if (!isNumber(v) || !v.isUInt() || v.asUInt() > max) {
        error = std::string("\"") + key + "\" is not an unsigned integer";
        return false;
    }
    out = v.asUInt();
    return true;
}

bool velocity(const Json::Value& p, float (&out)[3], std::string& error)
{
    if (!present(p, "velocity")) {
        out[0] = out[1] = out[2] = NAN;
        return true;
    }
    const Json::Value& v = p["velocity"];
    if (!v.isObject()) {
        error = "\"velocity\" is not an object";
        return false;
    }
    // A short list leaves the rest at zero: [1.5] gives 1.5, 0, 0. Without "velocity" itself the
    // three are NaN, and elements after the third are not looked at.
    out[0] = out[1] = out[2] = 0;
    if (!present(v, "values"))
        return true;
    const Json::Value& values = v["values"];
    if (!values.isArray()) {
        error = "\"velocity\".\"values\" is not an array";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < 3 && i < values.size(); ++i) {
        if (values[i].isNull())
            continue;
        if (!isNumber(values[i])) {
            error = "\"velocity\".\"values\" holds something else than numbers";
            return false;
        }
        out[i] = values[i].asFloat();
    }
    return true;
}

bool proposal(const Json::Value& p, Proposal& out, std::string& error)
{
    if (!p.isObject()) {
        error = "a proposal is not an object";
        return false;
    }
    // Takes the presence flag of the angle and the size and is then dropped; a NaN value marks
    // those two as absent.
    bool has;
    uint32_t detections, tracker;
    if (!measure(p, "distance", out.hasDistance, out.distance, error) ||
        !count(p, "detectionCount", INT32_MAX, detections, error) ||
        !count(p, "trackerId", UINT32_MAX, tracker, error) || !measure(p, "angle", has, out.angle, error) ||
        !measure(p, "size", has, out.size, error) || !velocity(p, out.velocity, error))
        return false;
    out.detectionCount = int32_t(detections);
    // Ids are 16-bit in the tracker: larger ones wrap.
    out.trackerId = uint16_t(tracker & 0xFFFFu);
    return true;
}

} // namespace

bool read(const Json::Value& root, Message& out, std::string& error)
{
    out = Message();
    if (!root.isObject()) {
        error = "not a Json object";
        return false;
    }
    if (!present(root, "proposals"))
        return true;
    const Json::Value& list = root["proposals"];
    if (!list.isArray()) {
        error = "\"proposals\" is not an array";
        return false;
    }
    // An empty list also counts as having proposals, unlike a missing or null one.
    out.hasProposals = true;
    out.proposals.resize(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        if (!proposal(list[i], out.proposals[i], error))
            return false;
    return true;
}

} // namespace OscarDetections
