/*
 * Turns chunks of NMEA 0183 bytes into filled node outputs. configure() maps each supported
 * sentence id to its index in the settings list. input() then feeds the framer, and each sentence
 * it cuts is parsed, looked up by prefix, written to the output at that index and announced
 * through the send callback. Until configure() has filled the map, no sentence is served.
 */
#include "nodes/nmea0183/Nmea0183Decoder.h"

#include "nmea0183_parser/nmea.h"
#include "nodes/NodeData.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <algorithm>
#include <json/json.h>

Nmea0183Decoder::Nmea0183Decoder(const std::string& logName, OutputFn outputFn, SendFn sendFn)
    : m_framer(logName), m_outputFn(std::move(outputFn)), m_sendFn(std::move(sendFn))
{
}

std::string Nmea0183Decoder::configure(const Json::Value& settings)
{
    std::string reason;
    m_checksumValidation = true;
    if (!NodeSettings::flag(settings, "checksumvalidation", true, m_checksumValidation, reason))
        return reason;
    if (!settings.isObject() || !settings.isMember("sentences"))
        return reason;
    const Json::Value& list = TopologyFile::at(settings, "sentences");
    if (!list.isArray())
        return "NMEA0183 sentence must be an array";
    // Positions are 8-bit: the outputs of one node stop at 256.
    Json::ArrayIndex n = std::min<Json::ArrayIndex>(list.size(), 256);
    if (list.size() > 256)
        reason = "Too many NMEA sentences, only the first 256 are decoded";
    // A skipped entry still uses up its index: with an unsupported id at index 1, the next id
    // keeps position 2. An id listed twice ends at its later index, and the last problem met is
    // the reason returned.
    for (Json::ArrayIndex i = 0; i < n; ++i) {
        std::string id = list[i].isString() ? list[i].asString() : std::string();
        if (!Nmea0183Values::find(id.c_str())) {
            reason = "Unsuported NMEA sentence";
            continue;
        }
        m_sentencesPosMap[id] = uint8_t(i);
    }
    return reason;
}

int Nmea0183Decoder::getPosition(const std::string& id) const
{
    auto it = m_sentencesPosMap.find(id);
    return it == m_sentencesPosMap.end() ? -1 : int(it->second);
}

std::vector<std::string> Nmea0183Decoder::listedFrom(size_t first) const
{
    // The map has no order, so the position goes first in each pair and sorting restores list
    // order.
    std::vector<std::pair<uint8_t, std::string>> late;
    for (const auto& kv : m_sentencesPosMap)
        if (kv.second >= first)
            late.emplace_back(kv.second, kv.first);
    std::sort(late.begin(), late.end());
    std::vector<std::string> ids;
    for (auto& p : late)
        ids.push_back(std::move(p.second));
    return ids;
}

unsigned Nmea0183Decoder::input(const char* bytes, size_t len, const timespec* ts)
{
    // After an overflow the framer is empty, so decode() finds nothing and the result is 0.
    m_framer.push(bytes, len, ts);
    unsigned served = 0;
    m_framer.decode([&](char* sentence, int slen, const TimeStampElt& t) {
        if (decodeOneSentence(sentence, slen, t) != -1)
            ++served;
    });
    return served;
}

int Nmea0183Decoder::decodeOneSentence(char* sentence, int len, const TimeStampElt& ts)
{
    nmea_s* rec = nmea_parse(sentence, len, m_checksumValidation ? 1 : 0, this);
    if (!rec)
        return -1;
    int pos = -1;
    if (rec->errors == 0 && rec->prefix) {
        auto it = m_sentencesPosMap.find(rec->prefix);
        const Nmea0183PrefixDef* def = it == m_sentencesPosMap.end() ? nullptr : Nmea0183Values::find(rec->prefix);
        // A listed id without an output is not served.
        NodeData* out = def ? m_outputFn(it->second) : nullptr;
        if (out) {
            // Set before filling, so a sentence that fill() declines still returns its position
            // although nothing is sent.
            pos = it->second;
            if (m_values.fill(*def, rec, *out)) {
                if (ts.known && ts.nbBytes)
                    (*out)["KLV_TS"] = ts.ts;
                m_sendFn(pos);
            }
        }
    }
    // Freed last because the prefix lookup and fill() read from the record; records with errors
    // pass here too.
    nmea_free(rec);
    return pos;
}

Json::Value Nmea0183Decoder::getPrefixes()
{
    Json::Value ids(Json::arrayValue);
    for (const Nmea0183PrefixDef& d : Nmea0183Values::prefixes())
        ids.append(d.id);
    return ids;
}
