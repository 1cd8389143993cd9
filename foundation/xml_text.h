// XML attribute escaping, the quick well-formedness test applied to metadata texts, and the one guarded
// way to parse XML that came from outside.
//
// rapidxml recurses once per nesting level and builds a node of about 100 bytes for every element,
// attribute and text, so a few MiB of deeply nested or tiny elements would exhaust a thread's stack or
// take hundreds of MiB. Every parse here first walks the text's grammar without recursion or
// allocation and refuses it when it nests deeper than max_xml_nesting or would build more than
// max_xml_nodes nodes; no node is allocated for a refused text.
//
// Limits and worst case: one parse takes at most max_xml_nodes nodes of 96 bytes (6 MiB of nodes,
// 6.4 MiB of 4 KiB pages, 64 KiB of it inside the document object itself, which lives where its
// owner puts it, often on a stack) and the recursion of max_xml_nesting levels. The nodes of a
// parsed_xml beyond its document's own 64 KiB are pages of their own, charged to the process-wide
// xml_parser_budget() (32 MiB by default) and unmapped when the document is cleared, on whatever
// thread: however many threads parse texts from outside at once (a sender parses on each control
// connection's thread), their nodes take at most that budget, and a parse that would pass it is
// refused. Small texts (the control messages) fit the document's own 64 KiB and never meet the budget.
//
// The node bound and the budget are for texts from outside only: a peer's receiver messages, a
// source's metadata and control texts, discovery documents. The application's own texts (is_valid_xml
// before they are sent, application_xml_parse where the library reads them) keep the nesting rule
// alone, whatever their nodes, their nodes from the heap of the calling thread: a document a source
// sends is never refused for its size, nor for what strangers hold. A receiver reads only the
// system's own elements of a source's texts and hands the rest on unparsed, so the bound never keeps
// a source's text from a receiving application either; a text of the system's own of more than
// max_xml_nodes nodes, which no sender builds, is handed on unread. The other way, a source parses
// every text its receivers send: a receiver's send calls refuse a text that xml_refusal refuses, so
// that the application learns of it instead of the source dropping it.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <cstdint>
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
// text is valid and a null one is not. A text that nests deeper than max_xml_nesting is refused without
// running the parser; its nodes are not counted (the application's own texts are checked here).
bool is_valid_xml(const char* text);
bool is_valid_xml(const std::string& text);
// The text when it is valid as above, otherwise empty: what a frame's metadata text is sent as.
std::string valid_xml_or_empty(const char* text);

inline constexpr int max_xml_nesting = 256;
// The most nodes a text may make: its elements, attributes and texts together, a text being each run
// of character data between tags that is not only white space, and each CDATA section. Texts count
// also where a parse keeps none, so every check of a text agrees. Far above a real metadata text (few
// elements, however long their texts) or control message; a peer's list of sources takes 8 to 16 a
// source. Small enough that a stranger must keep several parses running at once to take all of
// xml_parser_budget().
inline constexpr uint64_t max_xml_nodes = 65536;

// What the fast parse of a NUL-terminated text builds before it ends or fails: the deepest level of
// elements (the root level is 1) and the nodes, found by walking the parse's own grammar without
// recursion or allocation. The walk stops when the nesting passes depth_limit (depth is then
// depth_limit + 1) or the nodes pass node_limit (nodes() is then above it).
struct xml_shape {
    int depth = 0;
    uint64_t elements = 0;
    uint64_t attributes = 0;
    uint64_t texts = 0;
    uint64_t nodes() const { return elements + attributes + texts; }
};
xml_shape xml_measure(const char* text, int depth_limit, uint64_t node_limit);
// The depth alone, as xml_measure gives it.
int xml_nesting_depth(const char* text, int limit);
// The reasons the guarded parses below give for a text their guards refuse, whatever its syntax: a
// peer that drops such a text can say which guard did.
inline constexpr const char* xml_refused_nesting = "nested too deeply";
inline constexpr const char* xml_refused_nodes = "too many nodes";
inline constexpr const char* xml_refused_parser_memory = "parser memory taken by other texts";
// Why a NUL-terminated text from outside may not be parsed: xml_refused_nesting past max_xml_nesting,
// xml_refused_nodes past max_xml_nodes; null when it may. What a receiver of this system may send
// upstream is what this lets through: the source's parse refuses the rest.
const char* xml_refusal(const char* text);
// One of those reasons, or xml_refused_parser_memory, with the guard's bound, for a log line ("nested
// more than 256 levels deep", "more than 65536 nodes (elements, attributes and texts)"); any other text
// as it is.
std::string xml_refusal_words(const char* reason);

// Pool memory of the parsed_xml documents beyond each one's own 64 KiB, in whole pages: shared by
// every parse of the process, 32 MiB unless changed.
payload_budget& xml_parser_budget();
inline constexpr uint64_t xml_parser_budget_default = uint64_t{32} << 20;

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
// leaves nothing in that thread's heap. The nodes of a text from outside beyond the document's own
// 64 KiB are pages of their own too, charged to xml_parser_budget() until the document is cleared (by
// the next parse, by document.clear() or by the record's end); nodes allocated from the document after
// its parse are charged alike, and a refusal reaches their caller as std::bad_alloc. After
// application_xml_parse they all come from the heap, uncharged. Reusable: each parse starts afresh.
struct parsed_xml {
    parsed_xml();
    std::shared_ptr<received_payload> text;
    rapidxml::xml_document<char> document;
};

// The one way to parse XML that came from outside. Copies `text` up to its first NUL into `out.text` and
// parses the copy in place (a text that holds a NUL is measured before it is copied, so a refused one
// never is) with rapidxml's default flags (entities translated, a UTF-8 byte-order mark
// skipped). False, with `out.document` empty and the reason in `error` when given, for a text refused
// by xml_refusal before the parser runs ("nested too deeply", "too many nodes"), one whose nodes would
// pass what is left of xml_parser_budget() ("parser memory taken by other texts"), and one that does
// not parse ("does not parse: ..."); no exception escapes. A null `text` is refused.
bool guarded_xml_parse(std::string_view text, parsed_xml& out, std::string* error = nullptr);
bool guarded_xml_parse(const char* text, parsed_xml& out, std::string* error = nullptr);
// A NUL-terminated text from outside checked where it lies, as is_valid_xml checks it (entities are
// not translated, texts make no nodes, the text is never written to), keeping the nodes in
// `out.document`: they point into `text`, which must outlive their use (`out.text` is emptied). The
// same refusals as guarded_xml_parse.
bool guarded_xml_check(const char* text, parsed_xml& out, std::string* error = nullptr);
// A text the application gave the library, parsed as guarded_xml_parse parses it but refused only for
// its nesting or its syntax: any number of nodes, from the heap, not charged to xml_parser_budget().
bool application_xml_parse(std::string_view text, parsed_xml& out, std::string* error = nullptr);
bool application_xml_parse(const char* text, parsed_xml& out, std::string* error = nullptr);
// An attribute value for a text the library builds, to be put between double quotes: '&', '<', '>'
// and '"' become entities, every other byte (the apostrophe too) stays. A value without '"' gives
// the same bytes as rapidxml's printer.
std::string xml_attribute_escape(std::string_view value);

}  // namespace Processing::ZAV::Plugins::Lib
