/*
 * Packs named input values into the data bytes of one module instance. The constructor notes which
 * variable goes to which field and reports two entries on one field. For each message, onInput()
 * converts the variables present to integers, and write() merges them into output 0, whose bytes
 * persist between messages. A variable missing from a message therefore keeps the bits it wrote
 * before.
 */
#include "nodes/empirbus/NodeEmpirBusOut.h"

#include "nodes/IntegerInput.h"
#include "nodes/NodeFactory.h"

#include <cmath>
#include <string>

CORVANE_NODE_KIND(NodeEmpirBusOut, "empirbus_out");

using EmpirBus::Field;

NodeEmpirBusOut::NodeEmpirBusOut(const Json::Value& value) : Node(value)
{
    EmpirBus::Settings settings;
    if (!EmpirBus::configure(*this, value, settings))
        return;
    m_instance = settings.instance;
    m_dataModel = settings.model;
    // One bit per field number already taken. The undefined field 0 has a bit too, so two entries
    // without a usable number also count as a collision.
    uint16_t used = 0;
    bool collision = false;
    for (const EmpirBus::Entry& e : settings.entries) {
        VarInfo v;
        v.field = e.field;
        v.name = e.settings["variable"].isString() ? e.settings["variable"].asString() : std::string();
        m_vars.push_back(v);
        const uint16_t mask = fieldMask(e.field);
        collision = collision || (used & mask) != 0;
        used |= mask;
    }
    // Behind a "too much data" error, which stays.
    if (collision)
        setState(ERROR, "Configuration error: 2 variables on the same field", true);
}

NodeEmpirBusOut::~NodeEmpirBusOut() = default;

uint16_t NodeEmpirBusOut::fieldMask(long field)
{
    // Numbers outside the range give an empty mask and so never collide; the check also keeps the
    // shift within 16 bits.
    return field >= 0 && field <= 15 ? uint16_t(1u << field) : 0;
}

namespace {

// The byte variable's value as a byte; one that holds no number yet is 0.
int32_t currentByte(const NodeData& out, const std::string& name)
{
    const NodeDataValue& v = out.get(name);
    return v.isScalar() ? v.asInteger() & 0xFF : 0;
}

} // namespace

void NodeEmpirBusOut::write(NodeData& out, const Field& f, int32_t v)
{
    switch (f.kind) {
    case Field::Byte:
        out[EmpirBus::byteName(f.index)] = f.isSigned ? int32_t(int8_t(v & 0xFF)) : int32_t(v & 0xFF);
        break;
    case Field::Word:
        // Signed and unsigned words need no distinction here, as the bytes are the same: -2 gives
        // 0xFE and 0xFF either way.
        out[EmpirBus::byteName(f.index)] = int32_t(v & 0xFF);
        out[EmpirBus::byteName(uint8_t(f.index + 1))] = int32_t((v >> 8) & 0xFF);
        break;
    case Field::Bit: {
        const std::string name = EmpirBus::byteName(EmpirBus::LAST_BYTE);
        const int32_t bit = 1 << f.index;
        const int32_t byte = currentByte(out, name);
        // Only the lowest bit of the value counts, so 2 clears the bit just as 0 does. The other
        // seven bits are kept.
        out[name] = (v & 1) ? (byte | bit) : (byte & ~bit);
        break;
    }
    case Field::Channel: {
        const std::string name = EmpirBus::byteName(uint8_t(EmpirBus::FIRST_BYTE + (f.index - 1) / 2));
        const int32_t byte = currentByte(out, name);
        const bool low = f.index % 2 == 1;
        // Replaces one nibble and keeps its neighbour: channel 4 with value 3 turns a byte of 0x05
        // into 0x35.
        out[name] = low ? (byte & 0xF0) | (v & 0xF) : (byte & 0x0F) | (v & 0xF) << 4;
        break;
    }
    case Field::None: break;
    }
}

void NodeEmpirBusOut::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message || !EmpirBus::validModel(m_dataModel))
        return;
    NodeData& out = m_nodeData[0];
    out["Instance"] = int32_t(m_instance);
    for (const VarInfo& var : m_vars) {
        if (var.name.empty() || !message->has(var.name))
            continue;
        const NodeDataValue& in = message->get(var.name);
        int v = 0;
        // Integers, Floats (rounded half away from zero) and Booleans only; a
        // Float without an integer (NaN, infinite, beyond the int range)
        // writes nothing rather than a made-up byte.
        if (in.isInteger() || in.isBoolean())
            v = in.isBoolean() ? (in.asBoolean() ? 1 : 0) : in.asInteger();
        else if (!in.isFloat() || std::isnan(in.asFloat()) || !IntegerInput::round(in.asFloat(), v))
            continue;
        write(out, EmpirBus::field(m_dataModel, var.field), int32_t(v));
    }
    // The state first: whoever sees the bytes sees the node working.
    setState(OPERATIONAL, "", false);
    // Sent even when no variable matched; the output then carries the instance and whatever bytes
    // earlier messages left.
    send(&out, 0);
}
