// Every node kind the factory can make, deployed in this one process with
// malformed values in every setting its sources read: one key at a time, all
// keys at once, and all keys inside a list of one object (where lists of
// entries are read). The process must survive each deployment and every node
// must end in one of the node model's states, made by its own kind: a node
// the deployer had to replace because its kind threw is a failure here, as
// that is a setting read without the checked accessors. So is a node that
// holds a number beyond the single-precision range that a setting gave it:
// an infinity in a dashboard value or an output, or not a number as a
// dashboard number.
//
// Each graph is then started and fed: one message, Float values under every
// name its nodes' settings give, reaches inputs 0 to 7 of every node, twice
// (the first puts every input in place). A node that then sends an infinity,
// or NaN as a value it did not hold as NaN (unknown) before it was fed,
// turns finite inputs into non-finite outputs and fails: a setting beyond
// single precision read without a check shows there once the node computes
// with it. A node that cannot handle what it is sent is left out: named in
// the output with the reason when the system refused its input thread, a
// failure when the start made none.
//
// The keys come from the kinds' own sources, read when the test runs: the
// string literals used as members (["key"], isMember("key")) or as the
// second argument of a call whose first is a plain name (at(object, "key"),
// NodeSettings::flag(settings, "key", ...)), in the file that registers the
// kind and in the files it includes from the kind directories and common/
// helpers. A reader that adds a setting is thereby swept without an edit here.
//
// Whole-number settings are also given, one at a time in otherwise valid
// settings, numbers they cannot hold (beyond their field, an exponent, a
// fraction, a negative where none has a meaning): each must be refused with
// the permanent ERROR naming its key, as a plain strtol wrapped or cut them
// into numbers the node then took. Their valid numbers written as decimal
// text with a fraction of zeros ("100.0") must be taken as those numbers.

#include "DeployTestEnv.h"
#include "MessageCaptureNode.h"
#include "SettingsPatch.h"
#include "nodes/NodeFactory.h"
#include "nodes/ThreadInputData.h"
#include "nodes/TimedStepNode.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValueHolder.h"
#include "nodes/UnmadeNode.h"
#include "nodes/link/NodeLink.h"
#include "utils/JsonInput.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include "corvane_test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace deploytest;

namespace {

const std::string SRC = std::string(CORVANE_SOURCE_DIR) + "/common/";

// The malformed values: wrong types, huge and negative numbers (some just
// beyond the single-precision range), texts that are no number, a long text,
// nested lists.
std::vector<std::string> malformedValues()
{
    return {"[1]",  "{\"a\":1}", "null",  "true",  "1e300",   "-1e300", "1e39",   "\"-1e39\"", "-1",
            "0",    "2147483648", "\"\"", "\"x\"", "\"" + std::string(100000, 'x') + "\"", "\"nan\"",
            "\"1e999\"", "[null]", "[[1]]", "[{\"a\":[]}]"};
}

// Members that make the graph rather than configure a node: the deployer
// refuses a graph whose wires or pages do not resolve, by design.
const std::set<std::string> STRUCTURAL = {"id", "type", "z", "wires", "node", "targetPort", "x", "y", "g"};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool isFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void listSources(const std::string& dir, std::vector<std::string>& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] == '.')
            continue;
        const std::string path = dir + "/" + name;
        if (isFile(path)) {
            if (name.size() > 4 && (name.substr(name.size() - 4) == ".cpp" || name.substr(name.size() - 2) == ".h"))
                out.push_back(path);
        } else {
            listSources(path, out);
        }
    }
    closedir(d);
}

