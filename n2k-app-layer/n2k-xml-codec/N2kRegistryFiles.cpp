// The registry's three files per bus: devicesInformation.json,
// navicoUserVariables.json and navicoSources.json in "<directory>/.<bus>".
#include "N2kRegistryFields.h"
#include "N2kXmlRegistry.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/JsonInput.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <json/value.h>
#include <json/writer.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

const char* const kUnit = "N2kXmlRegistry";
const char* const kDevicesFile = "devicesInformation.json";
const char* const kUserVarFile = "navicoUserVariables.json";
const char* const kSourcesFile = "navicoSources.json";

void logError(const char* operation, const std::string& text)
{
    Log << kUnit << ">" << operation << ": !!! Error !!! :" << text << std::endl;
}

std::string jsonText(const Json::Value& root)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "    ";
    w["emitUTF8"] = true;
    return Json::writeString(w, root) + "\n";
}

std::string str(const QString& s)
{
    return s.toStdString();
}

// A missing member reads as JSON null, so it gives an empty text just like a member of the wrong
// type.
QString qstr(const Json::Value& v)
{
    return v.isString() ? QString::fromStdString(v.asString()) : QString();
}

// A bus name that makes one plain directory name: the files of any other
// (a test bus socket path, say) are kept in memory only.
bool fileSafeBus(const QString& canName)
{
    // Dots and slashes fail the test below, so an accepted name cannot lead out of its parent
    // directory. "can0" passes, "/tmp/bus" does not.
    if (canName.isEmpty() || canName.size() > 32)
        return false;
    for (QChar c : canName)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_') && c != QLatin1Char('-'))
            return false;
    return true;
}

// The device address a member name stands for: decimal digits only, 0..253.
bool addressOf(const std::string& key, uint8_t& address)
{
    // The three-digit limit keeps v at 999 or less, so the sum cannot overflow. Leading zeros are
    // accepted: "007" and "7" both give address 7, while "254" is refused.
    if (key.empty() || key.size() > 3)
        return false;
    unsigned v = 0;
    for (char c : key) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 253)
        return false;
    address = uint8_t(v);
    return true;
}

// Reads and parses one file: an object with at least one member. On failure
// `error` holds the text of the first fault found.
enum class ReadFault { NONE, OPEN, PARSE, NOT_OBJECT, EMPTY };
// The checks run from the outside in, and the first one that fails decides the result. A file that
// does not exist is reported as OPEN, and `{}` as EMPTY, so callers treat an empty object like a
// failed read.
ReadFault readObject(const std::string& path, Json::Value& root, std::string& parseError)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ReadFault::OPEN;
    if (!JsonInput::parse(in, root, parseError))
        return ReadFault::PARSE;
    if (!root.isObject())
        return ReadFault::NOT_OBJECT;
    if (root.empty())
        return ReadFault::EMPTY;
    return ReadFault::NONE;
}

} // namespace

bool N2kDeviceRegistry::addressFromMemberName(const std::string& key, uint8_t& address)
{
    return addressOf(key, address);
}

std::string N2kDeviceRegistry::busDirectory(const QString& canName) const
{
    return m_directory + "/." + str(canName);
}

// Turns a finished JSON tree into text plus the order number that writeFile compares. The three
// builders below call this while holding canBusInfoMutex, so a higher generation among their files
// means a later view of the registry. The path stays empty for a bus name that fails fileSafeBus,
// and writeFile takes that as "no file".
N2kDeviceRegistry::PendingFile N2kDeviceRegistry::pendingFile(const QString& canName, const char* fileName,
                                                               const Json::Value& root, const std::string& failure)
{
    PendingFile f;
    // Only a plain bus name makes a directory of its own.
    if (fileSafeBus(canName))
        f.path = busDirectory(canName) + "/" + fileName;
    f.text = jsonText(root);
    f.generation = ++m_generation;
    f.failure = failure;
    return f;
}

