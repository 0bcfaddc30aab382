/*
 * Holds the graph pages in one static map and turns them from and to JSON. The constructor loads
 * the map from the configuration, so create() comes before any request; createPage(), updatePage()
 * and deletePage() then change it and write the whole map back through flushConf(). Each page owns
 * its graphs, found by uid, and the map owns the pages, all as raw pointers that are deleted by
 * hand. One mutex covers the map, from the checks of a request to its save.
 */
#include "web/GraphsPages.h"

#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/system/MutexAttr.h"

#include <json/writer.h>

#include <cmath>

namespace {

// The time spans a page may show, in minutes.
const uint32_t POSSIBLE_DURATIONS[] = {1, 5, 10, 30, 60, 720, 1440};

// An empty indentation makes JsonCpp write the value on a single line, which keeps each log
// message on one line too.
std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// A member read as text; non-text members give "" instead of throwing.
std::string text(const Json::Value& desc, const char* key)
{
    const Json::Value& v = desc[key];
    // JsonCpp also converts null, numbers and booleans: null or a missing member gives "", and 5
    // gives "5". Lists and objects are not convertible and give "".
    return v.isConvertibleTo(Json::stringValue) ? v.asString() : std::string();
}

// Whole non-negative numbers only (10.5, -5 or "10" are no duration).
bool isMinutes(const Json::Value& v)
{
    // JsonCpp counts a real without a fraction as integral, so 10.0 passes as 10; 4294967296 fails
    // because it does not fit 32 bits.
    return v.isIntegral() && v.isUInt();
}

uint32_t minutes(const Json::Value& v)
{
    // 0 stands for "no duration"; it is not in POSSIBLE_DURATIONS, so it cannot be mistaken for a
    // span a page may ask for.
    return isMinutes(v) ? v.asUInt() : 0;
}

// A page is named by a text that is not empty: no request can name another
// page afterwards, so nothing else may make one.
bool isPageName(const Json::Value& v)
{
    return v.isString() && !v.asString().empty();
}

} // namespace

GraphsPages* GraphsPages::m_pInstance = nullptr;
GraphsPages::PagesList GraphsPages::m_pagesList;
Json::Value GraphsPages::m_conf;
GraphsPages::Durations GraphsPages::m_possibleDurations;
// Initialised statically, so the static functions can lock it before create() has run; toJson()
// then gives an empty list.
pthread_mutex_t GraphsPages::m_mutex = PTHREAD_MUTEX_INITIALIZER;

// ---- Graph ----

Graph::Graph(const Json::Value& desc)
{
    // Without a uid the graph stays wholly empty. updateGraphs() filters such descriptions out
    // before it makes a graph.
    if (desc.isObject() && desc.isMember("uid")) {
        m_uuid = text(desc, "uid");
        update(desc);
    }
}

bool Graph::update(const Json::Value& desc)
{
    // The two names count only as a pair: a description with var1Name alone clears both, and so
    // does one that mentions neither. An update must therefore repeat the variables it wants to
    // keep.
    if (desc.isMember("var1Name") && desc.isMember("var1GpName")) {
        m_var1Name = text(desc, "var1Name");
        m_var1GpName = text(desc, "var1GpName");
    } else {
        m_var1Name.clear();
        m_var1GpName.clear();
    }
    if (desc.isMember("var2Name") && desc.isMember("var2GpName")) {
        m_var2Name = text(desc, "var2Name");
        m_var2GpName = text(desc, "var2GpName");
    } else {
        m_var2Name.clear();
        m_var2GpName.clear();
    }
    // Unlike the names, an absent interpolation keeps the old one; null is read as "" and clears
    // it.
    if (desc.isMember("interpolation"))
        m_interpolation = text(desc, "interpolation");
    return true;
}

