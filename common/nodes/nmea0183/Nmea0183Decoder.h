#pragma once
// The NMEA 0183 decoding of one node, apart from the node engine: settings,
// framing, the parser host contract (nmea_parse / nmea_free) and dispatch of
// each listed sentence id to its output position. The node hands in its
// input chunks and gets each filled output back through sendFn.

#include "nodes/nmea0183/Nmea0183Framer.h"
#include "nodes/nmea0183/Nmea0183Values.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Json { class Value; }
class NodeData;

class Nmea0183Decoder
{
public:
    // The output buffer of a position (never null for a listed position).
    typedef std::function<NodeData*(int pos)> OutputFn;
    typedef std::function<void(int pos)> SendFn;

    Nmea0183Decoder(const std::string& logName, OutputFn outputFn, SendFn sendFn);

    // Reads "sentences" and "checksumvalidation". Returns the state reason of
    // a settings error ("" when none); valid ids keep their positions.
    std::string configure(const Json::Value& settings);

    int getPosition(const std::string& id) const;
    // The listed ids at position `first` or later, in list order: with
    // `first` the node's number of outputs, those that have no output.
    std::vector<std::string> listedFrom(size_t first) const;
    bool checksumValidation() const { return m_checksumValidation; }
    size_t listed() const { return m_sentencesPosMap.size(); }

    // Takes one chunk (with its time when ts is set) and decodes every
    // complete sentence; the number of sentences that reached an output.
    unsigned input(const char* bytes, size_t len, const timespec* ts);
    // Parses one NUL-terminated sentence; the position served, or -1.
    int decodeOneSentence(char* sentence, int len, const TimeStampElt& ts);

    Nmea0183Framer& framer() { return m_framer; }
    Nmea0183Values& values() { return m_values; }

    // A JSON array of the supported ids, in table order.
    static Json::Value getPrefixes();

private:
    Nmea0183Framer m_framer;
    Nmea0183Values m_values;
    OutputFn m_outputFn;
    SendFn m_sendFn;
    std::unordered_map<std::string, uint8_t> m_sentencesPosMap;
    bool m_checksumValidation = true;
};
