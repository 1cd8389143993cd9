/*
 * Validates and splits URI text into scheme, user info, host with its kind, port, path, query
 * pairs and fragment, and assembles components back into escaped text. A 256-entry table gives
 * each byte a class bit; masks of these bits both validate parsed parts and decide which bytes
 * escaping leaves alone. parser keeps text and components side by side with two flags: parsed_
 * marks components that reflect the text, text_current_ marks text that reflects the components.
 * Accessors parse on first use and store a parse failure in error_ rather than throwing; setters
 * validate their argument, change one component and mark the text stale until build reassembles
 * it.
 */
#include "foundation/url_parser.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <ostream>

namespace Processing::ZAV::Plugins::Lib::URL {

namespace {

// Bytes left out keep class 0, so they fail every mask check and escaping always writes them as
// %XX.
constexpr std::array<uint8_t, 256> make_class_table() {
    std::array<uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = class_plain;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = class_plain;
    for (int c = '0'; c <= '9'; ++c) t[c] = class_plain;
    // Unreserved and sub-delimiter characters all count as plain, so one class_plain bit accepts
    // them together.
    for (char c : std::string_view("-._~!$&'()*+,;=")) t[static_cast<unsigned char>(c)] = class_plain;
    t['@'] = class_at;
    t[':'] = class_colon;
    t['/'] = class_slash;
    t['?'] = class_question;
    t['%'] = class_percent;
    return t;
}

constexpr std::array<uint8_t, 256> class_table = make_class_table();

using parse_error = parser::parse_error;
using build_error = parser::build_error;

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A character screen only; the structure of an address is checked by is_ipv6_address.
bool is_ip_literal_char(char c) { return is_digit(c) || c == '.' || c == ':' || is_hex_letter(c); }

// Hex groups of one side of an IPv6 address (no "::" inside). An IPv4 address may end the last side.
bool read_ipv6_groups(std::string_view text, bool allow_ipv4, int& groups, bool& ipv4_tail) {
    groups = 0;
    ipv4_tail = false;
    if (text.empty()) return true;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        const std::string_view part =
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (colon == std::string_view::npos && allow_ipv4 && part.find('.') != std::string_view::npos) {
            if (!is_ipv4_address(part)) return false;
            groups += 2;
            ipv4_tail = true;
            return true;
        }
        // An empty part comes from doubled or trailing colons inside one side, which is invalid
        // here.
        if (part.empty() || part.size() > 4) return false;
        for (char c : part) {
            if (!is_hex_digit(c)) return false;
        }
        ++groups;
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

// Kept bytes are copied; every other byte becomes '%' and two upper-case hex digits, so a space
// becomes "%20".
void append_escaped(std::string& out, std::string_view text, uint8_t keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : text) {
        if (has_class(c, keep)) {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
}

// Space becomes '+' and the characters the query reader splits on are escaped, so each key and
// value reads back as one entry; '=' stays literal in a value because the reader splits only at
// the first '=' of an entry.
void append_query_part(std::string& out, std::string_view text, bool is_value) {
    constexpr uint8_t keep = class_plain | class_at | class_colon | class_slash | class_question;
    for (char c : text) {
        switch (c) {
            case ' ': out += '+'; break;
            case '+': out += "%2B"; break;
            case '&': out += "%26"; break;
            case ';': out += "%3B"; break;
            case '=':
                if (is_value) {
                    out += '=';
                } else {
                    out += "%3D";
                }
                break;
            default: append_escaped(out, std::string_view(&c, 1), keep);
        }
    }
}

// Only http and https have a default port here; any other scheme keeps an explicit port.
const char* default_port(const std::string& scheme) {
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    return nullptr;
}

bool is_default_port(const std::string& scheme, const std::string& port) {
    const char* d = default_port(scheme);
    return d != nullptr && port == d;
}

}  // namespace

bool is_hex_letter(char c) { return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex_digit(char c) { return is_digit(c) || is_hex_letter(c); }

// 255 marks a non-hex character; decode tests for it.
uint8_t hex_value(char c) {
    if (is_digit(c)) return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 255;
}

uint8_t char_class(char c) { return class_table[static_cast<unsigned char>(c)]; }
bool has_class(char c, uint8_t mask) { return (char_class(c) & mask) != 0; }

bool all_have_class(std::string_view text, uint8_t mask) {
    for (char c : text) {
        if (!has_class(c, mask)) return false;
    }
    return true;
}

bool is_ipv4_text(std::string_view text, bool length_rule) {
    if (length_rule && (text.size() < 7 || text.size() > 254)) return false;
    for (char c : text) {
        if (!is_digit(c) && c != '.') return false;
    }
    return true;
}

bool is_ipv6_text(std::string_view text, bool length_rule) {
    if (length_rule && (text.size() < 2 || text.size() > 254)) return false;
    for (char c : text) {
        if (!is_ip_literal_char(c)) return false;
    }
    return true;
}

// Consumes digits from the front of text. A leading '0' is read alone as zero, so "012" leaves
// "12" behind and the caller's next check fails. Reading stops with false as soon as the value
// exceeds maximum, so the 64-bit sum never overflows.
bool parse_decimal(std::string_view& text, uint32_t maximum, uint32_t& value) {
    if (text.empty() || !is_digit(text[0])) return false;
    if (text[0] == '0') {
        value = 0;
        text.remove_prefix(1);
        return true;
    }
    uint64_t v = 0;
    size_t i = 0;
    while (i < text.size() && is_digit(text[i])) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > maximum) return false;
        ++i;
    }
    value = static_cast<uint32_t>(v);
    text.remove_prefix(i);
    return true;
}

bool is_ipv4_address(std::string_view text) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (text.empty() || text[0] != '.') return false;
            text.remove_prefix(1);
        }
        uint32_t v = 0;
        if (!parse_decimal(text, 255, v)) return false;
    }
    return text.empty();
}

