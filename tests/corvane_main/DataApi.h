#pragma once
// The live values of a running unit as its data API shows them.

#include "support/HttpClient.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <json/json.h>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

// The entries of /api/v1/data, null when the answer is not a JSON array.
inline Json::Value dataEntries(int port, std::string& raw)
{
    raw = testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\n\r\n");
    Json::Value root = replyJson(raw);
    return root.isArray() ? root : Json::Value();
}

// The value `name` (of group `group` when not empty) on /api/v1/data as a
// number; NaN when absent.
inline double dataValue(int port, const std::string& name, const std::string& group = "")
{
    for (const Json::Value& v : httpGetJson(port, "/api/v1/data"))
        if (v.isObject() && v["name"].asString() == name && (group.empty() || v["group"].asString() == group))
            return v["value"].isString() ? strtod(v["value"].asString().c_str(), nullptr) : v["value"].asDouble();
    return NAN;
}

// The values of /api/v1/data by node id and name, empty when the answer is
// not a JSON array.
inline std::map<std::string, std::map<std::string, double>> dataValues(int port, std::string& raw)
{
    std::map<std::string, std::map<std::string, double>> values;
    for (const Json::Value& v : dataEntries(port, raw))
        if (v.isObject() && v["nodeId"].isString() && v["name"].isString() && v["value"].isString())
            values[v["nodeId"].asString()][v["name"].asString()] = strtod(v["value"].asString().c_str(), nullptr);
    return values;
}

// One reading of /api/v1/data timed at the middle of its request: a rate
// between two readings then leaves out the time a loaded machine takes to
// answer them.
struct TimedDataValues {
    std::map<std::string, std::map<std::string, double>> values;
    std::chrono::steady_clock::time_point at;
    // The value `name` of node `node`, NaN when not shown.
    double of(const std::string& node, const std::string& name) const
    {
        auto n = values.find(node);
        if (n == values.end())
            return NAN;
        auto v = n->second.find(name);
        return v == n->second.end() ? NAN : v->second;
    }
    // Seconds from `earlier` to this reading.
    double secondsSince(const TimedDataValues& earlier) const
    {
        return std::chrono::duration<double>(at - earlier.at).count();
    }
};

inline TimedDataValues timedDataValues(int port)
{
    const auto before = std::chrono::steady_clock::now();
    std::string raw;
    TimedDataValues r;
    r.values = dataValues(port, raw);
    r.at = before + (std::chrono::steady_clock::now() - before) / 2;
    return r;
}

// What the unit shows apart from `expected` ({node id: {name: value}}): one
// line per value missing or off by more than `tolerance(name)`, the names in
// `angles` compared across north. Empty when everything matches.
template <typename Tolerance>
std::string dataMismatches(const std::map<std::string, std::map<std::string, double>>& values,
                           const Json::Value& expected, const std::set<std::string>& angles, Tolerance tolerance)
{
    std::string mismatch;
    for (const std::string& id : expected.getMemberNames())
        for (const std::string& name : expected[id].getMemberNames()) {
            const double want = expected[id][name].asDouble();
            double diff = NAN;
            auto node = values.find(id);
            if (node != values.end()) {
                auto it = node->second.find(name);
                if (it != node->second.end())
                    diff = it->second - want;
            }
            if (angles.count(name))
                diff = std::remainder(diff, 360.0);
            if (!(std::fabs(diff) <= tolerance(name)))
                mismatch += id + "." + name + " want " + std::to_string(want) + " diff " + std::to_string(diff) + "\n";
        }
    return mismatch;
}

// What /api/v1/data shows apart from an oracle's values ({group ("node#3"):
// {name: [kind, value, unit]}}, kind "b", "i", "s", "nan" or a number): one line
// per value missing, of another unit or another value. Numbers are compared
// to the decimals shown (the device's, else `decimals`).
inline std::string oracleMismatches(int port, const std::map<std::string, std::map<std::string, Json::Value>>& expected,
                                    int decimals = 9)
{
    std::string raw;
    std::map<std::string, std::map<std::string, Json::Value>> shown;
    for (const Json::Value& e : dataEntries(port, raw))
        if (e.isObject() && e["group"].isString())
            shown[e["group"].asString()][e["name"].asString()] = e;
    std::string out;
    for (const auto& group : expected)
        for (const auto& kv : group.second) {
            const std::string what = group.first + "." + kv.first;
            auto it = shown[group.first].find(kv.first);
            if (it == shown[group.first].end()) {
                out += what + " missing\n";
                continue;
            }
            const Json::Value& e = it->second;
            const std::string kind = kv.second[0].asString();
            const std::string text = e["value"].asString();
            if (e["unit"].asInt() != kv.second[2].asInt())
                out += what + " unit " + e["unit"].toStyledString();
            bool same;
            if (kind == "b")
                same = text == (kv.second[1].asBool() ? "true" : "false");
            else if (kind == "i")
                same = text == std::to_string(kv.second[1].asInt());
            else if (kind == "s")
                same = text == kv.second[1].asString();
            else if (kind == "nan")
                same = std::isnan(strtod(text.c_str(), nullptr));
            else {
                const int dec = e["decimalsDisplay"].asInt() >= 0 ? e["decimalsDisplay"].asInt() : decimals;
                same = std::fabs(strtod(text.c_str(), nullptr) - kv.second[1].asDouble()) <=
                       0.5 * std::pow(10.0, -dec) + 1e-12;
            }
            if (!same)
                out += what + " shows " + text + ", oracle " + kv.second[1].toStyledString();
        }
    return out;
}

} // namespace testsupport
