#pragma once
// "nmea0183_decoder": turns the byte stream of its input (a serial, TCP, UDP
// or ZeroMQ input node: one Opaque value, optionally one TimeStamp value)
// into NMEA 0183 sentences and sends the values of each listed sentence id
// on the output at the id's place in "sentences".

#include "nodes/Node.h"
#include "nodes/nmea0183/Nmea0183Decoder.h"

#include <json/value.h>

class NodeNMEA0183 : public Node
{
public:
    explicit NodeNMEA0183(const Json::Value& value);

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;
    // A node with sentences that have no output starts in WARNING.
    void onStart() override;

    int getPosition(const std::string& id) const { return m_decoder.getPosition(id); }
    NodeData* getNodeData(int pos) { return pos < 0 ? nullptr : getOutput(uint8_t(pos)); }
    // The supported sentence ids (any thread).
    static Json::Value getPrefixes() { return Nmea0183Decoder::getPrefixes(); }

    Nmea0183Decoder& decoder() { return m_decoder; }

private:
    // Logs, once, that the stream brought more value names than are kept.
    void noteNamesFull();
    // The state of a node that served a sentence.
    void showServed();

    Nmea0183Decoder m_decoder;
    bool m_namesFull = false;
    // Names the listed sentences that have no output ("" when all have one).
    std::string m_unwiredReason;
};
