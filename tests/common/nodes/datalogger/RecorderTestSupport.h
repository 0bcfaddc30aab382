#pragma once
// Helpers of the recording tests: declarations and batches for the recording
// thread, the independent python reader, and the recordings of a directory.

#include "corvane_test_paths.h"
#include "nodes/DataValue.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "../../support/JsonText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

namespace krftest {

using SingleData = ThreadDataLogger::SingleData;

struct Decl {
    uint16_t groupId;
    uint16_t varId;
    DataValue::DataType type;
    uint8_t unitId;
    const char* group;
    const char* name;
    uint8_t nbDec;
};

inline bool declare(const std::vector<Decl>& decls)
{
    auto a = std::make_unique<ThreadDataLogger::VarDeclarationArray>();
    memset(a.get(), 0, sizeof *a);
    a->size = uint32_t(decls.size());
    for (size_t i = 0; i < decls.size(); ++i) {
        ThreadDataLogger::VarDeclaration& d = a->varDeclaration[i];
        d.id.groupId = decls[i].groupId;
        d.id.varId = decls[i].varId;
        d.type = uint8_t(decls[i].type);
        d.unitId = decls[i].unitId;
        // Fixed-width fields, zeroed above: a name may fill one whole.
        memcpy(d.groupName, decls[i].group, std::min(strlen(decls[i].group), sizeof d.groupName));
        memcpy(d.varName, decls[i].name, std::min(strlen(decls[i].name), sizeof d.varName));
        d.nbDec = decls[i].nbDec;
    }
    return ThreadDataLogger::pushVarDeclaration(a.get());
}

inline SingleData floatValue(uint16_t group, uint16_t var, float f)
{
    SingleData d;
    memset(&d, 0, sizeof d);
    d.id = ID(group, var);
    d.data.f = f;
    return d;
}

// A batch timed `afterMs` after `origin` (monotonic).
inline bool push(const timespec& origin, int64_t afterMs, const std::vector<SingleData>& values)
{
    auto a = std::make_unique<ThreadDataLogger::SingleDataArray>();
    int64_t ns = int64_t(origin.tv_nsec) + (afterMs % 1000) * 1000000;
    a->ts.tv_sec = origin.tv_sec + time_t(afterMs / 1000 + ns / 1000000000);
    a->ts.tv_nsec = long(ns % 1000000000);
    a->size = uint32_t(values.size());
    std::copy(values.begin(), values.end(), a->singleData);
    return ThreadDataLogger::pushMultipleData(a.get());
}

// Milliseconds of a monotonic time as the format counts them.
inline int64_t ms(const timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }
inline int64_t ms(const Json::Value& stamp) { return stamp[0].asInt64() * 1000 + stamp[1].asInt64() / 1000000; }

// What data/krf_read.py (python3 struct + zlib, from the published layout)
// finds in a recording.
inline Json::Value readWithPython(const std::string& path)
{
    return testsupport::commandJson("/usr/bin/python3 " CORVANE_SOURCE_DIR
                                    "/tests/common/nodes/datalogger/data/krf_read.py '" + path + "'");
}

// The recordings of `dir`, oldest first (by the monotonic start in their header).
inline std::vector<std::string> recordings(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".krf") == 0)
                names.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    // Each file's start read once: a file being written may change under a sort.
    std::vector<std::pair<std::pair<uint64_t, uint32_t>, std::string>> keyed;
    for (const std::string& path : names) {
        uint64_t sec = 0;
        uint32_t nsec = 0;
        if (FILE* f = fopen(path.c_str(), "rb")) {
            if (fseek(f, 28, SEEK_SET) != 0 || fread(&sec, 8, 1, f) != 1 || fread(&nsec, 4, 1, f) != 1)
                sec = nsec = 0;
            fclose(f);
        }
        keyed.push_back({{sec, nsec}, path});
    }
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (const auto& k : keyed)
        names.push_back(k.second);
    return names;
}

} // namespace krftest
