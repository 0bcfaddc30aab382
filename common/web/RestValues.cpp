// Routes for values, groups, nodes, dashboard values, alarms, decimals,
// extrema, units and curves.

#include "web/WebHandler.h"

#include "Configuration.h"
#include "Decimals.h"
#include "SettingsRefusal.h"
#include "ValuePersistentInfo.h"
#include "application_logger/ApplicationLogger.h"
#include "n2k-app-layer/nodedata_units/physical_unit_c.h"
#include "nodes/AlarmInfo.h"
#include "nodes/Node.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeData.h"
#include "nodes/UcDataValue.h"
#include "nodes/UcDataValueHolder.h"
#include "web/LiveCurves.h"
#include "web/WebHooks.h"
#include "web/WebRequest.h"

#include <json/writer.h>

#include <cmath>
#include <cstdlib>

namespace {

// Each handler here runs the same path: read the body, check the parameters or JSON, act on the
// node graph or a value holder, then reply. The helpers that can fail write the refusal
// themselves, so a handler that gets false or null from one returns at once without a second
// reply. The handlers return true even after a refusal, which tells CivetServer that the request
// has been dealt with. Display and alarm settings are changed in memory first and saved
// afterwards, so a failed save is answered 500 while the change stays in force. Changes to alarms
// and decimals are also published to the web hooks, after the reply.
constexpr const char* SAVE_FAILED = "Configuration not saved, the change is kept until restart";

// Only the exact text "true" asks for a summary: "1", "TRUE" or no parameter at all give false,
// and nothing is refused.
bool summaryParam(mg_connection* conn, const std::string& body)
{
    std::string text;
    return Web::getParam(conn, body, "summary", text) && text == "true";
}

// Reads an identifier parameter: false with the refusal written when it is
// present but not an identifier; `present` tells whether it was given.
bool idParam(mg_connection* conn, const std::string& body, const char* name, const char* what, uint16_t& id,
             bool& present)
{
    std::string text;
    present = Web::getParam(conn, body, name, text);
    // Absence is a success that leaves `id` as the caller set it, so the caller's initial value
    // serves as the default. A caller that must have the parameter has to look at `present`.
    if (!present)
        return true;
    if (Web::parseId(text, id))
        return true;
    Log << "Exception when parsing " << what << " parameter :" << text << std::endl;
    Web::replyError(conn, 400, std::string("incorrect ") + what + " parameter");
    return false;
}

// A member that must be a text: false (and no refusal) when absent or of
// another type.
bool textMember(const Json::Value& root, const char* name, std::string& out)
{
    // The type is tested first because asString() would also convert a number, 12 becoming "12".
    // An empty text passes: only presence and type are checked here.
    if (!root.isMember(name) || !root[name].isString())
        return false;
    out = root[name].asString();
    return true;
}

// The texts of a value designation, refused with "<what> needs a
// 'groupName' field" or "<what> needs a 'varName' field".
struct ValueRef {
    std::string groupName;
    std::string varName;
};

// groupName is checked first, so a body lacking both names is told about groupName only. After a
// failure `ref` may be half filled and must not be used.
bool valueRef(mg_connection* conn, const Json::Value& root, const std::string& what, ValueRef& ref)
{
    if (!textMember(root, "groupName", ref.groupName)) {
        Web::replyError(conn, 400, what + " needs a 'groupName' field");
        return false;
    }
    if (!textMember(root, "varName", ref.varName)) {
        Web::replyError(conn, 400, what + " needs a 'varName' field");
        return false;
    }
    return true;
}

// The object member `name`, refused with `missing`.
bool settingsMember(mg_connection* conn, const Json::Value& root, const char* name, const char* missing)
{
    // Only the presence and the kind of the member are checked: a list or a text is refused, an
    // empty object passes. What the object holds is left to the caller.
    if (root.isMember(name) && root[name].isObject())
        return true;
    Web::replyError(conn, 400, missing);
    return false;
}

// The caller chooses which nodes qualify by passing the lookup. A finder must write its own
// refusal before it returns null, because groupNode() hands that null on without replying.
typedef Node* (*NodeFinder)(mg_connection*, const std::string&, const std::string&);

// The node and output of a group name, or null with the refusal written.
Node* groupNode(mg_connection* conn, const std::string& groupName, uint8_t& output, NodeFinder find)
{
    std::string nodeName;
    // The name is split before any lookup, so a malformed output index is refused with 400 whether
    // or not the node exists.
    if (!Web::splitGroupName(groupName, nodeName, output)) {
        Web::replyError(conn, 400, "incorrect output index in group name: " + groupName);
        return nullptr;
    }
    Node* node = find(conn, nodeName, "Unknown node: ");
    // An output the node does not have: nothing would change, so nothing is
    // reported as done or as not saved.
    if (node && output >= node->getNbOutputs()) {
        // Outputs count from 0: with getNbOutputs() at 2, outputs 0 and 1 pass and 2 is refused
        // here.
        Web::replyError(conn, 400, "incorrect output index in group name: " + groupName);
        return nullptr;
    }
    return node;
}

// A POST body naming a value of a node's output (groupName, varName) with the
// settings object `member`: the node `find` gives, its output and the parsed
// body, or null with the refusal written.
Node* valueSettingsRequest(mg_connection* conn, NodeFinder find, const char* handler, const std::string& what,
                           const char* member, const char* missing, Json::Value& root, ValueRef& ref,
                           uint8_t& output)
{
    std::string body;
    // The chain stops at the first step that fails, and that step has replied, so a request gets
    // one refusal and not several.
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE) || !Web::parseJsonBody(conn, body, handler, root))
        return nullptr;
    // The shape of the body is settled before the node is looked up: a request with a missing
    // field is refused for that field even when its node is unknown too.
    if (!valueRef(conn, root, what, ref) || !settingsMember(conn, root, member, missing))
        return nullptr;
    return groupNode(conn, ref.groupName, output, find);
}

