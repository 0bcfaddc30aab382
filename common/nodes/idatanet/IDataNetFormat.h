#pragma once
// The iDataNet text datagram: "iDataNet", then "@name;value" for each value
// of a message in the message's order, then a terminating zero byte that is
// part of the datagram. Floats are written in fixed notation with the
// decimals set for their name, else the default; other types in their
// standard text form.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Json { class Value; }
class NodeData;

class IDataNetFormat
{
public:
    static constexpr uint8_t DEFAULT_DECIMALS = 1;

    // Reads "decimals" and "variables"; each name listed again is skipped
    // (the first entry counts) and reported in `duplicates`.
    void configure(const Json::Value& node, std::string& duplicates);

    uint8_t decimalsFor(const std::string& name) const;
    // The datagram, its zero byte included.
    std::string build(const NodeData& msg) const;

    uint8_t getDecimals() const { return m_decimals; }
    // The first "decimals" that configure() found to be no whole number
    // ("2.5", "1e3"), naming the key; empty when none.
    const std::string& refused() const { return m_refused; }

private:
    uint8_t m_decimals = DEFAULT_DECIMALS;
    std::string m_refused;
    std::unordered_map<std::string, uint8_t> m_specificDecimalsMap;
};