bool is_ipv6_address(std::string_view text, bool length_rule) {
    if (length_rule && (text.size() < 2 || text.size() > 39)) return false;
    // Checked even without the length rule, as no valid address is shorter than "::".
    if (text.size() < 2) return false;
    const size_t gap = text.find("::");
    // Without "::" there must be exactly eight groups, an IPv4 tail counting two.
    if (gap == std::string_view::npos) {
        int groups = 0;
        bool tail = false;
        return read_ipv6_groups(text, true, groups, tail) && groups == 8;
    }
    // A second "::" would leave the size of each gap undetermined.
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    const std::string_view left = text.substr(0, gap);
    const std::string_view right = text.substr(gap + 2);
    // A single ':' next to the gap (":::" or a leading/trailing colon) leaves an empty group.
    if (!right.empty() && right[0] == ':') return false;
    int left_groups = 0;
    int right_groups = 0;
    bool tail = false;
    // Only the right side may end in IPv4, and the gap stands for at least one group, so the sides
    // hold at most seven: "1::2" has two.
    if (!read_ipv6_groups(left, false, left_groups, tail)) return false;
    if (!read_ipv6_groups(right, true, right_groups, tail)) return false;
    return left_groups + right_groups <= 7;
}

bool is_reg_name(std::string_view text) { return all_have_class(text, class_plain); }

bool is_scheme(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Decimal 0 to 65535 using the whole text; a leading zero is allowed only as "0" itself.
bool is_port(std::string_view text) {
    uint32_t v = 0;
    return parse_decimal(text, 65535, v) && text.empty();
}

void to_lower(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

std::string lower_copy(std::string_view text) {
    std::string out(text);
    to_lower(out);
    return out;
}

std::string host_copy(std::string_view host, bool keep_case) {
    return keep_case ? std::string(host) : lower_copy(host);
}

namespace {

// A '%' needs two hex digits after it, otherwise parse_error is thrown: "%4" and "%zz" fail, "%41"
// gives 'A'. '+' becomes a space only for query text.
std::string decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) throw parse_error("Invalid percent encoding");
            const uint8_t hi = hex_value(text[i + 1]);
            const uint8_t lo = hex_value(text[i + 2]);
            if (hi == 255 || lo == 255) throw parse_error("Invalid percent encoding");
            out += static_cast<char>((hi << 4) | lo);
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode(text, false); }
std::string query_decode(std::string_view text) { return decode(text, true); }

// Empty and "." segments are dropped and ".." removes the previous kept segment, never climbing
// above the start. The last segment is kept even when empty or ".", so a trailing slash survives.
// Example: "/a/./b/../c/" keeps a, c and an empty segment, giving "/a/c/"; "/.." gives "/".
std::string normalize_path(std::string_view path) {
    if (path.empty()) return {};
    std::vector<std::string_view> kept;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
        if (!last) {
            if (segment == "..") {
                if (!kept.empty()) kept.pop_back();
            } else if (!segment.empty() && segment != ".") {
                kept.push_back(segment);
            }
            start = slash + 1;
            continue;
        }
        if (segment == ".") {
            kept.emplace_back();
        } else if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else {
            kept.push_back(segment);
        }
        break;
    }
    // The leading slash is restored from the input because the loop drops the empty first segment.
    std::string out = path[0] == '/' ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    return out;
}

