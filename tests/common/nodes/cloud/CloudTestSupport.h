/*
 * Builds definitions and values, hands them to the export thread in batches and reads back what it
 * wrote. A record starts zeroed with its ids and type, and the typed helpers add the payload. The
 * push helpers copy a vector into a batch and return whether ThreadCloud took it. On the way back,
 * the python reader's JSON is narrowed first to finished sets, then to the records of one
 * variable.
 */
#pragma once
// Helpers of the cloud export tests: definitions and values for the export
// thread, and what the independent python consumer (data/cloud_read.py, from
// the published record layouts) finds in the ".cloud" folder.

#include "corvane_test_paths.h"
#include "nodes/DataValue.h"
#include "nodes/cloud/ThreadCloud.h"
#include "../../support/JsonText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace cloudtest {

using PackedDef = ThreadCloud::PackedDef;
using PackedValue = ThreadCloud::PackedValue;

inline PackedDef def(uint16_t group, uint16_t var, DataValue::DataType type, const char* groupName,
                     const char* varName, uint8_t unit = 0, uint8_t nbDec = 2)
{
    PackedDef d;
    memset(&d, 0, sizeof d);
    d.id.groupId = group;
    d.id.varId = var;
    d.type = uint8_t(type);
    d.unitId = unit;
    // The zeroed record ends a shorter name with zeros. A name as long as the field or longer is
    // cut to it and has no terminator.
    memcpy(d.groupName, groupName, std::min(strlen(groupName), sizeof d.groupName));
    memcpy(d.varName, varName, std::min(strlen(varName), sizeof d.varName));
    d.nbDecAcq = nbDec;
    return d;
}

// The payload stays zero: the caller fills the member of data that matches type, as floatValue()
// does with data.f.
inline PackedValue value(uint16_t group, uint16_t var, DataValue::DataType type)
{
    PackedValue v;
    memset(&v, 0, sizeof v);
    v.info.id.groupId = group;
    v.info.id.varId = var;
    v.info.type = uint8_t(type);
    return v;
}

inline PackedValue floatValue(uint16_t group, uint16_t var, float f)
{
    PackedValue v = value(group, var, DataValue::Float);
    v.data.f = f;
    return v;
}

inline PackedValue stringValue(uint16_t group, uint16_t var, const char* s)
{
    PackedValue v = value(group, var, DataValue::String);
    memcpy(v.data.s, s, std::min(strlen(s), sizeof v.data.s));
    return v;
}

inline timespec now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The default time is taken anew at each call, so every batch carries its own.
inline bool pushDefs(const std::vector<PackedDef>& defs, timespec ts = now())
{
    // The batch is freed when this function returns, so the pointer is good only during the push
    // call.
    auto a = std::make_unique<ThreadCloud::PackedDefArray>();
    a->size = uint32_t(defs.size());
    a->ts = ts;
    std::copy(defs.begin(), defs.end(), a->singleDef);
    return ThreadCloud::pushDefToSend(a.get());
}

inline bool pushValues(const std::vector<PackedValue>& values, timespec ts = now())
{
    auto a = std::make_unique<ThreadCloud::PackedValuesArray>();
    a->size = uint32_t(values.size());
    a->ts = ts;
    std::copy(values.begin(), values.end(), a->singleValue);
    return ThreadCloud::pushValuesToSend(a.get());
}

// {"sets": [{"base", "files": {"def"|"hd"|"ld": {"name", "temp", "complete", "records", ...}}}]}
inline Json::Value readWithPython(const std::string& folder)
{
    return testsupport::commandJson("/usr/bin/python3 " CORVANE_TEST_DATA_DIR "/cloud_read.py '" + folder + "'");
}

// Sets whose three files carry their final name.
inline std::vector<Json::Value> closedSets(const Json::Value& read)
{
    // The isMember() checks matter: a missing file would read as null, whose "temp" is false, and
    // would pass for a closed one. A set with def and hd renamed but ld still temporary is left
    // out.
    std::vector<Json::Value> out;
    for (const Json::Value& s : read["sets"]) {
        const Json::Value& f = s["files"];
        if (f.isMember("def") && f.isMember("hd") && f.isMember("ld") && !f["def"]["temp"].asBool()
            && !f["hd"]["temp"].asBool() && !f["ld"]["temp"].asBool())
            out.push_back(s);
    }
    return out;
}

// The records of one variable in a file of a set.
inline std::vector<Json::Value> recordsOf(const Json::Value& set, const char* file, uint16_t varId)
{
    // Keeps the order of the file, which tests rely on to compare successive turns. A file absent
    // from the set gives an empty vector.
    std::vector<Json::Value> out;
    for (const Json::Value& r : set["files"][file]["records"])
        if (r["varId"].asUInt() == varId)
            out.push_back(r);
    return out;
}

} // namespace cloudtest
