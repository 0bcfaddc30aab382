#pragma once
// The live values of a running unit as its data API shows them.

#include "support/HttpClient.h"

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

} // namespace testsupport
