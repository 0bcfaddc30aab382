/*
 * Decodes CAN frames of an ETA module by tables built once from the configuration. The constructor
 * fills three maps keyed by the module's own ids, for measured currents, analog inputs and status
 * bits. onInput() takes the first CAN frame of a message, decode() picks the map by the frame's
 * identifier, and publish() sends each value on the output of the variable that asked for it. The
 * maps do not change after construction, so a frame with an unknown id is simply dropped.
 */
#include "nodes/eta/NodeEta.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/stream/StreamValues.h"

#include <linux/can.h>

#include <cmath>
#include <string>

CORVANE_NODE_KIND(NodeEta, "eta");

namespace {

// A whole number setting from `lo` to `hi`, read as written (decimal text or
// a JSON number, "100.0" being 100); absent gives `def`. False with `error`
// naming the key for a fraction, an exponent or anything after the number.
bool wholeNumber(const Json::Value& object, const char* key, long long def, long long lo, long long hi,
                 uint32_t& out, std::string& error)
{
    long long n = 0;
    if (!NodeSettings::integer(object, key, lo, hi, def, n, error))
        return false;
    // The cast loses nothing as long as `lo` and `hi` lie within 32 bits, as they do in the calls
    // here (0 to 0x1FFFFFFF and 0 to 255).
    out = uint32_t(n);
    return true;
}

} // namespace

NodeEta::NodeEta(const Json::Value& value) : Node(value)
{
    std::string error;
    if (!value.isObject())
        return;
    // The limit is the 29 bits of an extended identifier. With a bad value no variable is read, so
    // the maps stay empty and no frame is published.
    if (!wholeNumber(value, "multid", 0, 0, 0x1FFFFFFF, m_id, error)) {
        setState(ERROR, error, true);
        return;
    }
    readVariables(value["variables"]);
}

NodeEta::~NodeEta() = default;

void NodeEta::readVariables(const Json::Value& variables)
{
    if (!variables.isArray())
        return;
    // Checked before the loop because the index is stored in a uint8_t; 256 elements use the
    // indexes 0 to 255.
    if (variables.size() > Node::MAX_OUTPUTS) {
        setState(ERROR, "Configuration error: more than 256 variables", true);
        return;
    }
    // The output number is the element's place in the list, so a skipped element leaves a gap and
    // does not shift the later ones.
    for (Json::ArrayIndex i = 0; i < variables.size(); ++i) {
        const Json::Value& v = variables[i];
        if (!v.isObject() || !v.isMember("id") || !v.isMember("type"))
            continue;
        std::string error;
        uint32_t id = 0;
        if (!wholeNumber(v, "id", 0, 0, 255, id, error)) {
            // One bad variable puts the node in error, but the others are still read.
            setState(ERROR, error + " (variable " + std::to_string(i) + ")", true);
            continue;
        }
        const std::string type = v["type"].isString() ? v["type"].asString() : std::string();
        ETAOutputDef def;
        def.ix = uint8_t(i);
        const std::string name = v["name"].isString() ? v["name"].asString() : std::string();
        // "current8" and "current25" share a map, so of two with the same id the later one wins.
        // An "analog010" of that id is kept apart.
        std::map<uint8_t, ETAOutputDef>* table = nullptr;
        if (type == "current8" || type == "current25") {
            // Full scale in amperes: 10 for "current8", 30 for "current25".
            def.maxorconst = type == "current8" ? 10.0f : 30.0f;
            def.name = name.empty() ? "current" + std::to_string(id) : name;
            table = &m_currentOutMap;
        } else if (type == "analog010") {
            def.maxorconst = 10.0f;
            def.name = name.empty() ? "analog" + std::to_string(id) : name;
            table = &m_analogOutMap;
        } else if (type == "current1") {
            if (!v.isMember("const"))
                continue;
            // Here `maxorconst` is the current to publish while the bit is set, not a full scale.
            if (!NodeSettings::number(v, "const", 0.0f, def.maxorconst, error)) {
                setState(ERROR, error + " (variable " + std::to_string(i) + ")", true);
                continue;
            }
            def.name = name.empty() ? "analog" + std::to_string(id) : name;
            def.dataindex = statusGroup(uint8_t(id));
            def.valmask = statusMask(uint8_t(id));
            table = &m_digStatOfmemoryFlagsMap;
        } else {
            Log << "UNKNOWN ETA Output type " << i << " : " << type << std::endl;
            continue;
        }
        (*table)[uint8_t(id)] = def;
    }
}

