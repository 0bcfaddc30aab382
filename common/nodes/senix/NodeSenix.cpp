/*
 * Turns the text readings of a distance sensor into metres on output 0. The constructor picks the
 * model's scale and limits and builds the framer; onInput hands each chunk to decodeSenix, the
 * framer cuts it at carriage returns, and decodeOneSenixSentence converts, grades and sends the
 * pieces of the right length. Without a known model there is no framer and input is ignored.
 */
#include "nodes/senix/NodeSenix.h"

#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "nodes/stream/StreamValues.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

CORVANE_NODE_KIND(NodeSenix, "senix");

namespace {

// The second column is metres per count; the distances after it are in metres.
constexpr NodeSenix::SensorModel MODELS[] = {
    {"T3", 8.59540087e-05f, 0.04445f, 0.6096f, 0.9144f},
    {"T12", 8.59540087e-05f, 0.0762f, 2.4384f, 3.6576f},
    {"T14", 8.59540087e-05f, 0.1016f, 3.048f, 4.2672f},
    {"T30", 1.71907e-04f, 0.254f, 6.096f, 9.144f},
    {"T50", 3.43814e-04f, 0.3048f, 10.0584f, 15.24f},
};

constexpr uint8_t CR = 13;

// Every piece up to and including a carriage return is one cut; bytes
// without a carriage return yet wait for more.
ByteStreamFrame::Cut cutPiece(const uint8_t* bytes, size_t avail)
{
    const void* cr = memchr(bytes, CR, avail);
    if (!cr)
        return ByteStreamFrame::Cut::needMore();
    // The carriage return belongs to the piece: behind five characters it sits at index 5, which
    // gives 6 bytes.
    return ByteStreamFrame::Cut::frame(size_t(static_cast<const uint8_t*>(cr) - bytes) + 1);
}

} // namespace

// The name must match exactly, case included. The result points into the static table and stays
// valid; null means an unknown model.
const NodeSenix::SensorModel* NodeSenix::model(const std::string& name)
{
    for (const SensorModel& m : MODELS)
        if (name == m.name)
            return &m;
    return nullptr;
}

const char* NodeSenix::iconText(uint8_t status)
{
    switch (status) {
    case 1:
        return R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":"lime"})";
    case 3:
        return R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":"orange"})";
    case 7:
        return R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":"red"})";
    default:
        return R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":"dimgray"})";
    }
}

namespace {

void setIcon(NodeData& out, uint8_t status)
{
    const char* text = NodeSenix::iconText(status);
    out["state_icon"].setOpaque(text, uint16_t(strlen(text)));
}

} // namespace

NodeSenix::NodeSenix(const Json::Value& value) : Node(value)
{
    if (!NodeRevision::matches(value, 2)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    const Json::Value& type = TopologyFile::at(value, "sensorType");
    const SensorModel* m = type.isString() ? model(type.asString()) : nullptr;
    if (m) {
        m_scaleFactor = m->scale;
        m_minExtremRange = m->minRange;
        // Both lower limits get the same distance, so the orange status arises on the far side
        // alone.
        m_minOptimRange = m->minRange;
        m_maxOptimRange = m->maxOptim;
        m_maxExtremRange = m->maxExtrem;
    } else {
        // Without a model there is no scale: the node stays silent.
        setState(ERROR, BAD_SENSOR, true);
    }
    const Json::Value& name = TopologyFile::at(value, "outputName");
    m_outName = name.isString() ? name.asString() : std::string();
    const Json::Value& add = TopologyFile::at(value, "addStatus");
    m_addStatus = add.isBool() && add.asBool();

    if (m) {
        ByteStreamFrame::Protocol p;
        p.tag = "Senix";
        p.capacity = INPUT_BUFFER_SIZE;
        p.cut = &cutPiece;
        p.decode = [this](const uint8_t* piece, size_t length, const TimeStampElt& time) {
            // Only five characters before the carriage return make a sentence.
            if (length != MSG_LENGTH)
                return false;
            return decodeOneSenixSentence(reinterpret_cast<const char*>(piece), time);
        };
        m_frame.reset(new ByteStreamFrame(std::move(p)));
    }

    NodeData* out = getOutput(0);
    if (!out)
        return;
    // Prepares the output without sending it; NaN marks that nothing has been measured yet.
    StreamValues::setFloat(*out, m_outName.c_str(), NAN, PhysicalUnit::METERS);
    if (m_addStatus) {
        StreamValues::setInt(*out, "status", 0, PhysicalUnit::BITFIELD);
        setIcon(*out, 0);
    }
}

NodeSenix::~NodeSenix() = default;

void NodeSenix::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message || !m_frame)
        return;
    const ByteStreamFrame::Chunk chunk = ByteStreamFrame::pick(*message);
    if (!chunk.payload) {
        setState(ERROR, ByteStreamFrame::NO_OPAQUE, false);
        return;
    }
    decodeSenix(chunk.payload->opaqueData(), chunk.payload->opaqueSize(), chunk.time());
}

// Needs m_frame, which onInput tests. The counter covers this call alone, so a chunk that
// completes no sentence leaves an earlier error state standing.
void NodeSenix::decodeSenix(const char* bytes, size_t length, const timespec* time)
{
    m_decoded = 0;
    m_frame->input(bytes, length, time);
    if (m_decoded)
        setState(OPERATIONAL, "", false);
}

bool NodeSenix::decodeOneSenixSentence(const char* sentence, const TimeStampElt& time)
{
    // The terminated copy keeps strtol inside the sentence: it skips leading white space, carriage
    // returns included, so five blanks read in place would run on into the bytes behind.
    char text[MSG_LENGTH];
    memcpy(text, sentence, MSG_LENGTH - 1);
    text[MSG_LENGTH - 1] = '\0';
    const long count = strtol(text, nullptr, 10);
    // strtol also returns 0 for text without a number, so that case and a zero count both become
    // NaN. With a T14, 20000 counts give about 1.72 m.
    const float distance = count == 0 ? float(NAN) : float(count) * m_scaleFactor;
    ++m_decoded;
    NodeData* out = getOutput(0);
    if (!out)
        return true;
    StreamValues::setFloat(*out, m_outName.c_str(), distance, PhysicalUnit::METERS);
    ByteStreamFrame::stamp(*out, time);
    if (m_addStatus) {
        uint8_t status;
        // NaN fails both range comparisons and would end as status 1 without its own test. For a
        // T14, 1.72 m gives 1, 3.44 m gives 3 and 5.16 m gives 7.
        if (std::isnan(distance) || distance < m_minExtremRange || distance > m_maxExtremRange)
            status = 7;
        else if (distance < m_minOptimRange || distance > m_maxOptimRange)
            status = 3;
        else
            status = 1;
        // Status and icon are rewritten on a change, while the distance is sent with each
        // sentence.
        if (status != m_status) {
            m_status = status;
            StreamValues::setInt(*out, "status", status, PhysicalUnit::BITFIELD);
            setIcon(*out, status);
        }
    }
    send(out, 0);
    return true;
}