bool keyLike(const std::string& s)
{
    if (s.empty() || s.size() > 40 || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// The name ending just before position `end` (spaces skipped), "" when none.
std::string nameBefore(const std::string& text, size_t end)
{
    size_t e = end;
    while (e > 0 && isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    size_t b = e;
    while (b > 0 && (isalnum(static_cast<unsigned char>(text[b - 1])) || text[b - 1] == '_'))
        --b;
    return text.substr(b, e - b);
}

// Settings keys read in one source text, and its quoted includes.
// The names the text gives to JSON values: m_value (a node's settings) and
// every name declared as a Json::Value (reference or copy).
std::set<std::string> jsonNames(const std::string& text)
{
    std::set<std::string> names{"m_value"};
    const std::string type = "Json::Value";
    for (size_t p = text.find(type); p != std::string::npos; p = text.find(type, p + 1)) {
        size_t q = p + type.size();
        while (q < text.size() && (isspace(static_cast<unsigned char>(text[q])) || text[q] == '&' || text[q] == '*'))
            ++q;
        size_t e = q;
        while (e < text.size() && (isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_'))
            ++e;
        if (e > q)
            names.insert(text.substr(q, e - q));
    }
    return names;
}

void scan(const std::string& text, std::set<std::string>& keys, std::vector<std::string>& includes)
{
    const std::set<std::string> json = jsonNames(text);
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            i = text.find('\n', i);
            if (i == std::string::npos)
                break;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i = text.find("*/", i + 2);
            if (i == std::string::npos)
                break;
            i += 2;
            continue;
        }
        if (c == '\'') {
            i += text[i + 1] == '\\' ? 4 : 3;
            continue;
        }
        if (c == 'R' && i + 2 < text.size() && text[i + 1] == '"' && text[i + 2] == '(') {
            const size_t end = text.find(")\"", i + 3);
            i = end == std::string::npos ? text.size() : end + 2;
            continue;
        }
        if (c != '"') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        std::string lit;
        while (j < text.size() && text[j] != '"' && text[j] != '\n') {
            if (text[j] == '\\' && j + 1 < text.size())
                ++j;
            lit += text[j++];
        }
        // What stands before and after the literal.
        size_t b = i;
        while (b > 0 && isspace(static_cast<unsigned char>(text[b - 1])))
            --b;
        size_t a = j + 1;
        while (a < text.size() && isspace(static_cast<unsigned char>(text[a])))
            ++a;
        const char before = b > 0 ? text[b - 1] : '\0';
        const char after = a < text.size() ? text[a] : '\0';
        if (before == 'e' && text.compare(b >= 8 ? b - 8 : 0, 8, "#include") == 0) {
            includes.push_back(lit);
        } else if (keyLike(lit)) {
            bool key = false;
            if (before == '[' && after == ']') {
                // json["key"], or a member of a member: x["a"]["key"], at(x, "a")["key"].
                size_t p = b - 1;
                while (p > 0 && isspace(static_cast<unsigned char>(text[p - 1])))
                    --p;
                key = p > 0 && (text[p - 1] == ']' || text[p - 1] == ')' || json.count(nameBefore(text, p)));
            } else if (before == '(' && (after == ')' || after == ',')) {
                key = nameBefore(text, b - 1) == "isMember";
            } else if (before == ',' && (after == ')' || after == ',')) {
                // f(json, "key"...): a JSON value's name before the comma, a call before it.
                const std::string first = nameBefore(text, b - 1);
                size_t p = b - 1;
                while (p > 0 && isspace(static_cast<unsigned char>(text[p - 1])))
                    --p;
                p -= first.size();
                while (p > 0 && isspace(static_cast<unsigned char>(text[p - 1])))
                    --p;
                key = json.count(first) && p > 0 && text[p - 1] == '(' && !nameBefore(text, p - 1).empty();
            }
            if (key)
                keys.insert(lit);
        }
        i = j + 1;
    }
}

// The engine's headers that read settings on behalf of the kinds that
// include them.
const std::set<std::string> SETTINGS_HEADERS = {"nodes/NodeRevision.h", "nodes/BoardCheck.h"};

// Where the sources of node kinds and their helpers live; the engine's own
// files (common/nodes/*.cpp) are not a kind's settings.
std::string resolveInclude(const std::string& include)
{
    const bool kindDir = include.compare(0, 6, "nodes/") == 0 && include.find('/', 6) != std::string::npos;
    const bool helper = include.compare(0, 6, "utils/") == 0 || include.compare(0, 10, "protocols/") == 0 ||
                        SETTINGS_HEADERS.count(include);
    if (!kindDir && !helper)
        return std::string();
    const std::string path = SRC + include;
    return isFile(path) ? path : std::string();
}

// The keys and includes of each source file, scanned once.
struct Scanned {
    std::set<std::string> keys;
    std::vector<std::string> includes;
};

// The setting keys of a kind from the file that registers it.
std::set<std::string> kindKeys(const std::string& registeringFile, std::map<std::string, Scanned>& cache)
{
    std::vector<std::string> todo{registeringFile};
    std::set<std::string> seen;
    std::set<std::string> keys;
    while (!todo.empty()) {
        const std::string path = todo.back();
        todo.pop_back();
        if (!seen.insert(path).second)
            continue;
        auto it = cache.find(path);
        if (it == cache.end()) {
            it = cache.emplace(path, Scanned()).first;
            scan(readFile(path), it->second.keys, it->second.includes);
        }
        keys.insert(it->second.keys.begin(), it->second.keys.end());
        for (const std::string& include : it->second.includes) {
            const std::string header = resolveInclude(include);
            if (header.empty())
                continue;
            todo.push_back(header);
            const std::string cpp = header.substr(0, header.size() - 2) + ".cpp";
            if (header.size() > 2 && header.substr(header.size() - 2) == ".h" && isFile(cpp))
                todo.push_back(cpp);
        }
    }
    for (const std::string& s : STRUCTURAL)
        keys.erase(s);
    return keys;
}

struct Kind {
    std::string type;
    std::vector<std::string> keys;
};

std::vector<Kind> sweptKinds()
{
    std::vector<std::string> sources;
    listSources(SRC + "nodes", sources);
    // Which file registers each class.
    std::map<std::string, std::string> registeredIn;
    const std::string marker = "CORVANE_NODE_KIND(";
    for (const std::string& path : sources) {
        const std::string text = readFile(path);
        for (size_t p = text.find(marker); p != std::string::npos; p = text.find(marker, p + 1)) {
            const size_t b = p + marker.size();
            const size_t e = text.find(',', b);
            if (e != std::string::npos)
                registeredIn[text.substr(b, e - b)] = path;
        }
    }
    std::map<std::string, Scanned> cache;
    std::vector<Kind> kinds;
    for (size_t i = 0; i < NodeFactory::KNOWN_TYPE_COUNT; ++i) {
        const NodeFactory::KnownType& k = NodeFactory::KNOWN_TYPES[i];
        // Pages and subflow templates are the graph's frame, not nodes.
        if (std::string(k.type) == "tab" || std::string(k.type) == "subflow" || !NodeFactory::find(k.type) || !registeredIn.count(k.className))
            continue;
        const std::set<std::string> keys = kindKeys(registeredIn[k.className], cache);
        kinds.push_back({k.type, std::vector<std::string>(keys.begin(), keys.end())});
    }
    return kinds;
}

const char* const ANTI_CAPSIZE = R"({"revision":10,"frequency":"20","comparisonSign":"0","absoluteValue":true,
    "twaRangeList":[{"twaRangeName":"Close"},{"twaRangeName":"Reach"}],"twaLimit1":"45","actuatorsNumber":"2",
    "thresholdList1":[{"name":"heel","value":15,"step":0.5,"minValue":0,"maxValue":40,"portActuator":1,"stbdActuator":2}],
    "thresholdList2":[{"name":"high","value":20,"step":0.5,"minValue":0,"maxValue":40,"portActuator":2,"stbdActuator":1}],
    "monitoredData":"heel","twa":"twa"})";

// Valid settings of kinds whose numbers sit in list entries that are read
// only when the node's other settings hold: the phases that give every key
// the same value leave such a node refused before. Each member of a base,
// and each member of the first entry of each list in it, gets every
// malformed value in turn, the rest of the base as it is.
struct Base {
    const char* type;
    const char* settings;
    bool computes = false; // sends values computed from its inputs once fed
};
const Base BASES[] = {
    {"scalar", R"({"datatype":"1","dataname":"a","minval":"0","maxval":"10","initval":"1","stepval":"0.5"})"},
    {"scalar", R"({"datatype":"1","dataname":"a","values":[{"value":"1","desc":"one"},{"value":"5","desc":"five"}]})"},
    {"anti_capsize", ANTI_CAPSIZE},
    {"virtual_speed_sensor_IMU", R"({"frequency":"50","procsType":"1","mappingXVel":"vx","mappingYVel":"vy",
      "mappingZVel":"vz","mappingXRotVel":"rx","mappingYRotVel":"ry","mappingZRotVel":"rz","mappingPitch":"pitch",
      "mappingRake":"rake","mappingOutXVel":"fx","mappingOutYVel":"fy","mappingOutZVel":"fz","mappingOutAoA":"aoa",
      "xArmVect":"-1.5","yArmVect":"0.3","zArmVect":"-1","speedSwitch":"2",
      "XVelFiltDef":"btwlowpass,2,50,0.7"})", true},
    {"ride_height", R"({"frequency":"50","filterDuration":"1","sensorMinRange":"0.1","sensorMaxRange":"30",
      "coordSystem":"1","heightSlopeLagDuration":"1","heightVariationDeadband":"0.05","sensorCount":"2",
      "mappingRoll":"roll","mappingPitch":"pitch","mappingSensor_1":"s1","mappingSensor_2":"s2",
      "sensor_1_X":"0","sensor_1_Y":"0.4","sensor_1_Z":"-0.5",
      "sensor_2_X":"1","sensor_2_Y":"-0.4","sensor_2_Z":"-0.5",
      "outHeights":[{"mappingName":"h","mappingNameSlopeSign":"h.sign","xPos":"0.5","yPos":"0","zPos":"-0.5"}]})",
     true},
    {"range_accel_fusion", R"({"frequency":"50","coVarErrSonic":"0.01","coVarErrAccel":"1",
      "accelfilterDuration":"0.5","mappingNameRange":"range","mappingNameAccel":"accel",
      "mappingNameFused":"fused"})", true},
};