// Copies the bus's devices into text under the lock and returns it; the slow disk work is left to
// writeFile, after the lock is released. The reference from bus() is used only while the lock is
// held.
N2kDeviceRegistry::PendingFile N2kDeviceRegistry::devicesFile(const QString& canName)
{
    MutexLock lock(canBusInfoMutex);
    const sCanBusInfo& info = bus(canName);
    size_t count = 0;
    const n2kregistry::DeviceField* fields = n2kregistry::fields(&count);
    Json::Value root(Json::objectValue);
    for (QMap<uint8_t, sDeviceInfo>::const_iterator it = info.DeviceInfoMap.constBegin();
         it != info.DeviceInfoMap.constEnd(); ++it) {
        const sDeviceInfo& d = it.value();
        Json::Value rec(Json::objectValue);
        // Numbers are stored as decimal strings too, which is the form the loader expects: qstr
        // would turn a JSON number into an empty text, and the field would load as 0.
        for (size_t i = 0; i < count; ++i)
            rec[fields[i].name] = str(fields[i].fileText(d));
        // The flags are kept beside the values so that a group never received can be told from one
        // whose values are all 0 or empty.
        rec["AddClaimDefined"] = d.bAddClaimDefined ? "1" : "0";
        rec["ProductInfoDefined"] = d.bProductInfoDefined ? "1" : "0";
        rec["ConfigInfoDefined"] = d.bConfigInfoDefined ? "1" : "0";
        root[std::to_string(it.key())] = rec;
    }
    return pendingFile(canName, kDevicesFile, root, std::string("Unable to create ") + kDevicesFile + " file");
}

// Unlike the device file, this one uses a real JSON boolean for "Defined" and a JSON number for
// "Decimals". readUserVarJson checks for those types, so the two must change together.
N2kDeviceRegistry::PendingFile N2kDeviceRegistry::userVarFile(const QString& canName)
{
    MutexLock lock(canBusInfoMutex);
    const sCanBusInfo& info = bus(canName);
    Json::Value root(Json::objectValue);
    for (QHash<QString, sUserVarDef>::const_iterator it = info.UserVarHash.constBegin();
         it != info.UserVarHash.constEnd(); ++it) {
        Json::Value rec(Json::objectValue);
        rec["Defined"] = it.value().defined;
        rec["UserShortCaption"] = str(it.value().UserShortCaption);
        rec["UserLongCaption"] = str(it.value().UserLongCaption);
        rec["Decimals"] = Json::UInt(it.value().Decimals);
        root[str(it.key())] = rec;
    }
    return pendingFile(canName, kUserVarFile, root,
                       "Unable to create " + busDirectory(canName) + "/" + kUserVarFile + " file");
}

// Here the numbers are strings again. This also carries all 64 bits of SourceIdentifier through
// the file without depending on how a JSON reader treats large numbers.
N2kDeviceRegistry::PendingFile N2kDeviceRegistry::navicoSourcesFile(const QString& canName)
{
    MutexLock lock(canBusInfoMutex);
    const sCanBusInfo& info = bus(canName);
    Json::Value root(Json::objectValue);
    for (QMap<QString, sDataUserGroup>::const_iterator it = info.DataUserGroupMap.constBegin();
         it != info.DataUserGroupMap.constEnd(); ++it) {
        const sDataUserGroup& g = it.value();
        Json::Value rec(Json::objectValue);
        rec["FromUniqueID"] = str(g.FromUniqueID);
        rec["DataUserGroup"] = str(g.DataUserGroup);
        rec["DataSourceAddress"] = std::to_string(g.DataSourceAddress);
        rec["SourceChangeStamp"] = std::to_string(g.SourceChangeStamp);
        rec["SourceIdentifier"] = std::to_string(g.SourceIdentifier);
        rec["SourceUniqueID"] = str(g.SourceUniqueID);
        root[str(it.key())] = rec;
    }
    return pendingFile(canName, kSourcesFile, root,
                       "Unable to create " + busDirectory(canName) + "/" + kSourcesFile + " file");
}

