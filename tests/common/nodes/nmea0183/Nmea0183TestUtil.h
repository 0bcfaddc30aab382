#pragma once
// Helpers of the NMEA 0183 decoder tests: sentences with their checksum, and
// a decoder whose outputs are plain value groups that record every send.

#include "nmea0183_parser/nmea.h"
#include "nodes/NodeData.h"
#include "nodes/nmea0183/Nmea0183Decoder.h"
#include "tests/common/support/NmeaSentence.h"

#include <cstdio>
#include <json/json.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "corvane_test_paths.h"

struct SentValue {
    DataValue::DataType type;
    std::string text;
    float f;
    double d; // Double values; Float ones too
    int32_t i;
    PhysicalUnit::UNIT unit;
};

// One send: the output position and a copy of the values it carried.
struct Sent {
    int pos;
    std::map<std::string, SentValue> values;
    bool has(const std::string& n) const { return values.count(n) != 0; }
    const SentValue& at(const std::string& n) const { return values.at(n); }
};

class TestDecoder
{
public:
    explicit TestDecoder(const std::string& settingsJson)
        : m_decoder("test-decoder", [this](int pos) { return output(pos); }, [this](int pos) { record(pos); })
    {
        // The host keeps every plug-in set it loaded: load it once per process.
        static const int loaded = nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR);
        (void)loaded;
        Json::Value settings;
        Json::Reader().parse(settingsJson, settings);
        m_reason = m_decoder.configure(settings);
    }

    NodeData* output(int pos)
    {
        auto& o = m_outputs[pos];
        if (!o)
            o.reset(new NodeData());
        return o.get();
    }

    void record(int pos)
    {
        Sent s;
        s.pos = pos;
        for (auto& kv : *m_outputs[pos]) {
            const NodeDataValue& v = *kv.second;
            SentValue sv{v.type(), std::string(), 0.0f, 0.0, 0, v.getUnit()};
            switch (v.type()) {
            case DataValue::Float:
            case DataValue::Double:
                sv.f = v.asFloat();
                sv.d = v.asDouble();
                break;
            case DataValue::Integer: sv.i = v.asInteger(); break;
            case DataValue::Boolean: sv.i = v.asBoolean(); break;
            case DataValue::String: sv.text = v.asString(); break;
            case DataValue::Opaque: sv.text.assign(v.opaqueData(), v.opaqueSize()); break;
            case DataValue::TimeStamp: {
                timespec ts = v.asTimeStamp();
                sv.text = std::to_string(ts.tv_sec) + "." + std::to_string(ts.tv_nsec);
                break;
            }
            default: break;
            }
            s.values[kv.first] = sv;
        }
        m_sent.push_back(s);
    }

    unsigned feed(const std::string& bytes, const timespec* ts = nullptr)
    {
        return m_decoder.input(bytes.data(), bytes.size(), ts);
    }

    Nmea0183Decoder m_decoder;
    std::string m_reason;
    std::map<int, std::unique_ptr<NodeData>> m_outputs;
    std::vector<Sent> m_sent;
};