// Whole-number settings, each checked as written: a kind, settings under
// which the node reads the key (the rest valid), and the key. "list.key" is
// the key in the first entry of the list "list", "list[]" the list's first
// item. Each key is then given numbers it cannot hold: beyond 32 bits
// ("4294967297", unless `wide` is false: the key takes 64 bits), an
// exponent ("1e20", which strtol read as 1, and "1e1", a whole number to
// strtod), a fraction (2.5, as text and as a number), ".0" (0 to strtod)
// and, where `negative`, -1. The node must refuse each with the
// permanent ERROR whose reason names the key in quotes (or, for a number
// out of a range the node checked before, holds `reason`), where a plain
// strtol had wrapped or cut the number into one it took. The base's decimal
// number followed by ".0" must be taken like the base.
struct WholeKey {
    const char* type;
    const char* base; // "$ID" stands for the node's id
    const char* key;
    bool negative = true;
    const char* reason = nullptr; // a range's own error, besides the key's
    bool wide = true;
    bool hex = false;   // hexadecimal text: "1e20" is a number, "100000001" beyond 32 bits
    bool number = true; // a JSON number is read too (not only text)
};
const char* const TAVIX_UDP = R"({"revision":20,"intFreq":"1000","boat":"1","FO_stdCAN":true,"FO_divider":"2",
    "streams":[{"type":"UDP","udpLength":"8","udpToCanId":"300"}]})";
const char* const TAVIX_CAN = R"({"revision":20,"streams":[{"type":"CAN","canFirstId":"1","canLastId":"2","canTriggerId":"2"}]})";
const char* const BLINK = R"({"address":"12","btnNumber":"4","periodic":true,"dayledlevel":"50","daybacklight":"50",
    "nightledlevel":"50","nightbacklight":"50"})";
const char* const GPIO_IN = R"({"model_version":"8","smarcport":17,"port":"3","edge":"3","delay":"0","periodicity":"1",
    "mode":"1","fmperiod":"100","fmtimeoutms":"1000"})";
const char* const ANALOGUE = R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":"10","offset":"0"})";
const char* const SERIAL_PORT = R"({"serialport":"$ID","device":"/nonexistent","baudrate":"9600","databits":"8",
    "stopbits":"1","parity":"None","flowcontrol":"None","modbus":true,"modbus_rts":"1"})";
const char* const OPC = R"({"revision":12,"url":"opc.tcp://127.0.0.1:1","namespaceindex":1,"policy":"onRequest",
    "items":[{"idtype":0,"identifier":"5","varname":"v","period":"100"}]})";
const char* const REGULATION = R"({"revision":"12","frequency":"10","alarmTimer":"0.5","dampTimeConst":"0.5",
    "rollRateSource":"0","boatAccSource":"1"})";
const char* const GARMIN = R"({"period":"1","variables":[{"name":"v","channel":"1","format":"1"}]})";
const char* const FAIL_SAFE = R"({"inputs":"2","freezetime":"1000","failurelimit":"10","failurecoef":"10"})";
const char* const PID = R"({"revision":"12","frequency":"50","namereference":"target","namefeedback":"x",
    "namecommand":"cmd","controllertype":"0","isproportional":true,"isintegral":true,"isderivative":true,"kp":"1",
    "ki":"8","kd":"0.1","antiwindup":"1","logtableorrawgains":"0","derivativereference":"1",
    "derivativefeedback":"1","unitcommand":"1"})";
const char* const PID_CONTROLLER = R"({"revision":"12","period":"10","controllerType":"1","speedCorrecType":"0",
    "kp":"1","ki":"0.5","kd":"0.1"})";
const char* const KEEL = R"({"systemcanid":"100","keelcanid":"101","capacanid":"102"})";
const char* const N2K_HANDLE = R"({"can_port":"can7","baudrate":"250000","unique_number":"12","manuf_code":"135",
    "ecu_instance":"1","function_instance":"1","function_class":"25130","system_instance":"1","industry_group":"4",
    "source_address":"35","database_version":"2100","product_code":"1","certif_level":"1","load_equiv":"1"})";
const char* const N2K_IN = R"({"revision":"12","source":"x","outputs":"1","outputPgns":["130306"],
    "address_filter":"255"})";
const char* const N2K_OUT = R"({"revision":"12","source":"x","inputs":"1","destination_addr":"255",
    "pgns":[{"number":"130306","trigger":"Timer","timer":"1000","priority":"2"}],
    "variables":[{"pgnnumber":"130306","mapping":"a","varname":"b"}]})";
const char* const SCALAR_INT = R"({"datatype":"0","dataname":"a","unit":"1","periodicity":"2","minval":"0",
    "maxval":"10","initval":"1","stepval":"1"})";
const char* const SCALAR_PICK = R"({"datatype":"0","dataname":"a","values":[{"value":"1","desc":"one"}]})";
const char* const ASCII_VARIABLE = R"({"decsep":".","fields":[{"nature":"Variable","varname":"v","digits":"2",
    "decimals":"1"}]})";
const char* const ASCII_CHECKSUM = R"({"fields":[{"nature":"Checksum","chktype":"LRC-8","chkbegin":"1","chkend":"-1"}]})";
const char* const MODBUS_MASTER = R"({"revision":"12","context":"TCP","master":true,"serverip":"127.0.0.1",
    "serverport":"1502","slaveid":"1","items":[{"fct":"3","addr":"100","nbr":"2","period":"1000"}]})";
const char* const MODBUS_SLAVE = R"({"revision":"12","context":"TCP","master":false,"localport":"0","slaveid":"1",
    "items":[{"type":"2","addr":"100","varname":"v"}]})";
const char* const CYCLE = R"({"revision":"12","period":"5","dutycycle":"50","repetition":"2"})";
const char* const DEBOUNCE = R"({"revision":"12",
    "variables":[{"name":"a","outname":"b","rising":"10","falling":"10"}]})";
const char* const IDATANET = R"({"ip":"127.0.0.1","port":"0","decimals":"2",
    "variables":[{"name":"v","decimals":"1"}]})";
const char* const MOVING_MEAN = R"({"webapp":true,"webappmin":"1","webappmax":"100","webappstep":"1","divider":"2",
    "items":[{"type":"Average","variable":"v","elapse":"10"}],"allwindow":"10"})";

const char* const WTP_SERIAL = R"({"revision":10,"direction":"0","address":"3","forced_addr":"1","instance":"0","port":"1",
    "baudrate":"4","data":"8","stop":"1","parity":"0","protocol":"1","mode":"2"})";
const char* const TALUNE_OUT = R"({"localport":"5000","remoteport":"5001","remoteip":"127.0.0.1","frequency":"5"})";

