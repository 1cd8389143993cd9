// XML attribute escaping and the quick well-formedness test applied to metadata texts.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace Processing::ZAV::Plugins::Lib {

// '"' '&' '\'' '<' '>' become their five entities; every other byte is copied unchanged.
std::string xml_escape(const char* text);
std::string xml_escape(const std::string& text);

// The five entities become their characters in one pass; any other '&' (numeric references
// included) is copied as it is.
std::string xml_unescape(const char* text);
std::string xml_unescape(const std::string& text);

// The fast rapidxml check: closing tags are not compared with their opening tags, entities are not
// translated, text outside any element is refused, several top-level elements are accepted, an empty
// text is valid and a null one is not. Elements nested deeper than max_xml_nesting are refused
// without running the recursive parser, so no text can exhaust the stack.
bool is_valid_xml(const char* text);
bool is_valid_xml(const std::string& text);

inline constexpr int max_xml_nesting = 256;

// Deepest level of elements (the root level is 1) that the fast parse of this NUL-terminated text
// reaches before it ends or fails: the parse's own grammar, walked without recursion. Nesting beyond
// `limit` stops the walk and gives limit + 1.
int xml_nesting_depth(const char* text, int limit);

// An attribute value for a text the library builds, to be put between double quotes: '&', '<', '>'
// and '"' become entities, every other byte (the apostrophe too) stays. A value without '"' gives
// the same bytes as rapidxml's printer.
std::string xml_attribute_escape(std::string_view value);

// Parses text from outside the process (up to its first NUL or its end) into doc, working on copy,
// which must outlive every use of doc. False, with a reason in *error when given, when the text nests
// deeper than max_xml_nesting or does not parse; nothing is thrown.
bool guarded_xml_parse(std::string_view text, std::string& copy, rapidxml::xml_document<>& doc, std::string* error);

}  // namespace Processing::ZAV::Plugins::Lib
