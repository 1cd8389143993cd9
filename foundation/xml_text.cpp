#include "foundation/xml_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace Processing::ZAV::Plugins::Lib {

std::string xml_escape(const char* text) {
    if (text == nullptr) return {};
    const size_t length = std::strlen(text);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        switch (text[i]) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += text[i];
        }
    }
    return out;
}

std::string xml_escape(const std::string& text) { return xml_escape(text.c_str()); }

std::string xml_unescape(const char* text) {
    if (text == nullptr) return {};
    static constexpr struct {
        const char* name;
        size_t length;
        char c;
    } entities[] = {{"quot;", 5, '"'}, {"apos;", 5, '\''}, {"lt;", 3, '<'}, {"gt;", 3, '>'}, {"amp;", 4, '&'}};
    std::string out;
    out.reserve(std::strlen(text));
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '&') {
            bool matched = false;
            for (const auto& e : entities) {
                // strncmp stops at the terminator, so a text ending mid-entity is never over-read.
                if (std::strncmp(p + 1, e.name, e.length) == 0) {
                    out += e.c;
                    p += e.length;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        out += *p;
    }
    return out;
}

std::string xml_unescape(const std::string& text) { return xml_unescape(text.c_str()); }

namespace {

// The byte classes of the parser's own lookup tables.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_node_name(unsigned char c) { return !(c == 0 || is_space(c) || c == '/' || c == '>' || c == '?'); }
bool is_attribute_name(unsigned char c) {
    return !(c == 0 || is_space(c) || c == '/' || c == '<' || c == '>' || c == '=' || c == '?' || c == '!');
}

// Moves p past the terminator `end` (searched from p); false at the end of the text.
bool skip_past(const unsigned char*& p, const char* end) {
    const size_t n = std::strlen(end);
    for (;; ++p) {
        if (*p == 0) return false;
        if (std::strncmp(reinterpret_cast<const char*>(p), end, n) == 0) {
            p += n;
            return true;
        }
    }
}

enum class node_kind { other, empty_element, open_element };

// One node after its '<'. Returns false on a syntax error; `kind` tells an element ended by "/>" from
// one whose contents follow its '>'. A given `shape` counts the node's attributes, and a CDATA
// section as a text (the element itself is the caller's to count).
bool walk_node(const unsigned char*& p, node_kind& kind, xml_shape* shape = nullptr) {
    kind = node_kind::other;
    if (*p == '?') {
        ++p;
        return skip_past(p, "?>");  // declaration or processing instruction
    }
    if (*p == '!') {
        if (p[1] == '-' && p[2] == '-') {
            p += 3;
            return skip_past(p, "-->");
        }
        if (std::strncmp(reinterpret_cast<const char*>(p + 1), "[CDATA[", 7) == 0) {
            p += 8;
            if (shape != nullptr) ++shape->texts;
            return skip_past(p, "]]>");
        }
        if (std::strncmp(reinterpret_cast<const char*>(p + 1), "DOCTYPE", 7) == 0 && is_space(p[8])) {
            p += 9;
            while (*p != '>') {
                if (*p == 0) return false;
                if (*p == '[') {
                    ++p;
                    int depth = 1;
                    while (depth > 0) {
                        if (*p == '[') ++depth;
                        if (*p == ']') --depth;
                        if (*p == 0) return false;
                        ++p;
                    }
                } else {
                    ++p;
                }
            }
            ++p;
            return true;
        }
        ++p;
        while (*p != '>') {
            if (*p == 0) return false;
            ++p;
        }
        ++p;
        return true;
    }
    // Element: name, attributes, then '>' or "/>".
    const unsigned char* name = p;
    while (is_node_name(*p)) ++p;
    if (p == name) return false;
    while (is_space(*p)) ++p;
    while (is_attribute_name(*p)) {
        if (shape != nullptr) ++shape->attributes;
        ++p;
        while (is_attribute_name(*p)) ++p;
        while (is_space(*p)) ++p;
        if (*p != '=') return false;
        ++p;
        while (is_space(*p)) ++p;
        const unsigned char quote = *p;
        if (quote != '\'' && quote != '"') return false;
        ++p;
        while (*p != quote && *p != 0) ++p;
        if (*p != quote) return false;
        ++p;
        while (is_space(*p)) ++p;
    }
    if (*p == '>') {
        ++p;
        kind = node_kind::open_element;
        return true;
    }
    if (*p == '/' && p[1] == '>') {
        p += 2;
        kind = node_kind::empty_element;
        return true;
    }
    return false;
}

// In an element's contents: moves p over character data to the next '<'; false at the text's end.
bool to_next_tag(const unsigned char*& p) {
    while (*p != '<' && *p != 0) ++p;
    return *p != 0;
}

// At "</": moves p past the closing tag, whose name is not compared; false when it is malformed.
bool skip_closing_tag(const unsigned char*& p) {
    p += 2;
    while (is_node_name(*p)) ++p;
    while (is_space(*p)) ++p;
    if (*p != '>') return false;
    ++p;
    return true;
}

// The next tag of an element's contents, after the character data before it: true with `closing` set
// for the element's closing tag, or with `kind` the node that began there; false at a syntax error or
// the text's end.
bool next_in_contents(const unsigned char*& p, bool& closing, node_kind& kind) {
    if (!to_next_tag(p)) return false;
    closing = p[1] == '/';
    if (closing) return skip_closing_tag(p);
    ++p;
    return walk_node(p, kind);
}

// Moves p from an open element's contents to just past its closing tag; false at a syntax error or
// the text's end.
bool skip_contents(const unsigned char*& p) {
    for (int depth = 1; depth > 0;) {
        bool closing = false;
        node_kind kind = node_kind::other;
        if (!next_in_contents(p, closing, kind)) return false;
        depth += closing ? -1 : kind == node_kind::open_element ? 1 : 0;
    }
    return true;
}

}  // namespace

bool xml_for_each_child(char* contents, bool top_level, const std::function<bool(const xml_child&)>& each) {
    if (contents == nullptr) return true;
    auto* p = reinterpret_cast<const unsigned char*>(contents);
    for (;;) {
        if (top_level) {
            while (is_space(*p)) ++p;
            if (*p == 0) return true;
            if (*p != '<') return false;
        } else {
            if (!to_next_tag(p)) return false;
            if (p[1] == '/') return skip_closing_tag(p);  // the parent's
        }
        const unsigned char* begin = p++;
        const unsigned char* name = p;
        node_kind kind = node_kind::other;
        if (!walk_node(p, kind)) return false;
        if (kind == node_kind::other) continue;
        size_t name_size = 0;
        while (is_node_name(name[name_size])) ++name_size;
        const unsigned char* child_contents = kind == node_kind::open_element ? p : nullptr;
        if (child_contents != nullptr && !skip_contents(p)) return false;
        const auto at = [&](const unsigned char* q) {
            return contents + (q - reinterpret_cast<unsigned char*>(contents));
        };
        const xml_child child{std::string_view(reinterpret_cast<const char*>(name), name_size), at(begin), at(p),
                              child_contents != nullptr ? at(child_contents) : nullptr};
        if (!each(child)) return true;
    }
}

xml_shape xml_measure(const char* text, int depth_limit, uint64_t node_limit) {
    xml_shape shape;
    if (text == nullptr) return shape;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
    int depth = 0;
    for (;;) {
        if (shape.nodes() > node_limit) return shape;
        if (depth == 0) {
            while (is_space(*p)) ++p;
            if (*p != '<') return shape;  // end of text, or text outside any element
            ++p;
        } else {
            // Element contents: white space, then character data up to the next '<', which is a text
            // unless the white space reached the '<'.
            while (is_space(*p)) ++p;
            if (*p != '<') {
                if (*p == 0) return shape;
                ++shape.texts;
                if (!to_next_tag(p)) return shape;
                continue;  // checked against the limit before the '<' is read
            }
            if (p[1] == '/') {
                if (!skip_closing_tag(p)) return shape;
                --depth;
                continue;
            }
            ++p;
        }
        node_kind kind = node_kind::other;
        if (!walk_node(p, kind, &shape)) return shape;
        if (kind == node_kind::other) continue;
        ++shape.elements;
        shape.depth = std::max(shape.depth, depth + 1);
        if (shape.depth > depth_limit) {
            shape.depth = depth_limit + 1;
            return shape;
        }
        if (kind == node_kind::open_element) ++depth;
    }
}

int xml_nesting_depth(const char* text, int limit) { return xml_measure(text, limit, UINT64_MAX).depth; }

const char* xml_refusal(const char* text) {
    const xml_shape shape = xml_measure(text, max_xml_nesting, max_xml_nodes);
    if (shape.depth > max_xml_nesting) return xml_refused_nesting;
    if (shape.nodes() > max_xml_nodes) return xml_refused_nodes;
    return nullptr;
}

std::string xml_refusal_words(const char* reason) {
    if (reason == nullptr) return {};
    if (std::strcmp(reason, xml_refused_nesting) == 0)
        return "nested more than " + std::to_string(max_xml_nesting) + " levels deep";
    if (std::strcmp(reason, xml_refused_nodes) == 0)
        return "more than " + std::to_string(max_xml_nodes) + " nodes (elements, attributes and texts)";
    if (std::strcmp(reason, xml_refused_parser_memory) == 0)
        return "the " + std::to_string(xml_parser_budget().limit()) +
               " bytes of parser memory for receivers' texts were taken by other texts";
    return reason;
}

bool is_valid_xml(const char* text) {
    if (text == nullptr) return false;
    if (xml_nesting_depth(text, max_xml_nesting) > max_xml_nesting) return false;
    try {
        rapidxml::xml_document<char> doc;
        // Non-destructive: the parser never writes to the text.
        doc.parse<rapidxml::parse_non_destructive | rapidxml::parse_no_data_nodes>(const_cast<char*>(text));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool is_valid_xml(const std::string& text) { return is_valid_xml(text.c_str()); }

std::string valid_xml_or_empty(const char* text) { return is_valid_xml(text) ? std::string(text) : std::string(); }

std::string xml_attribute_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// Thrown by a parsed_xml document's pool when the budget refuses a block; rapidxml lets it pass. A
// bad_alloc to whoever allocates nodes from the document after its parse.
struct pool_refused : std::bad_alloc {};

// Each block of a parsed_xml document's pool is a mapping of its own that starts with its length.
constexpr size_t pool_block_header = 16;

uint64_t pool_mapping_length(size_t size) {
    static const uint64_t page = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<uint64_t>(n) : uint64_t{4096};
    }();
    return (size + pool_block_header + page - 1) / page * page;
}

void* map_pool_block(size_t size) {
    const uint64_t length = pool_mapping_length(size);
    if (!xml_parser_budget().take(length)) throw pool_refused{};
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        xml_parser_budget().give(length);
        throw std::bad_alloc();
    }
    std::memcpy(mapping, &length, sizeof length);
    return static_cast<char*>(mapping) + pool_block_header;
}

void unmap_pool_block(void* block) {
    char* mapping = static_cast<char*>(block) - pool_block_header;
    uint64_t length = 0;
    std::memcpy(&length, mapping, sizeof length);
    ::munmap(mapping, length);
    xml_parser_budget().give(length);
}

// Where a parsed text came from: outside (bounded in nodes, its pages charged to xml_parser_budget())
// or the application (bounded in nesting only, its nodes from the heap).
enum class xml_origin { outside, application };

const char* refusal_for(const char* text, xml_origin origin) {
    if (origin == xml_origin::outside) return xml_refusal(text);
    return xml_nesting_depth(text, max_xml_nesting) > max_xml_nesting ? xml_refused_nesting : nullptr;
}

// Empties `out` and gives its document the pool that suits the text's origin.
void start_afresh(parsed_xml& out, xml_origin origin) {
    out.document.clear();
    out.text.reset();
    if (origin == xml_origin::outside)
        out.document.set_allocator(&map_pool_block, &unmap_pool_block);
    else
        out.document.set_allocator(nullptr, nullptr);  // rapidxml's own: the heap
}

// Parses `text` into `out.document` when its origin's refusal lets it (or, `measured`, has let it
// already); false, with both emptied and the reason given, otherwise.
template <int Flags>
bool parse_allowed(char* text, parsed_xml& out, std::string* error, xml_origin origin, bool measured) {
    std::string why;
    if (const char* refusal = measured ? nullptr : refusal_for(text, origin)) {
        why = refusal;
    } else {
        try {
            out.document.parse<Flags>(text);
            return true;
        } catch (const pool_refused&) {
            why = xml_refused_parser_memory;
        } catch (const std::bad_alloc&) {
            why = "out of memory";
        } catch (const std::exception& e) {
            why = std::string("does not parse: ") + e.what();
        }
    }
    out.document.clear();
    out.text.reset();
    if (error != nullptr) *error = std::move(why);
    return false;
}

bool parse_copy(std::string_view text, parsed_xml& out, std::string* error, xml_origin origin) {
    start_afresh(out, origin);
    const size_t end = text.find('\0');
    // A text that ends in a NUL is measured where it lies: a refused one is never copied.
    if (end != std::string_view::npos) {
        if (const char* refusal = refusal_for(text.data(), origin)) {
            if (error != nullptr) *error = refusal;
            return false;
        }
        text = text.substr(0, end);
    }
    out.text = received_payload::from_text(text);
    if (out.text == nullptr) {
        if (error != nullptr) *error = "out of memory";
        return false;
    }
    return parse_allowed<0>(reinterpret_cast<char*>(out.text->data()), out, error, origin,
                            end != std::string_view::npos);
}

bool parse_copy(const char* text, parsed_xml& out, std::string* error, xml_origin origin) {
    if (text == nullptr) {
        start_afresh(out, origin);
        if (error != nullptr) *error = "no text";
        return false;
    }
    return parse_copy(std::string_view(text, std::strlen(text) + 1), out, error, origin);  // with its NUL
}

}  // namespace