const WholeKey WHOLE_KEYS[] = {
    {"tavix", TAVIX_UDP, "intFreq"},
    {"tavix", TAVIX_UDP, "boat"},
    {"tavix", TAVIX_UDP, "FO_divider"},
    {"tavix", TAVIX_UDP, "streams.udpLength"},
    {"tavix", TAVIX_UDP, "streams.udpToCanId", true, nullptr, true, true},
    {"tavix", TAVIX_CAN, "streams.canFirstId", true, nullptr, true, true},
    {"tavix", TAVIX_CAN, "streams.canLastId", true, nullptr, true, true},
    {"tavix", TAVIX_CAN, "streams.canTriggerId", true, nullptr, true, true},
    {"blinkManager", BLINK, "address"},
    {"blinkManager", BLINK, "btnNumber"},
    {"blinkManager", BLINK, "dayledlevel", false},
    {"blinkManager", BLINK, "daybacklight", false},
    {"blinkManager", BLINK, "nightledlevel", false},
    {"blinkManager", BLINK, "nightbacklight", false},
    {"gpio_in", GPIO_IN, "model_version"},
    {"gpio_in", GPIO_IN, "port", false},
    {"gpio_in", GPIO_IN, "smarcport"},
    {"gpio_in", GPIO_IN, "edge"},
    {"gpio_in", GPIO_IN, "delay"},
    {"gpio_in", GPIO_IN, "periodicity"},
    {"gpio_in", GPIO_IN, "mode", false},
    {"gpio_in", GPIO_IN, "fmperiod", true, "\"fmperiod\""},
    {"gpio_in", GPIO_IN, "fmtimeoutms"},
    {"gpio_out", R"({"smarcport":0,"pwm":"1","period":"100","dutycycle":"50"})", "dutycycle", true, "\"dutycycle\""},
    {"analogue", ANALOGUE, "filter", true, "\"filter\""},
    {"analogue", ANALOGUE, "smarcport"},
    {"analogue", ANALOGUE, "offset", false},
    {"serial-port", SERIAL_PORT, "baudrate"},
    {"serial-port", SERIAL_PORT, "databits"},
    {"serial-port", SERIAL_PORT, "stopbits"},
    {"serial-port", SERIAL_PORT, "modbus_rts"},
    {"serial-port", SERIAL_PORT, "model_version"},
    {"opc_in", OPC, "namespaceindex"},
    {"opc_in", OPC, "items.idtype"},
    {"opc_in", OPC, "items.identifier", false},
    {"opc_in", OPC, "items.period"},
    {"on_board_assistant", R"({"port":"5000"})", "port"},
    {"anti_capsize", ANTI_CAPSIZE, "comparisonSign"},
    {"anti_capsize", ANTI_CAPSIZE, "twaLimit1", true, "TWA Limits"},
    {"anti_capsize", ANTI_CAPSIZE, "actuatorsNumber", true, "Number of Actuators"},
    {"regulation_performance", REGULATION, "rollRateSource"},
    {"regulation_performance", REGULATION, "boatAccSource"},
    {"display_garmin", GARMIN, "variables.channel", true, "Channel number"},
    {"display_garmin", GARMIN, "variables.format", true, "Format"},
    {"vector_man", R"({"frequency":"10","rotationOrder":"1"})", "rotationOrder", false},
    {"fail_safe", FAIL_SAFE, "inputs", true, "\"inputs\""},
    {"fail_safe", FAIL_SAFE, "freezetime", false},
    {"fail_safe", FAIL_SAFE, "failurecoef", true, "ilure"},
    {"keel", KEEL, "systemcanid", true, nullptr, true, true},
    {"keel", KEEL, "keelcanid", true, nullptr, true, true},
    {"keel", KEEL, "capacanid", true, nullptr, true, true},
    {"ainstein", R"({"uartid":"5"})", "uartid"},
    {"ainstein", R"({"protocol":"CAN","canid":"2A0"})", "canid", true, nullptr, true, true},
    {"pid", PID, "antiwindup", false},
    {"pid", PID, "logtableorrawgains", false},
    {"pid", PID, "controllertype", false},
    {"pid", PID, "derivativereference", false},
    {"pid", PID, "derivativefeedback", false},
    {"pid", PID, "unitcommand"},
    {"pid_controller", PID_CONTROLLER, "controllerType"},
    {"pid_controller", PID_CONTROLLER, "speedCorrecType"},
    {"expression", R"({"expression":"v[0]","symbols":[{"alias":"v","nature":"Internal variable",
        "internaltype":"Vector","internalvalue":"1","internalvectorsize":"3"}]})",
     "symbols.internalvectorsize", false, nullptr, false},
    {"moving_mean", MOVING_MEAN, "items.elapse"},
    {"moving_mean", R"({"applyall":true,"alltype":"Average","allwindow":"10"})", "allwindow"},
    {"moving_mean", MOVING_MEAN, "divider"},
    {"moving_mean", MOVING_MEAN, "webappmin", false, nullptr, false},
    {"williamson", R"({"refresh":"1","batid":"1","refid":"3"})", "refid"},
    {"average", R"({"samples":"3"})", "samples", false},
    {"max", R"({"time_range":"10"})", "time_range", false, nullptr, false},
    {"quenta in", R"({"quentaconfig":"qc","variables":[{"quenta":"q","dec":"2"}]})", "variables.dec", true, nullptr,
     true, false, false},
    {"net2000_handle", N2K_HANDLE, "baudrate"},
    {"net2000_handle", N2K_HANDLE, "unique_number"},
    {"net2000_handle", N2K_HANDLE, "manuf_code"},
    {"net2000_handle", N2K_HANDLE, "ecu_instance"},
    {"net2000_handle", N2K_HANDLE, "function_instance"},
    {"net2000_handle", N2K_HANDLE, "function_class"},
    {"net2000_handle", N2K_HANDLE, "system_instance"},
    {"net2000_handle", N2K_HANDLE, "industry_group"},
    {"net2000_handle", N2K_HANDLE, "source_address"},
    {"net2000_handle", N2K_HANDLE, "database_version"},
    {"net2000_handle", N2K_HANDLE, "product_code"},
    {"net2000_handle", N2K_HANDLE, "certif_level"},
    {"net2000_handle", N2K_HANDLE, "load_equiv"},
    {"net2000_in", N2K_IN, "outputs"},
    {"net2000_in", N2K_IN, "outputPgns[]"},
    {"net2000_in", N2K_IN, "address_filter"},
    {"net2000_out", N2K_OUT, "inputs"},
    {"net2000_out", N2K_OUT, "pgns.number"},
    {"net2000_out", N2K_OUT, "pgns.timer"},
    {"net2000_out", N2K_OUT, "pgns.priority"},
    {"net2000_out", N2K_OUT, "variables.pgnnumber"},
    {"net2000_out", N2K_OUT, "destination_addr"},
    {"cycle", CYCLE, "period"},
    {"cycle", CYCLE, "dutycycle"},
    {"cycle", CYCLE, "repetition"},
    {"scalar", SCALAR_INT, "periodicity", false, nullptr, false},
    {"scalar", SCALAR_INT, "unit"},
    {"scalar", R"({"datatype":"1","dataname":"a","decimals":"2"})", "decimals", false, nullptr, false},
    {"scalar", SCALAR_INT, "initval", false},
    {"scalar", SCALAR_INT, "minval", false},
    {"scalar", SCALAR_INT, "maxval", false},
    {"scalar", SCALAR_INT, "stepval", false},
    {"scalar", SCALAR_PICK, "values.value", false},
    {"damping", R"({"revision":"21","divider":"2"})", "divider"},
    {"tick", R"({"periodms":"100"})", "periodms", true, "periodms"},
    {"signal_generator", R"({"revision":"12","shape":"Sinus","periodms":"1000","amplitude":"1","offset":"0"})",
     "periodms", true, "periodms"},
    {"add_delay", R"({"revision":"10","nbio":"1","delay":"1"})", "nbio", true, "nbio"},
    {"debounce", DEBOUNCE, "variables.rising", false, nullptr, false},
    {"debounce", DEBOUNCE, "variables.falling", false, nullptr, false},
    {"ascii_encoder", ASCII_VARIABLE, "fields.digits"},
    {"ascii_encoder", ASCII_VARIABLE, "fields.decimals"},
    {"ascii_encoder", ASCII_CHECKSUM, "fields.chkbegin"},
    {"ascii_encoder", ASCII_CHECKSUM, "fields.chkend", false},
    {"modbus_in", MODBUS_MASTER, "slaveid"},
    {"modbus_in", MODBUS_MASTER, "items.addr", true, "\"addr\""},
    {"modbus_in", MODBUS_MASTER, "items.fct", false, nullptr, false},
    {"modbus_in", MODBUS_MASTER, "items.nbr", false, nullptr, false},
    {"modbus_in", MODBUS_MASTER, "items.period", false, nullptr, false},
    {"modbus_out", MODBUS_SLAVE, "items.type", true, "\"type\""},
    {"idatanet", IDATANET, "decimals", false, nullptr, false},
    {"idatanet", IDATANET, "variables.decimals", false, nullptr, false},
    {"udp_in", R"({"localport":"0"})", "localport", true, "\"localport\""},
    {"eta", R"({"multid":"5"})", "multid"},
    {"eta", R"({"variables":[{"id":"3","type":"analog010"}]})", "variables.id"},
    {"talune_out", TALUNE_OUT, "frequency"},
    {"alarm", R"({"severity":"3"})", "severity", true, "severity must be"},
    {"h5000_pilot", R"({"revision":"11","firmware":"2"})", "firmware"},
    {"display_bandg", R"({"revision":20,"period":"1","variables":[{"name":"A","channel":"User1","decimals":"1"}]})",
     "variables.decimals"},
    {"wtp_serial", WTP_SERIAL, "address"},
    {"wtp_serial", WTP_SERIAL, "forced_addr"},
    {"wtp_serial", WTP_SERIAL, "instance"},
    {"wtp_serial", WTP_SERIAL, "port"},
    {"wtp_serial", WTP_SERIAL, "baudrate"},
    {"wtp_serial", WTP_SERIAL, "data"},
    {"wtp_serial", WTP_SERIAL, "stop"},
    {"wtp_serial", WTP_SERIAL, "parity"},
    {"wtp_serial", WTP_SERIAL, "protocol"},
    {"wtp_serial", WTP_SERIAL, "mode"},
};

