/*
 * Converts between node messages and JSON text, in a direction fixed at construction by the node
 * type. The encoder gathers all values of a message into one document and sends it as a single
 * opaque value; the decoder parses each opaque value and spreads its members over typed output
 * values. Both write to the same output slot and report OPERATIONAL just before sending.
 * Exceptions from either path end in onInput as an ERROR state.
 */
#include "nodes/json/NodeJson.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "utils/JsonInput.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

CORVANE_NODE_KIND(NodeJson, "json_enc", "json_dec");

namespace {

constexpr uint8_t OUT = 0;
constexpr Json::ArrayIndex MAX_TABLE_DIM = 32;

// The bytes of an opaque value up to the first NUL, never beyond their
// stored length.
std::string opaqueText(const NodeDataValue& v)
{
    char buf[NodeDataValue::MAX_OPAQUE_SIZE];
    // A failed copy gives an empty text, which startsDocument then refuses.
    if (!v.getOpaqueBufferCopy(buf))
        return std::string();
    const size_t stored = std::min<size_t>(v.opaqueSize(), sizeof buf);
    return std::string(buf, strnlen(buf, stored));
}

// Only the very first character counts: a document with leading white space is refused.
bool startsDocument(const std::string& text) { return !text.empty() && (text[0] == '[' || text[0] == '{'); }

// Nesting past JsonInput's limit and every refusal of the parser come back
// as false with the parser's text. Comments are read over, not kept: the
// styled writer would put them back into texts that other readers take as
// plain JSON.
bool parseDocument(const std::string& text, Json::Value& out, std::string& errors)
{
    return JsonInput::parse(text, out, errors);
}

// Outside float range reads as an infinity (the plain conversion is undefined).
float toFloat(double d)
{
    // 1e39 becomes infinity. A NaN fails both comparisons and reaches the cast, which keeps it a
    // NaN.
    if (d > FLT_MAX)
        return INFINITY;
    if (d < -FLT_MAX)
        return -INFINITY;
    return float(d);
}

bool isNumber(const Json::Value& v) { return v.isNumeric() || v.isBool(); }

// An array element or table cell: numbers as they are, booleans 1 or 0,
// anything else not a number.
float cell(const Json::Value& v)
{
    if (v.isBool())
        return v.asBool() ? 1.f : 0.f;
    return v.isNumeric() ? toFloat(v.asDouble()) : NAN;
}

} // namespace

NodeJson::NodeJson(const Json::Value& object) : Node(object)
{
    m_decoder = m_type == "json_dec";
    // The check comes first because jsoncpp raises an error when a value that is neither object
    // nor null is indexed by name.
    const Json::Value& dataname = object.isObject() ? object["dataname"] : Json::Value::nullSingleton();
    // A missing, empty or non-string name falls back to the name of the node.
    m_outName = dataname.isString() && !dataname.asString().empty() ? dataname.asString() : getName();
}

NodeJson::~NodeJson() = default;

void NodeJson::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message)
        return;
    try {
        if (m_decoder)
            decodeJson(message);
        else
            encodeJson(message);
    } catch (const std::exception& e) {
        Log << getName() << ": " << e.what() << std::endl;
        setState(ERROR, std::string(m_decoder ? "Failed to parse: " : "Failed to encode: ") + e.what(), false);
    }
}

bool NodeJson::setText(NodeData& out, const std::string& name, const std::string& text)
{
    // A cut text is JSON that no reader can parse: nothing rather than that.
    if (text.size() > NodeDataValue::MAX_OPAQUE_SIZE) {
        Log << getName() << ": " << name << ": " << TOO_LONG << ", not written" << std::endl;
        return false;
    }
    // The size test above must stay ahead of this narrowing cast. The return value tells the
    // decoder whether there is anything to send.
    out[name].setOpaque(text.data(), uint16_t(text.size()));
    return true;
}

