/*
 * Reads the part of a display node's JSON configuration that the display kinds share, and converts
 * values to the 32-bit integers they show. read() reports faults through the error text of its
 * result, so a caller must look at that text before it uses the entries. The number conversions
 * return false and leave their output untouched when the result does not fit, and the time
 * functions do the same for text that is no time of day.
 */
#include "nodes/display/DisplaySettings.h"

#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/display_bandg/NodeDisplayBandG.h"

#include <cctype>
#include <cmath>
#include <unordered_map>

namespace DisplaySettings {

namespace {

// The upper bound is exclusive because 2147483647 has no float of its own: the largest float below
// 2147483648 is 2147483520. Casting a float outside these bounds to int32_t would be undefined.
bool fitsInt32(float v)
{
    // Both bounds are exact in single precision.
    return std::isfinite(v) && v >= -2147483648.0f && v < 2147483648.0f;
}

} // namespace

Settings read(const Json::Value& object)
{
    Settings s;
    s.name = TopologyFile::member(object, "name");
    double period = 0;
    std::string error;
    // A bad period ends the reading with no entries, while a fault in a variable below lets the
    // loop go on.
    if (!NodeSettings::number(object, "period", 0.0, period, error) || period < 0 || period > MAX_PERIOD_S) {
        s.error = "Configuration error: \"period\" must be a number of seconds from 0 to 6553";
        return s;
    }
    s.period = float(period);
    // A period of 0.25 s gives 250 / 100 + 0.5 = 3, and the limit of 6553 s gives 65530, still
    // within 16 bits.
    s.nbCycle = uint16_t(period * 1000.0 / 100.0 + 0.5);

    std::unordered_map<std::string, size_t> byName;
    std::unordered_map<long, bool> channels;
    for (const Json::Value& element : TopologyFile::elements(TopologyFile::at(object, "variables"))) {
        Entry e;
        e.name = TopologyFile::member(element, "name");
        const std::string channel = TopologyFile::member(element, "channel");
        // A fraction ("2.5") or text after the digits is no channel at all.
        long long number = 0;
        std::string notWhole;
        const bool whole = NodeSettings::integer(element, "channel", number, notWhole);
        e.channel = whole ? long(number) : -1;
        const std::string displayName = TopologyFile::member(element, "displayName");
        e.label = NodeDisplayBandG::cutCaption(displayName.empty() ? e.name : displayName, LABEL_BYTES);
        e.json = element;
        auto known = byName.find(e.name);
        if (known != byName.end()) {
            if (s.error.empty())
                s.error = "Configuration error: Variable '" + e.name + "' is defined twice.";
            s.entries[known->second] = e;
        } else {
            byName.emplace(e.name, s.entries.size());
            s.entries.push_back(e);
        }
        // An unreadable channel is -1 and skips this check; the range check below reports it with
        // the configured text.
        if (whole && !channels.emplace(e.channel, true).second && s.error.empty())
            s.error = "Configuration error: Channel number '" + std::to_string(e.channel) + "' is used twice.";
        if ((e.channel < 0 || e.channel > 255) && s.error.empty())
            s.error = "Configuration error: Channel number '" + channel + "' of '" + e.name +
                      "' is not a number from 0 to 255.";
    }
    return s;
}

bool rounded(float v, int32_t& out)
{
    const float r = std::round(v);
    if (!fitsInt32(r))
        return false;
    out = int32_t(r);
    return true;
}

bool plusHalfTruncated(float v, int32_t& out)
{
    // 2.5 gives 3 here as in rounded(), but -2.7 gives -2 here and -3 there.
    const float r = std::trunc(v + 0.5f);
    if (!fitsInt32(r))
        return false;
    out = int32_t(r);
    return true;
}

bool timeOfDaySeconds(const std::string& text, int32_t& seconds)
{
    // "hh:mm:ss.zzz": exactly two, two, two and three digits.
    static const char* const FORM = "dd:dd:dd.ddd";
    if (text.size() != 12)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (FORM[i] == 'd' ? !digit : text[i] != FORM[i])
            return false;
    }
    auto two = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int h = two(0), m = two(3), s = two(6);
    if (h > 23 || m > 59 || s > 59)
        return false;
    // "01:02:03.900" gives 3600 + 120 + 3 = 3723: the milliseconds are dropped, not rounded.
    seconds = h * 3600 + m * 60 + s;
    return true;
}

bool timeValue(Node& node, const NodeDataValue& value, int32_t& seconds)
{
    if (timeOfDaySeconds(value.asString(), seconds))
        return true;
    node.setState(NodeBase::WARNING, "Invalid Time data received", false);
    return false;
}

} // namespace DisplaySettings
