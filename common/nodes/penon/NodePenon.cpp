/*
 * Matches telltale sentences to configured slots and sends a calibrated angle for a match. The
 * constructor fills the slots and gives the byte stream frame two callbacks, one that cuts a
 * sentence from the stored bytes and one that decodes it. onInput and decodeNmea0183 set m_walk
 * before they hand bytes to the frame, because the cut callback reads it and ends the pass at once
 * for a chunk without a line end.
 */
#include "nodes/penon/NodePenon.h"

#include "application_logger/ApplicationLogger.h"
#include "nmea0183_parser/nmea.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/stream/SentenceCut.h"
#include "nodes/stream/StreamValues.h"
#include "utils/math/MathUtils.h"

#include <cstdlib>
#include <cstring>

CORVANE_NODE_KIND(NodePenon, "e-telltales");

namespace {

// Text read as strtod reads it, or a JSON number; false for anything else.
// `finite` turns false for a number single precision cannot hold.
bool number(const Json::Value& element, const char* key, float& into, bool& finite)
{
    const Json::Value& v = element[key];
    if (!v.isString() && !(v.isNumeric() && !v.isBool()))
        return false;
    std::string error;
    const bool held = NodeSettings::lenientNumber(element, key, into, error);
    // The flag is only ever lowered, so a bad "ax" is still known after a good "b" was read with
    // the same flag.
    finite = finite && held;
    return true;
}

// The length of the id field (the second) of a PENON sentence's text.
size_t idFieldLength(const char* text)
{
    const char* field = strchr(text, ',');
    // The id follows the second comma: "$PENON,1,ABCDEFGHIJKL,5" gives 12, and a text with fewer
    // than two commas gives 0.
    field = field ? strchr(field + 1, ',') : nullptr;
    return field ? strcspn(field + 1, ",*\r\n") : 0;
}

} // namespace

NodePenon::NodePenon(const Json::Value& value) : Node(value)
{
    const Json::Value& list = value["telltales"];
    if (list.isArray()) {
        if (list.size() > MAX_PENONS)
            setState(WARNING, "Configuration error: more than 50 telltales", true);
        m_nbSlots = std::min<size_t>(list.size(), MAX_PENONS);
        // A skipped element keeps its place. With elements 0 and 2 complete and 1 lacking "b",
        // slots 0 and 2 are in use, m_nbPenons is 2 and m_nbSlots is 3.
        for (Json::ArrayIndex i = 0; i < m_nbSlots; ++i) {
            const Json::Value& e = list[i];
            Penon p;
            bool finite = true;
            if (!e.isObject() || !e["id"].isString() || !number(e, "ax", p.ax, finite) ||
                !number(e, "b", p.b, finite))
                continue; // the slot stays empty
            if (!finite) {
                const std::string text = "Configuration error: \"ax\" or \"b\" of telltale " + std::to_string(i + 1) +
                                         " is not a finite number";
                Log << getName() << ": " << text << std::endl;
                setState(ERROR, text, true);
                continue;
            }
            const std::string id = e["id"].asString();
            if (id.size() > ID_LENGTH) {
                // A sentence carries 10 characters of an id: such a telltale
                // could only be told from others by a part of its id.
                const std::string text = "Configuration error: \"id\" of telltale " + std::to_string(i + 1) +
                                         " is longer than " + std::to_string(ID_LENGTH) + " characters: " + id;
                Log << getName() << ": " << text << std::endl;
                setState(ERROR, text, true);
                continue;
            }
            p.id = id;
            p.used = true;
            m_penons[i] = p;
            ++m_nbPenons;
        }
    }
    ByteStreamFrame::Protocol p;
    p.tag = "PENON";
    p.capacity = INPUT_BUFFER_SIZE;
    p.cut = [this](const uint8_t* bytes, size_t avail) {
        return m_walk ? SentenceCut::cut(bytes, avail) : ByteStreamFrame::Cut::endPass();
    };
    p.decode = [this](const uint8_t* sentence, size_t length, const TimeStampElt& time) {
        char text[SentenceCut::MAX_TEXT + 1];
        SentenceCut::text(sentence, length, text);
        return decodeOneNmea0183Sentence(text, time);
    };
    m_frame.reset(new ByteStreamFrame(std::move(p)));
}

NodePenon::~NodePenon() = default;

void NodePenon::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message)
        return;
    // Cleared first, so that a message without opaque data does not reuse the answer of the chunk
    // before it.
    m_walk = false;
    for (const auto& kv : *message)
        if (kv.second->type() == DataValue::Opaque)
            m_walk = memchr(kv.second->opaqueData(), '\n', kv.second->opaqueSize()) != nullptr;
    m_frame->onMessage(*this, *message);
}

void NodePenon::decodeNmea0183(const char* bytes, size_t size, const timespec* time)
{
    m_walk = size && memchr(bytes, '\n', size) != nullptr;
    m_frame->feed(*this, bytes, size, time);
}

bool NodePenon::decodeOneNmea0183Sentence(const char* text, const TimeStampElt& time)
{
    nmea_s* rec = nmea_parse(text, int(strlen(text)), 1, this);
    if (!rec)
        return false;
    const bool recognised = rec->errors == 0 && rec->prefix && strcmp(rec->prefix, "PENON") == 0;
    if (recognised && m_nbPenons) {
        // The cast holds only because the prefix was just found to be PENON.
        const nmea_penon_s& r = *reinterpret_cast<const nmea_penon_s*>(rec);
        // strnlen bounds the read in case the id fills its field without a terminating zero.
        const std::string id(r.id, strnlen(r.id, ID_LENGTH));
        // The record keeps the first 10 characters of a longer id, which is
        // no configured telltale's.
        const bool whole = id.size() < ID_LENGTH || idFieldLength(text) == ID_LENGTH;
        // For the configured id "ABCDEFGHIJ", a sentence with "ABCDEFGHIJK" yields the same ten
        // characters but a field length of 11, so no slot is searched.
        for (size_t i = 0; whole && i < m_nbSlots; ++i) {
            const Penon& p = m_penons[i];
            if (!p.used || p.id != id)
                continue;
            if (NodeData* out = getOutput(uint8_t(i))) {
                // With b = 10, ax = 2 and a reading of 90 the sum is 190, which goes out as -170.
                StreamValues::setFloat(*out, "Angle",
                                       MathUtils::modulo180(p.b + float(r.tempCorrectedData) * p.ax),
                                       PhysicalUnit::ANGULAR_DEGREES_180);
                StreamValues::setText(*out, "ID", p.id.c_str());
                ByteStreamFrame::stamp(*out, time);
                send(out, uint8_t(i));
            }
            // The first slot with the id takes the sentence; a duplicate in a later slot gets
            // nothing.
            break;
        }
    }
    nmea_free(rec);
    return recognised;
}