void NodeJson::encodeJson(const NodeData* message)
{
    Json::Value root;
    for (const auto& kv : *message) {
        const std::string& name = kv.first;
        const NodeDataValue& v = *kv.second;
        switch (v.type()) {
        case DataValue::Boolean:
            root[name] = v.asBoolean();
            break;
        case DataValue::Integer:
            root[name] = Json::Int(v.asInteger());
            break;
        case DataValue::Float:
            root[name] = double(v.asFloat());
            break;
        case DataValue::Double:
            root[name] = v.asDouble();
            break;
        case DataValue::String:
            root[name] = v.asString();
            break;
        case DataValue::CanFrame:
            root[name] = v.asCanFrameString();
            break;
        case DataValue::Opaque: {
            // Opaque text is embedded as a nested tree, not as a quoted string, so {"a":1} becomes
            // an object member. Text that is no document is left out while the other values are
            // still encoded.
            const std::string text = opaqueText(v);
            Json::Value parsed;
            std::string errors;
            if (!startsDocument(text))
                setState(WARNING, NOT_OBJECT_OPAQUE, false);
            else if (!parseDocument(text, parsed, errors))
                setState(WARNING, "Failed to parse opaque data: " + errors, false);
            else
                root[name] = parsed;
            break;
        }
        case DataValue::FloatArray: {
            // The lookup creates the member as null at once, so an empty array appears as null
            // instead of being absent.
            Json::Value& member = root[name];
            float items[NodeDataValue::MAX_FLOAT_ARRAY_ITEMS];
            const uint16_t n = std::min(v.nbFloatArrayItems(), NodeDataValue::MAX_FLOAT_ARRAY_ITEMS);
            if (n && v.getFloatArrayCopy(items))
                for (uint16_t i = 0; i < n; ++i)
                    member.append(double(items[i]));
            break;
        }
        case DataValue::FloatTable: {
            Json::Value& member = root[name];
            float cells[NodeDataValue::MAX_FLOAT_TABLE_CELLS];
            const size_t rows = v.nbFloatTableMainItems();
            const size_t columns = v.nbFloatTableSecondItems();
            // The product is checked against the local buffer before the copy. Cells lie row by
            // row: in a table of 2 rows and 3 columns, row 1, column 2 is cell 5.
            if (rows && columns && rows * columns <= NodeDataValue::MAX_FLOAT_TABLE_CELLS && v.getFloatTableCopy(cells))
                for (size_t r = 0; r < rows; ++r) {
                    Json::Value row(Json::arrayValue);
                    for (size_t c = 0; c < columns; ++c)
                        row.append(double(cells[r * columns + c]));
                    member.append(row);
                }
            break;
        }
        case DataValue::TimeStamp: {
            const timespec ts = v.asTimeStamp();
            // Microseconds since the epoch, with the rest of the nanoseconds cut off: 2 s and
            // 500000000 ns give 2500000. Widening before the multiplication avoids an overflow
            // where tv_sec has 32 bits.
            const int64_t us = int64_t(ts.tv_sec) * 1000000 + int64_t(ts.tv_nsec) / 1000;
            root[name] = us >= 0 ? Json::Value(Json::UInt64(us)) : Json::Value(Json::Int64(us));
            break;
        }
        default:
            break;
        }
    }
    const std::string text = m_writer.write(root);
    // Tested before the output slot is touched, so a refused text leaves the previous one in
    // place.
    if (text.size() > NodeDataValue::MAX_OPAQUE_SIZE) {
        Log << getName() << ": " << TOO_LONG << " (" << text.size() << "), not sent" << std::endl;
        setState(WARNING, TOO_LONG, false);
        return;
    }
    NodeData& out = m_nodeData[OUT];
    out[m_outName].setOpaque(text.data(), uint16_t(text.size()));
    // The state first: whoever sees the text sees the node working.
    setState(OPERATIONAL, "", false);
    send(&out, OUT);
}

void NodeJson::decodeJson(const NodeData* message)
{
    NodeData& out = m_nodeData[OUT];
    bool wrote = false;
    for (const auto& kv : *message) {
        const NodeDataValue& v = *kv.second;
        // One value that is not opaque ends the whole message: nothing is sent, even if an earlier
        // value was decoded.
        if (!v.isOpaque()) {
            setState(ERROR, NOT_OPAQUE, false);
            return;
        }
        const std::string text = opaqueText(v);
        if (!startsDocument(text)) {
            setState(ERROR, NOT_OBJECT, false);
            return;
        }
        Json::Value root;
        std::string errors;
        if (!parseDocument(text, root, errors)) {
            setState(ERROR, "Failed to parse: " + errors, false);
            return;
        }
        // A member that writes nothing (null, an empty array) does not hold
        // back what the others wrote.
        if (root.isObject()) {
            // The call stands to the left of the || on purpose. The other way round, the short
            // circuit would skip every member after the first one written.
            for (auto it = root.begin(); it != root.end(); ++it)
                wrote = jsonToNodeDataValue(out, it.name(), *it) || wrote;
        } else {
            // Elements of a top-level array are named by their index: [5, true] gives "0" and "1".
            for (Json::ArrayIndex i = 0; i < root.size(); ++i)
                wrote = jsonToNodeDataValue(out, std::to_string(i), root[i]) || wrote;
        }
    }
    // With nothing written, nothing is sent and the state stays as it was.
    if (!wrote)
        return;
    setState(OPERATIONAL, "", false);
    send(&out, OUT);
}