// Stores the node's alarm settings in the configuration and saves it.
bool saveAlarms(Node* node)
{
    // The settings are read back from the node, so the caller must have applied its change to the
    // node before this call. The configuration must be updated before save(), which would
    // otherwise store the old settings.
    Configuration::updateConfOf(node->getName(), Configuration::ALARMS_FIELD_NAME,
                                node->getNodeDataAlarmSettingsJsonForConf());
    return Configuration::save();
}

// Call this once, after the change has been applied: it writes the only reply of the request on
// both branches, and the 500 text tells the client that the change is active although not stored.
void replySaved(mg_connection* conn, bool saved)
{
    if (saved)
        Web::replyOk(conn);
    else
        Web::replyError(conn, 500, SAVE_FAILED);
}

} // namespace

// ---- /api/v1/data ----

bool DataHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return true;
    const bool summary = summaryParam(conn, body);
    uint16_t id = 0, gid = 0;
    bool hasId = false, hasGid = false;
    if (!idParam(conn, body, "id", "id", id, hasId))
        return true;
    // `id` takes precedence: when it is given, `gid` is not even read, so a malformed `gid` beside
    // a good `id` is not refused.
    if (!hasId && !idParam(conn, body, "gid", "gid", gid, hasGid))
        return true;
    Json::Value out(Json::arrayValue);
    // A single value is wrapped in an array, so a client reads the same outer shape whether it
    // asked for one value, one group or everything.
    if (hasId)
        out.append(NodeData::getVarJson(id, false, summary));
    else if (hasGid)
        out = NodeData::getGroupValuesJson(gid, summary);
    else
        out = NodeData::getGroupValuesJson(summary);
    // The group calls replace `out` altogether. Should one return something other than an array,
    // the client still gets an empty list.
    if (!out.isArray())
        out = Json::Value(Json::arrayValue);
    Web::replyJson(conn, out);
    return true;
}