// Settings refused as a whole: a number where only its place is the setting
// (a pin's name, a class with its function), and revisions a plain strtoul
// wrapped onto an accepted one or cut to one.
struct Refused {
    const char* type;
    const char* settings;
    const char* reason;
};
const Refused REFUSED[] = {
    {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":"10","gpios":[{"4294967313":"1"}]})",
     "\"gpios\" names no GPIO number"},
    {"analogue", R"({"revision":30,"port":"v","smarcport":3,"filter":10,"Varray":"10","gpios":[{"17x":"1"}]})",
     "\"gpios\" names no GPIO number"},
    {"net2000_handle", R"({"can_port":"can7","function_class":"25300"})", "\"function_class\""},
    {"cycle", R"({"revision":"-246"})", "Node revision mismatch"},
    {"cycle", R"({"revision":"10.5"})", "Node revision mismatch"},
    {"cycle", R"({"revision":"18446744073709551626"})", "Node revision mismatch"},
    {"opc_in", R"({"revision":"-246","url":"opc.tcp://127.0.0.1:1"})", "Node revision mismatch"},
    {"varmux", R"({"revision":"-246"})", "Node revision mismatch"},
    {"damping", R"({"revision":"-236"})", "Node revision mismatch"},
    {"h5000_pilot", R"({"revision":"10.5"})", "Node revision mismatch"},
    {"pid", R"({"revision":"-246"})", "Node revision mismatch"},
    {"pid_controller", R"({"revision":"-246"})", "Node revision mismatch"},
    {"table", R"({"revision":"-246"})", "Node revision mismatch"},
    {"modbus_in", R"({"revision":"-246","context":"TCP"})", "Node revision mismatch"},
};

// The member of `settings` at `path` ("key", "list.key" or "list[]"), made
// null when absent.
Json::Value& memberAt(Json::Value& settings, const std::string& path)
{
    const size_t dot = path.find('.');
    if (dot != std::string::npos)
        return settings[path.substr(0, dot)][0][path.substr(dot + 1)];
    if (path.size() > 2 && path.compare(path.size() - 2, 2, "[]") == 0)
        return settings[path.substr(0, path.size() - 2)][0];
    return settings[path];
}

// `settings` with `path` set to `value`.
Json::Value withValue(Json::Value settings, const std::string& path, const Json::Value& value)
{
    memberAt(settings, path) = value;
    return settings;
}

// The settings of `base` with one member (of the base, or of the first entry
// of one of its lists) set to `value`, and what was changed.
std::vector<std::pair<std::string, Json::Value>> mutations(const Json::Value& base, const Json::Value& value)
{
    std::vector<std::pair<std::string, Json::Value>> out;
    for (const std::string& key : base.getMemberNames()) {
        Json::Value changed = base;
        changed[key] = value;
        out.push_back({"\"" + key + "\"", changed});
        const Json::Value& list = base[key];
        if (!list.isArray() || list.empty() || !list[0].isObject())
            continue;
        for (const std::string& inner : list[0].getMemberNames()) {
            Json::Value changedInner = base;
            changedInner[key][0][inner] = value;
            out.push_back({"\"" + key + "\"[0].\"" + inner + "\"", changedInner});
        }
    }
    return out;
}

// What a node holds as a number that no setting may leave it with: an
// infinity anywhere, or not a number as a dashboard number (its value, its
// bounds, its step or a pick-list entry). A setting beyond the single
// precision range read without the checked accessors shows here. Empty when
// there is none.
std::string nonFinite(Node& node)
{
    std::string out;
    for (UcDataValueId id = 0; id < UcDataValue::getNbUcVariables(); ++id) {
        const UcDataValue* uc = UcDataValueHolder::getUcDataValue(id);
        if (!uc || uc->getParent() != &node)
            continue;
        if (uc->type() == DataValue::FloatTable) {
            float cells[UcDataValue::MAX_TABLE_CELLS];
            uint8_t rows = 0, columns = 0;
            uc->asFloatTable(cells, rows, columns);
            for (size_t k = 0; k < size_t(rows) * columns && k < UcDataValue::MAX_TABLE_CELLS; ++k)
                if (std::isinf(cells[k]))
                    out += " dashboard table " + uc->getName() + " holds " + std::to_string(cells[k]) + ";";
            continue;
        }
        const Json::Value v = uc->toJson(false);
        auto check = [&](const std::string& what, const Json::Value& n) {
            if (n.isDouble() && !std::isfinite(n.asDouble()))
                out += " dashboard " + uc->getName() + " " + what + " " + std::to_string(n.asDouble()) + ";";
        };
        for (const char* member : {"value", "min", "max", "step"})
            check(member, v[member]);
        for (const Json::Value& entry : v["predefined_values"])
            check("pick list entry", entry["value"]);
    }
    for (uint8_t o = 0; o < node.getNbOutputs(); ++o)
        for (const auto& entry : *node.getOutput(o)) {
            const NodeDataValue& value = *entry.second;
            if ((value.isFloat() || value.isDouble()) && std::isinf(value.asDouble()))
                out += " output " + std::to_string(o) + " " + entry.first + " " + std::to_string(value.asDouble()) + ";";
        }
    return out;
}

// Kinds that send what a formula of their settings computes: a number beyond
// single precision in the formula is the formula's value, sent as the
// single-precision infinity it rounds to.
const std::set<std::string> FORMULA_KINDS = {"expression"};

// The inputs of every node the feed reaches, and the most nodes in one graph:
// each sends to its own input of the watch (a capture), whose ports are 8-bit.
constexpr uint8_t FED_INPUTS = 8;
constexpr size_t MAX_GRAPH_NODES = 250;

// The names a node may read its inputs by: the texts of its settings as the
// kinds read them (members of the settings and of their list entries), and
// the empty name of a missing one. A text too long to be a name is left out.
void inputNames(const Json::Value& settings, std::set<std::string>& names)
{
    names.insert("");
    if (!settings.isObject())
        return;
    for (const std::string& key : settings.getMemberNames()) {
        if (STRUCTURAL.count(key))
            continue;
        const Json::Value& v = settings[key];
        if (v.isArray()) {
            for (const Json::Value& entry : v)
                inputNames(entry, names);
            continue;
        }
        const std::string text = TopologyFile::member(settings, key.c_str());
        if (text.size() <= 100)
            names.insert(text);
    }
}

// Why a started `node` cannot handle the messages it is sent, "" when it can.
// A link node handles them on the sender's thread; any other node on the
// input thread the start made for it. One that the system refused (the
// machine out of threads for a moment) leaves the node in ERROR: `refused`
// is then set. A node the start made no input thread for is a fault.
std::string cannotHandle(const Node& node, bool& refused)
{
    refused = false;
    if (dynamic_cast<const NodeLink*>(&node))
        return std::string();
    const ThreadInputData* queue = node.getInputThread();
    if (queue && queue->ready())
        return std::string();
    refused = queue != nullptr;
    return std::string(refused ? "its input thread could not be made" : "the start made no input thread") + " (" +
           NodeBase::nodeStateName(node.getState()) + " \"" + node.getStateReason() + "\")";
}

// Whether `node`, which can handle its inputs, handled every message queued
// for it: its queue is empty and it is not inside onInput (which holds its
// node mutex). A link node handled each as it was sent.
bool handledInputs(Node& node)
{
    const ThreadInputData* queue = node.getInputThread();
    if (!queue)
        return true;
    if (queue->pending() != 0)
        return false;
    MutexLock lock(*node.getNodeMutex());
    return queue->pending() == 0;
}

class SettingsSweep : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        nodetest::MessageCaptureNode::registerKind();
    }

    struct Made {
        std::string id;
        std::string what; // kind and settings, for the failure text
    };

    // The graph of `nodes` (id, type, settings members) as a topology text,
    // with the feed wired to inputs 0 to FED_INPUTS - 1 of every node and the
    // watch.
    static std::string graphText(const std::vector<std::pair<Made, std::string>>& nodes)
    {
        // Built in place: with the long text a graph is megabytes.
        size_t size = 200 + nodes.size() * FED_INPUTS * 48;
        for (const auto& n : nodes)
            size += n.second.size() + 1;
        std::string t = "[";
        t.reserve(size);
        for (size_t i = 0; i < nodes.size(); ++i) {
            t += nodes[i].second;
            t += ',';
        }
        t += R"({"id":"sweep.watch","type":"capture","name":"sweep.watch","wires":[]},)";
        t += R"({"id":"sweep.feed","type":"tube","name":"sweep.feed","wires":[[)";
        for (size_t i = 0; i < nodes.size(); ++i)
            for (uint8_t input = 0; input < FED_INPUTS; ++input) {
                if (i || input)
                    t += ',';
                t.append(R"({"node":")").append(nodes[i].first.id).append(R"(","targetPort":)");
                t += std::to_string(input) + "}";
            }
        t += "]]}]";
        return t;
    }

    // Starts the deployed graph and feeds it; every value that is not finite
    // a node then sends is a failure. What is checked: the sends of each
    // node's inputs and, for the nodes that step on a timer, of one more
    // step; a node of another kind that sends from a timer of its own is
    // checked as far as it sent by then, and wholly where `mustSend` marks
    // it, as it must then send once fed.
    void feedAndCheck(const std::vector<std::pair<Made, std::string>>& nodes, const std::vector<bool>& mustSend = {})
    {
        ASSERT_LE(nodes.size(), MAX_GRAPH_NODES);
        std::set<std::string> names;
        std::vector<Node*> made;
        for (const auto& n : nodes) {
            std::string errors;
            Json::Value element;
            JsonInput::parse(n.second, element, errors);
            inputNames(element, names);
            made.push_back(node(n.first.id));
        }
        Node* feed = node("sweep.feed");
        nodetest::MessageCaptureNode* watch = nodetest::capture("sweep.watch");
        ASSERT_TRUE(feed && watch);
        // A value a node makes NaN before it has any input stands for "not
        // known"; one it leaves so after being fed (its input named nowhere
        // in its settings, say) is no fault. An infinity always is.
        std::vector<std::set<std::string>> unknownAtStart(made.size());
        for (size_t i = 0; i < made.size(); ++i)
            if (made[i])
                for (const auto& entry : *made[i]->getOutput(0))
                    if ((entry.second->isFloat() || entry.second->isDouble()) &&
                        std::isnan(entry.second->asDouble()))
                        unknownAtStart[i].insert(entry.first);
        Deployer::getInstance()->start();
        bool refused = false;
        ASSERT_EQ(cannotHandle(*watch, refused), "") << "the watch";
        // A node that cannot handle what it is sent is left out of what
        // follows, as its outputs say nothing of its settings: named with the
        // reason when the system refused its thread, a failure otherwise.
        std::vector<std::string> unfed(made.size());
        for (size_t i = 0; i < made.size(); ++i) {
            if (!made[i] || (unfed[i] = cannotHandle(*made[i], refused)).empty())
                continue;
            if (refused)
                std::cout << nodes[i].first.what << ": not checked, " << unfed[i] << std::endl;
            else
                ADD_FAILURE() << nodes[i].first.what << ": " << unfed[i];
            made[i] = nullptr;
        }
        // Distinct values, so that a node dividing by a difference of two
        // does not divide by zero, and small ones (1 to about 11), within
        // the ranges a sensor reading or an angle is held to.
        auto fill = [&names](NodeData& d) {
            int k = 0;
            for (const std::string& name : names)
                d[name] = 1.0f + 0.01f * float(k++);
        };
        auto allHandled = [&made] {
            return std::all_of(made.begin(), made.end(), [](Node* n) { return !n || handledInputs(*n); });
        };
        // A node that keeps its inputs waiting is named.
        auto handledInTime = [&] {
            if (testsupport::waitFor(allHandled, 60000))
                return true;
            for (size_t i = 0; i < made.size(); ++i)
                if (made[i] && !handledInputs(*made[i]))
                    ADD_FAILURE() << nodes[i].first.what << ": inputs not handled within 60 s";
            return false;
        };
        nodetest::sendFrom(feed, fill);
        ASSERT_TRUE(handledInTime());
        // From here on every node has had every input: what it sends comes
        // from finite inputs.
        timespec now;
        Utils::now_monotonic(&now);
        const uint64_t fromUs = Utils::timespec2usec(&now);
        nodetest::sendFrom(feed, fill);
        ASSERT_TRUE(handledInTime());
        // Nodes that step on a timer: one whole step more (those that step
        // every second or faster).
        std::vector<std::pair<TimedStepNode*, uint64_t>> timed;
        for (Node* n : made)
            if (TimedStepNode* t = dynamic_cast<TimedStepNode*>(n))
                if (t->hasTimer() && t->ticksPerStep() <= 50)
                    timed.push_back({t, t->counts().ticks + t->ticksPerStep() + 1});
        ASSERT_TRUE(testsupport::waitFor(
            [&timed] {
                return std::all_of(timed.begin(), timed.end(), [](const std::pair<TimedStepNode*, uint64_t>& t) {
                    return t.first->counts().ticks >= t.second;
                });
            },
            60000));
        for (size_t i = 0; i < mustSend.size(); ++i) {
            if (!mustSend[i])
                continue;
            // Named or failed above: it could not be fed.
            if (!unfed[i].empty())
                continue;
            EXPECT_TRUE(testsupport::waitFor(
                [&] {
                    nodetest::Captured last;
                    return watch->lastOn(uint8_t(i), last) && last.stampUs() >= fromUs;
                },
                60000))
                << nodes[i].first.what << " sent nothing once fed";
        }
        ASSERT_TRUE(testsupport::waitFor([watch] { return handledInputs(*watch); }, 60000));
        for (const nodetest::Captured& c : watch->captured()) {
            const Node* sender = c.input < made.size() ? made[c.input] : nullptr;
            if (c.stampUs() < fromUs || !sender || FORMULA_KINDS.count(sender->getType()))
                continue;
            for (const auto& type : c.types) {
                if (type.second != DataValue::Float && type.second != DataValue::Double)
                    continue;
                const double v = c.value(type.first).asDouble();
                if (std::isinf(v) || (std::isnan(v) && !unknownAtStart[c.input].count(type.first)))
                    ADD_FAILURE() << nodes[c.input].first.what << ": fed finite values, sends " << type.first << " "
                                  << v;
            }
        }
    }

    // Deploys `nodes` as one graph, checks each node, takes the graph down
    // again.
    void deployAndCheck(const std::vector<std::pair<Made, std::string>>& nodes)
    {
        const bool deployed = deploy(graphText(nodes));
        EXPECT_TRUE(deployed) << nodes.front().first.what << "\n" << log().substr(0, 4000);
        for (const auto& n : nodes) {
            ++m_checked;
            NodeBase* element = NodeBase::getNodeBaseByID(n.first.id);
            Node* made = dynamic_cast<Node*>(element);
            if (!made) {
                ADD_FAILURE() << n.first.what << ": no node";
                continue;
            }
            if (dynamic_cast<UnmadeNode*>(made))
                ADD_FAILURE() << n.first.what << ": " << made->getStateReason();
            EXPECT_LE(uint32_t(made->getState()), uint32_t(NodeBase::UNKNOWN)) << n.first.what;
            const std::string held = nonFinite(*made);
            if (!held.empty())
                ADD_FAILURE() << n.first.what << ": holds a number that is not finite:" << held;
        }
        if (deployed)
            feedAndCheck(nodes);
        takeDown();
    }

    // Takes the graph down and gives its dashboard value identifiers back,
    // so that every graph of the sweep can declare its values.
    void takeDown()
    {
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
        UcDataValue::resetIds();
    }

    // A node of the graph; `index` is its place in the graph (the input of
    // the watch it sends to).
    static std::string element(const std::string& id, size_t index, const std::string& type,
                               const std::string& members)
    {
        std::string out;
        out.reserve(members.size() + 2 * id.size() + type.size() + 48);
        out.append("{\"id\":\"").append(id).append("\",\"type\":\"").append(type);
        out.append("\",\"name\":\"").append(id).append("\"");
        if (!members.empty())
            out.append(",").append(members);
        out.append(",\"wires\":[[{\"node\":\"sweep.watch\",\"targetPort\":").append(std::to_string(index));
        out.append("}]]}");
        return out;
    }
    static std::string shortValue(const std::string& v) { return v.size() > 20 ? v.substr(0, 20) + "..." : v; }

    size_t m_checked = 0;
};

} // namespace

