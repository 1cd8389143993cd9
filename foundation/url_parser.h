// URI parsing and building after the generic syntax of RFC 3986. A parser keeps the text and its
// decoded components side by side: made from a text it parses on first use, setters change single
// components, and build() renders the text again. Parse failures throw parse_error (from parse() and
// the setters); accessors that parse on demand keep the message in error() instead; build() never
// throws and leaves the text empty when the components cannot be assembled.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Processing::ZAV::Plugins::Lib::URL {

// Character classes of the grammar.
enum : uint8_t {
    class_plain = 1,  // unreserved and sub-delimiters
    class_at = 2,
    class_colon = 4,
    class_slash = 8,
    class_question = 16,
    class_percent = 32,
};
inline constexpr uint8_t path_chars = class_plain | class_at | class_colon | class_slash | class_percent;
inline constexpr uint8_t query_chars = path_chars | class_question;  // also the fragment's
inline constexpr uint8_t user_info_chars = class_plain | class_colon | class_percent;
inline constexpr uint8_t ipvfuture_chars = class_plain | class_colon;

bool is_hex_letter(char c);
bool is_alpha(char c);
bool is_digit(char c);
bool is_alnum(char c);
bool is_hex_digit(char c);
uint8_t hex_value(char c);  // 0-15, or 255
uint8_t char_class(char c);
bool has_class(char c, uint8_t mask);
bool all_have_class(std::string_view text, uint8_t mask);

// Only digits and dots; with the length rule also 7 to 254 bytes.
bool is_ipv4_text(std::string_view text, bool length_rule = true);
// Only digits, dots, ':' and hex letters; with the length rule also 2 to 254 bytes.
bool is_ipv6_text(std::string_view text, bool length_rule = true);
// Four decimal numbers 0-255, no leading zeros.
bool is_ipv4_address(std::string_view text);
// RFC 3986 IPv6address; with the length rule also 2 to 39 bytes.
bool is_ipv6_address(std::string_view text, bool length_rule = false);
bool is_reg_name(std::string_view text);
bool is_scheme(std::string_view text);
// 0-65535, no leading zeros, not empty.
bool is_port(std::string_view text);
// Reads a number not above `maximum` from the front of `text` and advances past it; a leading '0' is
// read alone. False for an empty text, a non-digit first byte or a value above the maximum.
bool parse_decimal(std::string_view& text, uint32_t maximum, uint32_t& value);

void to_lower(std::string& text);
std::string lower_copy(std::string_view text);
std::string host_copy(std::string_view host, bool keep_case);

// '%' and two hex digits become that byte; a bad escape throws parse_error "Invalid percent encoding".
std::string percent_decode(std::string_view text);
// The same, and '+' becomes a blank.
std::string query_decode(std::string_view text);
// Removes dot segments and empty segments ("/a/./b/../c" -> "/a/c").
std::string normalize_path(std::string_view path);
// RFC 5952 text of an IPv6 address; throws parse_error "IPv6 [<text>] is invalid".
std::string ipv6_canonical(std::string_view text);

class parser {
public:
    class parse_error : public std::invalid_argument {
    public:
        using std::invalid_argument::invalid_argument;
    };
    class build_error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    using query_pair = std::pair<std::string, std::string>;
    using query_list = std::vector<query_pair>;

    // host_kind values besides IPvFuture versions.
    static constexpr int8_t no_authority = -1;
    static constexpr int8_t reg_name = 0;
    static constexpr int8_t ipv4 = 4;
    static constexpr int8_t ipv6 = 6;

    static constexpr size_t max_text = 8000;

    parser() = default;
    explicit parser(std::string text);
    parser(const parser& other);
    parser(parser&& other) noexcept;
    parser& operator=(const parser& other);
    parser& operator=(parser&& other) noexcept;

    // Parses the text; components change only when all of it is valid.
    void parse();
    // Renders the text from the components (parsing first when needed); empty when they cannot be
    // assembled. Returns the text.
    const std::string& build();

    // The stored text as it is (build() renders it first).
    const std::string& text() const { return text_; }
    const std::string& error() const { return error_; }

    // Components, after an on-demand parse.
    const std::string& scheme();
    const std::string& user_info();
    const std::string& host();
    int8_t host_kind();
    const std::string& port();
    const std::string& path();
    const std::string& fragment();
    const query_list& query();
    query_list& query_for_update();
    const query_pair& query_at(size_t index);  // std::out_of_range past the end
    query_pair& query_at_for_update(size_t index);

    void set_scheme(const std::string& scheme);
    void set_user_info(const std::string& user_info);
    // hint: 0 none, 4 IPv4, 6 IPv6, or an IPvFuture version (1-15 but 4 and 6).
    void set_host(const std::string& host, uint8_t hint = 0);
    void set_host_ipv4(uint32_t address_network_order);
    void set_port(const std::string& port);
    void set_path(const std::string& path);
    void set_fragment(const std::string& fragment);
    void set_query(const query_list& query);
    void add_query(const std::string& key);
    void add_query(const std::string& key, const std::string& value);
    void add_query(const query_pair& pair);
    void clear_query();

    // "parser:{parser(<text>) scheme(..) ... }" for diagnostics.
    void print(std::ostream& out);

private:
    struct components {
        std::string scheme;
        std::string user_info;
        std::string host;
        std::string port;
        std::string path;
        query_list query;
        std::string fragment;
        int8_t host_kind = no_authority;
    };

    void parse_on_demand();
    void clear();
    void assign(const parser& other);
    void assign(parser&& other);
    std::string assemble();  // throws build_error
    components parse_text() const;

    std::string error_;
    components c_;
    std::string text_;
    uint8_t parsed_ = 0;
    uint8_t text_current_ = 0;
    uint8_t keep_host_case_ = 0;
};

std::ostream& operator<<(std::ostream& out, parser& p);

}  // namespace Processing::ZAV::Plugins::Lib::URL
