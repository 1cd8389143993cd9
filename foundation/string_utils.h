// Text helpers shared across the system: natural case-insensitive ordering, printf into a string,
// group-list intersection and configured-list splitting.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

namespace Processing::ZAV::Plugins::Lib {

// -1, 0 or 1. Case-insensitive; runs of digits compare by numeric value (leading zeros that only one
// side has do not count), so "cam 2" < "cam 10" and "a007b" == "a7b". Both texts must be non-null.
int natural_compare_nocase(const char* first, const char* second);

// printf into a string; empty when formatting fails. Trailing NUL characters of the output are dropped.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_string(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// True when an entry of one list equals an entry of the other, ignoring ASCII case.
bool groups_intersect(const std::vector<std::string>& first, const std::vector<std::string>& second);

// Items of a comma-separated configuration list; "quoted, items" keep their commas.
std::vector<std::string> split_quoted_list(const char* text);
std::vector<std::string> split_quoted_list(const char* text, size_t length);
std::vector<std::string> split_quoted_list(const std::string& text);

// Pieces between occurrences of one character, empty pieces included; "" gives no pieces.
std::vector<std::string> split_at_char(const std::string& text, char c);

// Items separated by blanks and commas ("quoted, items" kept whole); when there are none, the default
// entry alone (unless it is empty too).
std::vector<std::string> split_string_list(const std::string& text, const std::string& default_entry);

}  // namespace Processing::ZAV::Plugins::Lib
