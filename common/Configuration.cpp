/*
 * Holds the settings as one JSON document in memory and moves it to and from the file. Readers get
 * copies of sections and updates change only the memory; a save then turns the whole document into
 * text and replaces the file. One mutex guards the document and another the file. Where both are
 * held, in parse, the file mutex is taken first; save releases the document before it locks the
 * file, so the two cannot deadlock. Keep that order in new code.
 */
#include "Configuration.h"

#include "Application.h"
#include "ThreadPeon.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/JsonInput.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <json/json.h>
#include <unistd.h>
#include <vector>

// The static initialisers make both mutexes usable before an instance exists: Application::start
// calls setNodeNameCheck ahead of create.
pthread_mutex_t Configuration::m_confFileMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t Configuration::m_jsonRootMutex = PTHREAD_MUTEX_INITIALIZER;
Configuration* Configuration::m_pInstance = nullptr;
Configuration::Status Configuration::m_pStatus = Configuration::OK;
std::string Configuration::m_confDir;
std::string Configuration::m_confFileName = Configuration::DEFAULT_FILE_NAME;
Json::Value Configuration::m_JsonRoot;
// Guarded by m_jsonRootMutex, like the document.
Configuration::NodeNameCheck Configuration::m_nodeNameCheck;

namespace {

// Holds a mutex until the end of the scope, early returns included. Copying is deleted because a
// copy would unlock a second time.
struct Lock {
    pthread_mutex_t* m;
    explicit Lock(pthread_mutex_t* mutex) : m(mutex) { pthread_mutex_lock(m); }
    ~Lock() { pthread_mutex_unlock(m); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Sections owned by features, never by a node.
const char* const FEATURE_SECTIONS[] = {
    Configuration::DECIMALS_FIELD_NAME,
    Configuration::GRAPHPAGES_FIELD_NAME,
    Configuration::WEBSERVER_FIELD_NAME,
};

bool isFeatureSection(const std::string& key)
{
    for (const char* f : FEATURE_SECTIONS)
        if (key == f)
            return true;
    return false;
}

// Makes the rename itself durable.
bool syncDirectory(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// UTC time without colons or spaces, fit for a file name; its 16 characters and the terminator fit
// in the buffer.
std::string timeSuffix()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// The member `name` of `section` as an object, replacing a value of another
// kind (which no reader could use) so that jsoncpp never throws.
Json::Value& objectMember(Json::Value& section, const std::string& name)
{
    if (!section.isObject()) {
        if (!section.isNull())
            Log << "ERROR, Configuration: replacing a non-object section above " << name << std::endl;
        section = Json::Value(Json::objectValue);
    }
    // Adds a null member when there is none. The reference points into the document, so it may be
    // used only while the caller holds m_jsonRootMutex.
    return section[name];
}

} // namespace

// Initialises both mutexes again, so the instance must be made before other threads use the
// settings.
Configuration::Configuration()
{
    Log << "Configuration  dir " << getConfDir() << "..." << std::endl;
    Log << "Configuration  file " << m_confFileName << "..." << std::endl;
    if (MutexAttr::pthread_mutex_robust_init(&m_confFileMutex) != 0) {
        m_pStatus = ERROR;
        // A reported error also keeps Application::start from reaching RUNNING, as it checks the
        // list after deploying.
        Application::notifyConstructorError("Configuration:Configuration: failed to initialize m_confFileMutex\n");
    }
    if (MutexAttr::pthread_mutex_robust_init(&m_jsonRootMutex) != 0) {
        m_pStatus = ERROR;
        Application::notifyConstructorError("Configuration:Configuration: failed to initialize m_jsonRootMutex\n");
    }
}

Configuration* Configuration::create()
{
    if (!m_pInstance)
        m_pInstance = new Configuration();
    return m_pInstance;
}

void Configuration::destroy()
{
    delete m_pInstance;
    m_pInstance = nullptr;
}

// ---- File -----------------------------------------------------------------

bool Configuration::parse()
{
    const std::string path = getConfFilePath();
    Log << "Opening " << path << "..." << std::endl;
    // Held to the end of the function, so no save can put a new file in place between the failed
    // read and the rename that sets the bad one aside.
    Lock fileLock(&m_confFileMutex);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Log << "Unable to open " << path << std::endl;
        return false;
    }
    Log << "Parsing JSON configuration file..." << std::endl;
    JsonInput::Options options;
    options.collectComments = true;
    Json::Value root;
    std::string errors;
    bool ok = JsonInput::parse(in, root, errors, options);
    in.close();
    // A document that is just null is accepted: lookups then find nothing, and the first update
    // turns it into an object.
    if (ok && !root.isObject() && !root.isNull()) {
        ok = false;
        errors = "the configuration is not a JSON object\n";
    }
    if (!ok) {
        Log << "Error while parsing the configuration:" << errors << std::endl;
        // Keep the user's settings for inspection instead of letting the next
        // save write over them; start-up goes on with the document as it was.
        std::string aside = path + CORRUPT_SUFFIX + timeSuffix();
        if (rename(path.c_str(), aside.c_str()) == 0)
            Log << "Configuration: unreadable file kept as " << aside << std::endl;
        else
            Log << "ERROR, Configuration: unable to keep " << path << " aside: " << strerror(errno) << std::endl;
        return false;
    }
    {
        // Parsing has filled a local value, so readers wait only for the swap and never see a
        // half-read document.
        Lock rootLock(&m_jsonRootMutex);
        m_JsonRoot.swap(root);
    }
    Log << "Configuration parsed OK" << std::endl;
    return true;
}

bool Configuration::save(void*)
{
    std::string text;
    {
        // The lock covers only the conversion to text; the slow disk work below does not hold up
        // readers or updates.
        Lock rootLock(&m_jsonRootMutex);
        Json::StreamWriterBuilder builder;
        text = Json::writeString(builder, m_JsonRoot);
    }
    text += "\n";

    const std::string dir = getConfDir();
    const std::string path = getConfFilePath();
    // In the same directory as the target, hence on the same file system, which rename needs to
    // replace the file in one step.
    const std::string tmp = path + ".tmp";
    Lock fileLock(&m_confFileMutex);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Log << "Unable to open " << path << std::endl;
        return false;
    }
    // The data must reach the disk before the rename; otherwise a power cut could leave the final
    // name on an incomplete file.
    bool ok = Utils::writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    // Kept now because close and unlink may change errno before the message is written.
    int err = errno;
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        // Only the temporary file goes; the previous settings file is untouched.
        unlink(tmp.c_str());
        Log << "ERROR, Configuration: unable to write " << path << ": " << strerror(err) << std::endl;
        return false;
    }
    // A failure here is logged but save still returns true, since the new file is already in
    // place.
    if (!syncDirectory(dir.empty() ? "." : dir))
        Log << "ERROR, Configuration: unable to sync " << dir << std::endl;
    return true;
}