Json::Value Graph::toJson() const
{
    Json::Value ret(Json::objectValue);
    ret["uid"] = m_uuid;
    const std::pair<const char*, const std::string*> optional[] = {
        {"var1Name", &m_var1Name},           {"var1GpName", &m_var1GpName}, {"var2Name", &m_var2Name},
        {"var2GpName", &m_var2GpName},       {"interpolation", &m_interpolation},
    };
    // Empty texts are left out, and update() reads an absent pair as cleared, so an unset variable
    // is still unset after a reload.
    for (const auto& o : optional)
        if (!o.second->empty())
            ret[o.first] = *o.second;
    return ret;
}

// ---- GraphsPage ----

GraphsPage::GraphsPage(const std::string& name, uint32_t duration, const Json::Value& graphs)
    : m_duration(duration), m_name(name)
{
    updateGraphs(graphs);
}

GraphsPage::~GraphsPage()
{
    for (auto& g : m_graphs)
        delete g.second;
}

// Works in two passes: the first deletes the graphs whose uid is not in the list, the second
// updates or makes the rest. With graphs a and b on the page and b and c in the list, a is
// deleted, b updated in place and c made.
bool GraphsPage::updateGraphs(const Json::Value& graphs)
{
    // Refused before anything is touched, so the present graphs stay. A page made without a list
    // also ends here and simply has no graphs.
    if (!graphs.isArray()) {
        Log << "Cannot update graph, param is not an array " << compact(graphs) << std::endl;
        return false;
    }
    for (auto it = m_graphs.begin(); it != m_graphs.end();) {
        bool kept = false;
        for (const Json::Value& g : graphs) {
            if (!g.isObject() || !g.isMember("uid")) {
                Log << "Graph must always define a UID" << std::endl;
                continue;
            }
            if (text(g, "uid") == it->first)
                kept = true;
        }
        if (kept) {
            ++it;
        } else {
            delete it->second;
            // erase() gives the next valid iterator; advancing the erased one would be undefined.
            it = m_graphs.erase(it);
        }
    }
    for (const Json::Value& g : graphs) {
        if (!g.isObject() || !g.isMember("uid")) {
            Log << "Graph must always define a UID" << std::endl;
            continue;
        }
        std::string uid = text(g, "uid");
        // Looked up again for each entry, so when a uid comes twice in the list the second entry
        // updates the graph made by the first.
        auto found = m_graphs.find(uid);
        if (found != m_graphs.end())
            found->second->update(g);
        else
            m_graphs[uid] = new Graph(g);
    }
    return true;
}

Json::Value GraphsPage::toJson() const
{
    Json::Value ret(Json::objectValue);
    ret["duration"] = m_duration;
    ret["name"] = m_name;
    Json::Value graphs(Json::arrayValue);
    // The map is unordered, so the graphs may come out in another order than they were given in.
    for (const auto& g : m_graphs)
        graphs.append(g.second->toJson());
    ret["graphs"] = graphs;
    return ret;
}

// ---- GraphsPages ----

GraphsPages::GraphsPages()
{
    for (uint32_t d : POSSIBLE_DURATIONS)
        m_possibleDurations[d] = true;
    m_conf = Configuration::getConfOf(Configuration::GRAPHPAGES_FIELD_NAME);
    // A null section counts as an empty list, and the registry starts without pages and without an
    // error.
    if (m_conf.isNull())
        m_conf = Json::Value(Json::arrayValue);
    if (!m_conf.isArray()) {
        Log << "Incorrect graph page configuration: not an array - " << compact(m_conf) << std::endl;
        return;
    }
    for (const Json::Value& page : m_conf) {
        if (!page.isObject() || !page.isMember("name")) {
            Log << "Incorrect graph page configuration: no name - " << compact(page) << std::endl;
            break;
        }
        // A page no request could name again (one made by older versions
        // from a refused request) is left out.
        if (!isPageName(page["name"])) {
            Log << "Incorrect graph page configuration: name is not a text - " << compact(page) << std::endl;
            continue;
        }
        std::string name = text(page, "name");
        // Loading is more lenient than createPage(): a missing or unusable duration becomes 0 and
        // the page is still kept.
        GraphsPage* p = new GraphsPage(name, minutes(page["duration"]), page["graphs"]);
        // When two stored pages share a name the later one wins, and the earlier one is deleted
        // here because nothing else would free it.
        auto old = m_pagesList.find(name);
        if (old != m_pagesList.end()) {
            delete old->second;
            old->second = p;
        } else {
            m_pagesList[name] = p;
        }
    }
}

