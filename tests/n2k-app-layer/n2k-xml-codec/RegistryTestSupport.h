// Payloads of the messages that feed the device registry, laid out as the
// devices send them, and a registry wired to the shipped database.
#pragma once

#include "CodecTestSupport.h"
#include "N2kXmlRegistry.h"

#include <json/value.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/JsonInput.h"
#include "tests/libn2kstack/n2k_test_bus.h"

namespace registrytest {

struct Name {
    uint32_t uniqueNumber = 1234;
    uint16_t manCode = 229; // Garmin
    uint8_t ecuInst = 0;
    uint8_t funcInst = 0;
    uint8_t function = 130;
    uint8_t devClass = 120;
    uint8_t sysInst = 0;
    uint8_t indGroup = 4;
};

inline std::vector<uint8_t> addressClaim(const Name& n)
{
    N2KProfile p{};
    p.idNumber = n.uniqueNumber;
    p.manCode = n.manCode;
    p.ecuInst = n.ecuInst;
    p.funcInst = n.funcInst;
    p.function = n.function;
    p.devClass = n.devClass;
    p.dcInst = n.sysInst;
    p.indGroup = n.indGroup;
    p.sca = true;
    return n2ktest::nameBytes(p);
}

// A fixed text field of 32 bytes, padded with spaces.
inline void fixedText(std::vector<uint8_t>& out, const std::string& text)
{
    for (size_t i = 0; i < 32; ++i)
        out.push_back(i < text.size() ? uint8_t(text[i]) : uint8_t(' '));
}

inline std::vector<uint8_t> productInfo(const std::string& model, const std::string& serial,
                                        uint16_t productCode = 1234)
{
    std::vector<uint8_t> b = {0x34, 0x08, uint8_t(productCode), uint8_t(productCode >> 8)};
    fixedText(b, model);
    fixedText(b, "1.0");
    fixedText(b, "rev A");
    fixedText(b, serial);
    b.push_back(1); // certification level
    b.push_back(2); // load equivalency
    return b;
}

// Three texts of the variable-length form (length, encoding 1 = ASCII).
inline std::vector<uint8_t> configInfo(const std::string& d1, const std::string& d2, const std::string& info)
{
    std::vector<uint8_t> b;
    for (const std::string* t : {&d1, &d2, &info}) {
        b.push_back(uint8_t(t->size() + 2));
        b.push_back(1);
        b.insert(b.end(), t->begin(), t->end());
    }
    return b;
}

// A registry on the shipped database's codec; its files go under `dir`.
struct Fixture {
    explicit Fixture(const std::string& dir) : registry(dir) { codec.setRegistry(&registry); }

    QList<sDispValue> feed(uint32_t pgn, const std::vector<uint8_t>& payload, uint8_t src,
                           const QString& bus = QStringLiteral("can0"))
    {
        return codec.decode(codectest::shipped(), 255, pgn, payload.data(), uint8_t(payload.size()), false, src,
                            bus);
    }
    // Timer ticks until every pending save is made.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            registry.slot_Timer();
    }

    N2kDeviceRegistry registry;
    N2kXmlCodec codec;
};

inline bool readJson(const std::string& path, Json::Value& root)
{
    std::ifstream in(path);
    std::string errors;
    return in && JsonInput::parse(in, root, errors);
}

} // namespace registrytest
