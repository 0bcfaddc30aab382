#pragma once
// The variables a node kind offers the web pages' variable pickers (the
// node-kind routes): full names with their unit, newest first. Written by
// the node's own threads, read by the web server's workers.

#include "physical_unit_c.h"

#include <forward_list>
#include <json/value.h>
#include <pthread.h>
#include <string>

class KnownVariables
{
public:
    // `owner` names the node class in the constructor error of a mutex that
    // cannot be set up ("NodeVarFilter", say).
    explicit KnownVariables(const char* owner);
    ~KnownVariables();
    KnownVariables(const KnownVariables&) = delete;
    KnownVariables& operator=(const KnownVariables&) = delete;

    void add(std::string name, PhysicalUnit::UNIT unit);
    // [{"name": ..., "unit": symbol}], newest first.
    Json::Value toJson();

private:
    struct Entry {
        std::string name;
        PhysicalUnit::UNIT unit;
    };
    bool m_mutexOk = false;
    pthread_mutex_t m_knowDataMutex;
    std::forward_list<Entry> m_knownData;
};
