#pragma once
// The unit's settings file (corvane.conf in the configuration directory) held
// as one JSON document. Nodes and services read their section when they are
// made and write it back when a user changes a setting; the whole document is
// then saved. All operations are class-wide and thread-safe.

#include <functional>
#include <json/value.h>
#include <pthread.h>
#include <string>

class Configuration
{
public:
    enum Status : unsigned { OK = 0, ERROR = 1 };

    static constexpr const char* DECIMALS_FIELD_NAME = "DefaultDecimals";
    static constexpr const char* GRAPHPAGES_FIELD_NAME = "GraphPages";
    static constexpr const char* WEBSERVER_FIELD_NAME = "WebServer";
    static constexpr const char* ALARMS_FIELD_NAME = "Alarms";
    static constexpr const char* PERSISTENT_FIELD_NAME = "persistentInfo";
    static constexpr const char* UCDATA_FIELD_NAME = "UserControlledData";
    static constexpr const char* DEFAULT_FILE_NAME = "corvane.conf";
    // Suffix of a file that could not be parsed, kept aside instead of being
    // overwritten by the next save.
    static constexpr const char* CORRUPT_SUFFIX = ".corrupt-";

    // Tells whether a name is that of a deployed node (or of a node registered
    // by name only); used by clean().
    using NodeNameCheck = std::function<bool(const std::string& name)>;

    static Configuration* create();
    // The document stays in memory.
    static void destroy();
    static Configuration* instance() { return m_pInstance; }
    static Status getStatus() { return m_pStatus; }

    // Reads the file. False when it cannot be opened or is not a JSON object;
    // a malformed file is renamed aside (CORRUPT_SUFFIX and the time) and the
    // document is left as it was.
    static bool parse();
    // Writes the document to a temporary file, syncs it and renames it over
    // the file, so a cut never leaves a partial file. The argument is ignored
    // (the deferred-work signature).
    static bool save(void* unused = nullptr);
    // Queues save() as the deferred job "Configuration::save"; saves at once
    // when the deferred-work thread is not there.
    static void saveLater();

    // Removes the sections of nodes that are not deployed any more (the key
    // up to its first '#' names the node), then saves when any went.
    static void clean(const NodeNameCheck& isNodeName);
    // The same with the check set by setNodeNameCheck; without one nothing is removed.
    static void clean();
    static void setNodeNameCheck(NodeNameCheck check);

    // A copy of the member `name`; null when there is none (nothing is added
    // to the document: a member is written only by an update).
    static Json::Value getConfOf(const std::string& name);
    // The saved display settings of `valueName` in the node's "persistentInfo"
    // (an object keyed by value name, or an array of such objects); null when none.
    static Json::Value getNodeDataPersistentInfo(const std::string& nodeName, const std::string& valueName);
    // document[nodeName][field] = value; nothing is written to the file.
    static void updateConfOf(const std::string& nodeName, const std::string& field, const Json::Value& value);
    // document[feature] = value.
    static void updateFeatureConfOf(const std::string& feature, const Json::Value& value);
    Json::Value operator[](const std::string& name) const { return getConfOf(name); }

    static void setConfDir(const std::string& dir);
    // The directory set here, else the application's configuration directory.
    static std::string getConfDir();
    static void setConfFileName(const std::string& name);
    static const std::string& getConfFileName() { return m_confFileName; }
    static std::string getConfFilePath();

private:
    Configuration();
    ~Configuration() = default;

    static pthread_mutex_t m_confFileMutex;
    static pthread_mutex_t m_jsonRootMutex;
    static Configuration* m_pInstance;
    static Status m_pStatus;
    static std::string m_confDir;
    static std::string m_confFileName;
    static Json::Value m_JsonRoot;
    static NodeNameCheck m_nodeNameCheck;
};