// Expands the address to its groups, then writes them in lower-case hex without leading zeros,
// replacing the longest zero run of two or more with "::". Example: "ABCD:0:0:1:0:0:0:1" has zero
// runs of two and three, so it becomes "abcd:0:0:1::1"; "0:0:0:0:0:0:0:1" becomes "::1".
std::string ipv6_canonical(std::string_view text) {
    if (!is_ipv6_text(text, true) || !is_ipv6_address(text, false)) {
        throw parse_error("IPv6 [" + std::string(text) + "] is invalid");
    }
    if (text == "::") return "::";
    // Set a trailing IPv4 address aside as written.
    std::string_view ipv4_part;
    std::string_view hex_part = text;
    const size_t last_colon = text.rfind(':');
    if (text.find('.', last_colon) != std::string_view::npos) {
        ipv4_part = text.substr(last_colon + 1);
        hex_part = text.substr(0, last_colon + 1);
        // Keep a "::" that ends right before the IPv4 part; drop the lone separator otherwise.
        if (hex_part.size() < 2 || hex_part.substr(hex_part.size() - 2) != "::") hex_part.remove_suffix(1);
    }
    const size_t wanted = ipv4_part.empty() ? 8 : 6;
    // The text was validated above, so every character here is a hex digit or a colon and no group
    // exceeds four digits.
    const auto read_side = [](std::string_view side, std::vector<uint16_t>& groups) {
        size_t start = 0;
        while (start < side.size()) {
            size_t colon = side.find(':', start);
            if (colon == std::string_view::npos) colon = side.size();
            uint32_t v = 0;
            for (char c : side.substr(start, colon - start)) v = v * 16 + hex_value(c);
            groups.push_back(static_cast<uint16_t>(v));
            start = colon + 1;
        }
    };
    std::vector<uint16_t> groups;
    if (const size_t gap = hex_part.find("::"); gap != std::string_view::npos) {
        std::vector<uint16_t> right;
        read_side(hex_part.substr(0, gap), groups);
        read_side(hex_part.substr(gap + 2), right);
        // Zeros fill the gap up to the wanted count: "1::2" reads [1] and [2] and becomes 1, six
        // zeros, 2.
        groups.resize(wanted - right.size(), 0);
        groups.insert(groups.end(), right.begin(), right.end());
    } else {
        read_side(hex_part, groups);
    }
    // Longest run of two or more zero groups (the first of equal runs) becomes "::".
    size_t best_start = 0;
    size_t best_length = 0;
    for (size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < groups.size() && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    // A single zero group stays written as "0".
    if (best_length < 2) best_length = 0;
    std::vector<std::string> left_parts;
    std::vector<std::string> right_parts;
    char buf[8];
    for (size_t i = 0; i < groups.size(); ++i) {
        if (best_length > 0 && i >= best_start && i < best_start + best_length) continue;
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(groups[i]));
        (best_length > 0 && i >= best_start + best_length ? right_parts : left_parts).emplace_back(buf);
    }
    if (!ipv4_part.empty()) (best_length > 0 ? right_parts : left_parts).emplace_back(ipv4_part);
    const auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out += ':';
            out += parts[i];
        }
        return out;
    };
    if (best_length == 0) return join(left_parts);
    return join(left_parts) + "::" + join(right_parts);
}

// ---------------------------------------------------------------------------------------------------

parser::parser(std::string text) : text_(std::move(text)) {}

parser::parser(const parser& other) { assign(other); }
parser::parser(parser&& other) noexcept { assign(std::move(other)); }

parser& parser::operator=(const parser& other) {
    if (this != &other) assign(other);
    return *this;
}

parser& parser::operator=(parser&& other) noexcept {
    if (this != &other) assign(std::move(other));
    return *this;
}

// Components are copied only when parsed and the text only when it is unparsed or current, so the
// target gets what it needs to rebuild the rest.
void parser::assign(const parser& other) {
    parsed_ = other.parsed_;
    text_current_ = other.text_current_;
    if (parsed_) c_ = other.c_;
    if (!parsed_ || text_current_) text_ = other.text_;
}

