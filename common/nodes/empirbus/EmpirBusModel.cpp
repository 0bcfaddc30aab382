/*
 * Translates the settings and field numbers shared by the two EmpirBus nodes into a form they can
 * act on. configure() runs readSettings() and turns its error text into a permanent node state.
 * The entries keep plain field numbers, which the nodes pass to field() with their model for each
 * message to learn which byte, word, bit or channel is meant.
 */
#include "nodes/empirbus/EmpirBusModel.h"

#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <json/value.h>

#include <cerrno>
#include <cstdlib>

namespace EmpirBus {

bool validModel(long model) { return model >= DataModel_1 && model <= DataModel_5; }

// Numbers outside the model's ranges keep the kind None. In model 1, number 6 is bit 1; in model
// 2, number 2 is the word whose low byte is 3 + 2 * 1 = 5.
Field field(uint8_t model, long n)
{
    Field f;
    switch (model) {
    case DataModel_1:
    case DataModel_3:
        if (n >= 1 && n <= 4) {
            f.kind = Field::Byte;
            f.index = uint8_t(FIRST_BYTE + n - 1);
        } else if (n >= 5 && n <= 12) {
            f.kind = Field::Bit;
            f.index = uint8_t(n - 5);
        }
        break;
    case DataModel_2:
    case DataModel_4:
        if (n == 1 || n == 2) {
            f.kind = Field::Word;
            f.index = uint8_t(FIRST_BYTE + 2 * (n - 1));
        } else if (n >= 3 && n <= 10) {
            f.kind = Field::Bit;
            f.index = uint8_t(n - 3);
        }
        break;
    case DataModel_5:
        if (n >= 1 && n <= 10) {
            f.kind = Field::Channel;
            f.index = uint8_t(n);
        }
        break;
    default: break;
    }
    f.isSigned = model == DataModel_3 || model == DataModel_4;
    return f;
}

std::string byteName(uint8_t byte) { return "EmpirBusByte" + std::to_string(byte); }

std::string fieldKey(uint8_t model) { return "fieldm" + std::to_string(model); }

bool decimal(const Json::Value& v, long& out)
{
    if (v.isInt()) {
        out = v.asInt();
        return true;
    }
    if (!v.isString())
        return false;
    const std::string text = v.asString();
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would otherwise reject a good number. Leading blanks and a sign pass, while "7x" fails at
    // the end check.
    errno = 0;
    const long n = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = n;
    return true;
}

} // namespace EmpirBus

namespace EmpirBus {

std::string readSettings(const Json::Value& object, Settings& out)
{
    // This 0 is the instance used when the setting is absent.
    long n = 0;
    if (object.isMember("instance") && (!decimal(object["instance"], n) || n < 0 || n > 255))
        return "Configuration error: instance must be 0 to 255";
    out.instance = uint8_t(n);
    n = 0;
    if (!decimal(object["datamodel"], n) || !validModel(n))
        return "Configuration error: unknown data model " + NodeSettings::shown(TopologyFile::at(object, "datamodel"));
    out.model = uint8_t(n);
    const Json::Value& all = object["all_data"];
    if (!all.isArray())
        return std::string();
    const std::string key = fieldKey(out.model);
    for (Json::ArrayIndex i = 0; i < all.size(); ++i) {
        if (i >= MAX_FIELDS) {
            out.tooMany = true;
            break;
        }
        const Json::Value& e = all[i];
        Entry entry;
        // A missing or unreadable field number is the undefined field 0.
        if (e.isObject() && decimal(e[key], n))
            entry.field = n;
        // An entry that is no object still takes its place in the list, with empty settings so
        // that the nodes can look up members by name.
        entry.settings = e.isObject() ? e : Json::Value(Json::objectValue);
        out.entries.push_back(entry);
    }
    return std::string();
}

} // namespace EmpirBus

namespace EmpirBus {

bool configure(Node& node, const Json::Value& object, Settings& out)
{
    const std::string error = readSettings(object, out);
    if (!error.empty()) {
        node.setState(NodeBase::ERROR, error, true);
        return false;
    }
    // Too many entries still return true: the node goes on with the first 12 while showing the
    // ERROR.
    if (out.tooMany)
        node.setState(NodeBase::ERROR, "Configuration error: too much data defined", true);
    return true;
}

} // namespace EmpirBus
