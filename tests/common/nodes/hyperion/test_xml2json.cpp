// XML to JSON text of the interrogator configuration files: the shapes the
// reader relies on, and malformed XML reported without an exception.

#include "nodes/hyperion/xml2json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds XML texts to xml2json and compares the JSON text and the error text that come back. Both
// tests walk a table of cases and use the label of the case in their failure messages. In the
// first table the last column is the exact JSON, or null where any non-empty result will do. In
// the second it is the start of the expected error text. A helper builds elements nested to a
// chosen depth, so the depth limit is tested on both sides.
struct Case {
    const char* what;
    std::string xml;
    const char* json;
};

// Two levels give "<e><e>x</e></e>", so the count is the number of elements, with the text inside
// the innermost one.
std::string nested(unsigned levels)
{
    std::string xml;
    for (unsigned i = 0; i < levels; ++i)
        xml += "<e>";
    xml += "x";
    for (unsigned i = 0; i < levels; ++i)
        xml += "</e>";
    return xml;
}

} // namespace

TEST(Xml2Json, ConvertsEveryShapeToStrings)
{
    const Case cases[] = {
        {"attribute with text", R"(<a x="1" y="two">t</a>)", R"({"a":{"#text":"t","@x":"1","@y":"two"}})"},
        {"attribute with children", R"(<a x="1"><b>v</b><c/></a>)", R"({"a":{"@x":"1","b":"v","c":null}})"},
        {"attribute alone", R"(<a x="1"/>)", R"({"a":{"@x":"1"}})"},
        {"single child", "<r><b>1</b></r>", R"({"r":{"b":"1"}})"},
        {"repeated child moves to the end", "<r><b>1</b><c>x</c><b>2</b><d/><b>3</b></r>",
         R"({"r":{"c":"x","b":["1","2","3"],"d":null}})"},
        {"repeated objects", "<r><p><n>1</n></p><p><n>2</n></p></r>", R"({"r":{"p":[{"n":"1"},{"n":"2"}]}})"},
        {"empty elements", "<r><e></e><f/></r>", R"({"r":{"e":null,"f":null}})"},
        {"numbers stay text", "<r><n>12.5</n><t>true</t></r>", R"({"r":{"n":"12.5","t":"true"}})"},
        {"CDATA alone", "<r><![CDATA[a<b & c]]></r>", R"({"r":{"#text":"a<b & c"}})"},
        {"mixed text", "<r>x<b/>y</r>", R"({"r":{"b":null,"#text":["x","y"]}})"},
        {"entities and quotes", R"(<a>&lt;"q"&amp;</a>)", R"({"a":"<\"q\"&"})"},
        {"text keeps its blanks", "<a> 1.5\n</a>", R"({"a":" 1.5\n"})"},
        {"UTF-8 signature, declaration and comment", "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c -->\n<a>\xC3\xA9</a>",
         "{\"a\":\"\xC3\xA9\"}"},
        {"several top-level elements", "<a>1</a><b>2</b>", R"({"a":"1","b":"2"})"},
        {"deepest nesting taken", nested(XML2JSON_MAX_DEPTH), nullptr},
    };
    for (const Case& c : cases) {
        // Starts with a text no success should leave behind: the final check then proves that
        // xml2json empties the string itself.
        std::string error = "unset";
        const std::string json = xml2json(c.xml, &error);
        if (c.json)
            EXPECT_EQ(json, c.json) << c.what;
        else
            EXPECT_FALSE(json.empty()) << c.what;
        EXPECT_EQ(error, "") << c.what;
    }
}

TEST(Xml2Json, MalformedXmlGivesAnEmptyResultAndAReason)
{
    const Case cases[] = {
        {"unclosed element", "<a><b>1</b>", "XML syntax error: "},
        {"unquoted attribute", "<a x=1>t</a>", "XML syntax error: "},
        {"unterminated attribute", "<a x=\"1>t</a>", "XML syntax error: "},
        {"text outside an element", "just text", "XML syntax error: "},
        {"unterminated comment", "<a><!-- x</a>", "XML syntax error: "},
        {"nesting too deep", nested(XML2JSON_MAX_DEPTH + 1), "XML elements nested deeper than 30 levels"},
        {"thousands of levels", nested(100000), "XML elements nested deeper than 30 levels"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::string json;
        EXPECT_NO_THROW(json = xml2json(c.xml, &error)) << c.what;
        EXPECT_EQ(json, "") << c.what;
        // Searching backwards from position 0 can match only there, so this is a prefix test;
        // whatever detail follows the prefix is left open.
        EXPECT_EQ(error.rfind(c.json, 0), 0u) << c.what << ": " << error;
    }
    // The error pointer may be left out, and failure then shows only as the empty result.
    EXPECT_EQ(xml2json("<a>"), "") << "no error text asked for";
}