bool DataHandler::__handlePost(CivetServer*, mg_connection* conn)
{
    Json::Value root;
    ValueRef ref;
    uint8_t output = 0;
    // A null node means that the refusal has been sent. Otherwise `root`, `ref` and `output` are
    // filled, and persistentInfo is known to be an object.
    Node* node = valueSettingsRequest(conn, findProcessingNode, "DataHandler", "data", "persistentInfo",
                                      "missing 'persistentInfo 'field", root, ref, output);
    if (!node)
        return true;
    // A member of the wrong type refuses the whole request, naming it.
    const std::string refused = SettingsRefusal::displaySettings(root["persistentInfo"]);
    if (!refused.empty()) {
        Web::replyError(conn, 400, "persistentInfo " + refused);
        return true;
    }
    ValuePersistentInfo info(root["persistentInfo"]);
    // The node is changed first, then asked to save that output, so the outcome of the save alone
    // decides between 200 and 500.
    node->updateNodeDataValuePersistentInfo(output, ref.varName, info);
    replySaved(conn, node->saveNodeDataPersistentInfo(output));
    return true;
}

// ---- /api/v1/groups ----

bool GroupsHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return true;
    const bool summary = summaryParam(conn, body);
    uint16_t id = 0;
    bool hasId = false;
    if (!idParam(conn, body, "id", "id", id, hasId))
        return true;
    // The array is built as text, one group at a time, so the JSON tree of only one group is in
    // memory at once instead of a tree of them all.
    Json::StreamWriterBuilder builder;
    std::string text = "[";
    if (hasId) {
        text += Json::writeString(builder, NodeData::getGroupJson(id, summary));
    } else {
        bool first = true;
        for (uint32_t gid = 0; gid < NodeData::MAX_GROUPS; ++gid) {
            const Json::Value group = NodeData::getGroupJson(static_cast<GroupId>(gid), summary);
            // A null result marks a number without a group. Such numbers are left out, so the
            // position in the array is not the group number.
            if (group.isNull())
                continue;
            // The comma goes before a group and not after it, because the loop cannot know whether
            // another one follows. With only groups 0 and 3 in use the text is "[g0,g3]".
            if (!first)
                text += ",";
            first = false;
            text += Json::writeString(builder, group);
        }
    }
    text += "]";
    Web::replyOk(conn, text);
    return true;
}

// ---- /api/v1/nodes ----

bool NodesHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE) || !graphStable(conn))
        return true;
    std::string id;
    // Here the id is passed on as text and does not go through idParam(), so it need not be a
    // number.
    if (Web::getParam(conn, body, "id", id))
        Web::replyJson(conn, NodeBase::nodeToJson(id));
    else
        Web::replyJson(conn, NodeBase::nodesToJson());
    return true;
}

// ---- /api/v1/ucdata ----

namespace {

// Gives a borrowed pointer, or null once the 409 is written. The 409 stands for a well-formed id
// that no value has; idParam() refuses a malformed one with 400.
UcDataValue* ucValue(mg_connection* conn, uint16_t id)
{
    UcDataValue* value = UcDataValueHolder::getUcDataValue(id);
    if (!value) {
        Log << "Unknown UC Data ID parameter : " << id << std::endl;
        Web::replyError(conn, 409, "unknown id");
    }
    return value;
}

// The POST handler turns these into statuses: ParseError, a text that is not of the value's type,
// gives 400; Refused, a text that was understood but not taken, gives 405.
enum class SetResult { Accepted, Refused, ParseError };

// Blanks around a number are tolerated; anything else after it means the
// text was not the number (strto* stop at the first character they do not
// read, and read nothing as 0).
bool onlyBlanksFrom(const char* end)
{
    // Only trailing blanks need this, since strtof skips leading ones itself. "12.5 " passes,
    // while "12.5V" stops at the V and fails.
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')
        ++end;
    return *end == '\0';
}

// A number that is the whole text; "nan" and "inf" read as numbers here.
bool wholeFloat(const std::string& text, float& out)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // A number too large for a float, such as "1e50", comes back as infinity and still counts as
    // read. setUcValue() then refuses it as a value, not as a text.
    out = strtof(begin, &end);
    // `end` equals `begin` when nothing was read, as for "" or "abc". The 0 that strtof returns
    // then cannot be told from a real 0, so this test has to come first.
    return end != begin && onlyBlanksFrom(end);
}