payload_budget& xml_parser_budget() {
    // Never destroyed: documents may end during the process's exit.
    static payload_budget* const budget = new payload_budget(xml_parser_budget_default);
    return *budget;
}

parsed_xml::parsed_xml() { document.set_allocator(&map_pool_block, &unmap_pool_block); }

bool guarded_xml_parse(std::string_view text, parsed_xml& out, std::string* error) {
    return parse_copy(text, out, error, xml_origin::outside);
}

bool guarded_xml_parse(const char* text, parsed_xml& out, std::string* error) {
    return parse_copy(text, out, error, xml_origin::outside);
}

bool guarded_xml_check(const char* text, parsed_xml& out, std::string* error) {
    start_afresh(out, xml_origin::outside);
    if (text == nullptr) {
        if (error != nullptr) *error = "no text";
        return false;
    }
    // Non-destructive: the caller's text is never written to.
    return parse_allowed<rapidxml::parse_non_destructive | rapidxml::parse_no_data_nodes>(
        const_cast<char*>(text), out, error, xml_origin::outside, false);
}

bool application_xml_parse(std::string_view text, parsed_xml& out, std::string* error) {
    return parse_copy(text, out, error, xml_origin::application);
}

bool application_xml_parse(const char* text, parsed_xml& out, std::string* error) {
    return parse_copy(text, out, error, xml_origin::application);
}

}  // namespace Processing::ZAV::Plugins::Lib
