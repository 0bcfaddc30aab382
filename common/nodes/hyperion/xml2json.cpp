/*
 * Converts XML to JSON in three stages: a flat scan measures the nesting, rapidxml parses a
 * private copy of the text in place, and a recursive walk builds a rapidjson tree that is written
 * out as a string. The XML nodes point into that copy, so it must live until the walk is over;
 * names and values are copied into the JSON document's allocator. xml2json_traverse_node() and
 * addChildren() call each other once per element level, which is why the depth is checked before
 * anything recurses.
 */
#include "nodes/hyperion/xml2json.h"

#include "application_logger/ApplicationLogger.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <rapidxml/rapidxml.hpp>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using JValue = rapidjson::Value;
using Alloc = rapidjson::Document::AllocatorType;
using XmlNode = rapidxml::xml_node<char>;

// Deepest element nesting of `s` (NUL-terminated) as the parser will
// recurse into it, counting stopped past `stopAt`. Comments, CDATA,
// processing instructions and declarations hold no elements; an element
// ended by "/>" opens nothing. Malformed text may be over-counted, never
// under-counted.
unsigned xmlNestingDepth(const char* s, unsigned stopAt)
{
    // For "<a><b/><c></c></a>" the depth goes 1, stays 1 at b, rises to 2 at c and falls back to
    // 0, so the result is 2.
    unsigned depth = 0, deepest = 0;
    auto skipPast = [](const char* from, const char* end) -> const char* {
        const char* at = strstr(from, end);
        // Null when the end mark is missing, which also ends the outer loop.
        return at ? at + strlen(end) : nullptr;
    };
    while (s && *s) {
        if (*s != '<') {
            ++s;
            continue;
        }
        if (strncmp(s, "<!--", 4) == 0) {
            s = skipPast(s + 4, "-->");
        } else if (strncmp(s, "<![CDATA[", 9) == 0) {
            s = skipPast(s + 9, "]]>");
        } else if (s[1] == '?') {
            s = skipPast(s + 2, "?>");
        } else if (s[1] == '!') {
            s = skipPast(s + 2, ">");
        } else if (s[1] == '/') {
            // A stray closing tag must not take the unsigned depth below 0, where it would wrap to
            // a huge value.
            if (depth)
                --depth;
            s = skipPast(s + 2, ">");
        } else {
            // A start tag: up to its ">", quoted attribute values skipped.
            const char* p = s + 1;
            char quote = 0;
            for (; *p; ++p) {
                // Inside quotes only the matching quote counts, so the ">" in <a t="x>y"> does not
                // end the tag.
                if (quote) {
                    if (*p == quote)
                        quote = 0;
                } else if (*p == '"' || *p == '\'') {
                    quote = *p;
                } else if (*p == '>') {
                    break;
                }
            }
            // The tag never ends: the scan stops with the depth found so far and leaves the syntax
            // error to the parser.
            if (!*p)
                break;
            // The order matters: for a tag ending in "/>" the first test fails and the depth is
            // not raised.
            if (p[-1] != '/' && ++depth > deepest) {
                deepest = depth;
                // One level past the limit is enough for the caller's comparison; with a limit of
                // 30 the scan returns 31.
                if (deepest > stopAt)
                    break;
            }
            s = p + 1;
        }
    }
    return deepest;
}

JValue text(const XmlNode* node, Alloc& a)
{
    return JValue(node->value(), rapidjson::SizeType(node->value_size()), a);
}

// Adds `value` under `name`; a name already present becomes an array of
// its values, moved to the end of the object.
void xml2json_to_array_form(const char* name, size_t nameSize, JValue& value, JValue& object, Alloc& a)
{
    // Borrows the name for the lookup only; the key that is stored is a separate copy.
    const JValue key(rapidjson::StringRef(name, rapidjson::SizeType(nameSize)));
    auto found = object.FindMember(key);
    if (found == object.MemberEnd()) {
        object.AddMember(JValue(name, rapidjson::SizeType(nameSize), a), value, a);
        return;
    }
    // The values passed in are null, strings or objects, never arrays, so an array here means the
    // name has come at least twice. Values "1", "2", "3" go from "1" to ["1","2"] to
    // ["1","2","3"].
    if (found->value.IsArray()) {
        found->value.PushBack(value, a);
        return;
    }
    JValue array(rapidjson::kArrayType);
    // Moves the first value out, so it has to happen before the member is erased; the erase then
    // invalidates the iterator.
    array.PushBack(found->value, a);
    array.PushBack(value, a);
    object.EraseMember(found);
    object.AddMember(JValue(name, rapidjson::SizeType(nameSize), a), array, a);
}

