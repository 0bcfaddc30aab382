#pragma once
// "json_enc" and "json_dec": JSON text as opaque bytes, the form port nodes
// carry raw data in.
//
// The encoder makes one object of every value of a message (member named
// after the value) and sends its styled text under "dataname" (else the
// node's name) on output 0. The decoder parses the opaque bytes of a message
// and writes each member of the object, or each element of the array (named
// by its index), as a typed value of output 0, which it sends when the
// message wrote anything. Values stay in the output from one message to the
// next. Text nested deeper than JsonInput allows is a parse failure.

#include "nodes/Node.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <string>

class NodeJson : public Node
{
public:
    static constexpr const char* NOT_OBJECT_OPAQUE = "Failed to parse opaque data: not a Json object";
    static constexpr const char* TOO_LONG = "JSON text longer than 2048 bytes";
    static constexpr const char* NOT_OPAQUE = "Only opaque bytes are allowed on input";
    static constexpr const char* NOT_OBJECT = "Failed to parse: not a Json object";

    explicit NodeJson(const Json::Value& object);
    ~NodeJson() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Converts one JSON value into the value(s) `varName` of `out`; true when
    // something was written.
    bool jsonToNodeDataValue(NodeData& out, const std::string& varName, const Json::Value& json);

private:
    void encodeJson(const NodeData* message);
    void decodeJson(const NodeData* message);
    // `text` as the opaque value `name` of `out`; false (logged) when it
    // does not fit, leaving the value as it was.
    bool setText(NodeData& out, const std::string& name, const std::string& text);

    bool m_decoder = false;
    Json::StyledWriter m_writer;
    std::string m_outName;
};