void parser::assign(parser&& other) {
    parsed_ = other.parsed_;
    text_current_ = other.text_current_;
    if (parsed_) {
        c_ = std::move(other.c_);
        // The moved-from query is emptied explicitly instead of being left in the unspecified
        // moved-from state.
        other.c_.query.clear();
    }
    if (!parsed_ || text_current_) text_ = std::move(other.text_);
}

// Empty text and default components agree, so both flags are set.
void parser::clear() {
    text_.clear();
    c_ = components{};
    parsed_ = 1;
    text_current_ = 1;
}

parser::components parser::parse_text() const {
    const std::string& text = text_;
    // Parsing runs in order scheme, authority, path, query, fragment; each part is validated as
    // raw text before it is decoded.
    if (text.size() > max_text) throw parse_error("URI is longer than 8000 characters");
    components out;
    std::string_view rest(text);

    // Scheme: the text before a ':' that comes ahead of every '/', '?' and '#'.
    const size_t first_delimiter = rest.find_first_of(":/?#");
    // A ':' counts as the scheme separator only ahead of every '/', '?' and '#', so "a/b:c" is a
    // path while "mailto:x" has scheme "mailto".
    if (first_delimiter != std::string_view::npos && rest[first_delimiter] == ':') {
        const std::string_view scheme = rest.substr(0, first_delimiter);
        if (!is_scheme(scheme)) throw parse_error("Scheme in " + quoted(text) + " is invalid");
        out.scheme = lower_copy(scheme);
        rest.remove_prefix(first_delimiter + 1);
        // Nothing after the scheme: only the scheme is set.
        if (rest.empty()) return out;
    }

    std::string_view user_info;
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    // An authority exists only after "//"; it runs to the next '/', '?' or '#'.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(authority.size());

        // User info ends at the first '@' of the authority.
        if (const size_t at = authority.find('@'); at != std::string_view::npos) {
            user_info = authority.substr(0, at);
            if (!all_have_class(user_info, user_info_chars))
                throw parse_error("User info in " + quoted(text) + " is invalid");
            authority.remove_prefix(at + 1);
        }
        out.host_kind = reg_name;
        if (!authority.empty() && authority[0] == '[') {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) throw parse_error("Missing ] in " + quoted(text));
            const std::string_view literal = authority.substr(1, close - 1);
            // For IPvFuture the version digit itself becomes host_kind and only the text after the
            // '.' is kept as host; assemble writes it back as "[v", the hex version, '.', the host
            // and ']'.
            if (!literal.empty() && literal[0] == 'v') {
                // IPvFuture: one hex digit, '.', then IPvFuture characters. Versions 0, 4 and 6 would
                // read back as a name, an IPv4 or an IPv6 host, so they are refused.
                const bool ok = literal.size() >= 3 && is_hex_digit(literal[1]) && literal[2] == '.' &&
                                all_have_class(literal.substr(3), ipvfuture_chars);
                const uint8_t version = ok ? hex_value(literal[1]) : 0;
                if (!ok || version == 0 || version == 4 || version == 6) {
                    throw parse_error("Host address in " + quoted(text) + " is invalid");
                }
                host = literal.substr(3);
                out.host_kind = static_cast<int8_t>(version);
            } else {
                // Only the characters are checked here; ipv6_canonical further down rejects a
                // malformed address.
                if (!is_ipv6_text(literal, true)) throw parse_error("Host address in " + quoted(text) + " is invalid");
                host = literal;
                out.host_kind = ipv6;
            }
            const std::string_view after = authority.substr(close + 1);
            // A port follows ']' only after a ':'.
            if (!after.empty() && after[0] == ':') {
                port = after.substr(1);
                has_port = true;
            }
        } else if (!authority.empty()) {
            const size_t colon = authority.find(':');
            host = authority.substr(0, colon);
            // A host of digits and dots at least seven long is classed as IPv4; any other host
            // must consist of plain characters.
            if (is_ipv4_text(host, true)) {
                out.host_kind = ipv4;
            } else if (!is_reg_name(host)) {
                throw parse_error("Host address in " + quoted(text) + " is invalid");
            }
            if (colon != std::string_view::npos) {
                port = authority.substr(colon + 1);
                has_port = true;
            }
        }
        // The port text is checked once for both the bracketed and the plain host form.
        if (has_port && !is_port(port))
            throw parse_error("Port " + quoted(port) + " in " + quoted(text) + " is invalid");
    }

    const size_t path_end = rest.find_first_of("?#");
    const std::string_view path = rest.substr(0, path_end);
    if (!all_have_class(path, path_chars))
        throw parse_error("Path " + quoted(path) + " in " + quoted(text) + " is invalid");
    rest.remove_prefix(path.size());

    std::string_view query;
    std::string_view fragment;
    if (!rest.empty() && rest[0] == '?') {
        const size_t hash = rest.find('#');
        // The query runs from after '?' to the first '#'; its entries are split and checked
        // further down.
        query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
        rest.remove_prefix(1 + query.size());
    }
    if (!rest.empty() && rest[0] == '#') {
        fragment = rest.substr(1);
        if (!all_have_class(fragment, query_chars)) {
            throw parse_error("Fragment " + quoted(fragment) + " in " + quoted(text) + " is invalid");
        }
    }

    out.user_info = percent_decode(user_info);
    out.fragment = percent_decode(fragment);
    out.host = percent_decode(host);
    // Reg-name hosts are lower-cased unless keep_host_case_ is set; IPv6 hosts are rewritten in
    // canonical form, which throws on a malformed address.
    if (out.host_kind == reg_name) out.host = host_copy(out.host, keep_host_case_ != 0);
    if (out.host_kind == ipv6) out.host = ipv6_canonical(out.host);
    out.port = std::string(port);
    // The path is decoded first and then normalized, so "%2E%2E" acts like "..".
    out.path = normalize_path(percent_decode(path));

    // Entries are split at '&' or ';', a key ends at the first '=', and a missing value reads as
    // empty: "a=1&b;c=" gives (a,1), (b,) and (c,). A separator at the very end adds one empty
    // entry.
    while (!query.empty()) {
        const size_t key_end = query.find_first_of("=;&");
        const std::string_view key = query.substr(0, key_end);
        if (!key.empty() && !all_have_class(key, query_chars)) {
            throw parse_error("Query key " + quoted(key) + " in " + quoted(text) + " is invalid");
        }
        query.remove_prefix(key.size());
        std::string_view value;
        if (!query.empty() && query[0] == '=') {
            query.remove_prefix(1);
            value = query.substr(0, query.find_first_of(";&"));
            if (!all_have_class(value, query_chars)) {
                throw parse_error("Query value " + quoted(value) + " in " + quoted(text) + " is invalid");
            }
            query.remove_prefix(value.size());
        }
        out.query.emplace_back(query_decode(key), query_decode(value));
        if (!query.empty()) {
            query.remove_prefix(1);  // the separator
            if (query.empty()) out.query.emplace_back();
        }
    }
    return out;
}

