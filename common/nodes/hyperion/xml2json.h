#pragma once
// XML to JSON text, for the interrogator maker's configuration files: the
// JSON object has one member per top-level element, named after it. Every
// leaf is a string (values are never turned into numbers or booleans):
// - an element without attributes and without children is null; one whose
//   only child is a text is that text;
// - an element with attributes whose only child is a text is {"#text": text,
//   "@attr": value, ...}; with other children, its attributes come first,
//   then the children;
// - children are members named after their element ("#text" for texts and
//   CDATA); a name that comes again turns the member into an array of the
//   values in document order, moved to the end of the object.
// A UTF-8 signature before the document is skipped.

#include <string>

constexpr const char* xml2json_text_additional_name = "#text";
constexpr const char* xml2json_attribute_name_prefix = "@";
constexpr bool xml2json_numeric_support = false;

// Elements nested deeper than this are refused before the XML is parsed, so
// that neither the parser nor the conversion exhausts the stack, and the JSON
// (at most two levels per element) stays inside what the JSON reader takes.
constexpr unsigned XML2JSON_MAX_DEPTH = 30;

// The JSON text of `xml`. On malformed XML, or nesting deeper than
// XML2JSON_MAX_DEPTH, the result is empty and `error` (when given) says why;
// nothing is thrown.
std::string xml2json(const std::string& xml, std::string* error = nullptr);