GraphsPages::~GraphsPages()
{
    for (auto& p : m_pagesList)
        delete p.second;
    // The containers are static and outlive the instance, so they are emptied here; otherwise a
    // later create() would find pointers to deleted pages.
    m_pagesList.clear();
    m_possibleDurations.clear();
    m_conf = Json::Value();
}

void GraphsPages::create()
{
    MutexLock lock(m_mutex);
    // The constructor runs with m_mutex held, so it must not call the public functions that lock
    // it.
    if (!m_pInstance)
        m_pInstance = new GraphsPages();
}

void GraphsPages::destroy()
{
    MutexLock lock(m_mutex);
    delete m_pInstance;
    m_pInstance = nullptr;
}

// The caller holds m_mutex. It is separate from toJson() so that flushConf() can use it inside
// operations that already have the lock.
Json::Value GraphsPages::toJsonLocked()
{
    Json::Value ret(Json::arrayValue);
    for (const auto& p : m_pagesList)
        ret.append(p.second->toJson());
    return ret;
}

Json::Value GraphsPages::toJson()
{
    MutexLock lock(m_mutex);
    return toJsonLocked();
}

GraphsPages::PagesList GraphsPages::getPagesList()
{
    MutexLock lock(m_mutex);
    return m_pagesList;
}

GraphsPages::Durations GraphsPages::getPossibleDurations()
{
    MutexLock lock(m_mutex);
    return m_possibleDurations;
}

Json::Value GraphsPages::getPageJson(const std::string& name)
{
    MutexLock lock(m_mutex);
    auto it = m_pagesList.find(name);
    return it == m_pagesList.end() ? Json::Value() : it->second->toJson();
}

bool GraphsPages::flushConf()
{
    // The section is replaced in the configuration before the save, so it already holds the new
    // state if the save fails; createPage() puts it back in that case.
    Configuration::updateFeatureConfOf(Configuration::GRAPHPAGES_FIELD_NAME, toJsonLocked());
    return Configuration::save();
}

namespace {

// The optional texts of a graph; null clears one.
const char* const GRAPH_TEXTS[] = {"var1Name", "var1GpName", "var2Name", "var2GpName", "interpolation"};

// Gives the first problem found, with the position counted from 0, as in "graphs"[0] has no "uid";
// an empty text means the graph is accepted.
std::string graphRefusal(const Json::Value& graph, Json::ArrayIndex index)
{
    const std::string where = "\"graphs\"[" + std::to_string(index) + "]";
    if (!graph.isObject())
        return where + " is not an object";
    if (!graph.isMember("uid"))
        return where + " has no \"uid\"";
    if (!graph["uid"].isString())
        return where + " \"uid\" is not a text";
    for (const char* member : GRAPH_TEXTS)
        if (graph.isMember(member) && !graph[member].isNull() && !graph[member].isString())
            return where + " \"" + member + "\" is not a text";
    return std::string();
}

} // namespace

std::string GraphsPages::wrongMember(const Json::Value& page)
{
    // Comes first because JsonCpp does not allow looking up members in a list or a text.
    if (!page.isObject())
        return "a page is an object";
    if (page.isMember("name") && !page["name"].isString())
        return "\"name\" is not a text";
    if (page.isMember("duration")) {
        const Json::Value& d = page["duration"];
        // Only the type is judged: 10.5 is refused here, while -5 passes and is refused later by
        // isMinutes(). The numeric test must come first, as asDouble() throws on values it cannot
        // convert.
        if (!d.isNumeric() || std::trunc(d.asDouble()) != d.asDouble())
            return "\"duration\" is not a whole number";
    }
    if (!page.isMember("graphs"))
        return std::string();
    const Json::Value& graphs = page["graphs"];
    if (!graphs.isArray())
        return "\"graphs\" is not a list";
    for (Json::ArrayIndex i = 0; i < graphs.size(); ++i) {
        const std::string refused = graphRefusal(graphs[i], i);
        if (!refused.empty())
            return refused;
    }
    return std::string();
}

