// Databases and small helpers shared by the codec tests.
#pragma once

#include <QList>
#include <QString>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "N2kXmlCodec.h"
#include "N2kXmlParser.h"
#include "corvane_test_paths.h"

namespace codectest {

// Gives the codec tests two message databases, each parsed on first use and then shared for the
// rest of the run, along with helpers that build list items, look them up and turn bytes into hex
// text and back. The parsers stay owned by their static slots, so callers must not delete them.
inline N2kXmlParser* loadOnce(std::unique_ptr<N2kXmlParser>& slot, const std::string& path)
{
    if (!slot) {
        slot = std::make_unique<N2kXmlParser>(QString::fromStdString(path));
        slot->parse();
    }
    return slot.get();
}

// The database the unit ships.
inline N2kXmlParser* shipped()
{
    static std::unique_ptr<N2kXmlParser> p;
    return loadOnce(p, std::string(CORVANE_SOURCE_DIR) + "/resources/N2KdatabaseSorted.xml");
}

// Small messages made for the edge cases.
inline N2kXmlParser* edgeCases()
{
    static std::unique_ptr<N2kXmlParser> p;
    return loadOnce(p, std::string(CORVANE_SOURCE_DIR) + "/tests/n2k-app-layer/n2k-xml-codec/data/edge_cases.xml");
}

// nth drops only on a name that matches, so find(list, "_Key", 1) gives the second "_Key". The
// result points into the list and is good only while that list stays unchanged; with too few
// matches it is null.
inline const sDispValue* find(const QList<sDispValue>& list, const char* name, int nth = 0)
{
    for (const sDispValue& v : list)
        if (v.name == QLatin1String(name) && nth-- == 0)
            return &v;
    return nullptr;
}

inline sDispValue item(const char* name, double d, PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    sDispValue v;
    v.name = QString::fromLatin1(name);
    v.type = N2kType::Double;
    v.value.d = d;
    v.unitType = unit;
    return v;
}

inline sDispValue itemText(const char* name, const QString& text)
{
    sDispValue v;
    v.name = QString::fromLatin1(name);
    v.type = N2kType::String;
    v.valueStr = text;
    return v;
}

inline sDispValue itemUint(const char* name, uint32_t u)
{
    sDispValue v;
    v.name = QString::fromLatin1(name);
    v.type = N2kType::UnsignedInt;
    v.value.ui = u;
    return v;
}

inline std::string hex(const uint8_t* d, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Two digits make one byte, and an odd last digit is dropped. Text that is not hex makes
// std::stoul throw.
inline std::vector<uint8_t> bytes(const std::string& hexText)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hexText.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace codectest