uint8_t NodeEta::statusGroup(uint8_t id)
{
    // Ids count from 1 in groups of 48: id 48 gives 47 / 48 + 1 = 1, id 49 gives 48 / 48 + 1 = 2,
    // and id 255 gives 254 / 48 + 1 = 6, so the result stays within MAX_STATUS_GROUP.
    const unsigned n = id == 0 ? STATUS_BITS : id;
    return uint8_t((n - 1) / STATUS_BITS + 1);
}

uint64_t NodeEta::statusMask(uint8_t id)
{
    // Bit 0 belongs to the first id of a group: id 49 gives bit 0 and id 10 bit 9. The shift works
    // on 64 bits because it reaches 47.
    const unsigned n = id == 0 ? STATUS_BITS : id;
    return uint64_t(1) << ((n - 1) % STATUS_BITS);
}

float NodeEta::scaled(const uint8_t* data, float scale)
{
    // The bytes are widened first, as shifting a promoted int by 24 could reach its sign bit.
    // Bytes 80 00 00 00 (hex) with a scale of 10 give 0.5 * 10 = 5.
    const uint32_t raw = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
    return float(raw) * (1.0f / 4294967296.0f) * scale;
}

void NodeEta::operational()
{
    // The latch keeps setState from being called again for each later frame.
    if (m_once)
        return;
    m_once = true;
    setState(OPERATIONAL, "", false);
}

void NodeEta::publish(const ETAOutputDef& def, float value, PhysicalUnit::UNIT unit)
{
    NodeData& out = m_nodeData[def.ix];
    StreamValues::setFloat(out, def.name.c_str(), value, unit);
    StreamValues::setDecimals(out, def.name.c_str(), DECIMALS);
    send(&out, def.ix);
}

void NodeEta::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message)
        return;
    for (const auto& kv : *message) {
        // Only the first value that holds a CAN frame is decoded; others in the same message are
        // ignored.
        can_frame cf;
        if (kv.second && kv.second->type() == DataValue::CanFrame && kv.second->asCanFrame(cf)) {
            decode(cf);
            return;
        }
    }
    setState(ERROR, "No CanFrame variable on input", false);
}

void NodeEta::decode(const can_frame& frame)
{
    // Bytes up to index 7 are read below, so shorter frames are dropped without a change of state.
    if (frame.can_dlc != 8)
        return;
    const uint8_t* d = frame.data;
    const uint32_t id = frame.can_id;
    // The constants include bit 31, which SocketCAN sets in can_id for extended frames. With a
    // "multid" of 5, analog frames must carry 0x98FF2005.
    if (id == (ANALOGFRAME | m_id) || id == (CURRENTFRAME | m_id)) {
        if (d[1] != 0)
            return;
        const bool analog = id == (ANALOGFRAME | m_id);
        const std::map<uint8_t, ETAOutputDef>& table = analog ? m_analogOutMap : m_currentOutMap;
        auto it = table.find(d[0]);
        if (it == table.end())
            return;
        operational();
        publish(it->second, scaled(d, it->second.maxorconst), analog ? PhysicalUnit::VOLTS : PhysicalUnit::AMPERES);
    } else if (id == (DIGSTATUSOFMEMFLAG | m_id)) {
        const uint8_t group = d[0];
        if (group > MAX_STATUS_GROUP)
            return;
        operational();
        uint64_t field = 0;
        // Starts at the highest byte, so byte 2 ends in bits 0 to 7 and byte 7 in bits 40 to 47.
        // Bit 9, for id 10, is thus bit 1 of byte 3.
        for (int k = 7; k >= 2; --k)
            field = field << 8 | d[k];
        // All variables of the group are published with each status frame, whether their bit
        // changed or not.
        for (const auto& kv : m_digStatOfmemoryFlagsMap) {
            const ETAOutputDef& def = kv.second;
            if (def.dataindex == group)
                publish(def, (field & def.valmask) ? def.maxorconst : 0.0f, PhysicalUnit::AMPERES);
        }
    }
}
