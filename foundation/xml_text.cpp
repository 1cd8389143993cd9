#include "foundation/xml_text.h"

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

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
// one whose contents follow its '>'.
bool walk_node(const unsigned char*& p, node_kind& kind) {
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

int xml_nesting_depth(const char* text, int limit) {
    if (text == nullptr) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
    int depth = 0;
    int deepest = 0;
    for (;;) {
        node_kind kind = node_kind::other;
        if (depth == 0) {
            while (is_space(*p)) ++p;
            if (*p != '<') return deepest;  // end of text, or text outside any element
            ++p;
            if (!walk_node(p, kind)) return deepest;
        } else {
            bool closing = false;
            if (!next_in_contents(p, closing, kind)) return deepest;
            if (closing) {
                --depth;
                continue;
            }
        }
        if (kind == node_kind::other) continue;
        deepest = std::max(deepest, depth + 1);
        if (deepest > limit) return limit + 1;
        if (kind == node_kind::open_element) ++depth;
    }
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

bool guarded_xml_parse(std::string_view text, parsed_xml& out, std::string* error) {
    out.document.clear();
    out.text.reset();
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    out.text = received_payload::from_text(text);
    if (out.text == nullptr) {
        if (error != nullptr) *error = "out of memory";
        return false;
    }
    char* copy = reinterpret_cast<char*>(out.text->data());
    if (xml_nesting_depth(copy, max_xml_nesting) > max_xml_nesting) {
        if (error != nullptr) *error = "nested too deeply";
        return false;
    }
    try {
        out.document.parse<0>(copy);
        return true;
    } catch (const std::exception& e) {
        out.document.clear();
        if (error != nullptr) *error = std::string("does not parse: ") + e.what();
        return false;
    }
}

bool guarded_xml_parse(const char* text, parsed_xml& out, std::string* error) {
    if (text == nullptr) {
        out.document.clear();
        out.text.reset();
        if (error != nullptr) *error = "no text";
        return false;
    }
    return guarded_xml_parse(std::string_view(text), out, error);
}

}  // namespace Processing::ZAV::Plugins::Lib
