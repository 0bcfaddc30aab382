/*
 * Decodes the data bytes of one module instance into named output values. The constructor keeps
 * the model and the entries, and onInput() checks the instance and all five bytes before it
 * touches the output, so a bad message changes no value and only raises a WARNING. Each entry is
 * then resolved through EmpirBus::field(), and one message with all values is sent.
 */
#include "nodes/empirbus/NodeEmpirBus.h"

#include "nodes/NodeFactory.h"

#include <string>

CORVANE_NODE_KIND(NodeEmpirBus, "empirbus");

using EmpirBus::Field;

NodeEmpirBus::NodeEmpirBus(const Json::Value& value) : Node(value)
{
    EmpirBus::Settings settings;
    // After a failure m_dataModel stays 0, which is no valid model, so onInput() returns at once.
    if (!EmpirBus::configure(*this, value, settings))
        return;
    m_instance = settings.instance;
    m_dataModel = settings.model;
    for (const EmpirBus::Entry& e : settings.entries) {
        VarInfo v;
        v.field = e.field;
        v.outName = e.settings["outname"].isString() ? e.settings["outname"].asString() : std::string();
        const Json::Value& unit = e.settings["unit"];
        // The range is checked before the cast, so that no number outside the enumeration becomes
        // a unit.
        if (unit.isInt() && unit.asInt() >= 0 && unsigned(unit.asInt()) < PhysicalUnit::UNIT_COUNT)
            v.unit = PhysicalUnit::UNIT(unit.asInt());
        m_vars.push_back(v);
    }
}

NodeEmpirBus::~NodeEmpirBus() = default;

void NodeEmpirBus::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message || !EmpirBus::validModel(m_dataModel))
        return;
    const NodeDataValue& instance = message->get("Instance");
    if (!instance.isInteger()) {
        setState(WARNING, "No Instance data or bad data", false);
        return;
    }
    // Messages of other instances are normal on a shared input and leave the state alone.
    if (instance.asInteger() != m_instance)
        return;
    // Indexed by the byte's own number, so elements 0 to 2 stay unused.
    int32_t bytes[EmpirBus::LAST_BYTE + 1] = {};
    for (uint8_t b = EmpirBus::FIRST_BYTE; b <= EmpirBus::LAST_BYTE; ++b) {
        const NodeDataValue& v = message->get(EmpirBus::byteName(b));
        if (!v.isInteger()) {
            setState(WARNING, "No " + EmpirBus::byteName(b) + " data or bad data", false);
            return;
        }
        bytes[b] = v.asInteger();
    }
    NodeData& out = m_nodeData[0];
    for (const VarInfo& var : m_vars) {
        if (var.outName.empty())
            continue;
        const Field f = EmpirBus::field(m_dataModel, var.field);
        if (m_dataModel == EmpirBus::DataModel_5) {
            if (f.kind != Field::Channel)
                continue;
            // Channel 4 is in byte 3 + 3 / 2 = 4, in the high nibble as it is even. A byte of 0x30
            // gives nibble 3: on and fuse tripped.
            const int32_t byte = bytes[EmpirBus::FIRST_BYTE + (f.index - 1) / 2];
            const int nibble = (f.index % 2 ? byte : byte >> 4) & 0xF;
            out[var.outName + "_On"] = (nibble & 1) != 0;
            out[var.outName + "_FuseTrip"] = (nibble & 2) != 0;
            out[var.outName + "_Undercurrent"] = (nibble & 4) != 0;
            continue;
        }
        NodeDataValue& v = out[var.outName];
        v.setUnit(var.unit);
        switch (f.kind) {
        case Field::Byte: v = f.isSigned ? int32_t(int8_t(bytes[f.index] & 0xFF)) : bytes[f.index]; break;
        case Field::Word: {
            // Low byte first: 0x34 then 0x12 is 0x1234, or 4660. In a signed model 0xFE then 0xFF
            // is 0xFFFE, which the int16_t cast turns into -2.
            const int32_t word = (bytes[f.index] & 0xFF) + 256 * (bytes[f.index + 1] & 0xFF);
            v = f.isSigned ? int32_t(int16_t(word & 0xFFFF)) : word;
            break;
        }
        case Field::Bit: v = ((bytes[EmpirBus::LAST_BYTE] >> f.index) & 1) != 0; break;
        default: break;
        }
    }
    // The state first: whoever sees the values sees the node working.
    setState(OPERATIONAL, "", false);
    send(&out, 0);
}