void xml2json_add_attributes(const XmlNode* node, JValue& object, Alloc& a)
{
    for (const rapidxml::xml_attribute<char>* attr = node->first_attribute(); attr; attr = attr->next_attribute()) {
        std::string name(xml2json_attribute_name_prefix);
        name.append(attr->name(), attr->name_size());
        object.AddMember(JValue(name.data(), rapidjson::SizeType(name.size()), a),
                         JValue(attr->value(), rapidjson::SizeType(attr->value_size()), a), a);
    }
}

JValue xml2json_traverse_node(const XmlNode* node, Alloc& a);

void addChildren(const XmlNode* node, JValue& object, Alloc& a)
{
    for (const XmlNode* child = node->first_node(); child; child = child->next_sibling()) {
        JValue value = xml2json_traverse_node(child, a);
        if (child->type() == rapidxml::node_element)
            xml2json_to_array_form(child->name(), child->name_size(), value, object, a);
        else
            xml2json_to_array_form(xml2json_text_additional_name, strlen(xml2json_text_additional_name), value,
                                   object, a);
    }
}

JValue xml2json_traverse_node(const XmlNode* node, Alloc& a)
{
    switch (node->type()) {
    case rapidxml::node_data:
    case rapidxml::node_cdata: return text(node, a);
    case rapidxml::node_element: break;
    default:
        // With parse flags 0 rapidxml builds no nodes for comments, declarations or processing
        // instructions, so other types are not expected here.
        Log << "err data!!" << std::endl;
        return JValue(rapidjson::kObjectType);
    }
    const XmlNode* child = node->first_node();
    // A single CDATA child does not count: <a>x</a> becomes "x", but the same text in CDATA
    // becomes {"#text":"x"}.
    const bool onlyText = child && !child->next_sibling() && child->type() == rapidxml::node_data;
    if (node->first_attribute()) {
        JValue object(rapidjson::kObjectType);
        if (onlyText) {
            // The text goes in ahead of the attributes: <a u="m">5</a> gives
            // {"#text":"5","@u":"m"}.
            object.AddMember(rapidjson::StringRef(xml2json_text_additional_name), text(child, a), a);
            xml2json_add_attributes(node, object, a);
        } else {
            xml2json_add_attributes(node, object, a);
            addChildren(node, object, a);
        }
        return object;
    }
    if (!child)
        return JValue();
    if (onlyText)
        return text(child, a);
    JValue object(rapidjson::kObjectType);
    addChildren(node, object, a);
    return object;
}

} // namespace

std::string xml2json(const std::string& xml, std::string* error)
{
    // The parser works in place on a NUL-terminated copy.
    std::vector<char> buffer(xml.begin(), xml.end());
    buffer.push_back('\0');
    if (xmlNestingDepth(buffer.data(), XML2JSON_MAX_DEPTH) > XML2JSON_MAX_DEPTH) {
        if (error)
            *error = "XML elements nested deeper than " + std::to_string(XML2JSON_MAX_DEPTH) + " levels";
        return std::string();
    }
    // The document holds a 64 KiB memory pool: on the heap, not on a
    // thread's stack.
    std::unique_ptr<rapidxml::xml_document<char>> xmlDoc(new rapidxml::xml_document<char>);
    try {
        xmlDoc->parse<0>(buffer.data());
    } catch (const rapidxml::parse_error& e) {
        // The error position points into the buffer, so the difference is the byte offset in the
        // input.
        if (error)
            *error = std::string("XML syntax error: ") + e.what() + " at byte " +
                     std::to_string(e.where<char>() - buffer.data());
        return std::string();
    }
    rapidjson::Document json;
    json.SetObject();
    Alloc& a = json.GetAllocator();
    // The document node is not converted itself; its children become the members of the top
    // object. Empty input therefore gives "{}", and an empty result string means failure.
    addChildren(xmlDoc.get(), json, a);
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    json.Accept(writer);
    if (error)
        error->clear();
    return std::string(out.GetString(), out.GetSize());
}
