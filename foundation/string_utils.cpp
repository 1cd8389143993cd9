/*
 * String helpers for names and lists: ordering names case-insensitively with digit runs compared
 * as numbers, building strings printf-style, testing two name lists for a shared entry, and
 * cutting comma-separated text into vectors of items. The functions keep no state; the quoted
 * splitters and split_string_list all funnel into the length-based split_quoted_list.
 */
#include "foundation/string_utils.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace Processing::ZAV::Plugins::Lib {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Negative, zero or positive; a string that is a prefix of the other sorts first.
int natural_compare_nocase(const char* first, const char* second) {
    const auto* a = reinterpret_cast<const unsigned char*>(first);
    const auto* b = reinterpret_cast<const unsigned char*>(second);
    for (;;) {
        if (*a == 0) return *b == 0 ? 0 : -1;
        if (*b == 0) return 1;
        // ASCII folding (what tolower does in the C locale the library runs in), without the call:
        // sorting source lists spends most of its time here.
        const int ca = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a;
        const int cb = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
        if (ca == cb) {
            ++a;
            ++b;
            continue;
        }
        // Reached only on a mismatch: unless both characters are digits, the folded characters
        // decide; equal digits before this were passed one at a time above.
        if (!is_digit(*a) || !is_digit(*b)) return ca < cb ? -1 : 1;
        while (*a == '0') ++a;
        while (*b == '0') ++b;
        size_t la = 0;
        size_t lb = 0;
        while (is_digit(a[la])) ++la;
        while (is_digit(b[lb])) ++lb;
        // Without leading zeros, the longer digit run is the larger number: "file9" against
        // "file10" compares runs of length 1 and 2, giving -1; "a01" and "a1" compare equal.
        if (la != lb) return la > lb ? 1 : -1;
        for (size_t i = 0; i < la; ++i) {
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        }
        a += la;
        b += lb;
    }
}

std::string format_string(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat_string(format, args);
    va_end(args);
    return out;
}

std::string vformat_string(const char* format, va_list args) {
    if (format == nullptr) return {};
    va_list measure;
    va_copy(measure, args);
    // args is copied for each pass because one vsnprintf uses up a va_list; a negative count means
    // a formatting error and yields an empty string.
    const int measured = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (measured < 0) return {};
    // One extra byte: vsnprintf always writes its terminator, which then lands inside the string's
    // own terminator slot.
    std::string out(static_cast<size_t>(measured), '\0');
    va_list write;
    va_copy(write, args);
    std::vsnprintf(out.data(), out.size() + 1, format, write);
    va_end(write);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

bool groups_intersect(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    for (const std::string& a : first) {
        for (const std::string& b : second) {
            // The size test filters cheaply before the case-insensitive compare; either list empty
            // gives false.
            if (a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0) return true;
        }
    }
    return false;
}

// Spaces and commas between items are skipped. A quoted item may hold both; an unquoted one runs
// to the next comma and keeps its spaces: "x, y", z ,w gives x, y then "z " then w.
std::vector<std::string> split_quoted_list(const char* text, size_t length) {
    std::vector<std::string> items;
    if (text == nullptr) return items;
    size_t i = 0;
    while (i < length) {
        const char c = text[i];
        if (c == ' ' || c == ',') {
            ++i;
            continue;
        }
        if (c == '"') {
            const size_t start = i + 1;
            size_t end = start;
            while (end < length && text[end] != '"') ++end;
            // Empty quotes add nothing; an unclosed quote takes the rest of the text.
            if (end > start) items.emplace_back(text + start, end - start);
            i = end < length ? end + 1 : end;
            continue;
        }
        const size_t start = i;
        while (i < length && text[i] != ',') ++i;
        items.emplace_back(text + start, i - start);
    }
    return items;
}

std::vector<std::string> split_quoted_list(const char* text) {
    return text == nullptr ? std::vector<std::string>{} : split_quoted_list(text, std::char_traits<char>::length(text));
}

std::vector<std::string> split_quoted_list(const std::string& text) {
    return split_quoted_list(text.data(), text.size());
}

// n separators give n + 1 pieces with empty ones kept: "a,,b" gives a, an empty piece, b, and "a,"
// ends with an empty piece; empty text gives none.
std::vector<std::string> split_at_char(const std::string& text, char c) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(c, start);
        if (pos == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// The default is added only when no item was found and the default itself is not empty.
std::vector<std::string> split_string_list(const std::string& text, const std::string& default_entry) {
    std::vector<std::string> items = split_quoted_list(text);
    if (items.empty() && !default_entry.empty()) items.push_back(default_entry);
    return items;
}

}  // namespace Processing::ZAV::Plugins::Lib