// The type of the value decides how the text is read, and the type of the argument selects the
// setVal() overload. setVal() has the last word: its false becomes Refused.
SetResult setUcValue(UcDataValue* value, const std::string& text)
{
    switch (value->type()) {
    case DataValue::Boolean: {
        // The two words are tried before the number reading, which is kept for texts such as "1",
        // "0" or "2", the last being true as well.
        if (text == "true")
            return value->setVal(true) ? SetResult::Accepted : SetResult::Refused;
        if (text == "false")
            return value->setVal(false) ? SetResult::Accepted : SetResult::Refused;
        // Any other text must be a number, non-zero being true: "on" or
        // "0x0" is not taken for false.
        int32_t v = 0;
        if (!Web::parseInt(text, v))
            return SetResult::ParseError;
        return value->setVal(v != 0) ? SetResult::Accepted : SetResult::Refused;
    }
    case DataValue::Integer: {
        int32_t v = 0;
        if (!Web::parseInt(text, v))
            return SetResult::ParseError;
        return value->setVal(static_cast<int>(v)) ? SetResult::Accepted : SetResult::Refused;
    }
    case DataValue::Float: {
        float f = 0;
        if (!wholeFloat(text, f))
            return SetResult::ParseError;
        // "nan" and "inf" read as numbers but pass every range test.
        if (!std::isfinite(f))
            return SetResult::Refused;
        return value->setVal(f) ? SetResult::Accepted : SetResult::Refused;
    }
    case DataValue::String:
        // The limit counts bytes, not characters: 32 pass and 33 are refused, and an accented
        // letter in UTF-8 takes two or more of them.
        if (text.size() > 32)
            return SetResult::Refused;
        return value->setVal(text) ? SetResult::Accepted : SetResult::Refused;
    // The table stays a text and setVal() reads it, so a malformed table is reported as Refused
    // and answered 405, where a malformed number gets 400.
    case DataValue::FloatTable:
        return value->setVal(text) ? SetResult::Accepted : SetResult::Refused;
    default:
        return SetResult::Refused;
    }
}

} // namespace

bool UcDataHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return true;
    const bool summary = summaryParam(conn, body);
    uint16_t id = 0;
    bool hasId = false;
    if (!idParam(conn, body, "id", "id", id, hasId))
        return true;
    // Without an id the values are listed together, and ucValue() is not called with the initial
    // 0, which could be taken for a requested id.
    if (!hasId) {
        Web::replyJson(conn, UcDataValueHolder::getUcDataValueJson(summary));
        return true;
    }
    if (UcDataValue* value = ucValue(conn, id))
        Web::replyJson(conn, value->toJson(summary));
    return true;
}