namespace {
void* saveJob(void*)
{
    Configuration::save(nullptr);
    return nullptr;
}
} // namespace

void Configuration::saveLater()
{
    // When the job is refused, the save runs in the calling thread, which then waits for the disk.
    if (!ThreadPeon::push("Configuration", "Configuration::save", saveJob, nullptr, false))
        save(nullptr);
}

// ---- Sections ---------------------------------------------------------------

void Configuration::setNodeNameCheck(NodeNameCheck check)
{
    Lock rootLock(&m_jsonRootMutex);
    m_nodeNameCheck = std::move(check);
}

void Configuration::clean()
{
    NodeNameCheck check;
    {
        Lock rootLock(&m_jsonRootMutex);
        // Copied out so that the lock is released before clean(check), which takes the same mutex.
        check = m_nodeNameCheck;
    }
    if (!check) {
        Log << "Configuration: no node list to clean " << m_confFileName << " against" << std::endl;
        return;
    }
    clean(check);
}

void Configuration::clean(const NodeNameCheck& isNodeName)
{
    Log << "Clean configuration file " << m_confFileName << "..." << std::endl;
    bool changed = false;
    {
        // isNodeName runs with the document locked, so it must not wait for a thread that needs
        // the settings.
        Lock rootLock(&m_jsonRootMutex);
        if (!m_JsonRoot.isObject())
            return;
        std::vector<std::string> stale;
        for (const std::string& key : m_JsonRoot.getMemberNames()) {
            if (isFeatureSection(key))
                continue;
            // "engine#2" is checked as "engine"; without a '#', find returns npos and substr
            // yields the whole key.
            if (!isNodeName(key.substr(0, key.find('#'))))
                stale.push_back(key);
        }
        for (const std::string& key : stale)
            m_JsonRoot.removeMember(key);
        changed = !stale.empty();
    }
    // Outside the locked block because save locks the document itself.
    if (changed)
        save(nullptr);
}

Json::Value Configuration::getConfOf(const std::string& name)
{
    // Reading adds nothing: every node and output looks its section up, and
    // a null member for each that has nothing to save only fills the file.
    Lock rootLock(&m_jsonRootMutex);
    if (m_JsonRoot.isObject() && m_JsonRoot.isMember(name))
        return m_JsonRoot[name];
    return Json::Value();
}

Json::Value Configuration::getNodeDataPersistentInfo(const std::string& nodeName, const std::string& valueName)
{
    // Works on a copy, so no lock is needed below, and the lookup by operator[] cannot add a
    // member to the document.
    Json::Value node = getConfOf(nodeName);
    if (!node.isObject())
        return Json::Value();
    const Json::Value& info = node[PERSISTENT_FIELD_NAME];
    if (info.isArray()) {
        // The first entry holding the name wins: in [{"a":1},{"a":2}], "a" gives 1.
        for (const Json::Value& entry : info)
            if (entry.isObject() && entry.isMember(valueName))
                return entry[valueName];
    } else if (info.isObject() && info.isMember(valueName)) {
        return info[valueName];
    }
    return Json::Value();
}

// Creates the missing levels on the way. A node section that is, say, a string is replaced by an
// object holding just this field. The caller must still save to make the change last.
void Configuration::updateConfOf(const std::string& nodeName, const std::string& field, const Json::Value& value)
{
    Lock rootLock(&m_jsonRootMutex);
    Json::Value& node = objectMember(m_JsonRoot, nodeName);
    objectMember(node, field) = value;
}

void Configuration::updateFeatureConfOf(const std::string& feature, const Json::Value& value)
{
    Lock rootLock(&m_jsonRootMutex);
    // Replaces the whole section without merging, so the caller passes every setting that is to be
    // kept.
    objectMember(m_JsonRoot, feature) = value;
}

// ---- Paths --------------------------------------------------------------------

void Configuration::setConfDir(const std::string& dir) { m_confDir = dir; }

// Looked up at each call, so a later Application::setConfDir takes effect as long as no directory
// was set here.
std::string Configuration::getConfDir() { return m_confDir.empty() ? Application::getConfDir() : m_confDir; }

void Configuration::setConfFileName(const std::string& name) { m_confFileName = name; }

std::string Configuration::getConfFilePath() { return getConfDir() + "/" + m_confFileName; }

// Application stores no file name of its own; this and getConfFilePath below pass straight through
// to Configuration.
void Application::setConfFileName(const std::string& name)
{
    Log << "Setting configuration file to:" << name << std::endl;
    Configuration::setConfFileName(name);
}

std::string Application::getConfFilePath() { return Configuration::getConfFilePath(); }