// Puts a prepared copy on disk unless a newer one got there first. Two threads may build copies 7
// and 8 and reach this point in reverse order: 8 is written, then 7 finds 8 > 7 and is dropped, so
// old data does not overwrite new. That case returns true; false means the data was not saved.
bool N2kDeviceRegistry::writeFile(const PendingFile& file, const char* operation)
{
    if (file.path.empty()) {
        logError(operation, "no file for a bus of that name");
        return false;
    }
    // Held through the whole disk write, so the generation check and the replacement act as one
    // step. It is separate from canBusInfoMutex, which the save methods below have released by
    // now.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    // A reference into the table, so the assignment at the end records the new generation for this
    // path.
    uint64_t& written = m_writtenGeneration[QString::fromStdString(file.path)];
    if (written > file.generation)
        return true; // a newer copy is on disk already
    // The path has a slash, since pendingFile puts one before the file name. mkdir makes only this
    // last level; the configuration directory above it has to exist. An existing bus directory
    // (EEXIST) is the normal case after the first save.
    const std::string dir = file.path.substr(0, file.path.find_last_of('/'));
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        logError(operation, file.failure + ": " + strerror(errno));
        return false;
    }
    // An empty text means success. The failure wording prepared with the file is passed in for the
    // messages.
    const std::string err = Utils::replaceFile(file.path, file.text, file.failure, file.failure);
    if (!err.empty()) {
        logError(operation, err);
        return false;
    }
    // Recorded only after success: a failed write leaves the old number, so a later attempt with
    // the same copy is not mistaken for outdated.
    written = file.generation;
    return true;
}

// The builder runs to its end, lock included, before writeFile starts, so no thread waits for the
// registry while this one writes.
bool N2kDeviceRegistry::saveDevicesInformationJson(const QString& canName)
{
    return writeFile(devicesFile(canName), "saveDevicesInformationJson");
}

bool N2kDeviceRegistry::saveUserVarJson(const QString& canName)
{
    return writeFile(userVarFile(canName), "saveUserVarJson");
}

bool N2kDeviceRegistry::saveNavicoSourcesJson(const QString& canName)
{
    return writeFile(navicoSourcesFile(canName), "saveNavicoSourcesJson");
}

// Loads the saved devices into the bus's maps. The result is reversed compared with the save
// methods: true means failure, false success. A file fault returns before the maps are touched,
// but a bad address key stops the loop with earlier records already inserted;
// initDevicesInformation clears the maps on true for that reason.
bool N2kDeviceRegistry::readDevicesInformationJson(const QString& canName)
{
    static const char* op = "readDevicesInformationJson";
    Json::Value root;
    std::string parseError;
    switch (readObject(busDirectory(canName) + "/" + kDevicesFile, root, parseError)) {
    case ReadFault::OPEN: logError(op, std::string("Failed to open ") + kDevicesFile); return true;
    case ReadFault::PARSE: logError(op, ": Failed to create JSON doc: " + parseError); return true;
    case ReadFault::NOT_OBJECT: logError(op, ": JSON is not an object"); return true;
    case ReadFault::EMPTY: logError(op, ": JSON object is empty"); return true;
    case ReadFault::NONE: break;
    }
    size_t count = 0;
    const n2kregistry::DeviceField* fields = n2kregistry::fields(&count);
    // Taken only now, so reading and parsing the file does not hold up other users of the
    // registry.
    MutexLock lock(canBusInfoMutex);
    sCanBusInfo& info = bus(canName);
    for (const std::string& key : root.getMemberNames()) {
        uint8_t address = 0;
        if (!addressOf(key, address)) {
            logError(op, "N2K Address is not valid");
            return true;
        }
        const Json::Value& rec = root[key];
        sDeviceInfo d;
        // A record that is not an object still gets an entry: its texts come out empty and its
        // numbers 0, and the flags keep their initial values.
        for (size_t i = 0; i < count; ++i)
            fields[i].fromFileText(d, rec.isObject() ? qstr(rec[fields[i].name]) : QString());
        if (rec.isObject()) {
            // Only the exact text "1" sets a flag; a JSON true or number 1 reads as not defined.
            d.bAddClaimDefined = qstr(rec["AddClaimDefined"]) == QLatin1String("1");
            d.bProductInfoDefined = qstr(rec["ProductInfoDefined"]) == QLatin1String("1");
            d.bConfigInfoDefined = qstr(rec["ConfigInfoDefined"]) == QLatin1String("1");
        }
        // Replaces a device already held at this address, while addresses absent from the file
        // stay as they were.
        info.DeviceInfoMap.insert(address, d);
        // The name index takes a device only when both its address claim and its product
        // information are defined.
        if (d.bAddClaimDefined && d.bProductInfoDefined)
            info.Name2N2kAddMap.insert(d.deviceName(), address);
    }
    return false;
}