bool UcDataHandler::__handlePost(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return true;
    std::string idText;
    // idParam() treats a missing id as a success, so its presence is checked here first. Without
    // this the POST would go on with id 0.
    if (!Web::getParam(conn, body, "id", idText)) {
        Log << "UcData POST without ID parameter :" << std::endl;
        Web::replyError(conn, 400, "No id parameter");
        return true;
    }
    uint16_t id = 0;
    bool hasId = false;
    if (!idParam(conn, body, "id", "id", id, hasId))
        return true;
    UcDataValue* value = ucValue(conn, id);
    if (!value)
        return true;
    std::string text, action;
    // `value` comes before `action`: when both are sent, the value is set and the step is ignored.
    if (Web::getParam(conn, body, "value", text)) {
        const SetResult result = setUcValue(value, text);
        if (result == SetResult::ParseError) {
            Log << "Exception when parsing value parameter :" << text << std::endl;
            Web::replyError(conn, 400, "incorrect value parameter");
            return true;
        }
        if (result == SetResult::Refused) {
            Log << value->getName() << " : Incorrect value to set " << text << std::endl;
            Web::replyError(conn, 405, "Incorrect value to set");
            return true;
        }
    } else if (Web::getParam(conn, body, "action", action)) {
        // Stays false for an unknown action, for a step the value does not allow at present and
        // for a step that fails, so the three share the same 405.
        bool done = false;
        if (action == "stepplus" && value->canStepPlus())
            done = value->stepPlus();
        else if (action == "stepminus" && value->canStepMinus())
            done = value->stepMinus();
        if (!done) {
            Log << "Cannot execute step action" << std::endl;
            Web::replyError(conn, 405, "Step action is not allowed");
            return true;
        }
    } else {
        Log << "UcData POST without value parameter :" << std::endl;
        Web::replyError(conn, 400, "No value parameter");
        return true;
    }
    // The value is read back after the change, so the reply shows what it now holds and not the
    // text that was sent.
    Web::replyJson(conn, value->toJson(false));
    return true;
}

// ---- /api/v1/alarms ----

bool AlarmsHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    if (graphStable(conn))
        Web::replyJson(conn, NodeBase::getNodeAlarms());
    return true;
}

bool AlarmsHandler::__handlePost(CivetServer*, mg_connection* conn)
{
    Json::Value root;
    ValueRef ref;
    uint8_t output = 0;
    Node* node = valueSettingsRequest(conn, findProcessingNode, "AlarmsHandler", "Alarm setting", "alarmSettings",
                                      "Alarm setting needs a 'alarmSetting' field", root, ref, output);
    if (!node)
        return true;
    // The check comes before AlarmInfo is built from the same JSON, so a refused request leaves
    // both the node and the configuration untouched.
    const std::string refused = SettingsRefusal::alarmSettings(root["alarmSettings"]);
    if (!refused.empty()) {
        Web::replyError(conn, 400, "alarmSettings " + refused);
        return true;
    }
    const AlarmInfo info(root["alarmSettings"]);
    node->updateNodeDataAlarm(output, ref.varName, info);
    // The reply goes out before the event, and its outcome does not hold the event back: after a
    // failed save the alarm has still changed in memory, and listeners must hear of it.
    replySaved(conn, saveAlarms(node));
    Json::Value event = info.toJson();
    // Members can be added only to an object or a null, and jsoncpp fails on other kinds, hence
    // the replacement before the two names are set.
    if (!event.isObject())
        event = Json::Value(Json::objectValue);
    event["varName"] = ref.varName;
    event["groupName"] = ref.groupName;
    WebHooks::publish("alarm-changed", event);
    return true;
}

bool AlarmsHandler::__handleDelete(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return true;
    ValueRef ref;
    // The names come either both from parameters or both from a JSON body. Once groupName is found
    // as a parameter, a missing varName is refused and not looked for in JSON.
    if (Web::getParam(conn, body, "groupName", ref.groupName)) {
        if (!Web::getParam(conn, body, "varName", ref.varName)) {
            Web::replyError(conn, 400, "no varName parameter");
            return true;
        }
    } else {
        Json::Value root;
        if (!Web::parseJsonBody(conn, body, "AlarmsHandler", root) || !valueRef(conn, root, "Alarm setting", ref))
            return true;
    }
    uint8_t output = 0;
    Node* node = groupNode(conn, ref.groupName, output, findProcessingNode);
    if (!node)
        return true;
    // The alarm must leave the node before saveAlarms(), which copies the settings the node then
    // has. In the other order the deleted alarm would be stored again and return at the next
    // start.
    node->deleteNodeDataAlarm(output, ref.varName);
    replySaved(conn, saveAlarms(node));
    Json::Value event(Json::objectValue);
    event["varName"] = ref.varName;
    event["groupName"] = ref.groupName;
    WebHooks::publish("alarm-deleted", event);
    return true;
}