GraphsPage* GraphsPages::createPage(const Json::Value& root)
{
    MutexLock lock(m_mutex);
    if (!m_pInstance) {
        Log << "ERROR, GraphsPages: no instance" << std::endl;
        return nullptr;
    }
    if (!root.isObject() || !root.isMember("name")) {
        Log << "Missing name parameter for creating a graph page" << std::endl;
        return nullptr;
    }
    if (!root.isMember("duration")) {
        Log << "Missing duration parameter for creating a graph page" << std::endl;
        return nullptr;
    }
    // The whole request is checked before anything is made or saved.
    if (!isPageName(root["name"])) {
        Log << "Graph page name must be a text that is not empty: " << compact(root["name"]) << std::endl;
        return nullptr;
    }
    std::string name = root["name"].asString();
    if (m_pagesList.count(name)) {
        Log << "Duplicated graph page name " << name << std::endl;
        return nullptr;
    }
    const Json::Value& d = root["duration"];
    uint32_t duration = minutes(d);
    // Being a whole number is not enough: 10 is in the list and accepted, 15 is not and is
    // refused.
    if (!isMinutes(d) || !m_possibleDurations.count(duration)) {
        Log << "Unsupported graph duration : " << compact(d) << std::endl;
        return nullptr;
    }
    GraphsPage* page = new GraphsPage(name, duration, root["graphs"]);
    // Put into the map before the save, because flushConf() writes what the map holds. The map
    // keeps ownership of the page that is returned.
    m_pagesList[name] = page;
    if (!flushConf()) {
        m_pagesList.erase(name);
        delete page;
        // The section must not keep the page that was refused.
        Configuration::updateFeatureConfOf(Configuration::GRAPHPAGES_FIELD_NAME, toJsonLocked());
        return nullptr;
    }
    return page;
}

// All checks come before the first change, so a refused description leaves the page as it was.
// Members that are absent keep their value: a request with only a duration does not touch the
// graphs.
bool GraphsPages::updatePage(const std::string& name, const Json::Value& data)
{
    MutexLock lock(m_mutex);
    if (name.empty()) {
        Log << "Cannot update graph page : empty name" << std::endl;
        return false;
    }
    auto it = m_pagesList.find(name);
    if (it == m_pagesList.end()) {
        Log << "Cannot update graph page : unknown page " << name << std::endl;
        return false;
    }
    if (!data.isObject()) {
        Log << "Cannot update graph page : not an object " << compact(data) << std::endl;
        return false;
    }
    // A refused graph list refuses the whole update, so the caller is not
    // told of a success that did not happen.
    if (data.isMember("graphs") && !data["graphs"].isArray()) {
        Log << "Cannot update graph, param is not an array " << compact(data["graphs"]) << std::endl;
        return false;
    }
    if (data.isMember("duration") && !isMinutes(data["duration"])) {
        Log << "Unsupported graph duration : " << compact(data["duration"]) << std::endl;
        return false;
    }
    if (data.isMember("duration"))
        it->second->setDuration(minutes(data["duration"]));
    if (data.isMember("graphs"))
        it->second->updateGraphs(data["graphs"]);
    return flushConf();
}

bool GraphsPages::deletePage(const std::string& name)
{
    MutexLock lock(m_mutex);
    auto it = m_pagesList.find(name);
    if (name.empty() || it == m_pagesList.end())
        return false;
    // Deleted before the erase, since the map entry holds the only pointer the registry has to the
    // page.
    delete it->second;
    m_pagesList.erase(it);
    flushConf();
    return true;
}
