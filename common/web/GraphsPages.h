#pragma once
// Named pages of time graphs arranged in the browser, kept in the
// configuration's "GraphPages" section so every browser sees the same pages
// after a restart. The server never draws: a page is a description (which
// variables, over how many minutes, drawn how).

#include <cstdint>
#include <json/value.h>
#include <pthread.h>
#include <string>
#include <unordered_map>

class Graph
{
public:
    explicit Graph(const Json::Value& desc);
    // Takes both names of a variable or clears both; keeps the interpolation
    // when the description has none.
    bool update(const Json::Value& desc);
    Json::Value toJson() const;
    const std::string& getUid() const { return m_uuid; }

private:
    std::string m_uuid;
    std::string m_var1Name;
    std::string m_var1GpName;
    std::string m_var2Name;
    std::string m_var2GpName;
    std::string m_interpolation;
};

class GraphsPage
{
public:
    GraphsPage(const std::string& name, uint32_t duration, const Json::Value& graphs);
    ~GraphsPage();
    GraphsPage(const GraphsPage&) = delete;
    GraphsPage& operator=(const GraphsPage&) = delete;

    // Makes the page's graphs those of `graphs` (by "uid"): others are deleted,
    // known ones updated, new ones made.
    bool updateGraphs(const Json::Value& graphs);
    Json::Value toJson() const;
    const std::string& getName() const { return m_name; }
    uint32_t getDuration() const { return m_duration; }
    void setDuration(uint32_t minutes) { m_duration = minutes; }
    size_t nbGraphs() const { return m_graphs.size(); }

private:
    uint32_t m_duration;
    std::string m_name;
    std::unordered_map<std::string, Graph*> m_graphs;
};

class GraphsPages
{
public:
    typedef std::unordered_map<std::string, GraphsPage*> PagesList;
    typedef std::unordered_map<uint32_t, bool> Durations;

    static void create();
    static void destroy();
    static GraphsPages* instance() { return m_pInstance; }

    static Json::Value toJson();
    // Copy of the page map; the pages stay owned here (read them only while
    // no request may delete them).
    static PagesList getPagesList();
    static Durations getPossibleDurations();
    // The page JSON of `name` (null when unknown), read under the lock.
    static Json::Value getPageJson(const std::string& name);

    // Why a page description from a request has a member of the wrong type,
    // naming it ("\"graphs\"[1] \"uid\" is not a text"); empty when each
    // member given has its type: "name" a text, "duration" a whole number,
    // "graphs" a list of objects, each with a text "uid" and texts (or null)
    // as names and interpolation. Whether the values themselves are taken
    // (a duration in the list, a name in use) is for the operations below.
    static std::string wrongMember(const Json::Value& page);

    // Null on any refusal (logged); a page whose save fails is not kept.
    static GraphsPage* createPage(const Json::Value& root);
    static bool updatePage(const std::string& name, const Json::Value& data);
    static bool deletePage(const std::string& name);

private:
    GraphsPages();
    ~GraphsPages();
    static Json::Value toJsonLocked();
    // Writes the pages into the configuration and saves it; under the lock.
    static bool flushConf();

    static GraphsPages* m_pInstance;
    static PagesList m_pagesList;
    static Json::Value m_conf;
    static Durations m_possibleDurations;
    static pthread_mutex_t m_mutex;
};