void parser::parse() {
    if (text_.empty()) {
        clear();
        return;
    }
    // Parsed into a local first, so a throw leaves the components and both flags as they were.
    components parsed = parse_text();
    c_ = std::move(parsed);
    parsed_ = 1;
    text_current_ = 0;
}

// On failure the message goes to error_ and parsed_ stays 0, so the next accessor tries again; on
// success or when already parsed error_ is cleared.
void parser::parse_on_demand() {
    if (!parsed_) {
        try {
            parse();
        } catch (const parse_error& e) {
            error_ = e.what();
            return;
        }
    }
    error_.clear();
}

// Throws build_error on components that could not read back: user info or port without a host, a
// ':' in the first segment of a hostless path, a path not starting with '/' under a host, or a
// query entry without a key.
std::string parser::assemble() {
    std::string out;
    if (!c_.scheme.empty()) {
        out += c_.scheme;
        out += ':';
    }
    if (c_.host.empty()) {
        if (!c_.user_info.empty()) throw build_error("User info defined, but host is empty");
        if (!c_.port.empty()) throw build_error("Port defined, but host is empty");
        const size_t slash = c_.path.find('/');
        // Such a segment would read back as a scheme, since parse_text takes the text before a
        // leading ':' as one.
        if (c_.path.substr(0, slash).find(':') != std::string::npos) {
            throw build_error("The first segment of the relative path can't contain ':'");
        }
        append_escaped(out, c_.path, class_plain | class_at | class_colon | class_slash);
    } else {
        out += "//";
        if (!c_.user_info.empty()) {
            append_escaped(out, c_.user_info, class_plain | class_colon);
            out += '@';
        }
        if (c_.host_kind == reg_name || c_.host_kind == ipv4 || c_.host_kind == no_authority) {
            out += c_.host;
        } else if (c_.host_kind == ipv6) {
            out += '[' + c_.host + ']';
        } else {
            // The IPvFuture version is written as lower-case hex, one digit for versions up to 15.
            char version[8];
            std::snprintf(version, sizeof version, "%x", static_cast<unsigned>(static_cast<uint8_t>(c_.host_kind)));
            out += "[v";
            out += version;
            out += '.' + c_.host + ']';
        }
        // A port equal to the scheme's default is left out: "http" with port "80" writes no port.
        if (!c_.port.empty() && !is_default_port(c_.scheme, c_.port)) out += ':' + c_.port;
        if (!c_.path.empty()) {
            if (c_.path[0] != '/') throw build_error("Path must start with '/' when host is not empty");
            append_escaped(out, c_.path, class_plain | class_at | class_colon | class_slash);
        }
    }
    if (!c_.query.empty()) {
        out += '?';
        for (size_t i = 0; i < c_.query.size(); ++i) {
            const query_pair& q = c_.query[i];
            if (q.first.empty())
                throw build_error(i == 0 ? "First query entry has no key" : "A query entry has no key");
            if (i > 0) out += '&';
            append_query_part(out, q.first, false);
            if (!q.second.empty()) {
                out += '=';
                append_query_part(out, q.second, true);
            }
        }
    }
    if (!c_.fragment.empty()) {
        out += '#';
        append_escaped(out, c_.fragment, class_plain | class_at | class_colon | class_slash | class_question);
    }
    return out;
}