bool NodeJson::jsonToNodeDataValue(NodeData& out, const std::string& varName, const Json::Value& json)
{
    if (json.isBool()) {
        out[varName] = json.asBool();
        return true;
    }
    // In jsoncpp this also holds for a real without a fraction that fits 32 bits, so 3.0 becomes
    // the integer 3. Other numbers, such as 2.5 or 3000000000, go on to the float branch.
    if (json.isInt()) {
        out[varName] = int32_t(json.asInt());
        return true;
    }
    if (json.isNumeric()) {
        out[varName] = toFloat(json.asDouble());
        return true;
    }
    if (json.isString()) {
        const std::string s = json.asString();
        // A text of exactly MAX_STRING_LEN is still a string value; a longer one changes type and
        // is stored as opaque.
        if (s.size() <= NodeDataValue::MAX_STRING_LEN) {
            out[varName] = s;
            return true;
        }
        return setText(out, varName, s);
    }
    // Nested objects are not unfolded but stored as JSON text, which another decoder can take as
    // its input.
    if (json.isObject())
        return setText(out, varName, m_writer.write(json));
    if (!json.isArray() || json.empty())
        return false;

    // The first element alone decides how the array is stored. Later elements that do not fit
    // become NaN: [1, "x", true] gives 1, NaN, 1. Elements past the maximum are dropped.
    const Json::Value& first = json[0];
    if (isNumber(first)) {
        const Json::ArrayIndex n = std::min<Json::ArrayIndex>(json.size(), NodeDataValue::MAX_FLOAT_ARRAY_ITEMS);
        std::vector<float> items(n);
        for (Json::ArrayIndex i = 0; i < n; ++i)
            items[i] = cell(json[i]);
        out[varName].setFloatArray(items.data(), uint16_t(n));
        return true;
    }
    if (first.isArray()) {
        if (first.empty() || !isNumber(first[0]))
            return false;
        // Both dimensions are clipped to 32, and the first row sets the number of columns for all
        // rows.
        const Json::ArrayIndex rows = std::min(json.size(), MAX_TABLE_DIM);
        const Json::ArrayIndex columns = std::min(first.size(), MAX_TABLE_DIM);
        // Filling with NaN first covers short rows and rows that are no arrays: [[1,2],[3],"x"]
        // gives 1, 2, 3, NaN, NaN, NaN. Cells beyond the width of the first row are ignored.
        std::vector<float> cells(size_t(rows) * columns, NAN);
        for (Json::ArrayIndex r = 0; r < rows; ++r) {
            const Json::Value& row = json[r];
            if (!row.isArray())
                continue;
            for (Json::ArrayIndex c = 0; c < columns && c < row.size(); ++c)
                cells[size_t(r) * columns + c] = cell(row[c]);
        }
        out[varName].setFloatTable(cells.data(), uint16_t(rows), uint16_t(columns));
        return true;
    }
    if (first.isString() || first.isObject()) {
        const bool strings = first.isString();
        bool wrote = false;
        // Each item gets its own variable, named after its index in the array. Items of another
        // kind are skipped without renumbering: "a": ["p", 4, "q"] gives a_0 and a_2. The
        // recursion stops after one level, as only strings or objects are passed on.
        for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
            const Json::Value& item = json[i];
            if (strings ? item.isString() : item.isObject())
                wrote = jsonToNodeDataValue(out, varName + "_" + std::to_string(i), item) || wrote;
        }
        return wrote;
    }
    // Reached when the first element is null: [null, 1] writes nothing.
    return false;
}
