// XML attribute escaping and the quick well-formedness test applied to metadata texts.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/received_payload.h"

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
// The text when it is valid as above, otherwise empty: what a frame's metadata text is sent as.
std::string valid_xml_or_empty(const char* text);

inline constexpr int max_xml_nesting = 256;

// Deepest level of elements (the root level is 1) that the fast parse of this NUL-terminated text
// reaches before it ends or fails: the parse's own grammar, walked without recursion. Nesting beyond
// `limit` stops the walk and gives limit + 1.
int xml_nesting_depth(const char* text, int limit);

// One child element met by xml_for_each_child: its name, its bytes from '<' to just past its end, and
// its contents (just past the start tag's '>'; null for an element closed by "/>").
struct xml_child {
    std::string_view name;
    char* begin;
    char* end;
    char* contents;
};

// The elements of a text, found by the fast parse's grammar without building nodes, for a document
// too large to parse whole: each child element of the element whose contents begin at `contents`
// (or, with `top_level`, each top-level element of a NUL-terminated text) is handed to `each` in
// order, until it returns false. Declarations, comments, CDATA, texts and attributes are stepped over
// unchecked (entities are not read). True when the walk ended at the parent's closing tag or the
// text's end, or was stopped; false at a syntax error. `each` may overwrite the child's own bytes (to
// parse it in place) but nothing after them. The nesting must already be known to stay within
// max_xml_nesting (xml_nesting_depth).
bool xml_for_each_child(char* contents, bool top_level, const std::function<bool(const xml_child&)>& each);

// An XML text from outside, parsed: `document`'s nodes and values point into `text`, the private copy
// that was parsed, so the two live and die together. The copy is sized to the text and, when large,
// pages of its own that go back to the system when it ends: a peer's large text parsed on some thread
// leaves nothing in that thread's heap. Reusable: each parse starts afresh.
struct parsed_xml {
    std::shared_ptr<received_payload> text;
    rapidxml::xml_document<char> document;
};

// The one way to parse XML that came from outside. Copies `text` up to its first NUL into `out.text` and
// parses the copy in place with rapidxml's default flags (entities translated, a UTF-8 byte-order mark
// skipped). False, with `out.document` empty and the reason in `error` when given ("nested too deeply",
// "does not parse: ..."), for elements nested deeper than max_xml_nesting (measured by
// xml_nesting_depth before the recursive parser runs, so no text can exhaust the stack) and for a text
// that does not parse; parse errors never escape as exceptions. A null `text` is refused.
bool guarded_xml_parse(std::string_view text, parsed_xml& out, std::string* error = nullptr);
bool guarded_xml_parse(const char* text, parsed_xml& out, std::string* error = nullptr);
// An attribute value for a text the library builds, to be put between double quotes: '&', '<', '>'
// and '"' become entities, every other byte (the apostrophe too) stays. A value without '"' gives
// the same bytes as rapidxml's printer.
std::string xml_attribute_escape(std::string_view value);

}  // namespace Processing::ZAV::Plugins::Lib