// ---- /api/v1/alarmack ----

bool AlarmAckHandler::__handlePost(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return true;
    // This value also stands for "no id given" in the call below.
    uint16_t id = 0xFFFF;
    bool hasId = false;
    if (!idParam(conn, body, "id", "id", id, hasId))
        return true;
    // The severity is read only when no id is given. With an id it stays 0, and a malformed
    // severity beside it is not noticed.
    int32_t severity = 0;
    std::string text;
    // A severity is 0 (any) to 12; another number is no severity either.
    if (!hasId && Web::getParam(conn, body, "severity", text) &&
        (!Web::parseInt(text, severity) || severity < 0 || severity > int32_t(AlarmInfo::MAX_SEVERITY))) {
        Log << "Exception when parsing group parameter :" << text << std::endl;
        Web::replyError(conn, 400, "incorrect group parameter");
        return true;
    }
    // The call reports in two ways. A false return means an unknown id; a true return with both
    // flags false means that there was nothing to acknowledge. Both are answered 409 with
    // different texts, and one flag set is enough for a 200.
    bool res[2] = {false, false};
    if (!NodeData::ackAlarmAndWarning(hasId ? id : 0xFFFF, res,
                                      static_cast<AlarmInfo::SEVERITY>(severity))) {
        Web::replyError(conn, 409, "unknown id");
        return true;
    }
    if (res[0] || res[1])
        Web::replyOk(conn);
    else
        Web::replyError(conn, 409, "nothing acknowleged");
    return true;
}

// ---- /api/v1/decimals ----

bool DecimalsHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    Web::replyOk(conn, "{\"display\" : " + std::to_string(Decimals::getDefaultDecDisplay()) + "}");
    return true;
}

bool DecimalsHandler::__handlePut(CivetServer*, mg_connection* conn)
{
    std::string body;
    Json::Value root;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE) ||
        !Web::parseJsonBody(conn, body, "DecimalsHandler", root))
        return true;
    // A missing member reads as null. Both are answered 200 and change nothing.
    const Json::Value& requested = root["display"];
    // A text, a Boolean or a fraction is not a count of decimals; it is
    // refused rather than answered as if it had been taken.
    const bool whole = requested.isNumeric() && std::trunc(requested.asDouble()) == requested.asDouble();
    // The test compares the number with its truncation: 2.0 equals trunc(2.0) and passes, 2.5 does
    // not and is refused. A negative such as -1 is whole, so it gets past here and is dropped by
    // the isUInt() test below.
    if (!requested.isNull() && !whole) {
        Web::replyError(conn, 400, "\"display\" is not a whole number");
        return true;
    }
    // The reply precedes the range test and the change, so a 200 does not tell the client that the
    // default is now the number it sent. A GET does.
    Web::replyOk(conn);
    // A whole number the setting cannot hold changes nothing (258 is not 2).
    if (!requested.isUInt() || requested.asUInt() > 0xFF)
        return true;
    // The cast loses nothing, since numbers above 0xFF have returned already.
    const uint8_t display = static_cast<uint8_t>(requested.asUInt());
    // The log line and the event depend on a true return from the setter, and the event carries
    // the setting as read back.
    if (Decimals::setDefaultDecDisplay(display)) {
        // Without the conversion a uint8_t would be streamed as a character and not as digits.
        Log << "Default decimal display changed to " << unsigned(display) << std::endl;
        Json::Value event(Json::objectValue);
        event["display"] = Decimals::getDefaultDecDisplay();
        WebHooks::publish("decimals-changed", event);
    }
    return true;
}