// A parse failure only sets error_; a build failure leaves the text empty rather than throwing.
const std::string& parser::build() {
    parse_on_demand();
    try {
        text_ = assemble();
    } catch (const build_error&) {
        text_.clear();
    }
    text_current_ = 0;
    return text_;
}

const std::string& parser::scheme() {
    parse_on_demand();
    return c_.scheme;
}

const std::string& parser::user_info() {
    parse_on_demand();
    return c_.user_info;
}

const std::string& parser::host() {
    parse_on_demand();
    return c_.host;
}

int8_t parser::host_kind() {
    parse_on_demand();
    return c_.host_kind;
}

const std::string& parser::port() {
    parse_on_demand();
    return c_.port;
}

const std::string& parser::path() {
    parse_on_demand();
    return c_.path;
}

const std::string& parser::fragment() {
    parse_on_demand();
    return c_.fragment;
}

const parser::query_list& parser::query() {
    parse_on_demand();
    return c_.query;
}

// The caller may change the list through the returned reference, so the text is marked stale in
// advance.
parser::query_list& parser::query_for_update() {
    parse_on_demand();
    text_current_ = 0;
    return c_.query;
}

const parser::query_pair& parser::query_at(size_t index) {
    parse_on_demand();
    if (index >= c_.query.size()) throw std::out_of_range("Invalid parser query index (" + std::to_string(index) + ")");
    return c_.query[index];
}

// Marked stale in advance, as with query_for_update.
parser::query_pair& parser::query_at_for_update(size_t index) {
    parse_on_demand();
    if (index >= c_.query.size()) throw std::out_of_range("Invalid parser query index (" + std::to_string(index) + ")");
    text_current_ = 0;
    return c_.query[index];
}

// The argument is checked before parsing; a port equal to the new scheme's default is dropped, so
// changing to "https" with port "443" leaves no port.
void parser::set_scheme(const std::string& scheme) {
    if (!is_scheme(scheme)) throw parse_error("Invalid scheme " + quoted(scheme));
    parse_on_demand();
    std::string lower = lower_copy(scheme);
    if (lower == c_.scheme) return;
    c_.scheme = std::move(lower);
    if (is_default_port(c_.scheme, c_.port)) c_.port.clear();
    text_current_ = 0;
}

void parser::set_user_info(const std::string& user_info) {
    if (user_info.size() > 256) throw parse_error("User info is longer than 256 characters " + quoted(user_info));
    parse_on_demand();
    if (user_info == c_.user_info) return;
    c_.user_info = user_info;
    text_current_ = 0;
}