// Replaces the bus's user variables with those of the file; true means failure. It is not part of
// initDevicesInformation, so a caller must ask for it separately.
bool N2kDeviceRegistry::readUserVarJson(const QString& canName)
{
    static const char* op = "readUserVarJson";
    Json::Value root;
    std::string parseError;
    switch (readObject(busDirectory(canName) + "/" + kUserVarFile, root, parseError)) {
    case ReadFault::OPEN: logError(op, std::string("Failed to open ") + kUserVarFile + " file"); return true;
    case ReadFault::PARSE: logError(op, "Failed to create JSON doc: " + parseError); return true;
    case ReadFault::NOT_OBJECT: logError(op, "JSON is not an object"); return true;
    case ReadFault::EMPTY: logError(op, "JSON object is empty"); return true;
    case ReadFault::NONE: break;
    }
    MutexLock lock(canBusInfoMutex);
    sCanBusInfo& info = bus(canName);
    // Cleared only once the file has been read and parsed, so a missing or faulty file leaves the
    // present captions in place.
    info.UserVarHash.clear();
    for (const std::string& key : root.getMemberNames()) {
        const Json::Value& rec = root[key];
        sUserVarDef def;
        if (rec.isObject()) {
            def.defined = rec["Defined"].isBool() && rec["Defined"].asBool();
            const Json::Value& dec = rec["Decimals"];
            // The range is checked before the cast: 300 gives 0 here, where a plain cast would
            // give 44.
            def.Decimals = dec.isUInt() && dec.asUInt() <= 255 ? uint8_t(dec.asUInt()) : 0;
            def.UserShortCaption = qstr(rec["UserShortCaption"]);
            def.UserLongCaption = qstr(rec["UserLongCaption"]);
        }
        info.UserVarHash.insert(QString::fromStdString(key), def);
    }
    return false;
}

// Adds the file's records over those already in the map, without clearing it first; true means
// failure, and then the map has not been touched.
bool N2kDeviceRegistry::readNavicoSourcesJson(const QString& canName)
{
    static const char* op = "readNavicoSourcesJson";
    Json::Value root;
    std::string parseError;
    switch (readObject(busDirectory(canName) + "/" + kSourcesFile, root, parseError)) {
    case ReadFault::OPEN: logError(op, std::string("Failed to open ") + kSourcesFile); return true;
    case ReadFault::PARSE: logError(op, "Failed to create JSON doc"); return true;
    case ReadFault::NOT_OBJECT: logError(op, "JSON is not an object"); return true;
    case ReadFault::EMPTY: logError(op, "JSON object is empty"); return true;
    case ReadFault::NONE: break;
    }
    MutexLock lock(canBusInfoMutex);
    sCanBusInfo& info = bus(canName);
    for (const std::string& key : root.getMemberNames()) {
        const Json::Value& rec = root[key];
        sDataUserGroup g;
        if (rec.isObject()) {
            g.FromUniqueID = qstr(rec["FromUniqueID"]);
            g.DataUserGroup = qstr(rec["DataUserGroup"]);
            // A text that is not a number gives 0, and the cast keeps the low 8 bits.
            g.DataSourceAddress = uint8_t(qstr(rec["DataSourceAddress"]).toUInt());
            g.SourceChangeStamp = uint8_t(qstr(rec["SourceChangeStamp"]).toUInt());
            g.SourceIdentifier = qstr(rec["SourceIdentifier"]).toULongLong();
            g.SourceUniqueID = qstr(rec["SourceUniqueID"]);
        }
        info.DataUserGroupMap.insert(QString::fromStdString(key), g);
    }
    return false;
}

// Brings a bus to its saved state. The two files are handled independently: a missing sources file
// costs only the source groups and leaves the loaded devices alone. When a read succeeds, its
// records are merged into what the maps held before; when it fails, the maps are emptied so that
// no partial load remains.
void N2kDeviceRegistry::initDevicesInformation(const QString& canName)
{
    {
        // The lock has its own short scope because the read methods take the same mutex
        // themselves. Between these scopes other threads can see the bus partly initialised.
        MutexLock lock(canBusInfoMutex);
        bus(canName).AddressClaimList.clear();
    }
    if (readDevicesInformationJson(canName)) {
        MutexLock lock(canBusInfoMutex);
        bus(canName).DeviceInfoMap.clear();
        // Both maps go together, since the name index holds addresses that refer to entries of
        // DeviceInfoMap.
        bus(canName).Name2N2kAddMap.clear();
    }
    if (readNavicoSourcesJson(canName)) {
        MutexLock lock(canBusInfoMutex);
        bus(canName).DataUserGroupMap.clear();
    }
}