// ---- /api/v1/reset_extrema, /api/v1/export_extrema ----

bool ResetExtremaHandler::__handlePost(CivetServer*, mg_connection* conn)
{
    // The reply is sent before the reset, so the client does not wait for it and the 200 says only
    // that the request was received.
    Web::replyOk(conn);
    NodeData::resetExtremas();
    return true;
}

bool ExportExtremaHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    // The file is written before the status line so that a failed export is
    // not answered 200 with an empty path.
    const std::string path = NodeData::exportExtremas();
    if (path.empty())
        Web::replyError(conn, 409, "Failed to export extrema");
    else
        Web::replyOk(conn, path);
    return true;
}

// ---- /api/v1/units ----

namespace {

// A longer label for units whose short symbol does not show the range or the format. It is added
// beside unitSym and does not replace it.
struct LongSymbol {
    PhysicalUnit::UNIT unit;
    const char* text;
};

// \xC2\xB0 is the degree sign in UTF-8. A \x escape takes in every hexadecimal digit that follows,
// so a text starting with a digit or a letter from A to F right after it would have to be split
// into two literals; the "(" ends it here.
const LongSymbol LONG_SYMBOLS[] = {
    {PhysicalUnit::ANGULAR_DEGREES_180, "\xC2\xB0(+/-180)"},
    {PhysicalUnit::ANGULAR_DEGREES_360, "\xC2\xB0(+/-360)"},
    {PhysicalUnit::TIME, "(hh:mm:ss.zzz)"},
    {PhysicalUnit::DATE, "(YYYY-MM-DD)"},
};

// The number is cast to the enumeration unchecked, so the caller must keep it from 1 to LAST - 1,
// as both branches of the GET do. Units outside the table get no unitSymLong member at all.
Json::Value unitJson(unsigned unit)
{
    Json::Value out(Json::objectValue);
    out["unit"] = unit;
    out["unitSym"] = PhysicalUnit::_unitSym(static_cast<PhysicalUnit::UNIT>(unit));
    for (const LongSymbol& l : LONG_SYMBOLS)
        if (l.unit == unit)
            out["unitSymLong"] = l.text;
    return out;
}

} // namespace

bool UnitsHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return true;
    Json::Value out(Json::arrayValue);
    std::string text;
    if (Web::getParam(conn, body, "unit", text)) {
        int32_t unit = 0;
        if (!Web::parseInt(text, unit)) {
            Log << "Exception when parsing unit parameter :" << text << std::endl;
            Web::replyError(conn, 400, "incorrect unit parameter");
            return true;
        }
        // A number that is no unit, such as 0 or -1, gives an empty array and not an error; only a
        // text that is no number gets a 400. The comparison is signed, so negatives are stopped
        // before the cast would turn them into large numbers.
        if (unit >= 1 && unit < int32_t(PhysicalUnit::LAST))
            out.append(unitJson(static_cast<unsigned>(unit)));
    } else {
        // The list starts at 1, the same lower bound as for a single unit, so unit 0 is not
        // offered.
        for (unsigned unit = 1; unit < PhysicalUnit::LAST; ++unit)
            out.append(unitJson(unit));
    }
    Web::replyJson(conn, out);
    return true;
}

// ---- /api/v1/curves ----

bool CurvesHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    std::string body;
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return true;
    std::string name;
    // The node name is optional: without it the curves are given with no node filter. A name that
    // is given but unknown is refused and does not fall back to that list.
    if (!Web::getParam(conn, body, "A_nodeName", name)) {
        Web::replyJson(conn, LiveCurves::getCurvesJson());
        return true;
    }
    NodeBase* node = findNode(conn, name, "Unknown node: ");
    if (!node)
        return true;
    Web::replyJson(conn, LiveCurves::getCurvesJson(node));
    return true;
}
