#pragma once
// What the display output kinds ("display_garmin", "display_nke") share: the
// reading of their variable lists and period, the integer conversions that
// refuse what an int cannot hold, and the time-of-day texts they display.

#include "nodes/Node.h"
#include "nodes/NodeData.h"
#include "nodes/VariableOrigins.h"

#include <cstdint>
#include <json/value.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace DisplaySettings {

// Labels are cut to this many bytes (back to a whole UTF-8 character).
constexpr size_t LABEL_BYTES = 10;
// The largest period whose count of 100 ms fits 16 bits.
constexpr double MAX_PERIOD_S = 6553.0;

struct Entry {
    std::string name;
    long channel = 0;
    std::string label;
    // The whole entry, for the settings of one kind.
    Json::Value json;
};

struct Settings {
    std::string name;
    float period = 0;
    // period × 1000 / 100 + 0.5, truncated.
    uint16_t nbCycle = 0;
    // Configuration order; a name given twice keeps the place of its first
    // entry and the settings of its last.
    std::vector<Entry> entries;
    // The first configuration error, empty when there is none.
    std::string error;
};

// Reads "name", "period" and "variables" (an array, or an object whose
// member values are taken in name order) of a node's JSON object.
Settings read(const Json::Value& object);

// v rounded to the nearest integer, halves away from zero; false for NaN,
// infinities and results outside 32 bits.
bool rounded(float v, int32_t& out);
// v + 0.5 truncated towards zero, with the same refusals.
bool plusHalfTruncated(float v, int32_t& out);

// Whole seconds since midnight of a time of day "hh:mm:ss.zzz"; false for
// any other text.
bool timeOfDaySeconds(const std::string& text, int32_t& seconds);
// The same for a String value shown by `node`, which gets the WARNING
// "Invalid Time data received" when the text is not such a time.
bool timeValue(Node& node, const NodeDataValue& value, int32_t& seconds);

// The configured variables of a display node in configuration order, found
// by name.
template <typename Info>
class VariableTable
{
public:
    void add(const Info& info)
    {
        m_index.emplace(info.name, m_items.size());
        m_items.push_back(info);
    }
    Info* find(const std::string& name)
    {
        auto known = m_index.find(name);
        return known == m_index.end() ? nullptr : &m_items[known->second];
    }
    std::vector<Info>& items() { return m_items; }

    // Calls take(info, value) for each value of `data` that is a configured
    // variable, once its origin (`channel`) is noted on `node`.
    template <typename Take>
    void forEachConfigured(Node& node, const NodeData& data, uint8_t channel, Take take)
    {
        for (const auto& kv : data) {
            Info* info = find(kv.first);
            if (!info)
                continue;
            m_origins.note(node, kv.first, channel);
            take(*info, *kv.second);
        }
    }

private:
    std::vector<Info> m_items;
    std::unordered_map<std::string, size_t> m_index;
    VariableOrigins m_origins;
};

} // namespace DisplaySettings
