#pragma once
// "e-telltales": reads the PENON sentences of a set of electronic sail
// telltales, received as opaque byte chunks, and turns each telltale's
// temperature-corrected reading into a calibrated angle ("Angle" = b +
// reading x ax, degrees wrapped to -180..180) on the output of its slot.
//
// The i-th element of the "telltales" setting is slot i and output i, even
// when an element before it lacks "id", "ax" or "b" (its slot stays empty
// and matches nothing): the wires rely on that numbering. At most
// MAX_PENONS telltales; more is a configuration error (the first 50 work).
// Ids are matched whole; a configured id longer than a sentence carries
// (ID_LENGTH) is a configuration error, its slot empty.

#include "nodes/Node.h"
#include "nodes/stream/ByteStreamFrame.h"

#include <memory>
#include <string>

class NodePenon : public Node
{
public:
    using TimeStampElt = ByteStreamFrame::TimeStampElt;

    static constexpr size_t MAX_PENONS = 50;
    static constexpr size_t INPUT_BUFFER_SIZE = 102400;
    // Characters of an id that a PENON record keeps.
    static constexpr size_t ID_LENGTH = 10;

    struct Penon {
        std::string id;
        float ax = 0;
        float b = 0;
        bool used = false;
    };

    explicit NodePenon(const Json::Value& value);
    ~NodePenon() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;
    // Stores one chunk; the sentences are walked when it holds a line end.
    void decodeNmea0183(const char* bytes, size_t size, const timespec* time);

    uint8_t nbPenons() const { return m_nbPenons; }
    ByteStreamFrame* frame() { return m_frame.get(); }

private:
    bool decodeOneNmea0183Sentence(const char* text, const TimeStampElt& time);

    Penon m_penons[MAX_PENONS];
    uint8_t m_nbPenons = 0; // complete elements
    size_t m_nbSlots = 0;   // slots searched: up to the last element kept
    std::unique_ptr<ByteStreamFrame> m_frame;
    bool m_walk = false;
};
