/*
 * Parses the field layout at construction, then renders and sends one sentence for each incoming
 * message. Configuration errors become permanent states in the constructor, while checksum
 * problems become warnings and the sentence still goes out, without that checksum.
 */
#include "nodes/ascii_encoder/NodeAsciiOut.h"
#include "nodes/NodeFactory.h"

CORVANE_NODE_KIND(NodeAsciiOut, "ascii_encoder");

NodeAsciiOut::NodeAsciiOut(const Json::Value& value)
    : Node(value)
    , m_layout(AsciiSentence::parse(value))
{
    if (!m_layout.refused.empty())
        setState(ERROR, m_layout.refused, true);
    if (m_layout.tooManyFields)
        setState(ERROR,
                 "Configuration error: Maximum number of fields is reached (max " +
                     std::to_string(AsciiSentence::MAX_FIELDS) + ").",
                 true);
}

void NodeAsciiOut::onInput(const NodeData* message, uint8_t, uint8_t)
{
    char buf[AsciiSentence::BUFFER_SIZE];
    std::vector<AsciiSentence::Problem> problems;
    size_t len = AsciiSentence::build(m_layout, *message, buf, problems);
    for (AsciiSentence::Problem p : problems) {
        if (p == AsciiSentence::Problem::NotEnoughCharacters)
            setState(WARNING, "Unable to process checksum, not enough characters", false);
        else
            setState(WARNING, "Unable to process checksum, begin > end", true);
    }
    // The cast loses nothing, as build never returns more than BUFFER_SIZE, 2048.
    m_nodeData[0]["data"].setOpaque(buf, uint16_t(len));
    // The state first: whoever sees the sentence sees the node working.
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
    send(&m_nodeData[0], 0);
}