TEST(SettingsSweepKeys, TheKeysOfKnownKindsAreFound)
{
    std::map<std::string, std::vector<std::string>> byType;
    for (const Kind& k : sweptKinds())
        byType[k.type] = k.keys;
    auto has = [&](const std::string& type, const std::string& key) {
        const std::vector<std::string>& keys = byType[type];
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    EXPECT_TRUE(has("nmea0183_decoder", "checksumvalidation"));
    EXPECT_TRUE(has("nmea0183_decoder", "sentences"));
    EXPECT_TRUE(has("empirbus", "datamodel"));
    EXPECT_TRUE(has("empirbus_out", "all_data"));
    EXPECT_FALSE(has("empirbus", "wires"));
    // Every kind this program makes is found in the sources (pages aside).
    EXPECT_EQ(byType.size() + 2, NodeFactory::builtTypes().size());
    size_t pairs = 0;
    for (const auto& k : byType)
        pairs += k.second.size();
    EXPECT_GT(pairs, 1000u);
    std::cout << byType.size() << " kinds, " << pairs << " kind/key pairs" << std::endl;
}

TEST_F(SettingsSweep, EveryKindSurvivesMalformedValuesInEverySetting)
{
    const std::vector<Kind> kinds = sweptKinds();
    const std::vector<std::string> values = malformedValues();
    for (const std::string& value : values) {
        // One key at a time: one node per key, a few hundred nodes a graph,
        // and a few megabytes at most (the unit refuses a topology past 16).
        std::vector<std::pair<Made, std::string>> nodes;
        size_t bytes = 0;
        for (size_t i = 0; i < kinds.size(); ++i) {
            const Kind& kind = kinds[i];
            for (size_t k = 0; k < kind.keys.size(); ++k) {
                const std::string id = "n" + std::to_string(i) + "." + std::to_string(k);
                nodes.push_back({{id, kind.type + " \"" + kind.keys[k] + "\": " + shortValue(value)},
                                 element(id, nodes.size(), kind.type, "\"" + kind.keys[k] + "\":" + value)});
                bytes += nodes.back().second.size();
                if (bytes >= 4000000 || nodes.size() == MAX_GRAPH_NODES) {
                    deployAndCheck(nodes);
                    nodes.clear();
                    bytes = 0;
                }
            }
            if (nodes.size() >= 200 || (i + 1 == kinds.size() && !nodes.empty())) {
                deployAndCheck(nodes);
                nodes.clear();
                bytes = 0;
            }
        }
        // All keys at once, and all keys inside a list of one object: one
        // node of every kind in one graph (with the long text, a graph per
        // kind, and no list of it: the text would be repeated key x key times).
        const bool longText = value.size() > 1000;
        std::vector<std::pair<Made, std::string>> all;
        std::vector<std::pair<Made, std::string>> nested;
        for (size_t i = 0; i < kinds.size(); ++i) {
            std::string members;
            for (const std::string& key : kinds[i].keys)
                members += (members.empty() ? "\"" : ",\"") + key + "\":" + value;
            const std::string id = "k" + std::to_string(i);
            all.push_back({{id, kinds[i].type + " every key: " + shortValue(value)},
                           element(id, all.size(), kinds[i].type, members)});
            if (longText) {
                deployAndCheck(all);
                all.clear();
                continue;
            }
            std::string inList;
            for (const std::string& key : kinds[i].keys)
                inList += (inList.empty() ? "\"" : ",\"") + key + "\":[{" + members + "}]";
            nested.push_back({{id, kinds[i].type + " every key in a list: " + shortValue(value)},
                              element(id, nested.size(), kinds[i].type, inList)});
        }
        if (!all.empty())
            deployAndCheck(all);
        if (!nested.empty())
            deployAndCheck(nested);
    }
    EXPECT_GT(m_checked, 10000u);
}

TEST_F(SettingsSweep, ValidSettingsWithOneMalformedValue)
{
    // The bases themselves are taken whole: a malformed value is then the
    // only thing a refusal can come from. Fed, those that compute from their
    // inputs send, and only finite values.
    std::vector<std::pair<Made, std::string>> nodes;
    for (size_t b = 0; b < std::size(BASES); ++b) {
        const std::string id = "b" + std::to_string(b);
        nodes.push_back({{id, std::string(BASES[b].type) + " base"},
                         element(id, nodes.size(), BASES[b].type, membersText(parseJson(BASES[b].settings)))});
    }
    ASSERT_TRUE(deploy(graphText(nodes))) << log();
    for (const auto& n : nodes) {
        const Node* made = dynamic_cast<const Node*>(NodeBase::getNodeBaseByID(n.first.id));
        ASSERT_NE(made, nullptr) << n.first.what;
        EXPECT_NE(made->getState(), NodeBase::ERROR) << n.first.what << ": " << made->getStateReason();
    }
    std::vector<bool> mustSend;
    for (const Base& b : BASES)
        mustSend.push_back(b.computes);
    feedAndCheck(nodes, mustSend);
    takeDown();

    for (const std::string& text : malformedValues()) {
        const Json::Value value = parseJson(text);
        nodes.clear();
        for (size_t b = 0; b < std::size(BASES); ++b)
            for (const auto& m : mutations(parseJson(BASES[b].settings), value)) {
                const std::string id = "b" + std::to_string(b) + "." + std::to_string(nodes.size());
                nodes.push_back({{id, std::string(BASES[b].type) + " base, " + m.first + ": " + shortValue(text)},
                                 element(id, nodes.size(), BASES[b].type, membersText(m.second))});
            }
        deployAndCheck(nodes);
    }
}

TEST_F(SettingsSweep, WholeNumbersAreCheckedAsWritten)
{
    // The board and serial kinds read their settings only on the unit; the
    // device tree is the test's own. The other tests of this program run
    // off the unit, as before.
    struct OnTheUnit {
        OnTheUnit()
        {
            setenv("HARDWARE_TYPE", "REAL", 1);
            setenv("HARDWARE_REV", "8", 1);
        }
        ~OnTheUnit()
        {
            unsetenv("HARDWARE_TYPE");
            unsetenv("HARDWARE_REV");
        }
    } onTheUnit;
    struct Case {
        std::string type;
        std::string members;
        std::string what;
        std::string key;    // the key in quotes, which a refusal names
        std::string reason; // or holds this; a setting taken (a base) must neither name the key nor hold it
        bool refused;
    };
    std::vector<Case> cases;
    auto add = [&](const std::string& type, const Json::Value& settings, const std::string& what,
                   const std::string& key, const std::string& reason, bool refused) {
        cases.push_back({type, membersText(settings), type + " " + what, key, reason, refused});
    };
    for (const WholeKey& k : WHOLE_KEYS) {
        const Json::Value base = parseJson(k.base);
        std::string key = std::string(k.key).substr(std::string(k.key).find('.') + 1);
        key = "\"" + key.substr(0, key.find('[')) + "\"";
        add(k.type, base, std::string("base for ") + k.key, key, "", false);
        // ".0" and "1e1" are numbers to strtod, and whole ones: never to a
        // whole-number setting.
        std::vector<Json::Value> values = {Json::Value(k.hex ? "12g" : "1e20"), Json::Value("2.5"), Json::Value(".0")};
        if (!k.hex)
            values.push_back(Json::Value("1e1"));
        if (k.number)
            values.push_back(Json::Value(2.5));
        if (k.wide)
            values.push_back(Json::Value(k.hex ? "100000001" : "4294967297"));
        if (k.negative)
            values.push_back(Json::Value("-1"));
        for (const Json::Value& v : values)
            add(k.type, withValue(base, k.key, v), std::string(k.key) + ": " + writeJson(v), key,
                k.reason ? k.reason : key, true);
        // The base's whole number written with a fraction of zeros is the
        // same number, as the JSON number 100.0 is 100.
        Json::Value copy = base;
        const Json::Value was = memberAt(copy, k.key);
        long long n = 0;
        if (!k.hex && (was.isString() || was.isIntegral()) &&
            Utils::readDecimal(was.asString(), n) == Utils::DecimalText::NUMBER) {
            const Json::Value v(was.asString() + ".0");
            add(k.type, withValue(base, k.key, v), std::string(k.key) + ": " + writeJson(v), key,
                k.reason ? k.reason : "", false);
        }
    }
    for (const Refused& r : REFUSED)
        add(r.type, parseJson(r.settings), r.settings, r.reason, r.reason, true);

    // As many nodes to a graph as the sweep deploys.
    for (size_t from = 0; from < cases.size(); from += MAX_GRAPH_NODES) {
        std::vector<std::pair<Made, std::string>> graph;
        for (size_t i = from; i < cases.size() && i < from + MAX_GRAPH_NODES; ++i) {
            const std::string id = "w" + std::to_string(i);
            std::string members = cases[i].members;
            for (size_t at = members.find("$ID"); at != std::string::npos; at = members.find("$ID"))
                members.replace(at, 3, id);
            graph.push_back({{id, cases[i].what}, element(id, graph.size(), cases[i].type, members)});
        }
        ASSERT_TRUE(deploy(graphText(graph))) << log().substr(log().size() > 4000 ? log().size() - 4000 : 0);
        for (size_t i = from; i < from + graph.size(); ++i) {
            const Case& c = cases[i];
            const Node* n = dynamic_cast<const Node*>(NodeBase::getNodeBaseByID("w" + std::to_string(i)));
            ASSERT_NE(n, nullptr) << c.what;
            const std::string reason = n->getStateReason();
            EXPECT_EQ(dynamic_cast<const UnmadeNode*>(n), nullptr) << c.what << ": " << reason;
            if (!c.refused) {
                EXPECT_EQ(reason.find(c.key), std::string::npos) << c.what << ": " << reason;
                if (!c.reason.empty())
                    EXPECT_EQ(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
                continue;
            }
            EXPECT_EQ(n->getState(), NodeBase::ERROR) << c.what << ": " << reason;
            EXPECT_TRUE(n->isStatePermanent()) << c.what;
            EXPECT_TRUE(reason.find(c.key) != std::string::npos || reason.find(c.reason) != std::string::npos)
                << c.what << ": " << reason;
        }
        takeDown();
    }
}