void parser::set_host(const std::string& host, uint8_t hint) {
    if (host.size() > 253) throw parse_error("Host is longer than 253 characters " + quoted(host));
    parse_on_demand();
    std::string value;
    int8_t kind = no_authority;
    if (host.empty()) {
        kind = no_authority;
    } else if (is_ipv4_text(host, true)) {
        if (!is_ipv4_address(host)) throw parse_error("Invalid IPv4 address " + quoted(host));
        value = host;
        kind = ipv4;
    } else if (hint != 0 && hint != 4 && hint != 6) {
        // Versions above 15 cannot be written as one hex digit.
        if (hint > 15 || !is_ipv6_text(host, true)) throw parse_error("Invalid IPvFuture address " + quoted(host));
        value = host;
        kind = static_cast<int8_t>(hint);
    } else if (is_ipv6_text(host, true)) {
        if (!is_ipv6_address(host, true)) throw parse_error("Invalid IPv6 address " + quoted(host));
        value = ipv6_canonical(host);
        kind = ipv6;
    } else {
        if (!is_reg_name(host)) throw parse_error("Invalid host " + quoted(host));
        value = host_copy(host, keep_host_case_ != 0);
        kind = reg_name;
    }
    // An unchanged host leaves the flags alone.
    if (value == c_.host && kind == c_.host_kind) return;
    c_.host = std::move(value);
    c_.host_kind = kind;
    text_current_ = 0;
}

// inet_ntop renders the network-order address in dotted form, which set_host then classifies as
// IPv4.
void parser::set_host_ipv4(uint32_t address_network_order) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address_network_order;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    set_host(buf, 4);
}

void parser::set_port(const std::string& port) {
    if (!port.empty() && !is_port(port)) throw parse_error("Invalid port " + quoted(port));
    parse_on_demand();
    // A default port is stored as empty, matching how set_scheme and assemble treat it.
    const std::string value = is_default_port(c_.scheme, port) ? std::string() : port;
    if (value == c_.port) return;
    c_.port = value;
    text_current_ = 0;
}

void parser::set_path(const std::string& path) {
    if (path.size() > max_text) throw parse_error("Path is longer than 8000 characters " + quoted(path));
    parse_on_demand();
    // Stored normalized, so "a/../b" is kept as "b".
    std::string value = normalize_path(path);
    if (value == c_.path) return;
    c_.path = std::move(value);
    text_current_ = 0;
}

void parser::set_fragment(const std::string& fragment) {
    if (fragment.size() > 256) throw parse_error("Fragment is longer than 256 characters " + quoted(fragment));
    parse_on_demand();
    if (fragment == c_.fragment) return;
    c_.fragment = fragment;
    text_current_ = 0;
}

void parser::set_query(const query_list& query) {
    parse_on_demand();
    if (query == c_.query) return;
    c_.query = query;
    text_current_ = 0;
}

void parser::add_query(const std::string& key) { add_query(key, std::string()); }

void parser::add_query(const std::string& key, const std::string& value) {
    parse_on_demand();
    // Entries are appended even when the key is already present.
    c_.query.emplace_back(key, value);
    text_current_ = 0;
}

void parser::add_query(const query_pair& pair) { add_query(pair.first, pair.second); }

void parser::clear_query() {
    parse_on_demand();
    if (c_.query.empty()) return;
    c_.query.clear();
    text_current_ = 0;
}

void parser::print(std::ostream& out) {
    parse_on_demand();
    // A stale text is rebuilt first, so the printed text matches the components.
    if (!text_current_) build();
    out << "parser:{parser(" << text_ << ")";
    if (!c_.scheme.empty()) out << " scheme(" << c_.scheme << ")";
    if (!c_.user_info.empty()) out << " user_info(" << c_.user_info << ")";
    if (c_.host_kind != no_authority) out << " host(" << c_.host << ") IPv(" << static_cast<int>(c_.host_kind) << ")";
    if (!c_.port.empty()) out << " port(" << c_.port << ")";
    if (!c_.path.empty()) out << " path(" << c_.path << ")";
    if (!c_.query.empty()) {
        out << " query(";
        for (size_t i = 0; i < c_.query.size(); ++i) {
            if (i > 0) out << ' ';
            out << "<key(" << c_.query[i].first << ") val(" << c_.query[i].second << ")>";
        }
        out << ")";
    }
    if (!c_.fragment.empty()) out << "fragment(" << c_.fragment << ") ";
    out << "}";
}

std::ostream& operator<<(std::ostream& out, parser& p) {
    p.print(out);
    return out;
}

}  // namespace Processing::ZAV::Plugins::Lib::URL
